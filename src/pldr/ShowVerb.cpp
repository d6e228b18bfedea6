// pldr show: one record, fields named and values resolved.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Render.h"
#include "Threads.h"
#include "Verbs.h"
#include "pldr/Graph.h"
#include "pldr/Text.h"

namespace pldrcli {
namespace {

using namespace pldr;

// At least four digits, so 17 gives "0x0011". The cast makes a negative value print as its 32-bit
// pattern; with "0x", eight digits and the terminator that is 11 of the 16 bytes.
std::string hex(int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(v));
    return buf;
}

// Turns a class offset from a record into text and does not fail: a bad one becomes a note in the
// line, and the rest of the record is still printed.
std::string classRef(const Dump& d, int64_t off) {
    if (off == 0) return "none";
    // Tested before the cast below, where -1 would turn into a huge unsigned offset.
    if (off < 0) return "<bad offset " + std::to_string(off) + ">";
    Expected<const Class*> c = d.classAt(static_cast<uint64_t>(off));
    if (!c) return "<error: " + c.error().message() + ">";
    return (*c)->javaName() + " @" + std::to_string(off);
}

// The counterpart of classRef for objects. Zero and negative offsets are dealt with here, so
// formatObjectRef gets positive ones only.
std::string objectRef(const Dump& d, int64_t off) {
    if (off == 0) return "<no record>";
    if (off < 0) return "<bad offset " + std::to_string(off) + ">";
    return formatObjectRef(d, static_cast<uint64_t>(off));
}

constexpr const char* ELEMENTS_NOT_IN_DUMP =
    "elements not in the dump: an array held through an Object-typed reference (written "
    "under peldor.arrays=all)";

// ---- the model: the record read once -------------------------------------------

// A record that cannot be read.
struct Unreadable {
    // Kept as finished text, so that the text form and the JSON give the same reason.
    std::string message;
};

// The slots are known once this exists, but the class and the fields may each have failed on their
// own. Both results are kept so that printing can show what was read and say why the rest was not.
// `misplaced` runs parallel to `fields` and is empty when those failed.
struct ObjectRecord {
    Object object;
    Expected<const Class*> klass;
    Expected<std::vector<FieldValue>> fields;
    // One entry per field: set where the field's value points into the
    // middle of another record (whose bytes would read as a wrong value).
    std::vector<std::optional<Error>> misplaced;
    // An array held through an Object-typed reference, whose elements the
    // dump does not carry.
    bool withoutElements;
    // java.lang.String only: its text.
    std::optional<Expected<std::string>> text;
};

struct ArrayRecord {
    Array array;
    // The object record it stands beside (an array reached as an object,
    // written with its elements); 0 when none.
    uint64_t objectRecord;
    // When it cannot be read the elements are still shown: the text says "?" for the type, the
    // JSON null.
    Expected<std::string> signature;
    std::vector<Expected<Value>> elements;  // the first `limit` of them
};

// `klass` is not owned here and must stay valid while the record is printed. `staticValues` has to
// match klass->staticFields in number and order, because both forms index the two together.
struct ClassRecord {
    const Class* klass;
    std::vector<Expected<Value>> staticValues;
    // Only for a loader record (an offset above 0).
    std::optional<Expected<ClassLoader>> loader;
};

struct LoaderRecord {
    ClassLoader loader;
};

// The slots as they stand in the file, unchecked; they are shown as numbers and not followed.
struct ThreadListRecord {
    std::vector<int64_t> threads;
};

struct ThreadRecord {
    ThreadLocks locks;
};

struct FrameRecord {
    Frame frame;
};

// The tag is kept beside the value for the text form, which prints its name.
struct ValueRecord {
    uint8_t tag;
    Value value;
};

// Asked for by the offset of the object record of an array reached as an
// object: the array record beside it is shown in its place.
struct AskedAsObject {
    // Where the object record starts, which is what the user typed; Shown::offset is then that of
    // the array.
    uint64_t offset;
    int64_t classOffset;
};

// What one run shows: readRecord fills it, exitStatus judges it, and printText or writeJson
// renders it. `dump` is borrowed and must outlive it, as names are still looked up while printing.
struct Shown {
    const Dump* dump;
    uint64_t offset;
    std::variant<Unreadable, ObjectRecord, ArrayRecord, ClassRecord, LoaderRecord, ThreadListRecord,
                 ThreadRecord, FrameRecord, ValueRecord>
        record;
    // Set by run alone, after readArray; the default lets the read functions leave it out.
    std::optional<AskedAsObject> askedAsObject = std::nullopt;
};

// Wraps a failed read as a record like the others, so that it goes through render and a JSON
// reader still gets a document.
Shown unreadable(const Dump& d, uint64_t off, const Error& e) {
    return Shown{&d, off, Unreadable{e.message()}};
}

// A value whose offset falls inside a record that starts before it: the
// bytes there are part of that record, not a record of their own, so what
// they would read as is no value of the slot's.
std::optional<Error> insideARecord(const Dump& d, const Graph& g, const Value& v) {
    // Null and offsets up to the header's end have no record before them to fall into.
    if (v.offset <= HEADER_SIZE) return std::nullopt;
    // Asks about the byte before the offset, so that a record starting at the offset itself does
    // not answer for it.
    std::optional<uint64_t> holder = g.recordHolding(v.offset - 1);
    if (!holder || *holder == v.offset) return std::nullopt;
    // The end is exclusive. With a record from 100 to 140, a value at 120 is an error, while one
    // at 140 is where the next record may start. When the end cannot be told, nothing is held
    // against the value.
    Expected<uint64_t> end = recordEnd(d, *holder);
    if (!end || v.offset >= *end) return std::nullopt;
    return Error{v.offset, "inside the record " + formatRecordRef(d, *holder) +
                               ", which starts at " + std::to_string(*holder)};
}

// A value read from a slot, or the error of a slot that points inside a record.
Expected<Value> checked(const Dump& d, const Graph& g, Expected<Value> v) {
    // A value that already failed keeps its own error, which is the first cause.
    if (!v) return v;
    if (std::optional<Error> e = insideARecord(d, g, *v)) return *e;
    return v;
}

// Only a failure to read the object itself makes the result Unreadable. Class, fields and text
// keep their own errors inside the record.
Shown readObject(const Dump& d, const Graph& g, uint64_t off) {
    Expected<Object> o = d.object(off);
    if (!o) return unreadable(d, off, o.error());
    ObjectRecord r{*o, o->klass(), o->fields(), {}, d.arrayWithoutContents(off), std::nullopt};
    // One entry is added per field, an empty one for a good value, so that index i means the same
    // field in both vectors.
    if (r.fields)
        for (const FieldValue& f : *r.fields) r.misplaced.push_back(insideARecord(d, g, f.value));
    // Gives `text` three states: unset for other classes, an error for a String that cannot be
    // read, and the text itself.
    if (r.klass && (*r.klass)->signature == "Ljava/lang/String;") r.text = d.stringValue(off);
    return Shown{&d, off, std::move(r)};
}

// The object record an array record stands beside, when the dump carries
// the elements of arrays reached as objects that way; 0 otherwise.
uint64_t objectRecordOf(const Dump& d, uint64_t arrayOffset) {
    // The object record is looked for at one place, 13 bytes before the array. The bound keeps the
    // subtraction from wrapping and the place from falling into the header.
    if (!d.carriesArrays() || arrayOffset < HEADER_SIZE + 13) return 0;
    // The link is confirmed from the other side: for an array at 1013 the dump must say that the
    // contents of 1000 are at 1013. Otherwise the bytes before the array belong to something else.
    return d.contentsOf(arrayOffset - 13) == arrayOffset ? arrayOffset - 13 : 0;
}

// Reads no more elements than will be shown, so a huge array costs no more than `limit`, unless
// that is 0, for the whole array.
Shown readArray(const Dump& d, const Graph& g, uint64_t off, uint64_t limit) {
    Expected<Array> a = d.array(off);
    if (!a) return unreadable(d, off, a.error());
    ArrayRecord r{*a, objectRecordOf(d, off), a->signature(), {}};
    // With a limit of 100, a length of 30 gives 30 elements and a length of 250 gives 100;
    // printing works out the 150 left from the length.
    const uint64_t shown = limit ? std::min<uint64_t>(limit, a->length) : a->length;
    // A primitive array's elements stand in the record itself; an Object[]'s
    // slots point at records of their own.
    for (uint32_t i = 0; i < shown; ++i)
        r.elements.push_back(a->isObjectArray() ? checked(d, g, a->element(i)) : a->element(i));
    return Shown{&d, off, std::move(r)};
}

Shown readClass(const Dump& d, const Graph& g, uint64_t off) {
    Expected<const Class*> c = d.classAt(off);
    if (!c) return unreadable(d, off, c.error());
    ClassRecord r{*c, {}, std::nullopt};
    // Adds an entry for a value that failed as well, since leaving it out would shift the later
    // values to the wrong fields.
    for (int64_t v : (*c)->staticValues) r.staticValues.push_back(checked(d, g, d.value(v)));
    // 0 is no loader and a negative number no usable offset; in both cases `loader` stays unset
    // and only the number is printed.
    if ((*c)->loader > 0) r.loader = d.loader(static_cast<uint64_t>((*c)->loader));
    return Shown{&d, off, std::move(r)};
}

Shown readLoader(const Dump& d, uint64_t off) {
    Expected<ClassLoader> l = d.loader(off);
    if (!l) return unreadable(d, off, l.error());
    return Shown{&d, off, LoaderRecord{*l}};
}

// Takes no offset, as the list has a fixed place in the dump.
Shown readThreadList(const Dump& d) {
    Expected<uint32_t> n = d.threadCount();
    if (!n) return unreadable(d, THREAD_LIST_OFFSET, n.error());
    ThreadListRecord r;
    for (uint32_t i = 0; i < *n; ++i) r.threads.push_back(*d.threadSlot(i));
    return Shown{&d, THREAD_LIST_OFFSET, std::move(r)};
}

// The graph is passed on to locksOfThread, so it must have been built before a thread is read.
Shown readThread(const Dump& d, const Graph& g, uint64_t off) {
    Expected<Thread> t = d.thread(off);
    if (!t) return unreadable(d, off, t.error());
    return Shown{&d, off, ThreadRecord{locksOfThread(d, *t, &g)}};
}

Shown readFrame(const Dump& d, uint64_t off) {
    Expected<Frame> f = d.frame(off);
    if (!f) return unreadable(d, off, f.error());
    return Shown{&d, off, FrameRecord{*f}};
}

// Picks the reader by the tag at `off`. The offset must be the start of a record, which run makes
// sure of: a byte from the middle of one could look like a valid tag.
Shown readRecord(const Dump& d, const Graph& g, uint64_t off, uint64_t limit) {
    Expected<uint8_t> tag = d.tagAt(off);
    if (!tag) return unreadable(d, off, tag.error());
    // The thread list is known by its place, not by a tag, so this test has to come before the
    // switch.
    if (off == THREAD_LIST_OFFSET) return readThreadList(d);
    switch (*tag) {
        case TAG_OBJECT:
            return readObject(d, g, off);
        case TAG_CLASS:
            return readClass(d, g, off);
        case TAG_CLASS_LOADER:
            return readLoader(d, off);
        case TAG_THREAD:
            return readThread(d, g, off);
        case TAG_FRAME:
            return readFrame(d, off);
        default:
            break;
    }
    // Tested after the switch because the tags of primitive arrays are recognised by a function,
    // not by one constant.
    if (isPrimitiveArrayTag(*tag) || *tag == TAG_OBJECT_ARRAY) return readArray(d, g, off, limit);
    // What is left is read as a single value, and its tag is kept to name it.
    Expected<Value> v = d.value(static_cast<int64_t>(off));
    if (!v) return unreadable(d, off, v.error());
    return Shown{&d, off, ValueRecord{*tag, *v}};
}

// Judges the model and not the output, so text and JSON give the same status. Records other than
// objects, arrays and classes give 0 once they are read, and elements the dump does not carry are
// no error.
int exitStatus(const Shown& shown) {
    if (std::holds_alternative<Unreadable>(shown.record)) return 1;
    if (const auto* o = std::get_if<ObjectRecord>(&shown.record)) {
        // Comes first because `misplaced` is empty when the fields failed, and the loop below
        // would find nothing wrong.
        if (!o->fields) return 1;
        for (const std::optional<Error>& e : o->misplaced)
            if (e) return 1;
    }
    if (const auto* r = std::get_if<ArrayRecord>(&shown.record))
        for (const Expected<Value>& v : r->elements)
            if (!v) return 1;
    if (const auto* c = std::get_if<ClassRecord>(&shown.record))
        for (const Expected<Value>& v : c->staticValues)
            if (!v) return 1;
    return 0;
}

// ---- as text --------------------------------------------------------------------

std::string errorText(const Error& e) {
    return "<error: " + e.message() + ">";
}

// The overloads all take dump, offset and record, used or not, so that one std::visit call in
// printText fits them.
void printRecord(const Dump&, uint64_t, const Unreadable& r) {
    printLine("<error: " + r.message + ">");
}

void printRecord(const Dump& d, uint64_t off, const ObjectRecord& r) {
    const Object& o = r.object;
    printLine("object @" + std::to_string(off) + " " + classRef(d, o.classOffset) + ", " +
              std::to_string(o.slotCount) + " slots");
    // Without fields there are no names or types, so the raw slots are printed by number: the
    // reader still sees what the object holds.
    if (!r.fields) {
        printLine("  " + errorText(r.fields.error()));
        for (uint32_t k = 0; k < o.slotCount; ++k)
            printLine("  slot " + std::to_string(k) + " = " + std::to_string(o.slot(k)));
        return;
    }
    for (size_t i = 0; i < r.fields->size(); ++i) {
        const FieldValue& f = (*r.fields)[i];
        // When set, this error is printed in place of the value, which would have been read from
        // the middle of another record.
        const std::optional<Error>& inside = r.misplaced[i];
        printLine("  " + javaTypeName(f.field->signature) + " " + validUtf8(f.field->name) + " = " +
                  (inside ? errorText(*inside) : formatValue(d, f.value)));
    }
    if (r.withoutElements) printLine("  " + std::string(ELEMENTS_NOT_IN_DUMP));
    // The outer test asks whether the object is a String, the inner one whether its text could be
    // read; a failure is printed in the text's place.
    if (r.text)
        printLine("  text = " + (*r.text ? quoteString(**r.text) : errorText(r.text->error())));
}

void printRecord(const Dump& d, uint64_t off, const ArrayRecord& r) {
    const Array& a = r.array;
    printLine("array @" + std::to_string(off) + " " +
              (r.signature ? javaTypeName(*r.signature) : std::string("?")) + " length " +
              std::to_string(a.length) +
              (a.isObjectArray() ? ", class " + classRef(d, a.classOffset) : std::string()));
    // Runs to the number of elements read, not to the array's length, which may be greater.
    for (size_t i = 0; i < r.elements.size(); ++i) {
        const Expected<Value>& v = r.elements[i];
        // An error comes first, then an empty slot of an object array, which is written as plain
        // "null"; other values are left to formatValue.
        std::string text =
            !v ? errorText(v.error())
               : (a.isObjectArray() && v->kind == ValueKind::NoRecord ? "null"
                                                                      : formatValue(d, *v));
        printLine("  [" + std::to_string(i) + "] = " + text);
    }
    // For a length of 250 and the default limit this prints "... 150 more"; nothing is printed
    // when the elements are complete.
    if (r.elements.size() < a.length)
        printLine("  ... " + std::to_string(a.length - r.elements.size()) + " more");
}

void printRecord(const Dump& d, uint64_t off, const ClassRecord& r) {
    const Class& c = *r.klass;
    printLine("class @" + std::to_string(off) + " " + c.javaName());
    printLine("  signature: " + validUtf8(c.signature));
    printLine("  modifiers: " + hex(c.modifiers));
    printLine("  source: " + validUtf8(c.sourceFile));
    printLine("  generic: " + validUtf8(c.generic));
    printLine("  superclass: " + classRef(d, c.superclass));
    for (int64_t i : c.interfaces) printLine("  interface: " + classRef(d, i));
    // Built in two steps: "none" or the raw offset first, then the loader's object or
    // "(bootstrap)", if the loader record could be read.
    std::string loader = c.loader == 0 ? "none" : "@" + std::to_string(c.loader);
    // The first test is for a loader that was looked up, the second for one that was read; both
    // must hold before it is used.
    if (r.loader && *r.loader) {
        const ClassLoader& l = **r.loader;
        loader += l.objectOffset ? " " + objectRef(d, l.objectOffset) : " (bootstrap)";
    }
    printLine("  loader: " + loader);
    printLine("  instance fields: " + std::to_string(c.instanceFields.size()));
    for (const FieldInfo& f : c.instanceFields)
        printLine("    " + javaTypeName(f.signature) + " " + validUtf8(f.name) + " (modifiers " +
                  hex(f.modifiers) + ", id " + std::to_string(f.id) + ")");
    printLine("  static fields: " + std::to_string(c.staticFields.size()));
    // One index serves the field's description and its value, which relies on readClass having
    // added exactly one entry per static value.
    for (size_t i = 0; i < c.staticFields.size(); ++i) {
        const FieldInfo& f = c.staticFields[i];
        const Expected<Value>& v = r.staticValues[i];
        printLine("    static " + javaTypeName(f.signature) + " " + validUtf8(f.name) + " = " +
                  (v ? formatValue(d, *v) : errorText(v.error())));
    }
    printLine("  methods: " + std::to_string(c.methods.size()));
    // Each method is followed by its local variables and line numbers, which the class hands out
    // per method.
    for (const MethodInfo& m : c.methods) {
        printLine("    " + validUtf8(m.name) + validUtf8(m.signature) + " (modifiers " +
                  hex(m.modifiers) + ", id " + std::to_string(m.id) + ", " +
                  std::to_string(m.localCount) + " locals, " + std::to_string(m.lineCount) +
                  " lines)");
        for (const LocalVariableInfo& v : c.locals(m))
            printLine("      local " + validUtf8(v.name) + " " + validUtf8(v.signature) + " slot " +
                      std::to_string(v.slot) + " from " + std::to_string(v.start) + " length " +
                      std::to_string(v.length));
        for (const LineNumberInfo& l : c.lines(m))
            printLine("      line " + std::to_string(l.line) + " at " + std::to_string(l.start));
    }
}

// An object offset of 0 stands for the bootstrap loader, which has no object to name.
void printRecord(const Dump& d, uint64_t off, const LoaderRecord& r) {
    const ClassLoader& l = r.loader;
    printLine("class loader @" + std::to_string(off) + " " +
              (l.objectOffset ? objectRef(d, l.objectOffset) : std::string("(bootstrap)")) + ", " +
              std::to_string(l.classCount) + " classes");
    for (uint32_t i = 0; i < l.classCount; ++i) printLine("  " + classRef(d, l.classOffset(i)));
}

void printRecord(const Dump&, uint64_t, const ThreadListRecord& r) {
    // The offset is written out in the text here, while the JSON takes it from THREAD_LIST_OFFSET;
    // the two have to agree.
    printLine("thread list @32, " + std::to_string(r.threads.size()) + " threads");
    for (int64_t t : r.threads) printLine("  @" + std::to_string(t));
}

// Text and JSON both pass a default ThreadForm, so they show the same parts of a thread.
void printRecord(const Dump& d, uint64_t, const ThreadRecord& r) {
    printThreadText(d, r.locks, ThreadForm{});
}

void printRecord(const Dump& d, uint64_t off, const FrameRecord& r) {
    const Frame& f = r.frame;
    printLine(
        "frame @" + std::to_string(off) + " method " + std::to_string(f.methodId) + " " +
        frameLine(f) +
        (f.localsTag == TAG_LOCALS ? " location " + std::to_string(f.location) : std::string()));
    printFrameLocals(d, f, "  ");
}

void printRecord(const Dump& d, uint64_t off, const ValueRecord& r) {
    // May be null for a tag without a name, and a std::string must not be made from a null
    // pointer.
    const char* name = tagName(r.tag);
    printLine(std::string(name ? name : "?") + " @" + std::to_string(off) + " = " +
              formatValue(d, r.value));
}

void printText(const Shown& shown) {
    // Printed ahead of the array, so that the reader sees why another offset than the one typed is
    // shown. The JSON has "objectOffset" for this.
    if (const std::optional<AskedAsObject>& o = shown.askedAsObject) {
        printLine("object @" + std::to_string(o->offset) + " " +
                  classRef(*shown.dump, o->classOffset) +
                  ", 0 slots, its elements in the array record @" + std::to_string(shown.offset));
    }
    std::visit([&](const auto& r) { printRecord(*shown.dump, shown.offset, r); }, shown.record);
}

// ---- as JSON --------------------------------------------------------------------

void writeError(JsonOut& j, const std::string& message) {
    // Adds a member to the object that is open, so it must not be called while an array is the
    // innermost value.
    j.key("error");
    j.str(message);
}

// There is no "record" key in this case; a reader tells it by "error" standing alone.
void writeRecord(JsonOut& j, const Dump&, uint64_t, const Unreadable& r) {
    writeError(j, r.message);
}

void writeRecord(JsonOut& j, const Dump& d, uint64_t off, const ObjectRecord& r) {
    j.key("record");
    j.str("object");
    j.key("offset");
    j.unum(off);
    j.key("class");
    // The name is null when the class cannot be read, but its offset follows all the same.
    if (r.klass)
        j.str((*r.klass)->javaName());
    else
        j.null();
    j.key("classOffset");
    j.offset(r.object.classOffset);
    j.key("slots");
    j.unum(r.object.slotCount);
    // Written even when the fields could not be read; it is then empty, and the reason follows as
    // "error".
    j.key("fields");
    j.beginArray();
    if (r.fields)
        for (size_t i = 0; i < r.fields->size(); ++i) {
            const FieldValue& f = (*r.fields)[i];
            const std::optional<Error>& inside = r.misplaced[i];
            j.beginObject();
            j.key("name");
            j.str(f.field->name);
            j.key("type");
            j.str(javaTypeName(f.field->signature));
            j.key("declaringClass");
            j.str(f.declaringClass->javaName());
            j.key("value");
            // The null alone could be a real one; the "error" beside it, in the same field object,
            // marks a bad value.
            if (inside) {
                j.null();
                writeError(j, inside->message());
            } else {
                writeValue(j, d, f.value);
            }
            j.endObject();
        }
    j.endArray();
    // Present only when true, so its absence means that nothing is held back.
    if (r.withoutElements) {
        j.key("withoutElements");
        j.boolean(true);
    }
    // Has to wait until the array is closed, as it is a member of the record and not of a field.
    if (!r.fields) writeError(j, r.fields.error().message());
    // The key is left out for other classes and also for a String whose text could not be read.
    if (r.text && *r.text) {
        j.key("text");
        j.str(**r.text);
    }
}

void writeRecord(JsonOut& j, const Dump& d, uint64_t off, const ArrayRecord& r) {
    j.key("record");
    j.str("array");
    j.key("offset");
    j.unum(off);
    j.key("objectOffset");
    // j.offset and not j.unum, since an array may stand beside no object record; the usage text
    // promises null for that.
    j.offset(static_cast<int64_t>(r.objectRecord));
    j.key("class");
    if (r.signature)
        j.str(javaTypeName(*r.signature));
    else
        j.null();
    j.key("length");
    j.unum(r.array.length);
    j.key("elements");
    j.beginArray();
    // An element that cannot be read becomes null and keeps its place, so positions in the JSON
    // stay array indexes. The exit status of 1 tells that there was one.
    for (const Expected<Value>& v : r.elements) {
        if (v)
            writeValue(j, d, *v);
        else
            j.null();
    }
    j.endArray();
    j.key("more");
    // Cannot wrap, as readArray takes at most `length` elements. It is 0 when the array is
    // complete.
    j.unum(r.array.length - r.elements.size());
}

// Writes members only and leaves the object to the caller, so that a static field can add its
// "value" after them.
void writeField(JsonOut& j, const FieldInfo& f) {
    j.key("name");
    j.str(f.name);
    j.key("signature");
    j.str(f.signature);
    j.key("modifiers");
    j.num(f.modifiers);
    j.key("id");
    j.num(f.id);
}

void writeRecord(JsonOut& j, const Dump& d, uint64_t off, const ClassRecord& r) {
    const Class& c = *r.klass;
    j.key("record");
    j.str("class");
    j.key("offset");
    j.unum(off);
    j.key("name");
    j.str(c.javaName());
    j.key("signature");
    j.str(c.signature);
    j.key("modifiers");
    j.num(c.modifiers);
    j.key("source");
    // "NoSource" in the record stands for a class without a source file, so it becomes null here;
    // the text form prints the word as it is.
    if (c.sourceFile != "NoSource")
        j.str(c.sourceFile);
    else
        j.null();
    j.key("generic");
    j.str(c.generic);
    j.key("superclass");
    j.offset(c.superclass);
    j.key("interfaces");
    j.beginArray();
    // Plain signed numbers, so a bad negative offset stays visible.
    for (int64_t i : c.interfaces) j.num(i);
    j.endArray();
    j.key("loader");
    j.offset(c.loader);
    j.key("instanceFields");
    j.beginArray();
    for (const FieldInfo& f : c.instanceFields) {
        j.beginObject();
        writeField(j, f);
        j.endObject();
    }
    j.endArray();
    j.key("staticFields");
    j.beginArray();
    for (size_t i = 0; i < c.staticFields.size(); ++i) {
        j.beginObject();
        writeField(j, c.staticFields[i]);
        j.key("value");
        // Taken by the same index as the field; a value that failed is written as null without its
        // reason.
        const Expected<Value>& v = r.staticValues[i];
        if (v)
            writeValue(j, d, *v);
        else
            j.null();
        j.endObject();
    }
    j.endArray();
    j.key("methods");
    j.beginArray();
    // Locals and lines are written as arrays even when a method has none, so a reader can rely on
    // the keys.
    for (const MethodInfo& m : c.methods) {
        j.beginObject();
        j.key("name");
        j.str(m.name);
        j.key("signature");
        j.str(m.signature);
        j.key("modifiers");
        j.num(m.modifiers);
        j.key("id");
        j.num(m.id);
        j.key("locals");
        j.beginArray();
        for (const LocalVariableInfo& v : c.locals(m)) {
            j.beginObject();
            j.key("name");
            j.str(v.name);
            j.key("signature");
            j.str(v.signature);
            j.key("slot");
            j.num(v.slot);
            j.key("start");
            j.num(v.start);
            j.key("length");
            j.num(v.length);
            j.endObject();
        }
        j.endArray();
        j.key("lines");
        j.beginArray();
        for (const LineNumberInfo& l : c.lines(m)) {
            j.beginObject();
            j.key("line");
            j.num(l.line);
            j.key("start");
            j.num(l.start);
            j.endObject();
        }
        j.endArray();
        j.endObject();
    }
    j.endArray();
}

void writeRecord(JsonOut& j, const Dump&, uint64_t off, const LoaderRecord& r) {
    j.key("record");
    j.str("loader");
    j.key("offset");
    j.unum(off);
    j.key("object");
    j.offset(r.loader.objectOffset);
    j.key("classes");
    j.beginArray();
    for (uint32_t i = 0; i < r.loader.classCount; ++i) j.offset(r.loader.classOffset(i));
    j.endArray();
}

// The slots are given as raw numbers, as in the text form, and none of them is looked up.
void writeRecord(JsonOut& j, const Dump&, uint64_t, const ThreadListRecord& r) {
    j.key("record");
    j.str("thread list");
    j.key("offset");
    j.unum(THREAD_LIST_OFFSET);
    j.key("threads");
    j.beginArray();
    for (int64_t t : r.threads) j.num(t);
    j.endArray();
}

// The thread goes under a key of its own, so that it has the same shape as in `pldr threads` and
// one reader can serve both.
void writeRecord(JsonOut& j, const Dump& d, uint64_t, const ThreadRecord& r) {
    j.key("record");
    j.str("thread");
    j.key("thread");
    writeThreadJson(j, d, r.locks, ThreadForm{});
}

void writeRecord(JsonOut& j, const Dump& d, uint64_t, const FrameRecord& r) {
    j.key("record");
    j.str("frame");
    j.key("methodId");
    j.num(r.frame.methodId);
    j.key("location");
    j.num(r.frame.location);
    j.key("frame");
    writeFrameJson(j, d, r.frame, nullptr, true);
}

// The tag's name appears in the text form only.
void writeRecord(JsonOut& j, const Dump& d, uint64_t off, const ValueRecord& r) {
    j.key("record");
    j.str("value");
    j.key("offset");
    j.unum(off);
    j.key("value");
    writeValue(j, d, r.value);
}

// The overloads write members and nothing around them; opening and closing the object here makes
// the whole one JSON value.
void writeJson(JsonOut& j, const Shown& shown) {
    j.beginObject();
    std::visit([&](const auto& r) { writeRecord(j, *shown.dump, shown.offset, r); }, shown.record);
    j.endObject();
}

// ---- the verb ---------------------------------------------------------------------

int run(const Verb& verb, const Args& a) {
    uint64_t limit = 100;
    if (!numberOption(a, "limit", limit)) return usageError(verb, "--limit takes a number");
    if (a.positional.size() != 2) return usageError(verb, "show takes FILE and OFFSET or CLASS");
    uint64_t off = 0;
    const std::string& what = a.positional[1];
    // The first character decides: no Java class name starts with a digit, while "4096" and
    // "0x1000" both do. "-5" is therefore looked up as a class name and reported as not found.
    bool byName = !what.empty() && !(what[0] >= '0' && what[0] <= '9');
    if (!byName && !parseNumber(what, off))
        return usageError(verb, "OFFSET must be a number, not \"" + what + "\"");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    // Only a record start names a record: anything else would read the bytes
    // of a slot or a count as a tag. The records reached tell the starts.
    const Graph g = Graph::build(*d, GraphOptions{false});
    if (byName) {
        // A class name, "java.lang.String" or "Ljava/lang/String;", "int[]" or "[I".
        std::string sig = what;
        // Text that already looks like a signature is used as it is. "Logger" starts with L but
        // has no semicolon at the end, so it is searched as a name. The first character can be
        // read because byName excludes an empty string.
        if ((sig[0] != 'L' || sig.back() != ';') && sig[0] != '[') {
            // Finds the signature by comparing Java names, so "int[]" leads to "[I". When nothing
            // matches, `sig` is still what was typed and the lookup below reports it.
            for (const Class* c : d->classes())
                if (c->javaName() == what) {
                    sig = std::string(c->signature);
                    break;
                }
        }
        Expected<const Class*> c = d->classBySignature(sig);
        if (!c) {
            std::fprintf(stderr, "pldr show: no class named %s in %s\n", what.c_str(),
                         a.positional[0].c_str());
            return 1;
        }
        // A class's own offset is the start of its record, so the checks made for a typed offset
        // are not needed on this path.
        off = (*c)->offset;
    } else {
        // The object record of an array reached as an object: the array
        // record beside it holds the elements and stands for it.
        const uint64_t contents = g.isRecord(off) ? 0 : d->contentsOf(off);
        // The array must be a reached record itself; otherwise the offset goes on to the checks
        // below like any other.
        if (contents != 0 && g.isRecord(contents)) {
            // Read for its class offset alone. If that fails the array is still shown, and the
            // class is printed as "none".
            Expected<Object> o = d->object(off);
            Shown shown = readArray(*d, g, contents, limit);
            shown.askedAsObject = AskedAsObject{off, o ? o->classOffset : 0};
            return render(a, shown);
        }
        // Two different mistakes are told apart: an offset inside a known record, for which the
        // right start is printed, and one that belongs to no record reached.
        if (!g.isRecord(off)) {
            // Asks about the offset itself, not the byte before it as insideARecord does, because
            // it is already known not to be a start.
            std::optional<uint64_t> holder = g.recordHolding(off);
            if (holder) {
                std::fprintf(stderr,
                             "pldr show: offset %llu is inside the record %s, which starts at "
                             "%llu\n",
                             static_cast<unsigned long long>(off),
                             formatRecordRef(*d, *holder).c_str(),
                             static_cast<unsigned long long>(*holder));
                return 1;
            }
            std::fprintf(stderr,
                         "pldr show: no record reached from the thread list starts at offset "
                         "%llu\n",
                         static_cast<unsigned long long>(off));
            return 1;
        }
    }
    // `off` is a record start on both paths by now, as readRecord requires.
    return render(a, readRecord(*d, g, off, limit));
}

}  // namespace

// The usage text lists the JSON keys by record kind, so a change in a writeRecord overload has to
// be made here as well.
const Verb SHOW_VERB = {
    "show",
    "one record, fields named and values resolved",
    "usage: pldr show [--limit=N] [--format=text|json] FILE OFFSET|CLASS\n"
    "\n"
    "Prints the record that starts at OFFSET (decimal or 0x hexadecimal), or the\n"
    "class record of CLASS (java.lang.String, int[], or a signature:\n"
    "Ljava/lang/String;): an object with its fields (\"  TYPE NAME = VALUE\"), an\n"
    "array with its elements (at most N, -l, default 100, 0 for all), a class with\n"
    "its fields, static values and methods, a thread as in `pldr threads`, a frame\n"
    "with its locals, a class loader with its classes, or a primitive value.\n"
    "An array held through an Object-typed reference has an object record of its\n"
    "class with 0 slots; where the dump carries its elements (peldor.arrays=all)\n"
    "the array record beside it is shown for either offset, and otherwise the\n"
    "object says that the elements are not in the dump.\n"
    "An OFFSET inside a record, or where no record reached from the thread list\n"
    "starts, is reported as such on standard error, with exit status 1. A value\n"
    "that points inside a record prints as \"<error: offset N: inside the record\n"
    "...>\" (in JSON a null \"value\" and an \"error\"), and a record with a value\n"
    "that cannot be read exits with 1.\n"
    "Values print as in `pldr threads`; the fields of the record itself are raw.\n"
    "\n"
    "JSON (--format=json): one object, {\"record\": KIND, ...} by kind:\n"
    "  \"object\": \"offset\", \"class\", \"classOffset\", \"slots\", \"fields\": [{\"name\", "
    "\"type\",\n"
    "            \"declaringClass\", \"value\": VALUE, \"error\" (a bad value)}],\n"
    "            \"text\" (java.lang.String only),\n"
    "            \"withoutElements\": true (an array whose elements the dump lacks)\n"
    "  \"array\":  \"offset\", \"objectOffset\" (the object record it stands beside, or "
    "null),\n"
    "            \"class\", \"length\", \"elements\": [VALUE], \"more\": N not shown\n"
    "  \"class\":  \"offset\", \"name\", \"signature\", \"modifiers\", \"source\", "
    "\"generic\", \"superclass\",\n"
    "            \"interfaces\", \"loader\", \"instanceFields\": [{\"name\", \"signature\", "
    "\"modifiers\",\n"
    "            \"id\"}], \"staticFields\": [the same and \"value\": VALUE], \"methods\": "
    "[{\"name\",\n"
    "            \"signature\", \"modifiers\", \"id\", \"locals\": [{\"name\", "
    "\"signature\", \"slot\",\n"
    "            \"start\", \"length\"}], \"lines\": [{\"line\", \"start\"}]}]\n"
    "  \"loader\": \"offset\", \"object\", \"classes\": [OFFSET|null]\n"
    "  \"thread\": \"thread\": THREAD;  \"frame\": \"methodId\", \"location\", \"frame\": "
    "FRAME\n"
    "  \"thread list\": \"offset\", \"threads\": [OFFSET];  \"value\": \"offset\", "
    "\"value\": VALUE\n"
    "THREAD, FRAME and VALUE as in `pldr help threads`.\n",
    {{"limit", 'l', true}},
    {"text", "json"},
    run,
};

}  // namespace pldrcli
