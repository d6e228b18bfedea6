// pldr on dumps of real JVMs: the lock analysis (Locks: two deadlocks, a
// latch, Object.wait), the thread dump layout compared with the JVM's own
// `jcmd Thread.print -l` of the same threads, JSON parsed back, and
// navigation (Navigation: a small object graph with known roots).

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DumpedRun.h"
#include "JvmProcess.h"
#include "pldr/Dump.h"

namespace peldortest {
namespace {

// The program path goes in front of the arguments, so callers list just what follows the command
// name. The exit status is left to the caller, because a test may expect a failure: the last one
// here wants status 1.
CommandResult pldr(std::vector<std::string> args) {
    args.insert(args.begin(), PELDOR_PLDR_PATH);
    return runCommand(args);
}

// Record offsets appear in pldr's text in decimal, as in java.lang.Object@4711, so expected lines
// are built with this.
std::string n(uint64_t v) {
    return std::to_string(v);
}

// The whole line must be equal, indentation included. A substring search would also accept offset
// 12 at the start of 123.
bool hasLine(const std::string& text, const std::string& line) {
    std::vector<std::string> lines = splitLines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A fixture JVM that stays up for its whole suite: the JVM's own thread dump
// is taken, then one dump is written with jcmd.
class LiveDump {
  public:
    // Every early return leaves ok_ false, which SetUp turns into a failure of each test in the
    // suite. The steps run in order: wait for the fixture, read its facts, take the JVM's print,
    // write the dump, open it.
    explicit LiveDump(const std::string& mainClass) {
        JvmConfig config;
        config.mainClass = mainClass;
        jvm_ = std::make_unique<JvmProcess>(config);
        if (!jvm_->waitForReady()) return;
        for (const std::string& line : splitLines(jvm_->out())) {
            if (line == "ready") break;
            // A line "fact tid.peldor-latch 31" is cut after the 5 characters of "fact ": the name
            // is tid.peldor-latch and the value 31. The value is the rest of the line, so it may
            // hold spaces itself.
            if (line.rfind("fact ", 0) == 0) {
                size_t space = line.find(' ', 5);
                facts_[line.substr(5, space - 5)] = line.substr(space + 1);
            }
        }
        // The print and the dump are taken at two moments of the same process. Comparing them
        // makes sense for threads that stay blocked or parked from one to the other.
        CommandResult print = jvm_->jcmd("Thread.print -l");
        if (print.status != 0) {
            ADD_FAILURE() << "jcmd Thread.print -l: " << print.output;
            return;
        }
        threadPrint_ = print.output;
        path_ = jvm_->dumpWithJcmd();
        if (path_.empty()) return;
        expectVerifyClean(path_);
        pldr::Expected<pldr::Dump> d = pldr::Dump::open(path_);
        if (!d) {
            ADD_FAILURE() << path_ << ": " << d.error().message();
            return;
        }
        // The dump is moved out of the Expected, which ends with the constructor. ok_ is set after
        // that, so a true ok_ means that dump_ holds a value.
        dump_.emplace(std::move(*d));
        ok_ = true;
    }
    // The JVM is kept until the suite ends, so its console can still be read when a test fails.
    ~LiveDump() {
        if (jvm_) jvm_->stop();
    }

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    const std::string& threadPrint() const { return threadPrint_; }
    // Valid only when ok() is true; otherwise the optional is empty and must not be dereferenced.
    const pldr::Dump& dump() const { return *dump_; }
    // An unknown name gives an empty string, not a failure.
    std::string fact(const std::string& name) const {
        auto it = facts_.find(name);
        return it == facts_.end() ? std::string() : it->second;
    }
    // Called from TearDown, where HasFailure speaks of the test that is just ending. googletest
    // runs TearDown even after a fatal failure in SetUp, so the console is also printed when the
    // dump could not be made.
    void reportIfFailed() const {
        if (::testing::Test::HasFailure() && jvm_)
            std::cerr << "---- console:\n" << jvm_->out() << "\n---- dump: " << path_ << "\n";
    }

  private:
    std::unique_ptr<JvmProcess> jvm_;
    std::string path_;
    std::string threadPrint_;
    std::optional<pldr::Dump> dump_;
    // What the fixture printed about itself before "ready", by name.
    std::map<std::string, std::string> facts_;
    bool ok_ = false;
};

// A suite passes itself as the parameter, so every suite gets its own live_ and names its own
// fixture. MAIN_CLASS has to be public in the suite, because this base class reads it.
template <typename Suite>
class LiveSuite : public ::testing::Test {
  protected:
    // One JVM and one dump serve all tests of a suite, since starting them for each test would be
    // slow. The tests share this state, so they must not change it.
    static void SetUpTestSuite() { live_ = new LiveDump(Suite::MAIN_CLASS); }
    static void TearDownTestSuite() {
        delete live_;
        live_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so bodies can use dump() and path()
    // without checking them.
    void SetUp() override { ASSERT_TRUE(live_->ok()) << "the fixture could not be dumped"; }
    void TearDown() override { live_->reportIfFailed(); }
    static const pldr::Dump& dump() { return live_->dump(); }
    static const std::string& path() { return live_->path(); }

    // The object record a chain of fields from a static field leads to.
    static uint64_t objectAt(std::string_view cls, std::string_view field,
                             const std::vector<std::string>& fields = {}) {
        // Offset 0 stands for "no object": the static was not found, the chain broke off, or it
        // ended at something else, such as an array or a null record. In an expected line the
        // failed lookup then shows as "@0".
        std::optional<pldr::Value> v = staticValue(dump(), cls, field);
        if (!v) return 0;
        std::optional<pldr::Value> end = follow(dump(), *v, fields);
        return end && end->kind == pldr::ValueKind::Object ? end->offset : 0;
    }

    static inline LiveDump* live_ = nullptr;
};

// A function that returns a value cannot use the ASSERT macros, so a parse error is recorded and
// the test goes on. The document is then still a JSON null, which is why callers check IsObject or
// a size before they go deeper.
rapidjson::Document parseJson(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << "not JSON: " << text.substr(0, 400);
    return doc;
}

// ---- locks ----------------------------------------------------------------

class LocksDump : public LiveSuite<LocksDump> {
  public:
    // The dotted name starts the program, while the descriptor form in LOCKS looks the class up in
    // the dump.
    static constexpr const char* MAIN_CLASS = "peldor.fixtures.Locks";

  protected:
    static constexpr const char* LOCKS = "Lpeldor/fixtures/Locks;";
    // The class name is fixed, so the field must hold a plain java.lang.Object.
    static std::string monitor(std::string_view field) {
        return "java.lang.Object@" + n(objectAt(LOCKS, field));
    }
    // A thread that waits for a ReentrantLock parks on the lock's inner sync object, not on the
    // lock, so the offset is that of the field sync. NonfairSync is the class that a lock made
    // without the fair option has.
    static std::string sync(std::string_view field) {
        return "java.util.concurrent.locks.ReentrantLock$NonfairSync@" +
               n(objectAt(LOCKS, field, {"sync"}));
    }
};

TEST_F(LocksDump, LocksReportsBothDeadlocksFirstWithTheirThreads) {
    CommandResult r = pldr({"locks", path()});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = splitLines(r.output);
    // The two cycles, each thread with what it waits for and who holds that.
    std::vector<std::string> cycles = {
        "  \"peldor-monitor-a\" waiting to lock " + monitor("SECOND") +
            ", held by \"peldor-monitor-b\"",
        "  \"peldor-monitor-b\" waiting to lock " + monitor("FIRST") +
            ", held by \"peldor-monitor-a\"",
        "  \"peldor-lock-a\" parking to wait for " + sync("LOCK_B") + ", held by \"peldor-lock-b\"",
        "  \"peldor-lock-b\" parking to wait for " + sync("LOCK_A") + ", held by \"peldor-lock-a\"",
    };
    // The header must appear exactly twice, so neither a missed cycle nor a third one passes.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "deadlock of 2 threads:"), 2) << r.output;
    // The first blank line ends the deadlock part, and the cycles must stand before it. Without a
    // blank line this is the end of the output, and a line that is missing still fails both checks
    // below.
    auto firstLock = std::find(lines.begin(), lines.end(), "");
    for (const std::string& line : cycles) {
        auto at = std::find(lines.begin(), lines.end(), line);
        EXPECT_NE(at, lines.end()) << line << "\n" << r.output;
        EXPECT_LT(at, firstLock) << "deadlocks come first: " << line;
    }
    EXPECT_FALSE(hasLine(r.output, "no deadlock"));
    // The latch has no holder; the thread in Object.wait waits on its monitor.
    uint64_t latchSync = objectAt(LOCKS, "NEVER", {"sync"});
    EXPECT_TRUE(hasLine(r.output, "java.util.concurrent.CountDownLatch$Sync@" + n(latchSync) +
                                      " (synchronizer), held by no thread"))
        << r.output;
    EXPECT_TRUE(hasLine(r.output, "  parking to wait for: \"peldor-latch\"")) << r.output;
    EXPECT_TRUE(hasLine(r.output, "  waiting on: \"peldor-waiter\"")) << r.output;

    CommandResult j = pldr({"locks", "--format=json", path()});
    ASSERT_EQ(j.status, 0) << j.output;
    rapidjson::Document doc = parseJson(j.output);
    ASSERT_TRUE(doc.IsObject() && doc["deadlocks"].IsArray());
    // Sets of names make the comparison independent of which cycle comes first and of the thread
    // at which a cycle starts.
    std::set<std::set<std::string>> found;
    for (const auto& cycle : doc["deadlocks"].GetArray()) {
        std::set<std::string> names;
        for (const auto& t : cycle["threads"].GetArray()) names.insert(t["name"].GetString());
        found.insert(names);
    }
    EXPECT_EQ(found, (std::set<std::set<std::string>>{{"peldor-lock-a", "peldor-lock-b"},
                                                      {"peldor-monitor-a", "peldor-monitor-b"}}));
}

TEST_F(LocksDump, ThreadsShowTidLockLinesAndOwnableSynchronizers) {
    CommandResult r = pldr({"threads", "--name=peldor-*", "--no-locals", path()});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = splitLines(r.output);
    // `line` is in the block of the thread whose header starts with `start`.
    auto after = [&lines](const std::string& start, const std::string& line) {
        // The block runs from the header to the next blank line, or to the end of the output. If
        // no header starts with the text, s is the end, both later searches have nothing to look
        // at, and the result is false.
        auto s = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(start, 0) == 0; });
        auto end = std::find(s, lines.end(), "");
        return s != lines.end() && std::find(s, end, line) != end;
    };
    // The thread id comes from the fixture's own facts, so it is checked against what Java said
    // and not against another reading of the dump. The text after the id keeps 31 from matching
    // 310.
    EXPECT_TRUE(after("\"peldor-latch\" tid=" + live_->fact("tid.peldor-latch") + " prio=5 ",
                      "  - parking to wait for java.util.concurrent.CountDownLatch$Sync@" +
                          n(objectAt(LOCKS, "NEVER", {"sync"}))))
        << r.output;
    // Object.wait: waiting on the monitor at the top, locked where run() took it.
    std::string waitOn = monitor("WAIT_ON");
    EXPECT_TRUE(after("\"peldor-waiter\"", "  - waiting on " + waitOn)) << r.output;
    EXPECT_TRUE(after("\"peldor-waiter\"", "  - locked " + waitOn)) << r.output;
    EXPECT_TRUE(after("\"peldor-monitor-a\" tid=" + live_->fact("tid.peldor-monitor-a"),
                      "  - locked " + monitor("FIRST")))
        << r.output;
    EXPECT_TRUE(after("\"peldor-lock-a\"", "  Locked ownable synchronizers:")) << r.output;
    EXPECT_TRUE(after("\"peldor-lock-a\"", "  - " + sync("LOCK_A"))) << r.output;
    // show of the thread record: the same block.
    auto lockA = threadNamed(dump(), "peldor-lock-a");
    // lockA is dereferenced for its offset next, so a missing thread has to stop the test here.
    ASSERT_TRUE(lockA);
    CommandResult show = pldr({"show", path(), n(lockA->offset)});
    ASSERT_EQ(show.status, 0) << show.output;
    EXPECT_TRUE(hasLine(show.output, "  - " + sync("LOCK_A"))) << show.output;
    EXPECT_TRUE(hasLine(show.output, "  - parking to wait for " + sync("LOCK_B"))) << show.output;

    // --state and --group: the two monitor threads share one stack.
    CommandResult g = pldr({"threads", "-n", "peldor-*", "--state", "BLOCKED", "--group", path()});
    ASSERT_EQ(g.status, 0) << g.output;
    std::vector<std::string> glines = splitLines(g.output);
    ASSERT_FALSE(glines.empty());
    // The order of the names within a group is left open. The lock threads do not appear although
    // they are deadlocked too: a parked thread is WAITING, not BLOCKED.
    EXPECT_TRUE(glines[0] ==
                    "2 threads state=BLOCKED: \"peldor-monitor-a\", \"peldor-monitor-b\"" ||
                glines[0] == "2 threads state=BLOCKED: \"peldor-monitor-b\", \"peldor-monitor-a\"")
        << g.output;
    // A blank line follows each group, so one blank line means that the two threads were not split
    // into two stacks.
    EXPECT_EQ(std::count(glines.begin(), glines.end(), ""), 1) << "one group: " << g.output;
}

TEST_F(LocksDump, ThreadsJsonHoldsFramesLocksAndSynchronizers) {
    CommandResult r = pldr({"threads", "-f", "json", "--name=peldor-lock-a", path()});
    ASSERT_EQ(r.status, 0) << r.output;
    rapidjson::Document doc = parseJson(r.output);
    ASSERT_TRUE(doc.IsObject() && doc["threads"].IsArray());
    // The name has no wildcard, so exactly one thread may come back.
    ASSERT_EQ(doc["threads"].Size(), 1u);
    const auto& t = doc["threads"][0];
    EXPECT_STREQ(t["name"].GetString(), "peldor-lock-a");
    EXPECT_STREQ(t["state"].GetString(), "WAITING");
    EXPECT_TRUE(t["tid"].IsInt64());
    ASSERT_GE(t["frames"].Size(), 1u);
    const auto& top = t["frames"][0];
    // The lock a thread waits for belongs to its top frame, the one that parked. Its offset must
    // be the one reached separately through the static LOCK_B and its field sync.
    ASSERT_EQ(top["locks"].Size(), 1u);
    EXPECT_STREQ(top["locks"][0]["kind"].GetString(), "parking to wait for");
    EXPECT_EQ(top["locks"][0]["object"].GetUint64(), objectAt(LOCKS, "LOCK_B", {"sync"}));
    ASSERT_EQ(t["ownableSynchronizers"].Size(), 1u);
    EXPECT_EQ(t["ownableSynchronizers"][0]["object"].GetUint64(),
              objectAt(LOCKS, "LOCK_A", {"sync"}));
    // The frame of LockThread.run has its locals, `this` the thread object.
    bool sawThis = false;
    // Each `this` overwrites the result of the one before, so the outermost frame that has one
    // decides. Frames start at the top, where `this` may be the lock or its sync object; further
    // out comes run, whose `this` is the thread. Names that are not strings are skipped, as
    // GetString may not be called on them.
    for (const auto& f : t["frames"].GetArray())
        for (const auto& l : f["locals"].GetArray())
            if (l["name"].IsString() && std::string(l["name"].GetString()) == "this")
                sawThis = l["value"]["offset"].GetInt64() == t["object"].GetInt64();
    EXPECT_TRUE(sawThis);
}

// One thread of a thread dump in the JVM's layout, reduced to what a dump
// file can agree with: the name, Java thread id, daemon flag and priority of
// its header, the state line, frames (without the module@version prefix
// that the JVM adds to the source) and lock lines.
struct PrintedThread {
    // Rebuilt from the parts both dumps share, for example "peldor-latch #31 prio=5", or "x #9
    // daemon prio=5" for a daemon.
    std::string header;
    std::vector<std::string> body;
};

// Used for pldr's output and for the JVM's, so both lose the same details and what is left can be
// compared directly.
std::map<std::string, PrintedThread> parseThreadPrint(const std::string& text) {
    std::map<std::string, PrintedThread> out;
    // The groups are name, thread number, daemon flag and priority. A number in brackets after the
    // thread number is accepted and dropped. A header without "#" and a number, as the JVM's
    // internal threads have, does not match.
    static const std::regex head(R"re(^"([^"]*)" (#\d+) (?:\[\d+\] )?(daemon )?prio=(\d+) .*)re");
    // Turns "(java.base@17/Native Method)" into "(Native Method)". Text in parentheses without a
    // slash, such as "(a java.lang.Object)", stays as it is.
    static const std::regex module(R"re(\((?:[^()/]+/)+([^()/]*)\)$)re");
    // Points into the map. Inserting into a std::map does not move its entries, so the pointer
    // stays valid as threads are added.
    PrintedThread* cur = nullptr;
    for (const std::string& line : splitLines(text)) {
        std::smatch m;
        if (std::regex_match(line, m, head)) {
            cur = &out[m[1]];
            // The daemon group includes its trailing space and is empty if absent, so the parts
            // join with single spaces either way.
            cur->header = m[1].str() + " " + m[2].str() + " " + m[3].str() + "prio=" + m[4].str();
            continue;
        }
        if (!cur) continue;
        // A blank line does not end the thread: the JVM puts one between the frames and the
        // ownable synchronizers. Ending there would lose the synchronizer lines.
        if (line.empty() || line.rfind("   Locked ownable synchronizers:", 0) == 0) {
            if (line.empty()) continue;
            cur->body.push_back(line);
            continue;
        }
        if (line.rfind("   java.lang.Thread.State: ", 0) == 0 || line.rfind("\tat ", 0) == 0 ||
            line.rfind("\t- ", 0) == 0) {
            cur->body.push_back(std::regex_replace(line, module, "($1)"));
        } else if (line.rfind("\"", 0) == 0 || line.rfind("JNI global", 0) == 0) {
            // A quoted line that is no Java thread header, or the JNI line after the last thread,
            // ends the current thread. Otherwise the stacks in the deadlock section would be added
            // to the thread before them.
            cur = nullptr;
        }
    }
    return out;
}

TEST_F(LocksDump, JstackLayoutAgreesWithTheJvmsThreadPrint) {
    CommandResult r = pldr({"threads", "--format=jstack", path()});
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<std::string, PrintedThread> ours = parseThreadPrint(r.output);
    std::map<std::string, PrintedThread> jvm = parseThreadPrint(live_->threadPrint());
    // Object addresses differ (record offsets against heap addresses): the
    // same address must stand for the same record throughout.
    std::map<std::string, std::string> addressOf;
    static const std::regex address(R"(<(0x[0-9a-f]+)>)");
    int compared = 0;
    // These threads are blocked, parked or waiting for good, so their stacks are the same in the
    // print and in the dump.
    for (const char* name : {"peldor-monitor-a", "peldor-monitor-b", "peldor-lock-a",
                             "peldor-lock-b", "peldor-latch", "peldor-waiter"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(jvm.count(name)) << live_->threadPrint();
        ASSERT_TRUE(ours.count(name)) << r.output;
        EXPECT_EQ(ours[name].header, jvm[name].header);
        std::vector<std::string>& mine = ours[name].body;
        std::vector<std::string>& theirs = jvm[name].body;
        // The loop indexes both bodies with one counter, so their sizes must agree first.
        ASSERT_EQ(mine.size(), theirs.size()) << "pldr:\n"
                                              << r.output << "\njcmd:\n"
                                              << live_->threadPrint();
        for (size_t i = 0; i < mine.size(); ++i) {
            std::smatch a, b;
            // If just one of the two lines has an address, they go to the plain comparison below
            // and differ there.
            if (std::regex_search(mine[i], a, address) &&
                std::regex_search(theirs[i], b, address)) {
                // emplace keeps the first pairing. If the JVM's 0xa0 was first seen with pldr's
                // 0x40, a later line that pairs 0xa0 with 0x58 finds 0x40 stored and fails.
                auto [it, fresh] = addressOf.emplace(b[1].str(), a[1].str());
                EXPECT_EQ(it->second, a[1].str())
                    << "address " << b[1] << " stands for two records";
                EXPECT_EQ(std::regex_replace(mine[i], address, "<ADDR>"),
                          std::regex_replace(theirs[i], address, "<ADDR>"));
            } else {
                EXPECT_EQ(mine[i], theirs[i]);
            }
        }
        ++compared;
    }
    EXPECT_EQ(compared, 6);
    // The deadlock section after the threads, as the JVM prints it: both
    // cycles, what each thread waits for, who holds it, their stacks.
    std::vector<std::string> jvmDeadlocks = deadlockSection(live_->threadPrint());
    // Two empty sections would compare equal, so the JVM must first be seen to have printed one,
    // with both deadlocks counted.
    ASSERT_FALSE(jvmDeadlocks.empty()) << live_->threadPrint();
    EXPECT_EQ(jvmDeadlocks.back(), "Found 2 deadlocks.");
    EXPECT_EQ(deadlockSection(r.output), jvmDeadlocks) << r.output;
}

// A monitor taken by two synchronized methods and a synchronized block
// between them: the JVM's thread dump shows it at all three frames; the file
// tells the two methods (their `this`), not the block.
TEST_F(LocksDump, AReenteredMonitorShowsAtEverySynchronizedMethodOfIt) {
    CommandResult r = pldr({"threads", "--format=jstack", "--name=peldor-reentered", path()});
    ASSERT_EQ(r.status, 0) << r.output;
    // operator[] gives an empty thread when the name is missing; the count of two below then fails
    // for the JVM's side.
    PrintedThread ours = parseThreadPrint(r.output)["peldor-reentered"];
    PrintedThread jvm = parseThreadPrint(live_->threadPrint())["peldor-reentered"];
    static const std::regex address(R"(<0x[0-9a-f]+>)");
    std::vector<std::string> expected;
    bool inMiddle = false;
    for (const std::string& line : jvm.body) {
        // Lock lines follow the frame they belong to, so the flag is set anew at each frame line.
        // Of the three "- locked" lines, the one under .middle( is dropped and two remain.
        if (line.rfind("\tat ", 0) == 0) inMiddle = line.find(".middle(") != std::string::npos;
        if (inMiddle && line.rfind("\t- locked", 0) == 0) continue;  // the block's
        expected.push_back(std::regex_replace(line, address, "<ADDR>"));
    }
    std::vector<std::string> mine;
    for (const std::string& line : ours.body)
        mine.push_back(std::regex_replace(line, address, "<ADDR>"));
    // Makes sure the JVM did show both methods' locks, so that the comparison after it is about
    // them.
    EXPECT_EQ(std::count(expected.begin(), expected.end(),
                         "\t- locked <ADDR> (a peldor.fixtures.Locks$Reentered)"),
              2)
        << live_->threadPrint();
    EXPECT_EQ(mine, expected) << r.output << "\n" << live_->threadPrint();
}

// ---- navigation -----------------------------------------------------------

class NavigationDump : public LiveSuite<NavigationDump> {
  public:
    static constexpr const char* MAIN_CLASS = "peldor.fixtures.Navigation";

  protected:
    static constexpr const char* NAV = "Lpeldor/fixtures/Navigation;";
    static constexpr const char* NODE = "peldor.fixtures.Navigation$Node";
    // The helpers build on each other: ROOT.items is the array, its element 1 is middle, and
    // middle.next is target. ROOT is dereferenced without a check, so it must be in the dump.
    static uint64_t items() {
        std::optional<pldr::Value> v = follow(dump(), *staticValue(dump(), NAV, "ROOT"), {"items"});
        return v ? v->offset : 0;
    }
    // A missing step gives 0, which is handed on to the next helper.
    static uint64_t middle() {
        std::optional<pldr::Array> a = arrayAt(dump(), static_cast<int64_t>(items()));
        return a ? static_cast<uint64_t>(a->elementOffset(1)) : 0;
    }
    static uint64_t target() {
        std::optional<pldr::Value> v = fieldOf(dump(), static_cast<int64_t>(middle()), "next");
        return v ? v->offset : 0;
    }
    // The Object[1] in the holder thread's local `keep`.
    static uint64_t keep() {
        // This starts from a thread's stack, not from a static. Element 0 of the array is target
        // again, so target can be reached in two ways.
        auto t = threadNamed(dump(), "peldor-holder");
        if (!t) return 0;
        auto f = frameOf(*t, "run");
        if (!f) return 0;
        auto l = localNamed(*f, "keep");
        return l ? l->value.offset : 0;
    }
};

TEST_F(NavigationDump, RefsListsAFieldAndAnArrayElement) {
    CommandResult r = pldr({"refs", path(), n(target())});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = splitLines(r.output);
    // The heading and two references. The set below leaves their order open.
    ASSERT_EQ(lines.size(), 3u) << r.output;
    EXPECT_EQ(lines[0], "2 references to " + std::string(NODE) + "@" + n(target()) + ":");
    std::set<std::string> refs(lines.begin() + 1, lines.end());
    EXPECT_EQ(refs, (std::set<std::string>{
                        "  field next of " + std::string(NODE) + "@" + n(middle()),
                        "  element 0 of java.lang.Object[1]@" + n(keep()),
                    }));
    // The array in the local: referred to by the local, named by thread and frame.
    CommandResult k = pldr({"refs", "--format=json", path(), n(keep())});
    ASSERT_EQ(k.status, 0) << k.output;
    rapidjson::Document doc = parseJson(k.output);
    ASSERT_EQ(doc["references"].Size(), 1u) << k.output;
    const auto& ref = doc["references"][0];
    EXPECT_STREQ(ref["kind"].GetString(), "local");
    EXPECT_STREQ(ref["name"].GetString(), "keep");
    EXPECT_TRUE(ref["root"].GetBool());
    // Only the start of the text is compared, because the frame number after it is not known to
    // the test.
    EXPECT_EQ(std::string(ref["text"].GetString())
                  .rfind("local keep of peldor.fixtures.Navigation$Holder.run (frame ", 0),
              0u)
        << ref["text"].GetString();
}

TEST_F(NavigationDump, PathTakesTheShortestChainFromARoot) {
    std::string node = std::string(NODE) + "@";
    // Through the local (two steps), not the static (four).
    CommandResult r = pldr({"path", path(), n(target())});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = splitLines(r.output);
    // The longer way would go through ROOT, items, element 1 and next. The shorter one has a line
    // for the local and a line for the array element.
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0].rfind("local keep of peldor.fixtures.Navigation$Holder.run (frame ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("of thread \"peldor-holder\") -> java.lang.Object[1]@" + n(keep())),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1],
              "element 0 of java.lang.Object[1]@" + n(keep()) + " -> " + node + n(target()));

    uint64_t head = objectAt(NAV, "ROOT");
    CommandResult m = pldr({"path", path(), n(middle())});
    ASSERT_EQ(m.status, 0) << m.output;
    // Here the path has to start at the static: the holder's array leads to target, and the
    // reference between the two nodes goes from middle to target, not back. The whole output is
    // compared, so an extra step would fail.
    EXPECT_EQ(splitLines(m.output),
              (std::vector<std::string>{
                  "static peldor.fixtures.Navigation.ROOT -> " + node + n(head),
                  "field items of " + node + n(head) + " -> java.lang.Object[2]@" + n(items()),
                  "element 1 of java.lang.Object[2]@" + n(items()) + " -> " + node + n(middle()),
              }));

    CommandResult j = pldr({"path", "--format=json", path(), n(middle())});
    rapidjson::Document doc = parseJson(j.output);
    ASSERT_EQ(doc["steps"].Size(), 3u);
    EXPECT_STREQ(doc["steps"][0]["from"]["kind"].GetString(), "static");
    EXPECT_EQ(doc["steps"][2]["to"].GetUint64(), middle());
}

TEST_F(NavigationDump, InstancesByNameGlobAndField) {
    CommandResult r = pldr({"instances", path(), NODE});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = splitLines(r.output);
    // Three nodes and the line with the total.
    ASSERT_EQ(lines.size(), 4u) << r.output;
    EXPECT_EQ(lines.back(), "3 instances");
    EXPECT_TRUE(hasLine(r.output, n(middle()) + "  " + NODE + "@" + n(middle()))) << r.output;

    CommandResult w = pldr({"instances", "--where=label=middle", path(), "*Navigation$N*"});
    // The glob selects the class and --where the one node whose label is "middle". The total is
    // then in the singular, "1 instance".
    EXPECT_EQ(w.output, n(middle()) + "  " + NODE + "@" + n(middle()) + "\n1 instance\n");

    CommandResult j = pldr({"instances", "-f", "json", "-l", "1", path(), NODE});
    rapidjson::Document doc = parseJson(j.output);
    // The limit of 1 shortens the list but not the count, which is still 3.
    EXPECT_EQ(doc["count"].GetUint64(), 3u);
    EXPECT_EQ(doc["instances"].Size(), 1u);
    EXPECT_STREQ(doc["instances"][0]["class"].GetString(), NODE);

    CommandResult none = pldr({"instances", path(), "no.such.Class"});
    // A name that matches no class is reported through the exit status, not as an empty list with
    // status 0.
    EXPECT_EQ(none.status, 1);
}

}  // namespace
}  // namespace peldortest
