// Arrays held through Object-typed references in a dump that carries their
// elements (peldor.arrays=all): pldr finds them by either of their two
// records, and a dump without them says what it lacks.
#include <gtest/gtest.h>

#include "CacheDump.h"
#include "Cli.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Verify.h"

namespace dumptest {
namespace {

std::string n(uint64_t v) {
    return std::to_string(v);
}

// Two entries with byte arrays of different lengths, 5 and 2, so that a test can tell from the
// output which payload was found.
CacheDump cache(bool arrays) {
    CacheShape shape;
    shape.arrays = arrays;
    shape.payloads = {5, 2};
    return makeCacheDump(shape);
}

// Checks the fixture itself in both forms, so that a failure in the tests below points to the verb
// and not to a malformed dump.
TEST(CarriedArrays, TheHandMadeDumpIsValid) {
    for (bool arrays : {true, false}) {
        CacheDump c = cache(arrays);
        PldrRun v = runPldr({"verify", writeTemp(c.w.bytes, "verify.pldr")});
        EXPECT_EQ(v.code, 0) << arrays << "\n" << v.out << v.err;
        auto d = pldr::Dump::fromBytes(c.w.bytes.data(), c.w.bytes.size());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->carriesArrays(), arrays);
        // Without the arrays, three lack their contents: the two payloads and the Object[] in box.
        // The byte[] inside box is not counted, since it is written only when arrays are carried.
        EXPECT_EQ(d->index().arraysWithoutContents, arrays ? 0u : 3u) << arrays;
    }
}

// An array reached as an object has two records, the object record of 0 slots and the array record
// with the elements. Asking for the first prints its own line and then the same text as asking for
// the second.
TEST(CarriedArrays, ShowOfTheObjectRecordShowsTheElements) {
    CacheDump c = cache(true);
    std::string path = writeTemp(c.w.bytes, "show.pldr");
    // The fixture fills a payload with its indexes, so element i has the value i.
    const std::string elements = "array @" + n(c.payloadData[0]) +
                                 " byte[] length 5\n  [0] = 0\n  [1] = 1\n  [2] = 2\n"
                                 "  [3] = 3\n  [4] = 4\n";
    PldrRun byArray = runPldr({"show", path, n(c.payloadData[0])});
    EXPECT_EQ(byArray.code, 0) << byArray.err;
    EXPECT_EQ(byArray.out, elements);
    PldrRun byObject = runPldr({"show", path, n(c.payloads[0])});
    EXPECT_EQ(byObject.code, 0) << byObject.err;
    EXPECT_EQ(byObject.out, "object @" + n(c.payloads[0]) + " byte[] @" + n(c.bytes.offset) +
                                ", 0 slots, its elements in the array record @" +
                                n(c.payloadData[0]) + "\n" + elements);
    // An Object[] reached as an object, and the byte[] it holds.
    PldrRun box = runPldr({"show", path, n(c.box)});
    EXPECT_EQ(box.out, "object @" + n(c.box) + " java.lang.Object[] @" + n(c.objects.offset) +
                           ", 0 slots, its elements in the array record @" + n(c.boxData) +
                           "\narray @" + n(c.boxData) + " java.lang.Object[] length 1, class " +
                           "java.lang.Object[] @" + n(c.objects.offset) +
                           "\n  [0] = byte[3]{0, 1, 2}\n");

    // JSON gives one identical result for both offsets: offset names the array record and
    // objectOffset the object record, whichever was asked for.
    for (uint64_t at : {c.payloads[1], c.payloadData[1]}) {
        PldrRun json = runPldr({"show", "--format=json", path, n(at)});
        EXPECT_EQ(json.code, 0);
        EXPECT_EQ(json.out, "{\"record\":\"array\",\"offset\":" + n(c.payloadData[1]) +
                                ",\"objectOffset\":" + n(c.payloads[1]) +
                                ",\"class\":\"byte[]\",\"length\":2,\"elements\":["
                                "{\"kind\":\"byte\",\"value\":0,\"text\":\"0\"},"
                                "{\"kind\":\"byte\",\"value\":1,\"text\":\"1\"}],\"more\":0}\n")
            << at;
    }
}

// Missing elements are no error: the exit status stays 0 and the output names the setting that
// would have written them.
TEST(CarriedArrays, WithoutTheSettingShowSaysTheElementsAreMissing) {
    CacheDump c = cache(false);
    std::string path = writeTemp(c.w.bytes, "lacking.pldr");
    PldrRun run = runPldr({"show", path, n(c.payloads[0])});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "object @" + n(c.payloads[0]) + " byte[] @" + n(c.bytes.offset) +
                           ", 0 slots\n  elements not in the dump: an array held through an "
                           "Object-typed reference (written under peldor.arrays=all)\n");
    // Also exercises the short option -f with its value as a separate argument.
    PldrRun json = runPldr({"show", "-f", "json", path, n(c.payloads[0])});
    EXPECT_NE(json.out.find(",\"withoutElements\":true"), std::string::npos) << json.out;
    // An object that is no array says nothing of the kind.
    PldrRun entry = runPldr({"show", "-f", "json", path, n(c.entries[0])});
    EXPECT_EQ(entry.out.find("withoutElements"), std::string::npos) << entry.out;
}

// The field `value` holds the offset of the object record, so a search by the array record's
// offset has to be mapped to it before comparing. Both offsets must select the second entry alone.
TEST(CarriedArrays, InstancesWhereTakesEitherRecordOfTheArray) {
    CacheDump c = cache(true);
    std::string path = writeTemp(c.w.bytes, "where.pldr");
    for (uint64_t at : {c.payloads[1], c.payloadData[1]}) {
        PldrRun run = runPldr({"instances", "--where=value=" + n(at), path, "app.Entry"});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, n(c.entries[1]) + "  app.Entry@" + n(c.entries[1]) + "\n1 instance\n")
            << at;
    }
    // The first payload selects the first entry, which shows that the filter compares identity and
    // does not accept just any byte[].
    PldrRun other = runPldr({"instances", "--where=value=" + n(c.payloads[0]), path, "app.Entry"});
    EXPECT_EQ(other.out, n(c.entries[0]) + "  app.Entry@" + n(c.entries[0]) + "\n1 instance\n");
}

// The static field refers to the object record of the Object[], while its element is stored in the
// array record. The path must join the two, and it prints the array record's offset on both sides
// of the step.
TEST(CarriedArrays, PathAndRefsGoThroughAnObjectArrayReachedAsAnObject) {
    CacheDump c = cache(true);
    std::string path = writeTemp(c.w.bytes, "path.pldr");
    PldrRun run = runPldr({"path", path, n(c.boxedData)});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "static app.Main.box -> java.lang.Object[1]@" + n(c.boxData) +
                           "\nelement 0 of java.lang.Object[1]@" + n(c.boxData) + " -> byte[3]@" +
                           n(c.boxedData) + "\n");
    // The target is again given by its array record, although element 0 stores the offset of the
    // object record.
    PldrRun refs = runPldr({"refs", path, n(c.boxedData)});
    EXPECT_EQ(refs.code, 0) << refs.err;
    EXPECT_NE(refs.out.find("element 0 of java.lang.Object[1]@" + n(c.boxData)), std::string::npos)
        << refs.out;
}

}  // namespace
}  // namespace dumptest
