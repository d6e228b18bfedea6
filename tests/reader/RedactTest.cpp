// `pldr redact` on the hand-made sample: every text and primitive value of
// the heap replaced, nothing else changed, the copy read by the verbs like
// the original; what --keep-primitives and --keep leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Cli.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Scan.h"
#include "pldr/Verify.h"

using namespace dumptest;

namespace {

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// The sample with its strings' hashes set, as a JVM that has hashed them
// holds them: "hello"'s hash would tell a short text apart from others.
Sample sampleWithHashes(const SampleOptions& options = {}) {
    Sample s = makeSample(options);
    auto d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    for (uint64_t string : {s.hiString, s.helloString, s.greekString}) {
        pldr::Value hash = *d->object(string)->field("hash");
        s.w.patch32(hash.offset + 1, 99162322);
    }
    return s;
}

struct Redacted {
    std::vector<uint8_t> bytes;
    PldrRun run;
};

Redacted redact(const std::vector<uint8_t>& dump, std::vector<std::string> options = {}) {
    const std::string in = writeTemp(dump, "in.pldr");
    const std::string out = in + ".redacted";
    std::remove(out.c_str());
    std::vector<std::string> args{"redact"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    args.push_back(out);
    Redacted r;
    r.run = runPldr(args);
    r.bytes = slurp(out);
    std::remove(out.c_str());
    return r;
}

pldr::Dump open(const std::vector<uint8_t>& bytes) {
    return *pldr::Dump::fromBytes(bytes.data(), bytes.size());
}

// The bytes a redaction may change: the payloads of primitive value
// records and the elements of primitive arrays. Everything else stays.
std::vector<bool> contentBytes(const std::vector<uint8_t>& dump) {
    std::vector<bool> content(dump.size(), false);
    pldr::Dump d = open(dump);
    pldr::RecordScanner scan(d);
    pldr::RecordSpan r;
    while (scan.next(r)) {
        uint64_t from = 0;
        if (pldr::isPrimitiveValueTag(r.tag)) from = r.offset + 1;
        if (pldr::isPrimitiveArrayTag(r.tag)) from = r.offset + 5;
        if (from == 0) continue;
        for (uint64_t i = from; i < r.end; ++i) content[i] = true;
    }
    EXPECT_FALSE(scan.failed()) << scan.error().message();
    return content;
}

std::string text(const pldr::Dump& d, uint64_t string) {
    pldr::Expected<std::string> t = d.stringValue(string);
    return t ? *t : "<" + t.error().message() + ">";
}

TEST(Redact, EveryTextAndValueIsReplacedAndNothingElse) {
    for (bool charArrays : {false, true}) {
        SCOPED_TRACE(charArrays ? "char[] strings" : "byte[] strings");
        SampleOptions options;
        options.charArrayStrings = charArrays;
        Sample s = sampleWithHashes(options);
        Redacted r = redact(s.w.bytes);
        ASSERT_EQ(r.run.code, 0) << r.run.err;
        ASSERT_EQ(r.bytes.size(), s.w.bytes.size());
        EXPECT_EQ(r.run.out.rfind("redact: ", 0), 0u) << r.run.out;

        // Only contents changed.
        const std::vector<bool> content = contentBytes(s.w.bytes);
        for (size_t i = 0; i < r.bytes.size(); ++i)
            if (!content[i]) {
                ASSERT_EQ(r.bytes[i], s.w.bytes[i]) << "byte " << i << " changed";
            }

        pldr::Dump d = open(r.bytes);
        // Texts of the same length, every String's hash 0; a UTF-16 text
        // stays UTF-16 (its coder is kept), so it keeps its five characters.
        EXPECT_EQ(text(d, s.hiString), "**");
        EXPECT_EQ(text(d, s.helloString), "*****");
        EXPECT_EQ(text(d, s.greekString), "******");  // α β γ, a space, a surrogate pair
        EXPECT_EQ(text(d, s.mainName), "****");
        for (uint64_t string : {s.hiString, s.helloString, s.greekString})
            EXPECT_EQ(d.object(string)->field("hash")->asInt(), 0);
        if (!charArrays) {
            EXPECT_EQ(d.object(s.greekString)->field("coder")->asByte(), 1);
        }

        // Every other primitive value is 0: fields, statics, locals, arrays.
        pldr::Object main = *d.object(s.mainInstance.offset);
        EXPECT_EQ(main.field("flag")->asBoolean(), false);
        EXPECT_EQ(main.field("big")->asLong(), 0);
        EXPECT_EQ(main.field("ratio")->asDouble(), 0.0);
        EXPECT_EQ(main.field("c")->asChar(), 0);
        EXPECT_EQ(main.field("s")->asShort(), 0);
        EXPECT_EQ(main.field("b")->asByte(), 0);
        EXPECT_EQ(main.field("baseCount")->asInt(), 0);
        pldr::Array data = *d.array(s.dataArray);
        ASSERT_EQ(data.length, 3u);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(data.element(i)->asInt(), 0);
        EXPECT_EQ(d.value(static_cast<int64_t>(s.xValue))->asInt(), 0);

        // As sound as the original, and read by the verbs alike.
        pldr::VerifyResult v = pldr::verify(d);
        EXPECT_TRUE(v.clean());
        pldr::VerifyResult original = pldr::verify(open(s.w.bytes));
        EXPECT_EQ(v.index.counts.objects, original.index.counts.objects);
        EXPECT_EQ(v.index.counts.values, original.index.counts.values);
        const std::string copy = writeTemp(r.bytes, "copy.pldr");
        PldrRun threads = runPldr({"threads", copy});
        EXPECT_EQ(threads.code, 0) << threads.err;
        EXPECT_NE(threads.out.find("msg = \"*****\""), std::string::npos) << threads.out;
        PldrRun show = runPldr({"show", copy, std::to_string(s.mainInstance.offset)});
        EXPECT_EQ(show.code, 0) << show.err;
        PldrRun path = runPldr({"path", copy, std::to_string(s.dataArray)});
        EXPECT_EQ(path.code, 0) << path.err;
    }
}

TEST(Redact, KeepPrimitivesLeavesValuesButNoTextNorItsHash) {
    Sample s = sampleWithHashes();
    Redacted r = redact(s.w.bytes, {"--keep-primitives"});
    ASSERT_EQ(r.run.code, 0) << r.run.err;
    pldr::Dump d = open(r.bytes);
    pldr::Object main = *d.object(s.mainInstance.offset);
    EXPECT_EQ(main.field("big")->asLong(), -9000000000LL);
    EXPECT_EQ(main.field("c")->asChar(), u'Q');
    EXPECT_EQ(d.array(s.dataArray)->element(2)->asInt(), 3);
    EXPECT_EQ(d.value(static_cast<int64_t>(s.xValue))->asInt(), 42);
    EXPECT_EQ(text(d, s.helloString), "*****");
    EXPECT_EQ(d.object(s.helloString)->field("hash")->asInt(), 0);
}

// What each pattern keeps, and that what it does not name is redacted all
// the same.
TEST(Redact, KeepLeavesTheNamedClassesAndFields) {
    Sample s = sampleWithHashes();
    struct Case {
        std::vector<std::string> options;
        bool mainValues;  // foo.Main's own primitive fields
        bool greek;       // foo.Main.name's String, one reference away
        bool data;        // foo.Main.data's int[]
        bool counter;     // the static foo.Main.COUNTER
        bool x;           // the local x of foo.Main.main
        bool hello;       // the local msg's String
        bool baseCount;   // foo.Base's field of the same object
        bool strings;     // every String, the thread objects' names among them
    };
    const Case cases[] = {
        {{"--keep=foo.Main"}, true, true, true, true, true, true, true, false},
        {{"--keep", "foo.*"}, true, true, true, true, true, true, true, false},
        {{"--keep=foo.Main.name"}, false, true, false, false, false, false, false, false},
        {{"--keep=*.baseCount,*.COUNTER"}, false, false, false, true, false, false, true, false},
        {{"--keep=java.lang.String"}, false, true, false, false, false, true, false, true},
        {{"--keep=int[]", "-k", "foo.Base"}, false, false, true, false, false, false, true, false},
        {{"--keep=org.none.*"}, false, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& o : c.options) label += o + " ";
        SCOPED_TRACE(label);
        Redacted r = redact(s.w.bytes, c.options);
        ASSERT_EQ(r.run.code, 0) << r.run.err;
        pldr::Dump d = open(r.bytes);
        pldr::Object main = *d.object(s.mainInstance.offset);
        EXPECT_EQ(*main.field("big")->asLong(), c.mainValues ? -9000000000LL : 0);
        EXPECT_EQ(*main.field("flag")->asBoolean(), c.mainValues);
        EXPECT_EQ(text(d, s.greekString) == "******", !c.greek) << text(d, s.greekString);
        EXPECT_EQ(*d.array(s.dataArray)->element(0)->asInt(), c.data ? 1 : 0);
        EXPECT_EQ(*d.value(d.classAt(s.main.offset).value()->staticValues[0])->asInt(),
                  c.counter ? 7 : 0);
        EXPECT_EQ(*d.value(static_cast<int64_t>(s.xValue))->asInt(), c.x ? 42 : 0);
        EXPECT_EQ(text(d, s.helloString), c.hello ? "h\u00e9llo" : "*****");
        EXPECT_EQ(*d.object(s.helloString)->field("hash")->asInt(), c.hello ? 99162322 : 0);
        EXPECT_EQ(*main.field("baseCount")->asInt(), c.baseCount ? 3 : 0);
        // Kept only when Strings are: the thread objects' names.
        EXPECT_EQ(text(d, s.workerName), c.strings ? "worker" : "******");
        EXPECT_TRUE(pldr::verify(d).clean());
    }
}

// No text of the sample is anywhere in the copy's bytes, as Latin-1 or as
// UTF-16, but the names of classes, fields, methods and threads.
TEST(Redact, NoTextOfTheHeapIsLeftInTheBytes) {
    Sample s = makeSample();
    Redacted r = redact(s.w.bytes);
    ASSERT_EQ(r.run.code, 0);
    auto contains = [&r](const std::vector<uint8_t>& needle) {
        return std::search(r.bytes.begin(), r.bytes.end(), needle.begin(), needle.end()) !=
               r.bytes.end();
    };
    EXPECT_FALSE(contains({'h', 0xE9, 'l', 'l', 'o'}));
    EXPECT_FALSE(contains({0xB1, 0x03, 0xB2, 0x03}));          // "αβ" as UTF-16
    EXPECT_TRUE(contains({'w', 'o', 'r', 'k', 'e', 'r', 0}));  // the thread record's name
}

TEST(Redact, ADumpThatCannotBeReadToItsEndGivesNoCopy) {
    Sample s = makeSample();
    std::vector<uint8_t> cut(s.w.bytes.begin(),
                             s.w.bytes.begin() + static_cast<std::ptrdiff_t>(s.dataArray + 3));
    Redacted r = redact(cut);
    EXPECT_EQ(r.run.code, 1);
    EXPECT_NE(r.run.err.find(": offset " + std::to_string(s.dataArray + 1) + ": truncated"),
              std::string::npos)
        << r.run.err;
    EXPECT_TRUE(r.bytes.empty());

    PldrRun usage = runPldr({"redact", "--keep=", "a", "b"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.err.find("--keep takes PATTERN[,PATTERN...]"), std::string::npos);
    PldrRun help = runPldr({"help", "redact"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: pldr redact [--keep-primitives]", 0), 0u);
}

}  // namespace
