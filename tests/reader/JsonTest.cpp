// pldr --format=json on the hand-made sample: every verb's output parsed
// back (as strict, UTF-8-validated JSON) and checked against the sample, and
// corrupt names escaped rather than passed through.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "Cli.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Retained.h"

using namespace dumptest;

namespace {

// Decimal text, the form in which these tests hand record offsets to pldr and look for them after
// an "@".
std::string n(uint64_t v) {
    return std::to_string(v);
}

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    // Without this flag RapidJSON would accept strings that are not valid UTF-8, and a raw byte
    // from a corrupt name would go unnoticed.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A failed parse
    // leaves the new document null, so callers have to test it before they index into it.
    EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << " at "
                                      << doc.GetErrorOffset() << " in " << text.substr(0, 300);
    return doc;
}

TEST(Json, EveryVerbsOutputParsesBackWithWhatTheSampleHolds) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "json.pldr");
    pldr::Expected<pldr::Dump> dump = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    ASSERT_TRUE(dump);
    // The library's own result serves as the expected value for the retained verb below, instead
    // of sizes written out by hand.
    pldr::Expected<pldr::Retained> retained = pldr::computeRetained(*dump);
    ASSERT_TRUE(retained) << retained.error().message();
    using Doc = rapidjson::Document;
    struct Case {
        std::vector<std::string> args;
        // The checks capture the sample and the retained sizes by reference; they run further down
        // in this same scope, while both are alive.
        std::function<void(const Doc&)> check;
    };
    const Case cases[] = {
        {{"summary", path},
         [&](const Doc& d) {
             EXPECT_EQ(d["objects"].GetUint64(), 11u);
             // These are the same moment: 1700000000 seconds after 1970 is 2023-11-14 22:13:20
             // UTC.
             EXPECT_EQ(d["created"].GetInt64(), 1700000000);
             EXPECT_STREQ(d["createdUtc"].GetString(), "2023-11-14 22:13:20");
             EXPECT_EQ(d["topClasses"].Size(), 9u);
         }},
        {{"histogram", "--top=2", path},
         [&](const Doc& d) {
             // --top=2 shortens the list but not the total, which still counts 19.
             ASSERT_EQ(d["classes"].Size(), 2u);
             EXPECT_STREQ(d["classes"][0]["class"].GetString(), "byte[]");
             // The sample has no class record for byte[], so there is no offset to give, and null
             // says so.
             EXPECT_TRUE(d["classes"][0]["classOffset"].IsNull());
             EXPECT_EQ(d["total"]["count"].GetUint64(), 19u);
         }},
        {{"threads", path},
         [&](const Doc& d) {
             ASSERT_EQ(d["threads"].Size(), 2u);
             const auto& main = d["threads"][0];
             EXPECT_STREQ(main["name"].GetString(), "main");
             // A thread ID that is not known is null, not 0.
             EXPECT_TRUE(main["tid"].IsNull());
             const auto& frame = main["frames"][0];
             EXPECT_STREQ(frame["text"].GetString(), "at foo.Main.main(Main.java:12)");
             EXPECT_EQ(frame["line"].GetInt(), 12);
             const auto& x = frame["locals"][1];
             EXPECT_STREQ(x["name"].GetString(), "x");
             EXPECT_STREQ(x["value"]["kind"].GetString(), "int");
             EXPECT_EQ(x["value"]["value"].GetInt(), 42);
             // The value is UTF-8: c3 a9 is the single letter e with an acute accent.
             EXPECT_STREQ(frame["locals"][2]["value"]["value"].GetString(), "h\xc3\xa9llo");
             EXPECT_TRUE(main["frames"][1]["native"].GetBool());
             EXPECT_STREQ(main["frames"][1]["locks"][0]["kind"].GetString(), "locked");
             EXPECT_STREQ(d["threads"][1]["details"][0].GetString(), "suspended");
         }},
        {{"threads", "--group", path}, [&](const Doc& d) { EXPECT_EQ(d["groups"].Size(), 2u); }},
        {{"show", path, n(s.mainInstance.offset)},
         [&](const Doc& d) {
             EXPECT_STREQ(d["record"].GetString(), "object");
             EXPECT_STREQ(d["class"].GetString(), "foo.Main");
             const auto& f = d["fields"];
             // Seven primitives and four references of foo.Main, then count of foo.Base: 7 + 4 + 1
             // = 12. The inherited field comes last, at index 11.
             ASSERT_EQ(f.Size(), 12u);
             EXPECT_STREQ(f[0]["name"].GetString(), "flag");
             EXPECT_TRUE(f[0]["value"]["value"].GetBool());
             // Compared as text because -0.0 equals 0.0 as a number, and the sign would be lost.
             EXPECT_STREQ(f[3]["value"]["text"].GetString(), "-0.0");
             EXPECT_STREQ(f[4]["value"]["value"].GetString(), "Q");
             EXPECT_STREQ(f[7]["value"]["value"].GetString(),
                          "\xce\xb1\xce\xb2\xce\xb3 \xf0\x9f\x98\x80");
             EXPECT_EQ(f[8]["value"]["length"].GetUint(), 3u);
             EXPECT_STREQ(f[11]["declaringClass"].GetString(), "foo.Base");
         }},
        {{"show", "-l", "2", path, n(s.dataArray)},
         [&](const Doc& d) {
             // The length is that of the whole array, whatever -l says: 3 elements, 2 shown, 1
             // more.
             EXPECT_EQ(d["length"].GetUint(), 3u);
             EXPECT_EQ(d["elements"].Size(), 2u);
             EXPECT_EQ(d["more"].GetUint(), 1u);
         }},
        {{"show", path, "foo.Main"},
         [&](const Doc& d) {
             EXPECT_STREQ(d["record"].GetString(), "class");
             EXPECT_EQ(d["superclass"].GetUint64(), s.base.offset);
             EXPECT_STREQ(d["staticFields"][1]["name"].GetString(), "INSTANCE");
             EXPECT_EQ(d["methods"][0]["lines"].Size(), 4u);
         }},
        {{"show", path, n(s.workerThread)},
         [&](const Doc& d) {
             EXPECT_STREQ(d["thread"]["name"].GetString(), "worker");
             EXPECT_STREQ(d["thread"]["frames"][0]["locks"][0]["kind"].GetString(),
                          "waiting to lock");
         }},
        {{"show", path, n(s.mainFrame)},
         [&](const Doc& d) { EXPECT_EQ(d["location"].GetInt(), 20); }},
        {{"show", path, n(s.loader)}, [&](const Doc& d) { EXPECT_EQ(d["classes"].Size(), 11u); }},
        {{"show", path, "32"}, [&](const Doc& d) { EXPECT_EQ(d["threads"].Size(), 2u); }},
        {{"show", path, n(s.xValue)},
         [&](const Doc& d) { EXPECT_EQ(d["value"]["value"].GetInt(), 42); }},
        {{"instances", path, "java.lang.String"},
         [&](const Doc& d) {
             EXPECT_EQ(d["count"].GetUint(), 5u);
             EXPECT_STREQ(d["instances"][0]["value"].GetString(), "hi");
         }},
        {{"refs", path, n(s.lock.offset)},
         [&](const Doc& d) {
             ASSERT_EQ(d["count"].GetUint(), 2u);
             EXPECT_STREQ(d["references"][0]["kind"].GetString(), "owned monitor");
             EXPECT_EQ(d["references"][0]["thread"].GetUint64(), s.mainThread);
         }},
        {{"path", path, n(s.hiString)},
         [&](const Doc& d) {
             // The first step starts at the root, a local, and the last one ends at the object
             // asked for.
             ASSERT_EQ(d["steps"].Size(), 2u);
             EXPECT_STREQ(d["steps"][0]["from"]["kind"].GetString(), "local");
             EXPECT_EQ(d["steps"][1]["to"].GetUint64(), s.hiString);
         }},
        {{"locks", path},
         [&](const Doc& d) {
             EXPECT_EQ(d["deadlocks"].Size(), 0u);
             EXPECT_EQ(d["locks"].Size(), 1u);
         }},
        {{"retained", "--top=1", path},
         [&](const Doc& d) {
             // Index 0 holds the total and the objects start at 1, which is why a nodeOf() result
             // of 0 is refused below.
             EXPECT_EQ(d["total"].GetUint64(), retained->retained[0]);
             EXPECT_EQ(d["unreached"].GetUint64(), retained->unreached);
             ASSERT_EQ(d["objects"].Size(), 1u);
             const auto& o = d["objects"][0];
             uint32_t node = retained->nodeOf(o["offset"].GetUint64());
             ASSERT_NE(node, 0u);
             EXPECT_EQ(o["retained"].GetUint64(), retained->retained[node]);
             EXPECT_EQ(o["shallow"].GetUint64(), retained->shallow[node]);
             // With --top=1 the object listed must be the largest, so no other may retain more.
             // Class records are left out of the comparison, as they may retain more than the
             // object listed.
             for (uint32_t v = 1; v < retained->size(); ++v) {
                 if (s.w.bytes[retained->offsets[v]] != pldr::TAG_CLASS) {
                     EXPECT_LE(retained->retained[v], retained->retained[node]);
                 }
             }
             std::string object = o["object"].GetString();
             std::string at = "@" + n(o["offset"].GetUint64());
             // Compares the end of the text with "@" and the offset. The min() covers a text
             // shorter than that: 3 characters against 5 start at 3 - 3 = 0 and fail the
             // comparison, where 3 - 5 would wrap round and make substr() throw.
             EXPECT_EQ(object.substr(object.size() - std::min(object.size(), at.size())), at);
         }},
        {{"retained", "--by=root", path},
         [&](const Doc& d) {
             bool local = false;
             // Searches the whole list, so the test does not depend on the order of the roots.
             for (const auto& r : d["roots"].GetArray())
                 local = local || (std::string(r["kind"].GetString()) == "local" &&
                                   r["offset"].GetUint64() == s.helloString);
             EXPECT_TRUE(local);
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The option goes right behind the verb, as in "show --format=json FILE OFFSET", so the
        // cases above need not repeat it.
        args.insert(args.begin() + 1, "--format=json");
        SCOPED_TRACE(args[0] + " " + args.back());
        PldrRun r = runPldr(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        rapidjson::Document doc = parse(r.out);
        // parse() has already recorded the failure; going on lets the remaining verbs still be
        // tested.
        if (doc.HasParseError()) continue;
        ASSERT_TRUE(doc.IsObject());
        // An ASSERT that fails inside a check leaves just that lambda, so the loop goes on with
        // the next verb.
        c.check(doc);
    }
}

TEST(Json, CorruptNamesAreEscapedNotPassedThrough) {
    Sample s = makeSample();
    std::vector<uint8_t> bytes = s.w.bytes;
    // The first byte of the thread name "worker" and of the field name "flag".
    bytes[s.workerThread + 1] = 0xFF;
    auto at = std::search(bytes.begin(), bytes.end(), std::begin("flag"), std::end("flag"));
    ASSERT_NE(at, bytes.end());
    *at = 0xC3;  // a two-byte sequence cut short
    std::string path = writeTemp(bytes, "corrupt-names.pldr");

    PldrRun t = runPldr({"threads", "--format=json", path});
    EXPECT_EQ(t.code, 0) << t.err;
    rapidjson::Document threads = parse(t.out);
    ASSERT_TRUE(threads.IsObject());
    // The C++ literal holds one backslash: the name reads back as the four characters \xFF
    // followed by "orker". 0xFF can never occur in UTF-8.
    EXPECT_STREQ(threads["threads"][1]["name"].GetString(), "\\xFForker");

    PldrRun o = runPldr({"show", "--format=json", path, n(s.mainInstance.offset)});
    rapidjson::Document object = parse(o.out);
    ASSERT_TRUE(object.IsObject());
    // 0xC3 announces a continuation byte, but "l" is not one. The lead byte alone is escaped and
    // the letters after it are kept.
    EXPECT_STREQ(object["fields"][0]["name"].GetString(), "\\xC3lag");
    // The text forms escape the same way.
    PldrRun text = runPldr({"threads", "--no-locals", "-n", "*orker", path});
    // rfind() with position 0 can match nowhere but at the start, so this tests a prefix.
    EXPECT_EQ(splitLines(text.out)[0].rfind("\"\\xFForker\" prio=10", 0), 0u) << text.out;
}

}  // namespace
