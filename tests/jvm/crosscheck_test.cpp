// Our dump judged against the JVM's own heap dump of the same JVM.
//
// A third party's program, Derby's network server (Debian's libderby-java),
// runs with the agent and a database booted, then idles. Our dump (jcmd
// JVMTI.data_dump) and the JVM's (jcmd GC.heap_dump -all) are taken back to
// back, and then a second pair. VisualVM's heap library reads the JVM's file
// (tests/jvm/oracle/HeapOracle.java --graph), the reader reads ours.
//
// The two files share no identifiers (ours are file offsets, the JVM's are
// addresses), so both graphs are walked in step from the roots they share:
// every class's static fields by class and field name, the class loaders,
// the thread objects by thread name and id, and what their frames hold.
// Everything the walk reaches is compared: an object's class, every primitive
// field, that a reference leads to the same object wherever it is met (a
// one-to-one pairing), array classes, lengths and elements, each class's
// superclass and fields, and every thread's frames and the objects they hold.
//
// The program runs between the two dumps of a pair, so a difference can be
// timing: one that the second pair does not show again is counted, not failed.
// A class with two records in one dump fails at once: a class is loaded once
// by its loader, whatever the program does. Known gap, not a difference: an
// array reached through a reference whose declared type is not an array type
// (an Object field, an Object[] element) has no elements in our dump.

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
#include "heap_oracle.h"
#include "walk_in_step.h"

namespace peldortest {
namespace {

// ---- Derby's network server ---------------------------------------------------------------

const char* const kServerJars[] = {"/usr/share/java/derby.jar", "/usr/share/java/derbynet.jar"};
const char* const kClientJars[] = {"/usr/share/java/derbytools.jar",
                                   "/usr/share/java/derbyclient.jar"};

std::string missingJars() {
    std::string missing;
    for (const char* jar : kServerJars)
        if (access(jar, R_OK) != 0) missing += std::string(" ") + jar;
    for (const char* jar : kClientJars)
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
    std::string ours, jvm;  // our dump, the JVM's heap dump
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

// The collections the JVM has logged so far (-Xlog:gc:file=gc.log).
int collections(const JvmProcess& jvm) {
    std::ifstream log(jvm.path("gc.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(" Pause ") != std::string::npos ||
            line.find(" Garbage Collection ") != std::string::npos)
            ++n;
    return n;
}

// Our dump, then the JVM's, back to back.
Pair takePair(JvmProcess& jvm, int i, int& collectionsInOurs) {
    Pair p;
    int before = collections(jvm);
    p.ours = jvm.dumpWithJcmd();
    collectionsInOurs += collections(jvm) - before;
    if (p.ours.empty()) return {};
    p.jvm = jvm.path("heap" + std::to_string(i) + ".hprof");
    CommandResult heap = jvm.jcmd("GC.heap_dump -all " + p.jvm);
    EXPECT_EQ(heap.status, 0) << heap.output;
    if (heap.output.find("Heap dump file created") == std::string::npos) {
        ADD_FAILURE() << "jcmd GC.heap_dump: " << heap.output;
        return {};
    }
    return p;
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
    config.classPath.assign(std::begin(kServerJars), std::end(kServerJars));
    config.jvmArgs = GetParam().jvmArgs;
    config.jvmArgs.push_back("-Xlog:gc:file=gc.log");
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForOutput("started and ready to accept connections", 1, kStartTimeout))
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
                    std::string(kClientJars[0]) + ":" + kClientJars[1], "org.apache.derby.tools.ij",
                    jvm.path("setup.sql")});
    ASSERT_EQ(ij.status, 0) << ij.output;
    ASSERT_NE(ij.output.find("3 rows inserted/updated/deleted"), std::string::npos) << ij.output;
    ASSERT_NE(ij.output.find("1 row selected"), std::string::npos) << ij.output;

    // Two pairs, each ours and then the JVM's, back to back.
    std::vector<Pair> pairs;
    int collectionsInOurs = 0;
    for (int i = 0; i < 2; ++i) {
        pairs.push_back(takePair(jvm, i, collectionsInOurs));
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
              << " arrays without elements in our dump; " << collectionsInOurs
              << " collections during our two dumps; differences: " << results[0].differences.size()
              << " in the first pair, " << results[1].differences.size() << " in the second, "
              << timing << " of the first not repeated (timing)\n";
    EXPECT_EQ(failures, 0u) << failures << " differences in both pairs of dumps:\n" << report.str();
    // The walk must have reached the bulk of the heap for the comparison to mean anything.
    EXPECT_GT(c.objects, 20000u);
    EXPECT_GT(c.threads, 5u);
    if (HasFailure()) {
        for (size_t i = 0; i < results.size(); ++i) {
            std::ofstream out(jvm.path("differences" + std::to_string(i) + ".txt"));
            for (const Difference& d : results[i].differences)
                out << d.where << "\tours " << d.ours << "\tthe JVM's " << d.jvm
                    << "\treached from " << d.root << "\n";
        }
        std::cerr << "every difference of each pair: " << jvm.path("differences*.txt") << "\n";
        std::ifstream gc(jvm.path("gc.log"));
        std::cerr << "---- the server's GC log:\n" << gc.rdbuf() << "---- end of GC log\n";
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
    int ignored = 0;
    Pair p = takePair(jvm, 0, ignored);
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
    std::map<std::string, uint64_t> strings;  // text -> a String record a static field holds
    for (const pldr::Class* c : dump->classes()) {
        for (size_t i = 0; i < c->staticFields.size() && i < c->staticValues.size(); ++i) {
            const pldr::FieldInfo& f = c->staticFields[i];
            const std::string where =
                "static " + canonicalName(c->javaName()) + "." + std::string(f.name);
            pldr::Expected<pldr::Value> v = dump->value(c->staticValues[i]);
            if (!v) continue;
            if (changedInt.empty() && v->kind == pldr::ValueKind::Int && *v->asInt() > 0 &&
                *v->asInt() < 1000000) {
                changedInt = where;
                intWas = std::to_string(*v->asInt());
                intIs = std::to_string(*v->asInt() + 1);
                patch(static_cast<uint64_t>(c->staticValues[i]) + 1,
                      static_cast<uint32_t>(*v->asInt() + 1), 4);
            } else if (f.signature == "Ljava/lang/String;" && v->kind == pldr::ValueKind::Object) {
                pldr::Expected<std::string> text = dump->stringValue(v->offset);
                if (!text || text->empty()) continue;
                if (movedString.empty() && !strings.empty() && !strings.count(*text)) {
                    movedString = where;
                    stringWas = *text;
                    patch(c->staticsOffset + 1 + 8 * i, strings.begin()->second, 8);
                }
                strings.emplace(*text, v->offset);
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
