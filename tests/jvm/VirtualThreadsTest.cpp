// Virtual threads on a real JVM (JDK 21 and later; skipped before): the
// VirtualThreadStates fixture's parked, sleeping, blocked and spinning virtual
// threads read back from the dump and compared with what the Java program
// set and with the JVM's own dump of all threads (jcmd Thread.dump_to_file);
// pldr's marks and groups; and the threads going on after the dump.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DumpedRun.h"
#include "JvmProcess.h"
#include "pldr/Dump.h"
#include "pldr/Text.h"

namespace peldortest {
namespace {

constexpr int PARKED = 120;
constexpr int SLEEPING = 120;
constexpr int BLOCKED = 100;

CommandResult pldr(std::vector<std::string> args) {
    args.insert(args.begin(), PELDOR_PLDR_PATH);
    return runCommand(args);
}

// One fixture JVM for the whole suite: the JVM's own dump of its threads,
// then ours with jcmd and with SIGQUIT, then the release of every thread.
struct FixtureRun {
    std::unique_ptr<JvmProcess> jvm;
    std::map<std::string, long long> facts;
    std::string threadDumpJson;  // jcmd Thread.dump_to_file -format=json
    std::vector<std::string> paths;
    std::vector<pldr::Dump> dumps;
    bool released = false;  // "finished N" with every virtual thread
    std::optional<int> exitStatus;
    bool ok = false;

    FixtureRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.VirtualThreadStates";
        config.args = {std::to_string(PARKED), std::to_string(SLEEPING), std::to_string(BLOCKED)};
        // Thread.dump_to_file lists the virtual threads started with the
        // Thread API only when the JVM tracks all threads (JDK 21 does not by default).
        config.jvmArgs = {"-Djdk.trackAllThreads=true"};
        jvm = std::make_unique<JvmProcess>(config);
        if (!jvm->waitForReady()) return;
        for (const std::string& line : splitLines(jvm->out())) {
            if (line == "ready") break;
            if (line.rfind("fact ", 0) == 0) {
                size_t space = line.find(' ', 5);
                facts[line.substr(5, space - 5)] = std::stoll(line.substr(space + 1));
            }
        }
        const std::string json = jvm->path("threads.json");
        CommandResult td = jvm->jcmd("Thread.dump_to_file -format=json " + json);
        if (td.status != 0) {
            ADD_FAILURE() << "jcmd Thread.dump_to_file: " << td.output;
            return;
        }
        std::ifstream in(json);
        threadDumpJson.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        paths = {jvm->dumpWithJcmd(), jvm->dumpWithSigquit()};
        for (const std::string& path : paths) {
            if (path.empty()) return;
            auto d = pldr::Dump::open(path);
            if (!d) {
                ADD_FAILURE() << path << ": " << d.error().message();
                return;
            }
            dumps.push_back(std::move(*d));
        }
        released = jvm->command("release", "finished " + std::to_string(facts["virtual"]));
        exitStatus = jvm->stop();
        ok = true;
    }
};

class VirtualThreadStatesDump : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (Jdk::current().feature >= 21) run_ = new FixtureRun();
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    void SetUp() override {
        if (Jdk::current().feature < 21) GTEST_SKIP() << "no virtual threads before JDK 21";
        ASSERT_TRUE(run_ != nullptr && run_->ok) << "the fixture's dumps could not be taken";
    }
    void TearDown() override {
        if (HasFailure() && run_ != nullptr && run_->jvm) {
            std::string out = run_->jvm->out();
            std::cerr << "--- fixture console (end) ---\n"
                      << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n";
        }
    }
    static const pldr::Dump& dump(size_t i = 0) { return run_->dumps.at(i); }
    static long long fact(const std::string& name) { return run_->facts.at(name); }
    static inline FixtureRun* run_ = nullptr;
};

std::optional<int64_t> tidOf(const pldr::Dump& d, const pldr::Thread& t) {
    auto tid = fieldOf(d, t.objectOffset, "tid");
    if (!tid) return std::nullopt;
    return tid->asLong();
}

// The frame of a work method and the thread's kind and number, from the
// method's name and its `id` local.
struct Work {
    std::string kind;  // parked, sleeping, blocked, spinning
    int id = -1;
    pldr::Frame frame;
};

std::optional<Work> workOf(const pldr::Thread& t) {
    static const std::map<std::string, std::string> kinds = {{"parkedWork", "parked"},
                                                             {"sleepingWork", "sleeping"},
                                                             {"blockedWork", "blocked"},
                                                             {"spinWork", "spinning"}};
    for (const pldr::Frame& f : framesOf(t)) {
        auto k = kinds.find(std::string(f.methodName));
        if (k == kinds.end()) continue;
        Work w{k->second, -1, f};
        if (w.kind == "spinning") return w;
        if (auto id = localNamed(f, "id")) w.id = id->value.asInt().value_or(-1);
        return w;
    }
    return std::nullopt;
}

TEST_F(VirtualThreadStatesDump, EveryVirtualThreadIsListedWithItsStateFramesAndLocals) {
    for (size_t i = 0; i < run_->dumps.size(); ++i) {
        SCOPED_TRACE(run_->paths[i]);
        const pldr::Dump& d = dump(i);
        auto threads = d.threads();
        ASSERT_TRUE(threads);
        auto lock = staticValue(d, "Lpeldor/fixtures/VirtualThreadStates;", "LOCK");
        ASSERT_TRUE(lock);
        std::map<std::string, std::set<int>> ids;
        int virtuals = 0;
        bool platformSeenAfter = false;
        for (const pldr::Thread& t : *threads) {
            std::optional<Work> w = workOf(t);
            if (!t.isVirtual()) {
                // Platform threads come first, and none carries a virtual thread's work.
                platformSeenAfter = platformSeenAfter || virtuals > 0;
                EXPECT_FALSE(w) << "platform thread " << t.name << " has the frame of " << w->kind;
                continue;
            }
            ++virtuals;
            SCOPED_TRACE(std::string(t.name));
            ASSERT_TRUE(w) << "a virtual thread without a work frame";
            EXPECT_EQ(t.priority, 5);
            EXPECT_TRUE(t.isDaemon());
            EXPECT_NE(t.state & pldr::THREAD_STATE_SUSPENDED, 0);
            if (w->kind == "spinning") {
                EXPECT_EQ(t.name, "peldor-spinning");
                EXPECT_EQ(t.state & pldr::THREAD_STATE_RUNNABLE, pldr::THREAD_STATE_RUNNABLE);
                EXPECT_EQ(framesOf(t)[0].methodName, "spinWork") << "mounted: its own frame on top";
                auto round = localNamed(w->frame, "round");
                ASSERT_TRUE(round);
                EXPECT_GT(round->value.asLong().value_or(0), 0);
                ids["spinning"].insert(0);
                continue;
            }
            ids[w->kind].insert(w->id);
            EXPECT_EQ(t.name, w->id % 2 == 0 ? "peldor-" + w->kind + "-" + std::to_string(w->id)
                                             : std::string());
            auto label = localNamed(w->frame, "label");
            ASSERT_TRUE(label);
            EXPECT_EQ(stringAt(d, static_cast<int64_t>(label->value.offset)),
                      w->kind + "-" + std::to_string(w->id));
            if (w->kind == "parked") {
                EXPECT_EQ(t.state & pldr::THREAD_STATE_WAITING_INDEFINITELY,
                          pldr::THREAD_STATE_WAITING_INDEFINITELY);
                auto ticket = localNamed(w->frame, "ticket");
                ASSERT_TRUE(ticket);
                EXPECT_EQ(ticket->value.asLong(), 7000000000LL + w->id);
            } else if (w->kind == "sleeping") {
                EXPECT_EQ(t.state & pldr::THREAD_STATE_WAITING_WITH_TIMEOUT,
                          pldr::THREAD_STATE_WAITING_WITH_TIMEOUT);
                auto share = localNamed(w->frame, "share");
                ASSERT_TRUE(share);
                EXPECT_EQ(share->value.asDouble(), w->id + 0.25);
            } else {
                EXPECT_EQ(t.state & pldr::THREAD_STATE_BLOCKED_ON_MONITOR_ENTER,
                          pldr::THREAD_STATE_BLOCKED_ON_MONITOR_ENTER);
                EXPECT_EQ(t.contendedMonitor, static_cast<int64_t>(lock->offset));
                auto order = localNamed(w->frame, "order");
                ASSERT_TRUE(order);
                auto a = arrayAt(d, static_cast<int64_t>(order->value.offset));
                ASSERT_TRUE(a);
                ASSERT_EQ(a->length, 2u);
                EXPECT_EQ(a->element(0)->asInt(), w->id);
                EXPECT_EQ(a->element(1)->asInt(), -w->id);
            }
        }
        EXPECT_FALSE(platformSeenAfter) << "a platform thread after a virtual one";
        EXPECT_EQ(virtuals, fact("virtual"));
        for (const auto& [kind, count] :
             std::map<std::string, long long>{{"parked", fact("parked")},
                                              {"sleeping", fact("sleeping")},
                                              {"blocked", fact("blocked")},
                                              {"spinning", 1}}) {
            std::set<int> expected;
            for (int k = 0; k < count; ++k) expected.insert(k);
            EXPECT_EQ(ids[kind], expected) << kind;
        }
        // The platform thread that holds the lock the blocked ones wait for.
        auto holder = threadNamed(d, "peldor-lock-holder");
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->ownedMonitors(),
                  std::vector<int64_t>{static_cast<int64_t>(lock->offset)});
    }
}

// A stack trace element of the JVM, "java.base/java.lang.Thread.run(Thread.java:1474)",
// without its module: "java.lang.Thread.run(Thread.java:1474)".
std::string frameText(const std::string& element) {
    size_t paren = element.find('(');
    size_t slash = element.rfind('/', paren);
    return slash == std::string::npos ? element : element.substr(slash + 1);
}

// A frame of the dump in the same form, from its class record and line table.
std::string frameLine(const pldr::Frame& f) {
    auto c = f.declaringClass();
    std::string text = (c ? (*c)->javaName() : std::string("?")) + "." + std::string(f.methodName);
    if (f.isNative()) return text + "(Native Method)";
    if (!c || (*c)->sourceFile == "NoSource") return text + "(Unknown Source)";
    auto line = f.line();
    text += "(" + std::string((*c)->sourceFile);
    if (line && *line >= 0) text += ":" + std::to_string(*line);
    return text + ")";
}

// The JVM's own dump of all threads shows each virtual thread with its stack
// (the frames the JVM hides from stack traces left out, such as those of
// lambdas). Our dump has the same thread, by its tid, with the same name
// and state, and every one of those frames, in the same order.
TEST_F(VirtualThreadStatesDump, EachVirtualThreadHasTheFramesTheJvmsOwnThreadDumpShows) {
    rapidjson::Document doc;
    doc.Parse(run_->threadDumpJson.c_str());
    ASSERT_FALSE(doc.HasParseError()) << run_->threadDumpJson.substr(0, 200);
    const pldr::Dump& d = dump();
    auto threads = d.threads();
    ASSERT_TRUE(threads);
    std::map<int64_t, const pldr::Thread*> byTid;
    for (const pldr::Thread& t : *threads) {
        if (auto tid = tidOf(d, t)) byTid[*tid] = &t;
    }
    std::string text;
    int compared = 0;
    std::optional<int64_t> spinningCarrier;
    for (const auto& container : doc["threadDump"]["threadContainers"].GetArray()) {
        for (const auto& jt : container["threads"].GetArray()) {
            if (!jt.HasMember("virtual") || !jt["virtual"].GetBool()) continue;
            const int64_t tid = std::stoll(jt["tid"].GetString());
            SCOPED_TRACE("tid " + std::to_string(tid));
            auto it = byTid.find(tid);
            ASSERT_NE(it, byTid.end()) << "not in our dump";
            const pldr::Thread& t = *it->second;
            EXPECT_TRUE(t.isVirtual());
            EXPECT_EQ(t.name, jt["name"].GetString());
            EXPECT_EQ(pldr::threadStateName(t.state), jt["state"].GetString());
            if (t.name == "peldor-spinning" && jt.HasMember("carrier")) {
                spinningCarrier = std::stoll(jt["carrier"].GetString());
            }
            std::vector<std::string> ours;
            for (const pldr::Frame& f : framesOf(t)) ours.push_back(frameLine(f));
            size_t at = 0;
            for (const auto& element : jt["stack"].GetArray()) {
                const std::string expected = frameText(element.GetString());
                while (at < ours.size() && ours[at] != expected) ++at;
                ASSERT_LT(at, ours.size()) << expected << " is missing or out of order";
                ++at;
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, fact("virtual"));
    // The carrier of the mounted one keeps its own record, with its own
    // frames: the continuation's run on top.
    ASSERT_TRUE(spinningCarrier);
    auto carrier = byTid.find(*spinningCarrier);
    ASSERT_NE(carrier, byTid.end());
    EXPECT_FALSE(carrier->second->isVirtual());
    std::vector<pldr::Frame> carrierFrames = framesOf(*carrier->second);
    ASSERT_FALSE(carrierFrames.empty());
    EXPECT_EQ(frameLine(carrierFrames[0]).rfind("jdk.internal.vm.Continuation.run(", 0), 0u)
        << frameLine(carrierFrames[0]);
}

TEST_F(VirtualThreadStatesDump, TheDumpsVerifyAndPldrMarksAndGroupsTheVirtualThreads) {
    for (const std::string& path : run_->paths) expectVerifyClean(path);
    const std::string path = run_->paths[0];

    CommandResult r = pldr({"threads", "--no-locals", path});
    ASSERT_EQ(r.status, 0) << r.output;
    int marked = 0, platform = 0;
    for (const std::string& line : splitLines(r.output)) {
        if (line.empty() || line[0] != '"') continue;
        const bool isVirtual = line.find(" virtual=true prio=5 daemon=true ") != std::string::npos;
        marked += isVirtual ? 1 : 0;
        platform += isVirtual ? 0 : 1;
        if (line.find("object=java.lang.VirtualThread@") != std::string::npos) {
            EXPECT_TRUE(isVirtual) << line;
        } else {
            EXPECT_EQ(line.find("virtual"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(marked, fact("virtual"));
    EXPECT_GT(platform, 0);

    // Identical stacks collapse: one group per kind, unnamed threads by tid.
    CommandResult g = pldr({"threads", "--group", path});
    ASSERT_EQ(g.status, 0) << g.output;
    std::vector<std::string> lines = splitLines(g.output);
    struct Group {
        const char* state;
        const char* kind;
        long long count;
    };
    for (const Group& k : {Group{"WAITING", "parked", fact("parked")},
                           Group{"TIMED_WAITING", "sleeping", fact("sleeping")},
                           Group{"BLOCKED", "blocked", fact("blocked")}}) {
        SCOPED_TRACE(k.kind);
        const std::string head = std::to_string(k.count) +
                                 (k.count == 1 ? " virtual thread" : " virtual threads") +
                                 " state=" + k.state + ": ";
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        ASSERT_NE(it, lines.end()) << g.output.substr(0, 3000);
        EXPECT_NE(it->find("\"peldor-" + std::string(k.kind) + "-0\""), std::string::npos);
        if (k.count > 1) {
            EXPECT_NE(it->find(", #"), std::string::npos) << "unnamed by tid";
        }
        // Its frames follow, the work method among them.
        bool work = false;
        for (auto f = it + 1; f != lines.end() && !f->empty(); ++f) {
            work = work || f->find("VirtualThreadStates." + std::string(k.kind) + "Work(") !=
                               std::string::npos;
        }
        EXPECT_TRUE(work);
    }
}

TEST_F(VirtualThreadStatesDump, TheVirtualThreadsAllGoOnAfterTheDumps) {
    EXPECT_TRUE(run_->released) << "not every virtual thread finished after the release";
    EXPECT_EQ(run_->exitStatus, 0);
    // Two dumps, each complete.
    EXPECT_EQ(countOf(run_->jvm->out(), "Finished creating dump file"), 2);
    EXPECT_EQ(countOf(run_->jvm->out(), "of them virtual"), 2);
}

// "count YIELDS STARTED" of VirtualChurn.
std::optional<std::pair<long long, long long>> churnCounters(JvmProcess& jvm) {
    int before = countOf(jvm.out(), "count ");
    jvm.sendLine("count");
    if (!jvm.waitForOutput("count ", before + 1)) return std::nullopt;
    std::string out = jvm.out();
    std::string last = out.substr(out.rfind("count "));
    long long yields = 0, started = 0;
    if (std::sscanf(last.c_str(), "count %lld %lld", &yields, &started) != 2) return std::nullopt;
    return std::make_pair(yields, started);
}

// Virtual threads that unmount and mount without pause, and a relay of
// short-lived ones each starting the next, while dumps are taken one after
// the other with jcmd and SIGQUIT: every dump ends and verifies; in each every
// churning thread is there and every virtual thread suspended; the relay
// stood still while the dump ran (its counter, read during the dump, is where
// the newest listed relay thread left it); and afterwards all run on.
TEST(VirtualThreadChurn, DumpsInARowHoldEveryVirtualThreadAndAllRunOnAfter) {
    if (Jdk::current().feature < 21) GTEST_SKIP() << "no virtual threads before JDK 21";
    JvmConfig config;
    config.mainClass = "peldor.fixtures.VirtualChurn";
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(i % 2 == 0 ? jvm.dumpWithJcmd() : jvm.dumpWithSigquit());
        ASSERT_FALSE(paths.back().empty());
    }
    auto before = churnCounters(jvm);
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(Millis(300));
    auto after = churnCounters(jvm);
    ASSERT_TRUE(after);
    EXPECT_GT(after->first, before->first) << "the churning threads stand still after the dumps";
    EXPECT_GT(after->second, before->second) << "the relay stands still after the dumps";
    EXPECT_EQ(jvm.stop(), 0);

    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        expectVerifyClean(path);
        auto d = pldr::Dump::open(path);
        ASSERT_TRUE(d) << d.error().message();
        auto threads = d->threads();
        ASSERT_TRUE(threads);
        int churners = 0;
        long long newest = 0;
        for (const pldr::Thread& t : *threads) {
            if (!t.isVirtual()) continue;
            const std::string name(t.name);
            EXPECT_NE(t.state & pldr::THREAD_STATE_SUSPENDED, 0) << name << " ran during the dump";
            if (name.rfind("churn-", 0) == 0) ++churners;
            if (name.rfind("vrelay-", 0) == 0)
                newest = std::max(newest, std::stoll(name.substr(7)));
        }
        EXPECT_EQ(churners, 200);
        auto started = staticValue(*d, "Lpeldor/fixtures/VirtualChurn;", "started");
        ASSERT_TRUE(started);
        ASSERT_TRUE(started->asLong());
        EXPECT_LE(*started->asLong(), newest) << "the relay went on during the dump";
        EXPECT_GE(*started->asLong(), newest - 1);
    }
}

}  // namespace
}  // namespace peldortest
