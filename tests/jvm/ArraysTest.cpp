// Arrays reached through references of a type that is not an array type, in
// a real JVM: with peldor.arrays=all their elements are in the dump, beside
// their object records, and every figure counts them; without it the dump
// says how many arrays lack their elements. Each run dumps the Leak fixture,
// has it add 100 maps and dumps it again, for `pldr diff --growth`.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <map>

#include "DumpedRun.h"
#include "HeapOracle.h"
#include "pldr/Retained.h"
#include "pldr/ShallowSize.h"
#include "pldr/Verify.h"

namespace peldortest {
namespace {

constexpr const char* LEAK = "Lpeldor/fixtures/Leak;";

constexpr int GROWTH = 100;

DumpedRun* leakRun(bool all) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Leak";
    if (all) config.jvmArgs.push_back("-Dpeldor.arrays=all");
    return new DumpedRun(config, 2, {"", "grow " + std::to_string(GROWTH) + "=grown"});
}

CommandResult pldr(std::vector<std::string> args) {
    args.insert(args.begin(), PELDOR_PLDR_PATH);
    return runCommand(args);
}

// The byte[] payloads `grow` added: map i holds 4096 + i bytes.
uint64_t grownPayloadBytes(int maps) {
    uint64_t bytes = 0;
    for (int i = maps; i < maps + GROWTH; ++i) bytes += pldr::arraySize(1, 4096 + i);
    return bytes;
}

// The rows of `pldr diff --growth --format=json` by class name.
struct GrowthRow {
    size_t rank = 0;
    int64_t countChange = 0, bytesChange = 0;
    uint64_t added = 0;
    std::vector<std::string> firstPath;
};

std::map<std::string, GrowthRow> growthRows(const std::string& json, int& sameJvm) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    std::map<std::string, GrowthRow> rows;
    EXPECT_FALSE(doc.HasParseError()) << json;
    if (doc.HasParseError() || !doc.IsObject()) return rows;
    sameJvm = doc["sameJvm"].GetBool();
    const auto& classes = doc["classes"];
    for (rapidjson::SizeType i = 0; i < classes.Size(); ++i) {
        const auto& c = classes[i];
        GrowthRow r;
        r.rank = i;
        r.countChange = c["count"]["change"].GetInt64();
        r.bytesChange = c["bytes"]["change"].GetInt64();
        r.added = c["new"].GetUint64();
        if (c["sample"].Size() > 0)
            for (const auto& step : c["sample"][0]["path"].GetArray())
                r.firstPath.push_back(step.GetString());
        rows[c["class"].GetString()] = r;
    }
    return rows;
}

bool pathHolds(const std::vector<std::string>& path, const std::string& text) {
    for (const std::string& step : path)
        if (step.find(text) != std::string::npos) return true;
    return false;
}

class LeakWithArrays : public DumpedSuite<LeakWithArrays> {
  public:
    static DumpedRun* makeRun() { return leakRun(true); }
};

class LeakWithoutArrays : public DumpedSuite<LeakWithoutArrays> {
  public:
    static DumpedRun* makeRun() { return leakRun(false); }
};

std::optional<pldr::Array> arrayOf(const pldr::Dump& d, std::optional<pldr::Value> v) {
    if (!v) return std::nullopt;
    EXPECT_EQ(v->kind, pldr::ValueKind::Array) << "at " << v->offset;
    if (v->kind != pldr::ValueKind::Array) return std::nullopt;
    return arrayAt(d, static_cast<int64_t>(v->offset));
}

TEST_F(LeakWithArrays, AnObjectFieldAndAnObjectArrayElementCarryTheirElements) {
    ASSERT_TRUE(dump().carriesArrays());
    auto holder = staticValue(dump(), LEAK, "holder");
    ASSERT_TRUE(holder);
    auto longs = arrayOf(dump(), follow(dump(), *holder, {"longs"}));
    ASSERT_TRUE(longs);
    ASSERT_EQ(longs->length, 3u);
    EXPECT_EQ(longs->element(0)->asLong(), 7);
    EXPECT_EQ(longs->element(1)->asLong(), -8);
    EXPECT_EQ(longs->element(2)->asLong(), int64_t{1} << 40);
    auto mixed = arrayOf(dump(), follow(dump(), *holder, {"mixed"}));
    ASSERT_TRUE(mixed);
    auto chars = arrayOf(dump(), *mixed->element(0));
    ASSERT_TRUE(chars);
    ASSERT_EQ(chars->length, 4u);
    std::string text;
    for (uint32_t i = 0; i < 4; ++i) text += static_cast<char>(*chars->element(i)->asChar());
    EXPECT_EQ(text, "leak");
}

TEST_F(LeakWithArrays, AnArrayListOfIntArraysHoldsEachArray) {
    auto ints = staticValue(dump(), LEAK, "ints");
    ASSERT_TRUE(ints);
    auto data = arrayOf(dump(), follow(dump(), *ints, {"elementData"}));
    ASSERT_TRUE(data);
    for (uint32_t k = 1; k <= 3; ++k) {
        auto values = arrayOf(dump(), *data->element(k - 1));
        ASSERT_TRUE(values) << k;
        ASSERT_EQ(values->length, 10 * k);
        for (uint32_t i = 0; i < values->length; ++i)
            EXPECT_EQ(values->element(i)->asInt(), static_cast<int32_t>(k * 100 + i));
    }
}

TEST_F(LeakWithArrays, TheListOfMapsRetainsEveryPayloadAndTopsTheRetainedSizes) {
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(dump());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->arraysWithoutContents, 0u);
    auto sessions = staticValue(dump(), LEAK, "sessions");
    ASSERT_TRUE(sessions);
    uint32_t list = r->nodeOf(sessions->offset);
    ASSERT_NE(list, 0u);
    const long long payload = *run_->factNumber("payloadBytes");
    // Each payload is a byte array of its size, its header and alignment.
    EXPECT_GE(r->retained[list], static_cast<uint64_t>(payload));
    EXPECT_LT(r->retained[list], static_cast<uint64_t>(payload) * 2);
    uint64_t most = 0;
    uint32_t top = 0;
    for (uint32_t v = 1; v < r->size(); ++v)
        if (r->reached[v] && dump().data()[r->offsets[v]] != pldr::TAG_CLASS &&
            r->retained[v] > most) {
            most = r->retained[v];
            top = v;
        }
    EXPECT_EQ(top, list);
}

TEST_F(LeakWithArrays, EveryArrayReachedAsAnObjectHasItsElements) {
    EXPECT_EQ(dump().index().arraysWithoutContents, 0u);
}

TEST_F(LeakWithoutArrays, TheArraysLackTheirElementsAndTheDumpSaysHowMany) {
    EXPECT_FALSE(dump().carriesArrays());
    auto holder = staticValue(dump(), LEAK, "holder");
    ASSERT_TRUE(holder);
    auto longs = follow(dump(), *holder, {"longs"});
    ASSERT_TRUE(longs);
    EXPECT_EQ(longs->kind, pldr::ValueKind::Object);
    EXPECT_TRUE(dump().arrayWithoutContents(longs->offset));
    // The fixture's own: 30 payloads, 3 int arrays, the long and the char array.
    const uint64_t own = static_cast<uint64_t>(*run_->factNumber("maps")) + 3 + 2;
    EXPECT_GE(dump().index().arraysWithoutContents, own);
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->arraysWithoutContents, dump().index().arraysWithoutContents);
}

TEST_F(LeakWithArrays, DiffGrowthNamesThePayloadsAndTheMapsWithTheirDeltas) {
    const int maps = static_cast<int>(*run_->factNumber("maps"));
    CommandResult r = pldr({"diff", "--growth", "--format=json", "--top=0", "--paths=6",
                            run_->path(0), run_->path(1)});
    ASSERT_EQ(r.status, 0) << r.output;
    int sameJvm = -1;
    std::map<std::string, GrowthRow> rows = growthRows(r.output, sameJvm);
    EXPECT_EQ(sameJvm, 1);
    ASSERT_TRUE(rows.count("byte[]") && rows.count("java.util.HashMap") &&
                rows.count("peldor.fixtures.Leak$Session"))
        << r.output;
    const GrowthRow& payloads = rows["byte[]"];
    EXPECT_EQ(payloads.rank, 0u);
    EXPECT_EQ(payloads.countChange, GROWTH);
    EXPECT_EQ(payloads.bytesChange, static_cast<int64_t>(grownPayloadBytes(maps)));
    EXPECT_EQ(payloads.added, static_cast<uint64_t>(GROWTH));
    // Between them only the maps' own tables (HashMap$Node[16], 152 bytes each).
    const GrowthRow& map = rows["java.util.HashMap"];
    EXPECT_LE(map.rank, 2u);
    EXPECT_EQ(map.countChange, GROWTH);
    EXPECT_EQ(map.added, static_cast<uint64_t>(GROWTH));
    EXPECT_EQ(rows["peldor.fixtures.Leak$Session"].countChange, GROWTH);
    EXPECT_EQ(rows["peldor.fixtures.Leak$Session"].added, static_cast<uint64_t>(GROWTH));
    // A new payload is reached from the static list, through a map.
    ASSERT_FALSE(payloads.firstPath.empty());
    EXPECT_EQ(payloads.firstPath.front().rfind("static peldor.fixtures.Leak.sessions -> ", 0), 0u)
        << payloads.firstPath.front();
    EXPECT_TRUE(pathHolds(payloads.firstPath, "field value of java.util.HashMap$Node@"));
    EXPECT_TRUE(pathHolds(map.firstPath, "field attributes of peldor.fixtures.Leak$Session@"));

    // The text: the payloads' row first, its figures in the columns.
    CommandResult text = pldr({"diff", "--growth", "--top=1", run_->path(0), run_->path(1)});
    ASSERT_EQ(text.status, 0) << text.output;
    std::vector<std::string> lines = splitLines(text.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 8), "  byte[]") << lines[2];
    EXPECT_NE(lines[2].find(" +" + std::to_string(grownPayloadBytes(maps)) + " "),
              std::string::npos)
        << lines[2];
    EXPECT_EQ(text.output.find("size unknown"), std::string::npos) << text.output;
}

TEST_F(LeakWithoutArrays, DiffGrowthCountsTheArraysAndSaysTheirSizesAreUnknown) {
    CommandResult r =
        pldr({"diff", "--growth", "--format=json", "--top=0", run_->path(0), run_->path(1)});
    ASSERT_EQ(r.status, 0) << r.output;
    int sameJvm = -1;
    std::map<std::string, GrowthRow> rows = growthRows(r.output, sameJvm);
    ASSERT_TRUE(rows.count("byte[]")) << r.output;
    EXPECT_EQ(rows["byte[]"].countChange, GROWTH);
    // Each counts as an empty array: its elements are not in the dump.
    EXPECT_EQ(rows["byte[]"].bytesChange, GROWTH * static_cast<int64_t>(pldr::arraySize(1, 0)));
    const uint64_t before = run_->dump(0).index().arraysWithoutContents;
    EXPECT_EQ(run_->dump(1).index().arraysWithoutContents, before + GROWTH);
    CommandResult text = pldr({"diff", "--growth", run_->path(0), run_->path(1)});
    const std::string lacks =
        " arrays held through Object-typed references (their elements are written under "
        "peldor.arrays=all)\n";
    EXPECT_NE(text.output.find("\nA: size unknown: " + std::to_string(before) + lacks),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("\nB: size unknown: " + std::to_string(before + GROWTH) + lacks),
              std::string::npos)
        << text.output;
}

// What VisualVM's heap library says the list of maps (Leak.sessions)
// retains, and what it measures in all: from its "class", "static" and
// "instance" lines.
struct HolderSize {
    uint64_t retained = 0;
    bool found = false;
};

HolderSize holderRetained(const std::string& hprof) {
    HolderSize h;
    CommandResult r = runHeapOracle({hprof});
    EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
    std::string leakClass, holder;
    std::map<std::string, uint64_t> retained;
    for (const std::string& line : splitLines(r.output)) {
        std::vector<std::string> f = splitOracleLine(line);
        if (f.size() >= 3 && f[0] == "class" && f[2] == "peldor.fixtures.Leak") leakClass = f[1];
        if (f.size() >= 4 && f[0] == "static" && f[1] == leakClass && f[2] == "sessions")
            holder = f[3];
        if (f.size() >= 5 && f[0] == "instance") retained[f[1]] = std::stoull(f[4]);
    }
    auto it = retained.find(holder);
    EXPECT_NE(it, retained.end()) << hprof << ": no Leak.sessions instance";
    if (it != retained.end()) {
        h.retained = it->second;
        h.found = true;
    }
    return h;
}

// Our dump and the JVM's own heap dump of the same moment (the fixture idles
// between them), both read by VisualVM's heap library: the list of maps
// retains the same there, within the difference of the size estimates.
TEST(LeakAgainstTheJvmsHeapDump, VisualVmRetainsAsMuchForTheListOfMapsInBoth) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Leak";
    config.jvmArgs.push_back("-Dpeldor.arrays=all");
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    const std::string ours = jvm.dumpWithJcmd();
    ASSERT_FALSE(ours.empty());
    const std::string theirs = jvm.path("jvm.hprof");
    // Live objects only: VisualVM lets the unreachable objects of a -all dump
    // (the list's earlier element arrays) take part in the dominators.
    CommandResult heapDump = jvm.jcmd("GC.heap_dump " + theirs);
    ASSERT_EQ(heapDump.status, 0) << heapDump.output;
    jvm.sendLine("exit");
    EXPECT_EQ(jvm.waitExit(), 0);
    const std::string converted = jvm.path("ours.hprof");
    CommandResult conv = pldr({"hprof", ours, converted});
    ASSERT_EQ(conv.status, 0) << conv.output;

    HolderSize mine = holderRetained(converted);
    HolderSize jvms = holderRetained(theirs);
    ASSERT_TRUE(mine.found && jvms.found);
    uint64_t payload = static_cast<uint64_t>(
        std::stoll(jvm.out().substr(jvm.out().find("fact payloadBytes ") + 18)));

    EXPECT_GE(jvms.retained, payload);
    EXPECT_GE(mine.retained, payload);
    // The payloads are the same bytes in both. The JVM's file gives the
    // objects' real sizes (here with compressed references: a 12-byte header,
    // 4-byte references, 8-byte alignment); ours gives the estimate of a
    // 64-bit JVM without them (`pldr help hprof`): per object 4 bytes more of
    // header, 4 more per reference, and up to 7 of alignment either way. The
    // list retains the ArrayList (1 reference), its Object[33], and per map
    // a Session (1), a HashMap (4), its Node[16] and a Node (3) and a byte[].
    const uint64_t maps = static_cast<uint64_t>(
        std::stoll(jvm.out().substr(jvm.out().find("fact maps ") + std::strlen("fact maps "))));
    auto estimate = [](uint64_t objects, uint64_t references) {
        return objects * (4 + 7) + references * 4;
    };
    const uint64_t slack = estimate(2, 1 + 33) + maps * estimate(5, 1 + 4 + 16 + 3);
    const uint64_t diff = mine.retained > jvms.retained ? mine.retained - jvms.retained
                                                        : jvms.retained - mine.retained;
    EXPECT_LE(diff, slack) << "VisualVM: ours " << mine.retained << ", the JVM's " << jvms.retained;
    std::printf("Leak.sessions retained, VisualVM's heap library: ours %llu, the JVM's %llu\n",
                static_cast<unsigned long long>(mine.retained),
                static_cast<unsigned long long>(jvms.retained));
}

}  // namespace
}  // namespace peldortest
