// `pldr hprof` on the hand-made sample dump: the HPROF file read back record
// by record (byte order, identifiers, roots, the records HPROF needs that the
// dump lacks), and the errors of bad input. The real-JVM tests have a heap
// analyser read the output of real dumps.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "Cli.h"
#include "Sample.h"

using namespace dumptest;

namespace {

// Just enough of an HPROF reader to find every record of the sample's file.
struct Hprof {
    // The whole file is read up front, so a position is a plain index into this vector.
    std::vector<uint8_t> b;
    // The read position shared by the constructor, heap() and n(). Calls to n() whose result is
    // dropped are there to step it over a field.
    size_t p = 0;
    // Once false it stays false. Both reading loops test it, so the first failure ends the walk.
    bool ok = true;
    std::string problem;

    // Text by string ID. loadClass holds such IDs, so a class name takes two lookups, as in
    // className().
    std::map<uint64_t, std::string> strings;
    std::map<uint64_t, uint64_t> loadClass;  // class ID -> name ID
    std::map<uint64_t, std::vector<uint8_t>> classFieldTypes;
    // The values stay undecoded because their layout depends on the class; the test picks them
    // apart by position.
    std::map<uint64_t, std::pair<uint64_t, std::vector<uint8_t>>> instances;  // class, values
    std::map<uint64_t, std::vector<uint64_t>> objectArrays;
    std::map<uint64_t, std::pair<uint8_t, std::vector<uint8_t>>> primitiveArrays;
    // Sub-record tag, object ID, then two numbers that are 0 for the kinds without them. Equal
    // roots merge in the set, so its size counts distinct roots.
    std::set<std::tuple<uint8_t, uint64_t, uint32_t, uint32_t>> roots;
    std::vector<uint8_t> topTags;

    // Reads a big-endian number and moves p past it: bytes 00 00 01 02 give 258. A read that would
    // pass the end of the file calls fail(), returns 0 and leaves p alone, so a 0 means nothing
    // until ok has been looked at.
    uint64_t n(int width) {
        if (p + static_cast<size_t>(width) > b.size()) {
            fail("truncated");
            return 0;
        }
        uint64_t v = 0;
        for (int k = 0; k < width; ++k) v = v << 8 | b[p++];
        return v;
    }
    // Keeps the first problem, since later ones may just follow from it. The text is stored before
    // ok is cleared because ok tells whether this is the first.
    void fail(const std::string& why) {
        if (ok) problem = why + " at " + std::to_string(p);
        ok = false;
    }
    // Size in bytes of an HPROF basic type: 2 is an object ID, which the header check requires to
    // be 8 bytes; 4 and 8 are boolean and byte, 5 and 9 char and short, 6 and 10 float and int, 7
    // and 11 double and long.
    static int width(uint8_t type) {
        switch (type) {
            case 2:
                return 8;
            case 4:
            case 8:
                return 1;
            case 5:
            case 9:
                return 2;
            case 6:
            case 10:
                return 4;
            case 7:
            case 11:
                return 8;
        }
        return -1;
    }

    // Sub-records carry no total length, so each field has to be consumed exactly; a single byte
    // too few would turn the next tag into nonsense. That is also why an unknown tag ends the walk
    // instead of being skipped.
    void heap(size_t end) {
        while (ok && p < end) {
            uint8_t sub = static_cast<uint8_t>(n(1));
            uint64_t id = n(8);
            switch (sub) {
                case 0xFF:
                case 0x05:
                case 0x07:
                    roots.emplace(sub, id, 0, 0);
                    break;
                case 0x03:
                case 0x08: {
                    // Two separate statements fix the order of the reads; as arguments of
                    // emplace() the two n(4) calls could run in either order and swap the numbers.
                    // They are the thread's serial number and then the frame number (0x03) or
                    // stack trace serial number (0x08).
                    auto a = static_cast<uint32_t>(n(4));
                    auto c = static_cast<uint32_t>(n(4));
                    roots.emplace(sub, id, a, c);
                    break;
                }
                case 0x20: {
                    n(4);
                    // Superclass, loader, signers, protection domain and two reserved IDs.
                    for (int k = 0; k < 6; ++k) n(8);
                    n(4);
                    for (uint64_t k = n(2); k > 0; --k) {
                        n(2);
                        // The inner read takes the type byte, which tells the outer one how many
                        // bytes of value to step over. The static fields below work alike, with an
                        // 8-byte name ID in place of the 2-byte index.
                        n(width(static_cast<uint8_t>(n(1))));
                    }
                    for (uint64_t k = n(2); k > 0; --k) {
                        n(8);
                        n(width(static_cast<uint8_t>(n(1))));
                    }
                    std::vector<uint8_t>& types = classFieldTypes[id];
                    // Instance fields have a name and a type but no value here; the values are in
                    // the 0x21 records.
                    for (uint64_t k = n(2); k > 0; --k) {
                        n(8);
                        types.push_back(static_cast<uint8_t>(n(1)));
                    }
                    break;
                }
                case 0x21: {
                    n(4);
                    uint64_t cls = n(8);
                    size_t len = n(4);
                    instances[id] = {cls,
                                     {b.begin() + static_cast<std::ptrdiff_t>(p),
                                      b.begin() + static_cast<std::ptrdiff_t>(p + len)}};
                    p += len;
                    break;
                }
                case 0x22: {
                    n(4);
                    uint64_t count = n(4);
                    n(8);
                    std::vector<uint64_t>& e = objectArrays[id];
                    for (uint64_t k = 0; k < count; ++k) e.push_back(n(8));
                    break;
                }
                case 0x23: {
                    n(4);
                    uint64_t count = n(4);
                    auto type = static_cast<uint8_t>(n(1));
                    // The count is of elements, not bytes: three ints take 3 * 4 = 12 bytes.
                    size_t len = count * static_cast<size_t>(width(type));
                    primitiveArrays[id] = {type,
                                           {b.begin() + static_cast<std::ptrdiff_t>(p),
                                            b.begin() + static_cast<std::ptrdiff_t>(p + len)}};
                    p += len;
                    break;
                }
                default:
                    fail("unknown heap sub-record " + std::to_string(sub));
            }
        }
        // n() checks against the end of the file alone, so a sub-record can read on into the next
        // top-level record. p has then passed end, which this catches.
        if (ok && p != end) fail("a sub-record crosses the end of its segment");
    }

    explicit Hprof(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), {});
        static const char MAGIC[] = "JAVA PROFILE 1.0.2";
        // sizeof MAGIC is 19, as it includes the terminating zero, which the format has too. The
        // other 12 bytes are the identifier size (4) and the time (8), so fewer than 31 bytes are
        // refused before memcmp looks at them.
        if (b.size() < sizeof MAGIC + 12 || std::memcmp(b.data(), MAGIC, sizeof MAGIC) != 0) {
            fail("no HPROF header");
            return;
        }
        p = sizeof MAGIC;
        if (n(4) != 8) fail("identifiers are not 8 bytes");
        n(8);
        while (ok && p < b.size()) {
            auto tag = static_cast<uint8_t>(n(1));
            n(4);
            size_t len = n(4);
            // The length counts from the byte after itself, so this has to follow the read of len.
            size_t end = p + len;
            if (end > b.size()) fail("record runs past the end");
            // Covers a record header that was cut short as well as a body that is too long, before
            // the tag is noted.
            if (!ok) break;
            topTags.push_back(tag);
            if (tag == 0x01) {
                uint64_t id = n(8);
                // The text has neither a length nor a terminator of its own; it fills the record
                // after the ID.
                strings[id] = std::string(b.begin() + static_cast<std::ptrdiff_t>(p),
                                          b.begin() + static_cast<std::ptrdiff_t>(end));
            } else if (tag == 0x02) {
                n(4);
                uint64_t cls = n(8);
                n(4);
                loadClass[cls] = n(8);
            } else if (tag == 0x1C) {
                heap(end);
            }
            // Steps over the bodies of the record kinds that are not read here.
            p = end;
        }
    }
    // Gives "" for a class without a load record. A load record whose name string is absent makes
    // at() throw, which fails the test.
    std::string className(uint64_t id) const {
        auto it = loadClass.find(id);
        return it == loadClass.end() ? "" : strings.at(it->second);
    }
};

TEST(Hprof, TheSampleConvertsRecordByRecord) {
    Sample s = makeSample();
    std::string in = writeTemp(s.w.bytes, "sample.pldr");
    std::string out = in + ".hprof";
    PldrRun run = runPldr({"hprof", in, out});
    ASSERT_EQ(run.code, 0) << run.err;
    Hprof h(out);
    ASSERT_TRUE(h.ok) << h.problem;
    // The instance, array and root counts come from the file just read back, so the printed
    // summary has to agree with what was written.
    EXPECT_EQ(run.out,
              "hprof: " + out + " " + std::to_string(h.b.size()) +
                  " bytes, classes=18 instances=" + std::to_string(h.instances.size()) +
                  " arrays=" + std::to_string(h.objectArrays.size() + h.primitiveArrays.size()) +
                  " roots=" + std::to_string(h.roots.size()) +
                  " threads=2 frames=3 (primitive locals left out: 1)\n");
    ASSERT_FALSE(h.topTags.empty());
    EXPECT_EQ(h.topTags.back(), 0x2C);  // HEAP DUMP END

    // Classes: by their record offsets, named as HPROF names them; the seven
    // primitive array classes the sample has no record of are made up.
    EXPECT_EQ(h.className(s.main.offset), "foo/Main");
    EXPECT_EQ(h.className(s.intArray.offset), "[I");
    EXPECT_EQ(h.className(s.stringArray.offset), "[Ljava/lang/String;");
    std::set<std::string> made;
    // A class with a record has its offset as ID, which is below the dump's size; an ID from the
    // size upwards is therefore a made-up one.
    for (auto& [id, name] : h.loadClass)
        if (id >= s.w.bytes.size()) made.insert(h.strings[name]);
    EXPECT_EQ(made, (std::set<std::string>{"[Z", "[C", "[F", "[D", "[B", "[S", "[J"}));

    // foo.Main's instance, big-endian: flag, big, ratio, f, c, s, b, then the
    // references (name, data, items, next) and foo.Base's count.
    auto main = h.instances.find(s.mainInstance.offset);
    ASSERT_NE(main, h.instances.end());
    EXPECT_EQ(main->second.first, s.main.offset);
    const std::vector<uint8_t> head = {
        1,                                               // flag
        0xFF, 0xFF, 0xFF, 0xFD, 0xE7, 0x8E, 0xE6, 0x00,  // big -9000000000
        0x3F, 0xF8, 0,    0,    0,    0,    0,    0,     // ratio 1.5
        0x80, 0,    0,    0,                             // f -0.0
        0,    'Q',                                       // c
        0xFF, 0xF9,                                      // s -7
        100};                                            // b
    const std::vector<uint8_t>& values = main->second.second;
    // 26 bytes of primitives, four 8-byte references and one 4-byte int: 62 in all. The references
    // start at 26, 34, 42 and 50, and the superclass's field comes last, at 58.
    ASSERT_EQ(values.size(), head.size() + 4 * 8 + 4);
    EXPECT_EQ(std::vector<uint8_t>(values.begin(), values.begin() + 26), head);
    auto ref = [&values](size_t at) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = v << 8 | values[at + k];
        return v;
    };
    EXPECT_EQ(ref(26), s.greekString);
    EXPECT_EQ(ref(34), s.dataArray);
    EXPECT_EQ(ref(42), s.itemsArray);
    // The field next points back at its own object.
    EXPECT_EQ(ref(50), s.mainInstance.offset);
    EXPECT_EQ(std::vector<uint8_t>(values.end() - 4, values.end()),
              (std::vector<uint8_t>{0, 0, 0, 3}));

    // Arrays: the elements big-endian; an element that has no record is 0;
    // the int[] held as an object (the class's initialisation lock) has no
    // elements in the dump and is an empty int[] here.
    EXPECT_EQ(h.primitiveArrays[s.dataArray],
              (std::pair<uint8_t, std::vector<uint8_t>>{10, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}}));
    EXPECT_EQ(h.objectArrays[s.itemsArray],
              (std::vector<uint64_t>{s.hiString, 0, s.initLock.offset}));
    EXPECT_EQ(h.primitiveArrays[s.initLock.offset],
              (std::pair<uint8_t, std::vector<uint8_t>>{10, {}}));

    // Roots: both threads, main's object locals at depth 0 (x, an int, has
    // no place in HPROF), the monitor, every class.
    auto has = [&h](uint8_t kind, uint64_t id, uint32_t a = 0, uint32_t b = 0) {
        return h.roots.count({kind, id, a, b}) == 1;
    };
    EXPECT_TRUE(has(0x08, s.mainThreadObject.offset, 1, 2));
    EXPECT_TRUE(has(0x08, s.workerThreadObject.offset, 2, 3));
    EXPECT_TRUE(has(0x03, s.argsArray, 1, 0));
    EXPECT_TRUE(has(0x03, s.helloString, 1, 0));
    EXPECT_TRUE(has(0x07, s.lock.offset));
    EXPECT_TRUE(has(0x05, s.main.offset));
    EXPECT_TRUE(has(0x05, s.object.offset));
    // The total rules out roots beyond those looked up above: 2 threads, 2 locals, 1 monitor and
    // 11 classes make 16.
    EXPECT_EQ(h.roots.size(), 2u + 2 + 1 + 11);
}

TEST(Hprof, BadInputAndMisuse) {
    Sample s = makeSample();
    // Keeps the first three bytes of the array's record. The error is expected to name the offset
    // one byte into that record, not the end of the file.
    std::vector<uint8_t> cut(s.w.bytes.begin(),
                             s.w.bytes.begin() + static_cast<std::ptrdiff_t>(s.dataArray + 3));
    std::vector<uint8_t> wrongType = s.w.bytes;
    // foo.Main's flag, a boolean, pointing at the int 7 of COUNTER.
    wrongType.resize(wrongType.size());
    DumpWriter probe;
    probe.bytes = s.w.bytes;
    int64_t counter = probe.read64(s.main.staticSlots);
    // Only the 8-byte slot changes, so the dump's records keep their places and the mismatch of
    // types is what remains to be found.
    std::memcpy(&wrongType[s.mainInstance.slot(Sample::FLAG_SLOT)], &counter, 8);
    std::string dir = ::testing::TempDir();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Exit code 1 goes with a damaged dump or an output that cannot be created, 2 with an input
    // that cannot be opened or a wrong command line. The err text is matched as a part of the
    // output, not as the whole.
    const std::vector<Case> cases = {
        {{"hprof", writeTemp(cut, "cut.pldr"), dir + "/cut.hprof"},
         1,
         "offset " + std::to_string(s.dataArray + 1) + ": truncated"},
        {{"hprof", writeTemp(wrongType, "wrong.pldr"), dir + "/wrong.hprof"},
         1,
         "(field flag of foo.Main) holds no boolean value"},
        {{"hprof", writeTemp(s.w.bytes, "ok.pldr"), dir + "/no/such/dir/x.hprof"},
         1,
         "cannot create " + dir + "/no/such/dir/x.hprof: No such file or directory"},
        {{"hprof", dir + "/missing.pldr", dir + "/m.hprof"}, 2, "cannot open"},
        {{"hprof", "only-one"}, 2, "hprof takes FILE and OUT.hprof"},
        {{"hprof", "--fast", "a", "b"}, 2, "unknown option --fast"},
    };
    for (const Case& c : cases) {
        std::remove(c.args.back().c_str());  // what a run of an older pldr may have left
        PldrRun run = runPldr(c.args);
        EXPECT_EQ(run.code, c.code) << c.args.back() << "\n" << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    PldrRun help = runPldr({"help", "hprof"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("What HPROF cannot carry"), std::string::npos) << help.out;
}

}  // namespace
