// Dominators and retained sizes on hand-made object graphs, through the
// library and through `pldr retained` and `pldr threads --retained`.
#include <gtest/gtest.h>

#include <map>

#include "Cli.h"
#include "DumpWriter.h"
#include "Sample.h"
#include "pldr/Retained.h"
#include "pldr/ShallowSize.h"
#include "pldr/Verify.h"

using namespace dumptest;

namespace {

// A dump whose objects are nodes of class foo.Node, each with three
// reference fields f0..f2, built from an edge list; the static field
// foo.Holder.root holds the first node. With `weak`, a
// java.lang.ref.WeakReference held by the static foo.Holder.weak refers to
// the node named by `weak`.
struct Graph {
    DumpWriter w;
    std::map<char, uint64_t> node;  // node name -> object record offset
    uint64_t weakRef = 0;
};

Graph makeGraph(const std::string& names, const std::vector<std::pair<char, char>>& edges,
                char weak = 0) {
    Graph g;
    DumpWriter& w = g.w;
    w.threadList(0);
    ClassSpec objectSpec;
    objectSpec.signature = "Ljava/lang/Object;";
    ClassRec object = w.klass(objectSpec);
    ClassSpec nodeSpec;
    nodeSpec.signature = "Lfoo/Node;";
    nodeSpec.superclass = static_cast<int64_t>(object.offset);
    for (int k = 0; k < 3; ++k)
        nodeSpec.instanceFields.push_back({"f" + std::to_string(k), "Lfoo/Node;"});
    ClassRec nodeClass = w.klass(nodeSpec);
    ClassSpec refSpec;
    refSpec.signature = "Ljava/lang/ref/Reference;";
    refSpec.superclass = static_cast<int64_t>(object.offset);
    refSpec.instanceFields.push_back({"referent", "Ljava/lang/Object;"});
    ClassRec ref = w.klass(refSpec);
    ClassSpec weakSpec;
    weakSpec.signature = "Ljava/lang/ref/WeakReference;";
    weakSpec.superclass = static_cast<int64_t>(ref.offset);
    ClassRec weakClass = w.klass(weakSpec);
    ClassSpec holderSpec;
    holderSpec.signature = "Lfoo/Holder;";
    holderSpec.superclass = static_cast<int64_t>(object.offset);
    holderSpec.staticFields = {{"root", "Lfoo/Node;"}, {"weak", "Ljava/lang/ref/WeakReference;"}};
    ClassRec holder = w.klass(holderSpec);
    std::map<char, ObjectRec> recs;
    for (char c : names) {
        recs[c] = w.object(static_cast<int64_t>(nodeClass.offset), 3);
        g.node[c] = recs[c].offset;
    }
    ObjectRec weakObj = w.object(static_cast<int64_t>(weakClass.offset), 1);
    g.weakRef = weakObj.offset;
    uint64_t nul = w.null();
    for (auto& [c, r] : recs) {
        int k = 0;
        for (auto& [from, to] : edges)
            if (from == c)
                w.patch64(r.slot(static_cast<size_t>(k++)), static_cast<int64_t>(g.node[to]));
        for (; k < 3; ++k) w.patch64(r.slot(static_cast<size_t>(k)), static_cast<int64_t>(nul));
    }
    w.patch64(weakObj.slot(0),
              weak ? static_cast<int64_t>(g.node[weak]) : static_cast<int64_t>(nul));
    w.patch64(holder.staticSlots, static_cast<int64_t>(g.node[names[0]]));
    w.patch64(holder.staticSlots + 8, static_cast<int64_t>(weakObj.offset));
    for (const ClassRec* c : {&object, &nodeClass, &ref, &weakClass, &holder})
        w.patch64(c->loaderSlot, 0);
    return g;
}

const uint64_t NODE = pldr::instanceSize(3 * pldr::REFERENCE_BYTES);

pldr::Dump open(const Graph& g) {
    pldr::Expected<pldr::Dump> d = pldr::Dump::fromBytes(g.w.bytes.data(), g.w.bytes.size());
    EXPECT_TRUE(d) << d.error().message();
    EXPECT_EQ(pldr::verify(*d).index.errors, 0u);
    return std::move(*d);
}

// The example of Lengauer and Tarjan's paper: every kind of edge a depth-first
// search meets, and dominators that neither the search tree nor a single
// pass over it gives.
TEST(Retained, DominatorsOfTheClassicFlowGraph) {
    Graph g = makeGraph(
        "RABCDEFGHIJKL",
        {{'R', 'A'}, {'R', 'B'}, {'R', 'C'}, {'A', 'D'}, {'B', 'A'}, {'B', 'D'}, {'B', 'E'},
         {'C', 'F'}, {'C', 'G'}, {'D', 'L'}, {'E', 'H'}, {'F', 'I'}, {'G', 'I'}, {'G', 'J'},
         {'H', 'E'}, {'H', 'K'}, {'I', 'K'}, {'J', 'I'}, {'K', 'I'}, {'K', 'R'}, {'L', 'H'}});
    pldr::Dump d = open(g);
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(d);
    ASSERT_TRUE(r) << r.error().message();
    const std::map<char, char> idom = {{'A', 'R'}, {'B', 'R'}, {'C', 'R'}, {'D', 'R'},
                                       {'E', 'R'}, {'F', 'C'}, {'G', 'C'}, {'H', 'R'},
                                       {'I', 'R'}, {'J', 'G'}, {'K', 'R'}, {'L', 'D'}};
    for (auto& [v, dom] : idom) {
        uint32_t n = r->nodeOf(g.node[v]);
        ASSERT_NE(n, 0u);
        EXPECT_EQ(r->offsets[r->idom[n]], g.node[dom]) << "idom of " << v;
    }
    const std::map<char, uint64_t> subtree = {{'R', 12}, {'C', 4}, {'G', 2}, {'D', 2},
                                              {'F', 1},  {'J', 1}, {'I', 1}, {'K', 1}};
    for (auto& [v, size] : subtree)
        EXPECT_EQ(r->retained[r->nodeOf(g.node[v])], (size + (v == 'R')) * NODE) << v;
    // R's static holds it: the class foo.Holder dominates R, and the weak
    // reference is the class's too.
    uint32_t root = r->nodeOf(g.node['R']);
    EXPECT_EQ(d.data()[r->offsets[r->idom[root]]], pldr::TAG_CLASS);
    EXPECT_EQ(r->retained[0], 13 * NODE + pldr::instanceSize(pldr::REFERENCE_BYTES));
    EXPECT_EQ(r->unreached, 0u);
}

TEST(Retained, AWeakReferenceRetainsNotItsReferent) {
    // A holds B; C is held only by the weak reference, and holds D.
    Graph g = makeGraph("ABCD", {{'A', 'B'}, {'C', 'D'}}, 'C');
    pldr::Dump d = open(g);
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(d);
    ASSERT_TRUE(r) << r.error().message();
    uint32_t weak = r->nodeOf(g.weakRef);
    EXPECT_EQ(r->retained[weak], pldr::instanceSize(pldr::REFERENCE_BYTES));
    for (char unreached : {'C', 'D'}) {
        uint32_t n = r->nodeOf(g.node[unreached]);
        EXPECT_FALSE(r->reached[n]) << unreached;
        EXPECT_EQ(r->retained[n], 0u) << unreached;
    }
    EXPECT_EQ(r->unreached, 2u);
    EXPECT_EQ(r->retained[r->nodeOf(g.node['A'])], 2 * NODE);
}

TEST(Retained, TheCommandListsObjectsRootsAndClassesBiggestFirst) {
    // A diamond under A (B and C both lead to D, D to E) and a chain F -> G
    // that the weak reference's referent does not retain.
    Graph g = makeGraph(
        "ABCDEFG",
        {{'A', 'B'}, {'A', 'C'}, {'A', 'F'}, {'B', 'D'}, {'C', 'D'}, {'D', 'E'}, {'F', 'G'}}, 'G');
    std::string path = writeTemp(g.w.bytes, "retained.pldr");
    auto n = [](uint64_t v) { return std::to_string(v); };
    auto row = [](uint64_t retained, uint64_t shallow, const std::string& what) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%12llu %12llu  %s\n",
                      static_cast<unsigned long long>(retained),
                      static_cast<unsigned long long>(shallow), what.c_str());
        return std::string(buf);
    };
    uint64_t weak = pldr::instanceSize(pldr::REFERENCE_BYTES);
    std::string total =
        "total: " + n(7 * NODE + weak) + " bytes retained by the roots, 8 objects, 0 unreached\n";

    PldrRun objects = runPldr({"retained", "--top=3", path});
    EXPECT_EQ(objects.code, 0) << objects.err;
    EXPECT_EQ(objects.out, "    retained      shallow  object\n" +
                               row(7 * NODE, NODE, "foo.Node@" + n(g.node['A'])) +
                               row(2 * NODE, NODE, "foo.Node@" + n(g.node['D'])) +
                               row(2 * NODE, NODE, "foo.Node@" + n(g.node['F'])) + total);

    PldrRun roots = runPldr({"retained", "--by=root", path});
    EXPECT_EQ(roots.code, 0) << roots.err;
    char buf[200];
    std::snprintf(buf, sizeof buf, "%12llu  static foo.Holder.root: foo.Node@%llu\n",
                  static_cast<unsigned long long>(7 * NODE),
                  static_cast<unsigned long long>(g.node['A']));
    std::string expected = "    retained  root\n" + std::string(buf);
    std::snprintf(
        buf, sizeof buf, "%12llu  static foo.Holder.weak: java.lang.ref.WeakReference@%llu\n",
        static_cast<unsigned long long>(weak), static_cast<unsigned long long>(g.weakRef));
    EXPECT_EQ(roots.out, expected + buf + total);

    PldrRun classes = runPldr({"retained", "--by=class", "--format=json", path});
    EXPECT_EQ(classes.code, 0) << classes.err;
    // Only A counts for foo.Node: every other node is dominated by another node.
    EXPECT_EQ(classes.out, "{\"total\":" + n(7 * NODE + weak) +
                               ",\"unreached\":0,\"arraysWithoutElements\":0,"
                               "\"classes\":[{\"class\":\"foo.Node\",\"count\":7,"
                               "\"shallow\":" +
                               n(7 * NODE) + ",\"retained\":" + n(7 * NODE) +
                               "},{\"class\":\"java.lang.ref.WeakReference\",\"count\":1,"
                               "\"shallow\":" +
                               n(weak) + ",\"retained\":" + n(weak) + "}]}\n");
}

TEST(Retained, ThreadsShowEachFramesBiggestRetainedLocal) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "threads-retained.pldr");
    pldr::Expected<pldr::Dump> d = pldr::Dump::open(path);
    ASSERT_TRUE(d);
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(*d);
    ASSERT_TRUE(r) << r.error().message();
    // main's frame holds args (String[1]{"hi"}) and msg ("héllo"): args
    // retains the array and "hi", msg the string and its value.
    uint64_t args = r->retained[r->nodeOf(s.argsArray)];
    uint64_t msg = r->retained[r->nodeOf(s.helloString)];
    ASSERT_GT(args, 0u);
    ASSERT_GT(msg, 0u);
    std::string expected = args >= msg ? "biggest retained: args = java.lang.String[1]{\"hi\"}, " +
                                             std::to_string(args) + " bytes retained"
                                       : "biggest retained: msg = \"h\xc3\xa9llo\", " +
                                             std::to_string(msg) + " bytes retained";
    PldrRun run = runPldr({"threads", "--retained", path});
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> lines = splitLines(run.out);
    auto at = std::find(lines.begin(), lines.end(), "      msg = \"h\xc3\xa9llo\"");
    ASSERT_NE(at, lines.end()) << run.out;
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "      " + expected);
    // A frame without object locals gets no such line.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("biggest retained") != l.npos; }),
        1);
}

TEST(Retained, BadInputAndMisuse) {
    Sample s = makeSample();
    std::vector<uint8_t> cut(s.w.bytes.begin(), s.w.bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                        s.mainInstance.offset + 5));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"retained", writeTemp(cut, "cut.pldr")}, 1, "truncated or malformed object record"},
        {{"retained", writeTemp({1, 2, 3}, "tiny.pldr")}, 2, "shorter than the 32-byte header"},
        {{"retained", "--by=size", "x.pldr"}, 2, "--by takes root or class"},
        {{"retained", "--top=many", "x.pldr"}, 2, "--top takes a number"},
        {{"retained", "--format=xml", "x.pldr"}, 2, "--format takes text, json, not \"xml\""},
        {{"retained"}, 2, "retained takes one FILE"},
    };
    for (const Case& c : cases) {
        PldrRun run = runPldr(c.args);
        EXPECT_EQ(run.code, c.code) << c.args.back() << "\n" << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST(Retained, ByClassCountsAnArrayHeldAsAnObjectUnderItsArrayType) {
    // The sample's int[] value (data) and the int[] held in a field of type
    // Class (the class's initialisation lock, an object record of class [I)
    // are one row, as in `pldr histogram`.
    Sample s = makeSample();
    pldr::Expected<pldr::Dump> d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    ASSERT_TRUE(d);
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(*d);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<pldr::ClassRetained> classes = pldr::retainedByClass(*d, *r);
    size_t rows = 0;
    for (const pldr::ClassRetained& c : classes) {
        if (c.name != "int[]") continue;
        ++rows;
        EXPECT_EQ(c.count, 2u);
        EXPECT_EQ(c.shallow, pldr::arraySize(4, 3) + pldr::arraySize(4, 0));
    }
    EXPECT_EQ(rows, 1u);
}

}  // namespace
