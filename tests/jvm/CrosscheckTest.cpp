// Our dump judged against the JVM's own heap dump of the same JVM.
//
// A third party's program, Derby's network server (Debian's libderby-java),
// runs with the agent and a database booted, then idles. Our dump (jcmd
// JVMTI.data_dump) and the JVM's (jcmd GC.heap_dump -all) are taken back to
// back, and then a second pair. VisualVM's heap library reads the JVM's file
// (tests/jvm/oracle/HeapOracle.java --graph), the reader reads ours.
//
// Both graphs are walked in step from the roots they share (WalkInStep.h)
// and everything reached is compared.
//
// The program runs between the two dumps of a pair, so a difference can be
// timing: one that the second pair does not show again is counted, not failed.
// Two things fail whatever the second pair shows: a class with two records in
// one dump (a class is loaded once by its loader), and a collection while our
// dump holds the application suspended (nothing but the dump's own
// allocations can set it off then, and the dump holds the collector's
// pending references that no Java code sees).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "DumpedRun.h"
#include "HeapOracle.h"
#include "WalkInStep.h"

namespace peldortest {
namespace {

// ---- Derby's network server ---------------------------------------------------------------

const char* const SERVER_JARS[] = {"/usr/share/java/derby.jar", "/usr/share/java/derbynet.jar"};
const char* const CLIENT_JARS[] = {"/usr/share/java/derbytools.jar",
                                   "/usr/share/java/derbyclient.jar"};

std::string missingJars() {
    std::string missing;
    for (const char* jar : SERVER_JARS)
        if (access(jar, R_OK) != 0) missing += std::string(" ") + jar;
    for (const char* jar : CLIENT_JARS)
        if (access(jar, R_OK) != 0) missing += std::string(" ") + jar;
    return missing;
}

// A TCP port on the loopback address that nothing listens on just now.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

struct Pair {
    std::string ours, jvm;                 // our dump, the JVM's heap dump
    std::vector<std::string> collections;  // collections while ours held the application
};

// Our dump of a pair walked in step with the JVM's, read by the heap library.
std::optional<WalkResult> comparePair(const Pair& p) {
    HeapGraph graph;
    if (!readHeapGraph(p.jvm, graph)) return std::nullopt;
    expectVerifyClean(p.ours);
    pldr::Expected<pldr::Dump> dump = pldr::Dump::open(p.ours);
    if (!dump) {
        ADD_FAILURE() << p.ours << ": " << dump.error().message();
        return std::nullopt;
    }
    return walkInStep(*dump, graph);
}

// The collections the JVM logged (-Xlog:gc:stdout) while the agent held the
// application suspended for the dump file `name`: after the dump's "Suspend
// the VM threads" line and before its "Resume threads" line. (A collection's
// line comes at the end of its pause, during which the agent's thread stands
// still too.)
std::vector<std::string> collectionsWhileSuspended(const std::string& console,
                                                   const std::string& name) {
    std::vector<std::string> found;
    bool dump = false, suspended = false;
    for (const std::string& line : splitLines(console)) {
        if (line == "Creating dump file " + name) dump = true;
        if (!dump) continue;
        if (line.rfind("Suspend the VM threads", 0) == 0) suspended = true;
        if (line.rfind("Resume threads", 0) == 0 ||
            line.rfind("Finished creating dump file", 0) == 0 ||
            line.rfind("Dump abandoned", 0) == 0)
            break;
        if (suspended && line.find("[gc]") != std::string::npos &&
            (line.find(" Pause ") != std::string::npos ||
             line.find(" Garbage Collection ") != std::string::npos))
            found.push_back(line);
    }
    return found;
}

// Our dump, then the JVM's, back to back.
Pair takePair(JvmProcess& jvm, int i) {
    Pair p;
    p.ours = jvm.dumpWithJcmd();
    if (p.ours.empty()) return {};
    p.collections = collectionsWhileSuspended(jvm.out(), p.ours.substr(p.ours.rfind('/') + 1));
    p.jvm = jvm.path("heap" + std::to_string(i) + ".hprof");
    CommandResult heap = jvm.jcmd("GC.heap_dump -all " + p.jvm);
    EXPECT_EQ(heap.status, 0) << heap.output;
    if (heap.output.find("Heap dump file created") == std::string::npos) {
        ADD_FAILURE() << "jcmd GC.heap_dump: " << heap.output;
        return {};
    }
    return p;
}

// The differences by place (array indices left out), the most frequent first.
std::string byPlace(const std::vector<Difference>& differences, size_t shown) {
    std::map<std::string, size_t> counts;
    for (const Difference& d : differences) {
        std::string where = d.where;
        for (size_t open = where.find('['); open != std::string::npos;
             open = where.find('[', open + 1)) {
            size_t close = where.find(']', open);
            if (close != std::string::npos && close > open + 1)
                where.erase(open + 1, close - open - 1);
        }
        ++counts[where];
    }
    std::vector<std::pair<size_t, std::string>> sorted;
    for (const auto& [where, n] : counts) sorted.emplace_back(n, where);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (size_t i = 0; i < sorted.size() && i < shown; ++i)
        out += "  " + std::to_string(sorted[i].first) + " x " + sorted[i].second + "\n";
    if (sorted.size() > shown)
        out += "  ... and " + std::to_string(sorted.size() - shown) + " more places\n";
    return out;
}

struct Walkers {
    const char* name;
    std::vector<std::string> jvmArgs;
};

void PrintTo(const Walkers& w, std::ostream* os) {
    *os << w.name;
}

std::string walkersName(const ::testing::TestParamInfo<Walkers>& info) {
    return info.param.name;
}

class AgainstTheJvmHeapDump : public ::testing::TestWithParam<Walkers> {};

TEST_P(AgainstTheJvmHeapDump, AnIdleDerbyServerHoldsWhatTheJvmHolds) {
    const std::string missing = missingJars();
    if (!missing.empty())
        GTEST_SKIP() << "Derby is not installed (Debian packages libderby-java, "
                        "libderbyclient-java, derby-tools; scripts/install-deps.sh installs them), "
                        "missing:"
                     << missing;
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0) << "no free port on 127.0.0.1";
    JvmConfig config;
    config.mainClass = "org.apache.derby.drda.NetworkServerControl";
    config.args = {"start", "-h", "127.0.0.1", "-p", std::to_string(port), "-noSecurityManager"};
    config.classPath.assign(std::begin(SERVER_JARS), std::end(SERVER_JARS));
    config.jvmArgs = GetParam().jvmArgs;
    config.jvmArgs.push_back("-Xlog:gc:stdout");
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForOutput("started and ready to accept connections", 1, START_TIMEOUT))
        << jvm.out() << jvm.err();

    // A database booted through a client connection, a table written and read.
    {
        std::ofstream sql(jvm.path("setup.sql"));
        sql << "connect 'jdbc:derby://127.0.0.1:" << port << "/crossdb;create=true';\n"
            << "create table item (id int primary key, name varchar(40), price decimal(9,2));\n"
            << "insert into item values (1, 'alpha', 1.50), (2, 'beta', 2.25), (3, 'gamma', "
               "3.00);\n"
            << "select count(*) from item;\n"
            << "disconnect;\nexit;\n";
    }
    CommandResult ij =
        runCommand({Jdk::current().java(), "-Dderby.stream.error.file=" + jvm.path("ij.log"), "-cp",
                    std::string(CLIENT_JARS[0]) + ":" + CLIENT_JARS[1], "org.apache.derby.tools.ij",
                    jvm.path("setup.sql")});
    ASSERT_EQ(ij.status, 0) << ij.output;
    ASSERT_NE(ij.output.find("3 rows inserted/updated/deleted"), std::string::npos) << ij.output;
    ASSERT_NE(ij.output.find("1 row selected"), std::string::npos) << ij.output;

    // Two pairs, each ours and then the JVM's, back to back.
    std::vector<Pair> pairs;
    for (int i = 0; i < 2; ++i) {
        pairs.push_back(takePair(jvm, i));
        ASSERT_FALSE(pairs.back().jvm.empty());
    }
    EXPECT_TRUE(jvm.running()) << "the server did not live through the dumps";
    kill(jvm.pid(), SIGTERM);
    jvm.waitExit();

    std::vector<std::future<std::optional<WalkResult>>> walks;
    for (const Pair& p : pairs)
        walks.push_back(std::async(std::launch::async, [&p] { return comparePair(p); }));
    std::vector<WalkResult> results;
    for (auto& w : walks) {
        std::optional<WalkResult> r = w.get();
        ASSERT_TRUE(r);
        results.push_back(std::move(*r));
    }

    // A class written twice is wrong whatever the program did.
    for (size_t i = 0; i < results.size(); ++i)
        for (const std::string& doubled : results[i].doubledClasses)
            ADD_FAILURE() << "dump " << i << ": two class records of one class: " << doubled;

    // Every application thread stands still while our dump holds it
    // suspended: a collection then comes of the dump's own allocations, and the dump holds
    // the collector's work that no Java code sees (references discovered,
    // not yet enqueued), so the second pair cannot excuse what it changed.
    for (size_t i = 0; i < pairs.size(); ++i)
        if (!pairs[i].collections.empty())
            ADD_FAILURE() << "the JVM collected while our dump " << pairs[i].ours
                          << " held the application suspended:\n  " << pairs[i].collections[0]
                          << "\nthat pair's " << results[i].differences.size()
                          << " differences, by place:\n"
                          << byPlace(results[i].differences, 12);

    // What the second pair shows again is no timing.
    std::map<std::string, size_t> second;
    for (const Difference& d : results[1].differences) ++second[d.key()];
    std::map<std::string, std::pair<size_t, const Difference*>> repeated;
    size_t timing = 0;
    for (const Difference& d : results[0].differences) {
        if (!second.count(d.key())) {
            ++timing;
            continue;
        }
        auto& r = repeated[d.key()];
        if (r.first++ == 0) r.second = &d;
    }
    std::vector<std::pair<size_t, const Difference*>> byCount;
    for (const auto& [key, r] : repeated) byCount.push_back(r);
    std::stable_sort(byCount.begin(), byCount.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    size_t failures = 0;
    for (const auto& [n, d] : byCount) failures += n;
    std::ostringstream report;
    for (size_t i = 0; i < byCount.size() && i < 40; ++i) {
        const Difference& d = *byCount[i].second;
        report << "  " << d.where << ": ours " << d.ours << ", the JVM's " << d.jvm;
        if (byCount[i].first > 1) report << " (" << byCount[i].first << " times)";
        report << "; reached from " << d.root << "\n";
    }
    if (byCount.size() > 40) report << "  ... and " << byCount.size() - 40 << " more\n";
    const WalkCounts& c = results[0].counts;
    std::cout << "compared in the first pair: " << c.classes << " classes, " << c.statics
              << " static fields, " << c.objects << " objects with " << c.fields << " fields, "
              << c.classObjects << " class objects, " << c.arrays << " arrays with " << c.elements
              << " elements, " << c.threads << " threads with " << c.frames << " frames and "
              << c.held << " references they hold; " << c.elementless
              << " arrays without elements in our dump; "
              << pairs[0].collections.size() + pairs[1].collections.size()
              << " collections while our two dumps held the application; differences: "
              << results[0].differences.size() << " in the first pair, "
              << results[1].differences.size() << " in the second, " << timing
              << " of the first not repeated (timing)\n";
    EXPECT_EQ(failures, 0u) << failures << " differences in both pairs of dumps:\n" << report.str();
    // The walk must have reached the bulk of the heap for the comparison to mean anything.
    EXPECT_GT(c.objects, 20000u);
    EXPECT_GT(c.threads, 5u);
    // Every difference of each pair, timing included, beside the dumps (kept
    // when the test fails or PELDOR_KEEP_JVM_DIRS is set).
    for (size_t i = 0; i < results.size(); ++i) {
        std::ofstream out(jvm.path("differences" + std::to_string(i) + ".txt"));
        for (const Difference& d : results[i].differences)
            out << d.where << "\tours " << d.ours << "\tthe JVM's " << d.jvm << "\treached from "
                << d.root << "\n";
    }
    if (HasFailure()) {
        std::cerr << "every difference of each pair: " << jvm.path("differences*.txt") << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Walkers, AgainstTheJvmHeapDump,
                         ::testing::Values(Walkers{"DefaultWalkers", {}},
                                           Walkers{"OneWalker", {"-Dpeldor.threads=1"}}),
                         walkersName);

// The walk itself can fail: a dump of an idle fixture, changed in two places
// (a static int one more, a static String field pointed at another String's
// record), differs from the JVM's heap dump in exactly those two places more.
TEST(AgainstTheJvmHeapDumpWalk, NamesAChangedValueAndAReferenceToAnotherObject) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    Pair p = takePair(jvm, 0);
    ASSERT_FALSE(p.jvm.empty());
    EXPECT_EQ(jvm.stop(), 0);
    HeapGraph graph;
    ASSERT_TRUE(readHeapGraph(p.jvm, graph));
    pldr::Expected<pldr::Dump> dump = pldr::Dump::open(p.ours);
    ASSERT_TRUE(dump) << dump.error().message();

    std::vector<uint8_t> bytes(dump->data(), dump->data() + dump->size());
    auto patch = [&bytes](uint64_t at, uint64_t value, int width) {
        for (int k = 0; k < width; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
    };
    std::string changedInt, movedString, intWas, intIs, stringWas;
    // In the walk's order (classes by name, statics in order), so that the
    // String record moved to is paired, from its own field, before it is met again.
    std::map<std::string, const pldr::Class*> classes;
    for (const pldr::Class* c : dump->classes()) classes.emplace(canonicalName(c->javaName()), c);
    std::optional<std::pair<std::string, uint64_t>> firstString;  // its text and record
    for (const auto& [className, c] : classes) {
        for (size_t i = 0; i < c->staticFields.size() && i < c->staticValues.size(); ++i) {
            const pldr::FieldInfo& f = c->staticFields[i];
            const std::string where = "static " + className + "." + std::string(f.name);
            pldr::Expected<pldr::Value> v = dump->value(c->staticValues[i]);
            if (!v) continue;
            if (changedInt.empty() && v->kind == pldr::ValueKind::Int && *v->asInt() > 0 &&
                *v->asInt() < 1000000) {
                changedInt = where;
                intWas = std::to_string(*v->asInt());
                intIs = std::to_string(*v->asInt() + 1);
                patch(static_cast<uint64_t>(c->staticValues[i]) + 1,
                      static_cast<uint32_t>(*v->asInt() + 1), 4);
            } else if (movedString.empty() && f.signature == "Ljava/lang/String;" &&
                       v->kind == pldr::ValueKind::Object) {
                pldr::Expected<std::string> text = dump->stringValue(v->offset);
                if (!text || text->empty()) continue;
                if (!firstString) {
                    firstString.emplace(*text, v->offset);
                } else if (*text != firstString->first) {
                    movedString = where;
                    stringWas = *text;
                    patch(c->staticsOffset + 1 + 8 * i, firstString->second, 8);
                }
            }
        }
    }
    ASSERT_FALSE(changedInt.empty());
    ASSERT_FALSE(movedString.empty());
    pldr::Expected<pldr::Dump> changed = pldr::Dump::fromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(changed) << changed.error().message();

    std::set<std::string> before;
    for (const Difference& d : walkInStep(*dump, graph).differences) before.insert(d.key());
    std::vector<Difference> added;
    for (const Difference& d : walkInStep(*changed, graph).differences)
        if (!before.count(d.key())) added.push_back(d);
    ASSERT_EQ(added.size(), 2u) << [&] {
        std::string s;
        for (const Difference& d : added)
            s += d.where + ": ours " + d.ours + ", the JVM's " + d.jvm + "\n";
        return s;
    }();
    std::map<std::string, const Difference*> byWhere;
    for (const Difference& d : added) byWhere[d.where] = &d;
    ASSERT_TRUE(byWhere.count(changedInt)) << changedInt;
    EXPECT_EQ(byWhere[changedInt]->ours, intIs);
    EXPECT_EQ(byWhere[changedInt]->jvm, intWas);
    // The String record is also met elsewhere, paired there with another of the JVM's.
    ASSERT_TRUE(byWhere.count(movedString)) << movedString << " (was " << stringWas << ")";
    EXPECT_EQ(byWhere[movedString]->ours.rfind("java.lang.String met ", 0), 0u)
        << byWhere[movedString]->ours;
    EXPECT_EQ(byWhere[movedString]->jvm.rfind("java.lang.String met ", 0), 0u)
        << byWhere[movedString]->jvm;
}

}  // namespace
}  // namespace peldortest
