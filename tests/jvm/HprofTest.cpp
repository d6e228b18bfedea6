// `pldr hprof` and `pldr retained` judged by a third party: every fixture's
// dump is converted, VisualVM's heap library (tests/jvm/oracle/HeapOracle.java)
// reads the HPROF file, and what it finds is compared with what the reader
// reads from the dump itself: classes and instance counts, every field value
// and array element, String texts, GC roots, stack traces with their lines,
// shallow sizes, what is reachable, and retained sizes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "DumpedRun.h"
#include "Files.h"
#include "HeapOracle.h"
#include "TempDir.h"
#include "pldr/Retained.h"
#include "pldr/Scan.h"
#include "pldr/Text.h"

namespace peldortest {
namespace {

// ---- what the heap library read ---------------------------------------------

struct OracleObject {
    // A class ID. The checks look objects and classes up by their offset in the dump, so the
    // converted file has to use those offsets as its HPROF identifiers.
    uint64_t cls = 0;
    uint64_t size = 0, retained = 0;
    bool reachable = false;
    bool array = false;
    // Stays -1 for an instance, so an array of length 0 can still be told from an object that is
    // no array.
    int64_t length = -1;
    // Name and value text in the order of the oracle's lines. checkObjects compares the whole
    // vector, so the order counts as well as the contents.
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<uint64_t> elements;
};

// parseOracle fills this by position, so a change in the order of the members has to be made there
// too.
struct OracleClass {
    std::string name;
    uint64_t count = 0, superclass = 0, loader = 0;
    int64_t instanceSize = 0;
};

// The comparison lets EXPECT_EQ work on whole maps of stack traces, and the stream operator below
// makes a differing frame readable in the failure.
struct OracleFrame {
    std::string cls, method, file;
    int line = 0;
    bool operator==(const OracleFrame& o) const {
        return std::tie(cls, method, file, line) == std::tie(o.cls, o.method, o.file, o.line);
    }
};
std::ostream& operator<<(std::ostream& os, const OracleFrame& f) {
    return os << f.cls << "." << f.method << "(" << f.file << ":" << f.line << ")";
}

// A GC root: kind, instance, and for Java frame roots the thread object and frame number.
using OracleRoot = std::tuple<std::string, uint64_t, uint64_t, int64_t>;

// Everything is keyed by HPROF identifier. The roots are a multiset because one object can be a
// root several times, even twice in the same frame when two locals hold it.
struct Oracle {
    std::map<uint64_t, OracleClass> classes;
    std::unordered_map<uint64_t, OracleObject> objects;
    std::unordered_map<uint64_t, std::string> strings;
    std::multiset<OracleRoot> roots;
    std::map<uint64_t, std::vector<OracleFrame>> traces;  // by thread object
    std::map<uint64_t, uint64_t> retainedByClass;         // by class ID
};

// Builds the tables line by line. Object entries are created on first mention, so a field or
// element line may come before or after the line of its object; fields, elements and frames keep
// the order of their lines. An unknown kind of line fails the test and ends the parse.
bool parseOracle(const std::string& text, Oracle& o) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = splitOracleLine(line);
        // at() and the std conversions throw on a missing or non-numeric field, so a malformed
        // line ends the test instead of being read as zero.
        auto n = [&f](size_t i) { return std::stoll(f.at(i)); };
        auto u = [&f](size_t i) { return std::stoull(f.at(i)); };
        const std::string& kind = f[0];
        if (kind == "class") {
            // The line has the instance size before the superclass and the loader, while
            // OracleClass has it last, hence the order 3, 5, 6, 4.
            o.classes[u(1)] = {f.at(2), u(3), u(5), u(6), n(4)};
        } else if (kind == "instance" || kind == "array") {
            OracleObject& x = o.objects[u(1)];
            x.cls = u(2);
            x.size = u(3);
            x.retained = u(4);
            x.reachable = n(5) != 0;
            x.array = kind == "array";
            // The seventh field is read for arrays only; an instance line need not have one.
            if (x.array) x.length = n(6);
        } else if (kind == "field") {
            o.objects[u(1)].fields.emplace_back(f.at(2), f.at(3));
        } else if (kind == "element") {
            // Elements are appended as they come. The third field of the line is not looked at, so
            // the order of the lines decides the index.
            o.objects[u(1)].elements.push_back(u(3));
        } else if (kind == "string") {
            o.strings[u(1)] = f.at(2);
        } else if (kind == "root") {
            // The missing fields of a shorter root line become thread 0 and frame -1, the same
            // values checkRootsAndStacks gives to roots that belong to no frame; otherwise the
            // tuples would not match.
            o.roots.emplace(f.at(1), u(2), f.size() > 3 ? u(3) : 0, f.size() > 4 ? n(4) : -1);
        } else if (kind == "frame") {
            o.traces[u(1)].push_back({f.at(3), f.at(4), f.at(5), static_cast<int>(n(6))});
        } else if (kind == "byclass") {
            o.retainedByClass[u(1)] = u(2);
        } else if (kind != "static") {
            // "static" lines are accepted and dropped; anything else that reaches this point is a
            // kind the parser does not know.
            ADD_FAILURE() << "unexpected oracle line: " << line;
            return false;
        }
    }
    return true;
}

// ---- one fixture, converted and read back -------------------------------------

struct Converted {
    testsupport::TempDir dir{"peldor-hprof-"};
    std::string dumpPath, hprofPath;
    Oracle oracle;
    std::optional<pldr::Retained> retained;
    // Set as the last step of convert(). An ASSERT there returns from convert() alone, so the
    // caller has to look at this before it uses the other members.
    bool ok = false;
};

// Writes the dump to a file of its own, converts it with `pldr hprof` and
// reads the result with the heap library.
void convert(const pldr::Dump& dump, Converted& c) {
    c.dumpPath = c.dir.file("dump.pldr");
    c.hprofPath = c.dir.file("dump.hprof");
    testsupport::writeBytes(c.dumpPath, dump.data(), dump.size());
    // writeBytes has no result to test here, so the state of the running test is asked instead.
    // Any failure recorded earlier in the same test stops the conversion too.
    ASSERT_FALSE(::testing::Test::HasFailure());
    CommandResult conv = runCommand({PELDOR_PLDR_PATH, "hprof", c.dumpPath, c.hprofPath});
    ASSERT_EQ(conv.status, 0) << conv.output;
    EXPECT_NE(conv.output.find("hprof: " + c.hprofPath), std::string::npos) << conv.output;
    CommandResult r = runHeapOracle({c.hprofPath});
    // The output can list a whole heap, so the message is cut to its first 4000 characters.
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 4000);
    ASSERT_TRUE(parseOracle(r.output, c.oracle));
    // Computed from the dump itself and not from the converted file, so that the retained sizes of
    // the two sides come from separate readings.
    pldr::Expected<pldr::Retained> ret = pldr::computeRetained(dump);
    ASSERT_TRUE(ret) << ret.error().message();
    c.retained = std::move(*ret);
    c.ok = true;
}

// ---- what the reader reads -----------------------------------------------------

std::string valueText(const pldr::Dump& d, const pldr::Value& v) {
    using pldr::ValueKind;
    // Gives a value the text the oracle prints for it, since fields are compared as strings. A
    // reference becomes the offset of its record in decimal, and both null and a value without a
    // record become "0".
    switch (v.kind) {
        case ValueKind::NoRecord:
        case ValueKind::Null:
            return "0";
        case ValueKind::Object:
        case ValueKind::Array:
            return std::to_string(v.offset);
        case ValueKind::Boolean:
            return *v.asBoolean() ? "true" : "false";
        case ValueKind::Byte:
            return std::to_string(*v.asByte());
        case ValueKind::Short:
            return std::to_string(*v.asShort());
        case ValueKind::Int:
            return std::to_string(*v.asInt());
        case ValueKind::Long:
            return std::to_string(*v.asLong());
        case ValueKind::Char: {
            uint16_t c = *v.asChar();
            // The UTF-16 unit is laid out low byte first: the euro sign, 0x20AC, becomes AC 20.
            // The 1 passed below counts units, not bytes.
            uint8_t units[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
            return pldr::utf16ToUtf8(units, 1);
        }
        case ValueKind::Float:
            // Floating-point values are compared as text too, so the formatter must choose the
            // same digits as the heap library's side; an equal number written differently would be
            // a mismatch.
            return pldr::formatFloat(*v.asFloat());
        case ValueKind::Double:
            return pldr::formatDouble(*v.asDouble());
    }
    (void)d;
    // Reached only by a kind outside the enumerators above. It yields a text that shows up as a
    // mismatch rather than a crash.
    return "?";
}

// The class pointers are not owned here, so the dump must outlive this struct.
struct Ours {
    std::vector<const pldr::Class*> classes;
    std::vector<uint64_t> objects, arrays;  // object records, array records
};

// Sorts the records of the dump in one pass. An array can also turn up among the objects:
// checkObjects deals with object records whose class is an array class.
Ours readOurs(const pldr::Dump& d) {
    Ours o;
    pldr::RecordScanner scan(d);
    pldr::RecordSpan r;
    while (scan.next(r)) {
        if (r.tag == pldr::TAG_CLASS)
            o.classes.push_back(*d.classAt(r.offset));
        else if (r.tag == pldr::TAG_OBJECT)
            o.objects.push_back(r.offset);
        else if (r.tag == pldr::TAG_OBJECT_ARRAY || pldr::isPrimitiveArrayTag(r.tag))
            o.arrays.push_back(r.offset);
    }
    // next() returning false ends the loop both at the end of the dump and on an error; only this
    // check tells the two apart.
    EXPECT_FALSE(scan.failed()) << scan.error().message();
    return o;
}

// Reports at most a few mismatches of one kind, and how many there were.
class Mismatches {
  public:
    explicit Mismatches(const char* what) : what_(what) {}
    // The total is reported when the object goes out of scope, so a check has to let it die while
    // its SCOPED_TRACE is still active.
    ~Mismatches() { EXPECT_EQ(count_, 0u) << count_ << " mismatches of " << what_; }
    void operator()(const std::string& text) {
        // The count goes on after the fifth report: 12 mismatches give five messages and then one
        // from the destructor that says 12.
        if (count_++ < 5) ADD_FAILURE() << what_ << ": " << text;
    }

  private:
    const char* what_;
    uint64_t count_ = 0;
};

// ---- the checks ------------------------------------------------------------------

void checkClasses(const pldr::Dump& d, const Ours& ours, const Oracle& o) {
    // Counts the instances per class from our records, then compares in both directions: classes
    // the library has beyond the dump must be array classes, and each class of the dump must be
    // there with the same name, superclass, loader and count.
    Mismatches bad("classes");
    std::map<uint64_t, uint64_t> counts;  // by class ID
    std::map<std::string, uint64_t> primitiveArrayClass;
    // Filled with every class name, but looked up only with the names of primitive array types
    // such as int[], to find the IDs of classes that may have no record in the dump.
    for (const auto& [id, c] : o.classes) primitiveArrayClass[c.name] = id;
    for (uint64_t off : ours.objects) ++counts[static_cast<uint64_t>(d.object(off)->classOffset)];
    for (uint64_t off : ours.arrays) {
        pldr::Array a = *d.array(off);
        if (a.isObjectArray())
            ++counts[static_cast<uint64_t>(a.classOffset)];
        else
            ++counts[primitiveArrayClass[pldr::javaTypeName(*a.signature())]];
    }
    size_t synthetic = 0;
    for (const auto& [id, c] : o.classes) {
        // An identifier below the dump's size can be the offset of a record; for a dump of 1000
        // bytes, 1000 is the first that cannot. Those from there on were made up by the
        // conversion.
        if (id < d.size()) continue;
        ++synthetic;
        // Asking for three characters leaves at least one before the brackets and keeps size() - 2
        // from wrapping around on a very short name.
        if (c.name.size() < 3 || c.name.compare(c.name.size() - 2, 2, "[]") != 0)
            bad("class " + c.name + " has an identifier beyond the dump but is no array class");
    }
    // The loop below finds classes that are missing; this total finds classes that are too many,
    // with an ID inside the dump but no class record.
    EXPECT_EQ(o.classes.size(), ours.classes.size() + synthetic);
    for (const pldr::Class* c : ours.classes) {
        auto it = o.classes.find(c->offset);
        if (it == o.classes.end()) {
            bad("no class " + std::to_string(c->offset) + " " + c->javaName());
            continue;
        }
        const OracleClass& oc = it->second;
        uint64_t loader = 0;
        // The class refers to a loader record, while the library reports the loader's object, so
        // one is translated into the other. Zero or less means no such record and is compared as
        // 0.
        if (c->loader > 0) loader = static_cast<uint64_t>(d.loader(c->loader)->objectOffset);
        // counts[] creates a zero for a class without instances, so such a class is expected to
        // have none in the library as well.
        if (oc.name != c->javaName() || oc.superclass != static_cast<uint64_t>(c->superclass) ||
            oc.loader != loader || oc.count != counts[c->offset])
            bad(c->javaName() + ": read as " + oc.name + " super " + std::to_string(oc.superclass) +
                " loader " + std::to_string(oc.loader) + " instances " + std::to_string(oc.count) +
                ", expected instances " + std::to_string(counts[c->offset]));
    }
}

void checkObjects(const pldr::Dump& d, const Ours& ours, const Converted& c) {
    const Oracle& o = c.oracle;
    Mismatches missing("objects"), fields("field values"), elements("array elements"),
        sizes("shallow sizes");
    // The loops below start from our records and would not notice an object that only the library
    // has; the total does.
    EXPECT_EQ(o.objects.size(), ours.objects.size() + ours.arrays.size());
    for (uint64_t off : ours.objects) {
        auto it = o.objects.find(off);
        pldr::Object obj = *d.object(off);
        if (it == o.objects.end() || it->second.cls != static_cast<uint64_t>(obj.classOffset)) {
            missing("object " + std::to_string(off) + " is not an instance of its class");
            continue;
        }
        const OracleObject& x = it->second;
        // Shallow sizes are stored by graph node, so the offset is first turned into its node
        // number.
        if (x.size != c.retained->shallow[c.retained->nodeOf(off)])
            sizes("object " + std::to_string(off) + ": " + std::to_string(x.size));
        const pldr::Class* cls = *obj.klass();
        // An object record can stand for an array that has no elements. The library must see it as
        // an array of length 0, and there are no fields to compare.
        if (cls->isArray()) {
            if (!x.array || x.length != 0) fields("the elementless array " + std::to_string(off));
            continue;
        }
        std::vector<std::pair<std::string, std::string>> expected;
        std::vector<pldr::FieldValue> values = *obj.fields();
        for (const pldr::FieldValue& f : values)
            expected.emplace_back(std::string(f.field->name), valueText(d, f.value));
        if (expected != x.fields) {
            std::string diff;
            // Lists the positions where an expected field is different or missing. If the library
            // only has extra fields at the end, the list stays empty, but the mismatch is still
            // reported.
            for (size_t k = 0; k < expected.size(); ++k)
                if (k >= x.fields.size() || expected[k] != x.fields[k])
                    diff += " " + expected[k].first + "=" + expected[k].second + " read as " +
                            (k < x.fields.size() ? x.fields[k].second : "nothing");
            fields("object " + std::to_string(off) + " " + cls->javaName() + ":" + diff);
        }
    }
    for (uint64_t off : ours.arrays) {
        auto it = o.objects.find(off);
        pldr::Array a = *d.array(off);
        if (it == o.objects.end() || !it->second.array ||
            it->second.length != static_cast<int64_t>(a.length)) {
            missing("array " + std::to_string(off) + " of length " + std::to_string(a.length));
            continue;
        }
        if (it->second.size != c.retained->shallow[c.retained->nodeOf(off)])
            sizes("array " + std::to_string(off) + ": " + std::to_string(it->second.size));
        // For a primitive array the check ends with its length and size; what follows compares
        // references.
        if (!a.isObjectArray()) continue;
        std::vector<uint64_t> expected;
        for (uint32_t i = 0; i < a.length; ++i) {
            pldr::Value v = *a.element(i);
            // A null element is read as ID 0 by the library, so it is written as 0 here instead of
            // taking the offset of a null value.
            expected.push_back(v.kind == pldr::ValueKind::Null ? 0 : v.offset);
        }
        if (expected != it->second.elements) elements("array " + std::to_string(off));
    }
}

void checkStrings(const pldr::Dump& d, const Ours& ours, const Oracle& o) {
    Mismatches bad("String texts");
    size_t strings = 0;
    for (uint64_t off : ours.objects) {
        if ((*d.object(off)->klass())->signature != "Ljava/lang/String;") continue;
        ++strings;
        pldr::Expected<std::string> text = d.stringValue(off);
        auto it = o.strings.find(off);
        // A text that our own reader cannot decode counts as a mismatch as well, and its error
        // message takes the place of the text.
        if (!text || it == o.strings.end() || it->second != *text)
            bad("string " + std::to_string(off) + " " +
                (text ? pldr::quoteString(*text) : text.error().message()) + " read as " +
                (it == o.strings.end() ? "nothing" : pldr::quoteString(it->second)));
    }
    // Without this, the check would pass on a dump in which no String was found at all.
    EXPECT_GT(strings, 0u);
}

// Rebuilds from the dump the roots and stack traces the HPROF file should hold: thread objects,
// references in frame locals, monitors, classes and loader objects. Then it compares them with
// what the library found.
void checkRootsAndStacks(const pldr::Dump& d, const Ours& ours, const Oracle& o) {
    std::multiset<OracleRoot> expected;
    // A set, because a monitor owned by one thread and waited for by another is still a single
    // "monitor used" root.
    std::set<int64_t> monitors;
    std::map<uint64_t, std::vector<OracleFrame>> traces;
    std::vector<pldr::Thread> threads = *d.threads();
    for (const pldr::Thread& t : threads) {
        auto obj = static_cast<uint64_t>(t.objectOffset);
        // A thread without an object gives no thread root, and further down no trace, since traces
        // are keyed by the thread object.
        if (obj) expected.emplace("thread object", obj, 0, -1);
        std::vector<pldr::Frame> frames = *t.frames();
        for (size_t depth = 0; depth < frames.size(); ++depth) {
            const pldr::Frame& f = frames[depth];
            // Only locals that refer to an object or array are roots; primitives and nulls are
            // passed over.
            std::vector<pldr::Local> locals = *f.locals();
            for (const pldr::Local& l : locals)
                if (l.value.kind == pldr::ValueKind::Object ||
                    l.value.kind == pldr::ValueKind::Array)
                    expected.emplace("Java frame", l.value.offset, obj,
                                     static_cast<int64_t>(depth));
            const pldr::Class* cls = *f.declaringClass();
            std::string file =
                cls->sourceFile == "NoSource" ? "Unknown Source" : std::string(cls->sourceFile);
            // java.lang.StackTraceElement's -2 stands for a native method.
            int line = f.isNative() ? -2 : *f.line() >= 0 ? *f.line() : -1;
            // Frame numbers are implied by position: frame 0 is pushed first, matching the depth
            // used for the roots above.
            if (obj)
                traces[obj].push_back({cls->javaName(), std::string(f.methodName), file, line});
        }
        for (int64_t m : t.ownedMonitors()) monitors.insert(m);
        if (t.contendedMonitor) monitors.insert(t.contendedMonitor);
    }
    for (int64_t m : monitors) expected.emplace("monitor used", static_cast<uint64_t>(m), 0, -1);
    for (const pldr::Class* c : ours.classes) expected.emplace("sticky class", c->offset, 0, -1);
    // The lambda scans the dump again for loader records. A loader object is expected as an
    // "unknown" root only if it is not already a monitor root, and a loader without an object has
    // no root.
    for (const pldr::ClassLoader& l : [&] {
             std::vector<pldr::ClassLoader> v;
             pldr::RecordScanner scan(d);
             pldr::RecordSpan r;
             while (scan.next(r))
                 if (r.tag == pldr::TAG_CLASS_LOADER) v.push_back(*d.loader(r.offset));
             return v;
         }())
        if (l.objectOffset && !monitors.count(l.objectOffset))
            expected.emplace("unknown", static_cast<uint64_t>(l.objectOffset), 0, -1);
    std::multiset<OracleRoot> actual = o.roots;
    // The two loops test membership, one for roots that are missing and one for roots that are
    // extra. They do not compare how often an equal root occurs.
    Mismatches bad("GC roots");
    for (const OracleRoot& r : expected)
        if (!actual.count(r))
            bad("missing " + std::get<0>(r) + " " + std::to_string(std::get<1>(r)) + " thread " +
                std::to_string(std::get<2>(r)) + " frame " + std::to_string(std::get<3>(r)));
    for (const OracleRoot& r : actual)
        if (!expected.count(r))
            bad("extra " + std::get<0>(r) + " " + std::to_string(std::get<1>(r)));
    // An entry exists on either side only once a frame has been added, so a thread without frames
    // does not make the maps differ.
    EXPECT_EQ(o.traces, traces);
}

// The objects whose retained size the two analyses may give differently. The
// heap library counts, when it computes dominators, every referrer of an
// object, also a weak reference's referent field and objects no root reaches,
// while it finds what is reachable without them; our graph has no such edges.
// So an object with such a referrer can have a higher dominator there, and its
// dominators in our tree (not the object itself) then retain less there.
struct Disagreeing {
    std::unordered_set<uint32_t> targets;    // the objects with such a referrer
    std::unordered_set<uint32_t> ancestors;  // their dominators, in our tree
};

// Goes through the references our graph leaves out, namely the fields of unreached objects, the
// elements of unreached arrays and Reference.referent, and marks what they point to.
Disagreeing disagreeing(const pldr::Dump& d, const pldr::Retained& r) {
    Disagreeing out;
    auto mark = [&](const pldr::Value& v) {
        if (v.kind != pldr::ValueKind::Object && v.kind != pldr::ValueKind::Array) return;
        uint32_t n = r.nodeOf(v.offset);
        // Node 0 is the common root and stands for no object. Unreached targets are left out
        // because checkRetained compares retained sizes for reached ones only.
        if (n == 0 || !r.reached[n]) return;
        out.targets.insert(n);
        // Climbs the dominator tree to the root, or to a node already in the set, whose own
        // dominators were added with it. With 9 under 4 under 2, marking 9 adds 4 and 2; marking
        // 7, also under 4, then stops at once.
        for (uint32_t a = r.idom[n]; a != 0 && out.ancestors.insert(a).second; a = r.idom[a]) {
        }
    };
    // Starts at 1 because node 0, the common root, has no record in the dump.
    for (uint32_t n = 1; n < r.size(); ++n) {
        uint64_t off = r.offsets[n];
        uint8_t tag = d.data()[off];
        if (tag == pldr::TAG_OBJECT) {
            std::vector<pldr::FieldValue> values = *d.object(off)->fields();
            // An unreached object contributes all its references, a reached one just the weak one.
            // The declaring class is tested too, because another class may have a field called
            // "referent".
            for (const pldr::FieldValue& f : values)
                if (!r.reached[n] || (f.field->name == "referent" &&
                                      f.declaringClass->signature == "Ljava/lang/ref/Reference;"))
                    mark(f.value);
        } else if (tag == pldr::TAG_OBJECT_ARRAY && !r.reached[n]) {
            pldr::Array a = *d.array(off);
            for (uint32_t i = 0; i < a.length; ++i) mark(*a.element(i));
        }
    }
    return out;
}

// Compares reachability for every object found on both sides, but retained sizes only for reached
// objects whose dominated set the library cannot see differently.
void checkRetained(const pldr::Dump& d, const Converted& c, const Disagreeing& dis) {
    const pldr::Retained& r = *c.retained;
    const std::unordered_set<uint32_t>& skip = dis.ancestors;
    Mismatches reach("reachability"), retained("retained sizes");
    // Used by the closing check, which wants more than nine tenths compared: of 1000 reached
    // objects 900 are too few and 901 are enough. It also fails if nothing was reached.
    size_t compared = 0, reached = 0;
    for (uint32_t n = 1; n < r.size(); ++n) {
        if (d.data()[r.offsets[n]] == pldr::TAG_CLASS) continue;
        auto it = c.oracle.objects.find(r.offsets[n]);
        if (it == c.oracle.objects.end()) continue;  // reported by checkObjects
        if (it->second.reachable != (r.reached[n] != 0))
            reach(std::to_string(r.offsets[n]) + (r.reached[n] ? " reached" : " unreached") +
                  " by us, not by the heap library");
        if (!r.reached[n]) continue;
        ++reached;
        // Only the dominators are skipped. The marked targets are still compared, since their own
        // subtree is the same on both sides.
        if (skip.count(n)) continue;
        ++compared;
        if (it->second.retained != r.retained[n])
            retained(pldr::formatObjectRef(d, r.offsets[n]) + ": ours " +
                     std::to_string(r.retained[n]) + ", the heap library's " +
                     std::to_string(it->second.retained));
    }
    // The exception above must stay one: most objects are compared.
    EXPECT_GT(compared * 10, reached * 9) << compared << " of " << reached << " compared";
}

// Retained sizes by class (`pldr retained --by=class`), for the classes none
// of whose instances is unreached (the library gives those a size of their
// own) or has a different dominator or retained size there (see above), and
// but for java.lang.Class: the library counts every class as an instance of
// it, so that a Class object a class's static field holds is left out there.
void checkRetainedByClass(const pldr::Dump& d, const Converted& c, const Disagreeing& dis) {
    const pldr::Retained& r = *c.retained;
    std::map<std::string, uint64_t> idByName;
    std::set<std::string> doubtful{"java.lang.Class"};
    // Our figures are found by class name and the library's by class ID. A name that two classes
    // share, say under two loaders, cannot be matched and is left out.
    for (const auto& [id, k] : c.oracle.classes)
        if (!idByName.emplace(k.name, id).second) doubtful.insert(k.name);
    for (uint32_t n = 1; n < r.size(); ++n) {
        auto it = c.oracle.objects.find(r.offsets[n]);
        if (it == c.oracle.objects.end()) continue;
        // One such instance is enough to exclude the whole class, because its size goes into the
        // sum for the class.
        if (!r.reached[n] || dis.targets.count(n) || dis.ancestors.count(n))
            doubtful.insert(c.oracle.classes.at(it->second.cls).name);
    }
    Mismatches bad("retained sizes by class");
    size_t compared = 0, classes = 0;
    for (const pldr::ClassRetained& k : pldr::retainedByClass(d, r)) {
        // Counted before the filter, so that skipped classes weigh against the final check: of 10
        // classes at least 6 must have been compared.
        ++classes;
        if (doubtful.count(k.name) || !idByName.count(k.name)) continue;
        ++compared;
        // at() throws if the library printed no total for this class, so a missing total fails the
        // test and is not taken for 0.
        uint64_t theirs = c.oracle.retainedByClass.at(idByName[k.name]);
        if (theirs != k.retained)
            bad(k.name + ": ours " + std::to_string(k.retained) + ", the heap library's " +
                std::to_string(theirs));
    }
    EXPECT_GT(compared * 2, classes) << compared << " of " << classes << " classes compared";
}

// ---- every fixture -----------------------------------------------------------------

struct Fixture {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    const char* mainClass;
    std::vector<std::string> args;
    std::optional<std::string> agentOptions;
    int minFeature = 0;  // the first JDK that runs the fixture
};

// GoogleTest finds this by overload when it prints the parameter; without it the struct would be
// shown as raw bytes.
void PrintTo(const Fixture& f, std::ostream* os) {
    *os << f.mainClass;
}

std::string fixtureName(const ::testing::TestParamInfo<Fixture>& info) {
    return info.param.name;
}

class InVisualVM : public ::testing::TestWithParam<Fixture> {};

// Runs the fixture, converts its dump and makes each comparison in a block of its own, so that
// failures carry the name of the check and a failure in one does not stop the next.
TEST_P(InVisualVM, TheConvertedDumpReadsAsTheDumpItselfAndRetainsTheSame) {
    if (Jdk::current().feature < GetParam().minFeature)
        GTEST_SKIP() << GetParam().mainClass << " needs JDK " << GetParam().minFeature;
    JvmConfig config;
    config.mainClass = GetParam().mainClass;
    config.args = GetParam().args;
    config.agentOptions = GetParam().agentOptions;
    DumpedRun run(config);
    ASSERT_TRUE(run.ok()) << run.problems();
    Converted c;
    convert(run.dump(), c);
    if (c.ok) {
        Ours ours = readOurs(run.dump());
        {
            SCOPED_TRACE("classes");
            checkClasses(run.dump(), ours, c.oracle);
        }
        {
            SCOPED_TRACE("objects");
            checkObjects(run.dump(), ours, c);
        }
        {
            SCOPED_TRACE("strings");
            checkStrings(run.dump(), ours, c.oracle);
        }
        {
            SCOPED_TRACE("roots and stacks");
            checkRootsAndStacks(run.dump(), ours, c.oracle);
        }
        // Computed once from our graph and shared by the two retained-size checks, which have to
        // agree on the exceptions.
        Disagreeing dis = disagreeing(run.dump(), *c.retained);
        {
            SCOPED_TRACE("retained");
            checkRetained(run.dump(), c, dis);
        }
        {
            SCOPED_TRACE("retained by class");
            checkRetainedByClass(run.dump(), c, dis);
        }
    }
    // Has to come after all the checks, because it decides from their outcome whether the files
    // survive the end of the test. Setting PELDOR_KEEP_JVM_DIRS to any value keeps them too.
    if (HasFailure()) std::cerr << "converted files in " << c.dir.path() << "\n";
    if (HasFailure() || getenv("PELDOR_KEEP_JVM_DIRS")) c.dir.keep();
}

// To add a fixture, add a row here with a unique name. The 21 in the last row makes the test skip
// on older JDKs.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, InVisualVM,
    ::testing::Values(
        Fixture{"Retention", "peldor.fixtures.Retention", {}, std::nullopt},
        Fixture{"ObjectGraph", "peldor.fixtures.ObjectGraph", {"3000"}, std::nullopt},
        Fixture{"ClassShapes", "peldor.fixtures.ClassShapes", {}, std::nullopt},
        Fixture{"ThreadStates", "peldor.fixtures.ThreadStates", {}, std::nullopt},
        Fixture{
            "FrameDepths", "peldor.fixtures.FrameDepths", {"depth-100:100"}, std::string("5,0")},
        Fixture{"DepthChain", "peldor.fixtures.DepthChain", {}, std::string("0,5")},
        Fixture{"Heap", "peldor.fixtures.Heap", {"2000"}, std::nullopt},
        Fixture{"Idle", "peldor.fixtures.Idle", {}, std::nullopt},
        Fixture{"VirtualThreads", "peldor.fixtures.VirtualThreads", {"20"}, std::nullopt, 21}),
    fixtureName);

}  // namespace
}  // namespace peldortest

namespace peldortest {
namespace {

// The Retention fixture's heap, whose dominators are known by construction.
class RetentionDump : public DumpedSuite<RetentionDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.Retention";
        return new DumpedRun(config);
    }
    // Hides the base's function of the same name, so it has to call that first; run_ is used right
    // after. If the run or the computation fails, retained_ stays null and SetUp fails each test.
    static void SetUpTestSuite() {
        DumpedSuite<RetentionDump>::SetUpTestSuite();
        if (!run_->ok()) return;
        pldr::Expected<pldr::Retained> r = pldr::computeRetained(run_->dump());
        if (r) retained_ = new pldr::Retained(std::move(*r));
    }
    static void TearDownTestSuite() {
        delete retained_;
        retained_ = nullptr;
        DumpedSuite<RetentionDump>::TearDownTestSuite();
    }

  protected:
    void SetUp() override {
        DumpedSuite<RetentionDump>::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so r() is not reached with a
        // null pointer.
        ASSERT_NE(retained_, nullptr);
    }
    static const pldr::Retained& r() { return *retained_; }
    static uint32_t node(const pldr::Value& v) { return r().nodeOf(v.offset); }
    // For lookups that may find nothing: records a failure and gives 0, the root node, instead of
    // dereferencing an empty optional.
    static uint32_t node(std::optional<pldr::Value> v) {
        EXPECT_TRUE(v);
        return v ? node(*v) : 0;
    }
    static std::optional<pldr::Value> statics(const char* name) {
        return staticValue(dump(), "Lpeldor/fixtures/Retention;", name);
    }
    static inline pldr::Retained* retained_ = nullptr;
};

// Adds up by hand the shallow sizes of all that hangs below each branch and expects exactly that
// as its retained size. The array of branches must then retain itself and the three sums.
TEST_F(RetentionDump, ABranchRetainsItsLeavesTheirPayloadsAndItsArray) {
    auto tree = statics("tree");
    ASSERT_TRUE(tree);
    auto branches = arrayAt(dump(), static_cast<int64_t>(tree->offset));
    ASSERT_TRUE(branches);
    ASSERT_EQ(branches->length, 3u);
    uint64_t all = r().shallow[node(*tree)];
    for (uint32_t k = 0; k < 3; ++k) {
        pldr::Value branch = *branches->element(k);
        uint64_t sum = 0;
        // The empty path is the branch itself. These six objects and the String in "extra" with
        // its backing array, added below, make eight per branch.
        for (const auto& path : std::vector<std::vector<std::string>>{
                 {}, {"left"}, {"right"}, {"left", "payload"}, {"right", "payload"}, {"extra"}})
            sum += r().shallow[node(path.empty() ? branch : follow(dump(), branch, path))];
        auto extra =
            arrayAt(dump(), static_cast<int64_t>(follow(dump(), branch, {"extra"})->offset));
        ASSERT_TRUE(extra);
        pldr::Value text = *extra->element(1);
        EXPECT_EQ(stringAt(dump(), static_cast<int64_t>(text.offset)),
                  "branch " + std::to_string(k));
        sum += r().shallow[node(text)] + r().shallow[node(follow(dump(), text, {"value"}))];
        EXPECT_EQ(r().retained[node(branch)], sum) << "branch " << k;
        // Each branch hangs directly under the array, so the three sums do not overlap and can
        // simply be added.
        EXPECT_EQ(r().idom[node(branch)], node(*tree));
        all += sum;
    }
    EXPECT_EQ(r().retained[node(*tree)], all);
}

TEST_F(RetentionDump, WeakReferencesRetainNothingAndWhatTwoRootsHoldNeitherRetains) {
    // Held only by a WeakReference: no root reaches it.
    uint32_t onlyWeak = node(follow(dump(), *statics("onlyWeak"), {"referent"}));
    EXPECT_FALSE(r().reached[onlyWeak]);
    // The referent is no edge in our graph, so the reference retains its own shallow size and
    // nothing else.
    EXPECT_EQ(r().retained[node(statics("onlyWeak"))], r().shallow[node(statics("onlyWeak"))]);
    // Also held by a static field: the class dominates it, not the reference.
    uint32_t strong = node(statics("strongTarget"));
    // Both ways must lead to the same object, or the dominator checked next would say nothing
    // about the weak reference.
    EXPECT_EQ(node(follow(dump(), *statics("alsoStrong"), {"referent"})), strong);
    // A static field belongs to its class, so the dominator's offset is that of the class record.
    EXPECT_EQ(r().offsets[r().idom[strong]],
              classNamed(dump(), "Lpeldor/fixtures/Retention;")->offset);
    // The list is held by a static field and by the holder's local: only the
    // root node dominates it.
    EXPECT_EQ(r().idom[node(statics("shared"))], 0u);
}

// Takes the retained size of one local from our own computation and expects two commands, run on a
// copy of the dump, to print that figure at the right place.
TEST_F(RetentionDump, TheCommandNamesTheLocalThatRetainsMost) {
    auto holder = threadNamed(dump(), "retention-holder");
    ASSERT_TRUE(holder);
    auto hold = frameOf(*holder, "hold");
    ASSERT_TRUE(hold);
    auto big = localNamed(*hold, "big");
    ASSERT_TRUE(big);
    uint64_t size = r().retained[node(big->value)];
    EXPECT_EQ(size, r().shallow[node(big->value)]);  // an int[1000] holds nothing
    testsupport::TempDir dir("peldor-hprof-");
    const std::string path = dir.file("retention.pldr");
    testsupport::writeBytes(path, dump().data(), dump().size());
    CommandResult threads = runCommand({PELDOR_PLDR_PATH, "threads", "--retained", path});
    EXPECT_EQ(threads.status, 0) << threads.output;
    std::string line = "      biggest retained: big = int[1000]{0, 0, 0, 0, 0, 0, 0, 0, ...}, " +
                       std::to_string(size) + " bytes retained";
    // The line must follow directly after that of the local "text", so its place in the output is
    // checked along with its wording.
    EXPECT_NE(threads.output.find("      text = \"held by a local\"\n" + line + "\n"),
              std::string::npos)
        << threads.output;
    std::vector<pldr::Frame> frames = framesOf(*holder);
    // The root listing gives the frame as a number, so its position is counted here. frameOf has
    // already found "hold", so the loop ends on that frame.
    size_t depth = 0;
    while (depth < frames.size() && frames[depth].methodName != "hold") ++depth;
    CommandResult roots = runCommand({PELDOR_PLDR_PATH, "retained", "--by=root", "--top=0", path});
    EXPECT_EQ(roots.status, 0) << roots.output;
    char row[64];
    // The size is right-aligned in twelve columns: 4016 would be printed after eight spaces. The
    // buffer has room for the 20 digits of the largest 64-bit value.
    std::snprintf(row, sizeof row, "%12llu", static_cast<unsigned long long>(size));
    EXPECT_NE(roots.output.find(
                  std::string(row) + "  local big in peldor.fixtures.Retention.hold, frame " +
                  std::to_string(depth) + " of thread \"retention-holder\": int[1000]@" +
                  std::to_string(big->value.offset) + "\n"),
              std::string::npos)
        << roots.output;
}

}  // namespace
}  // namespace peldortest
