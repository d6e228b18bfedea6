// `pldr hprof`: a dump as an HPROF heap dump.
//
// HPROF is big-endian; every record is a tag byte, a 4-byte time and a 4-byte
// length. The heap goes into HEAP DUMP SEGMENT records of at most 1 GiB each,
// whose length is patched once the segment is complete.
#include "pldr/Hprof.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DumpImpl.h"
#include "pldr/Scan.h"
#include "pldr/ShallowSize.h"
#include "pldr/Text.h"

namespace pldr {
namespace {

using detail::fits;
using detail::loadI32;
using detail::loadI64;

// HPROF record tags.
enum : uint8_t {
    HPROF_STRING = 0x01,
    HPROF_LOAD_CLASS = 0x02,
    HPROF_STACK_FRAME = 0x04,
    HPROF_STACK_TRACE = 0x05,
    HPROF_HEAP_DUMP_SEGMENT = 0x1C,
    HPROF_HEAP_DUMP_END = 0x2C,
};
// Sub-records of a heap dump segment.
enum : uint8_t {
    HPROF_ROOT_UNKNOWN = 0xFF,
    HPROF_ROOT_JAVA_FRAME = 0x03,
    HPROF_ROOT_STICKY_CLASS = 0x05,
    HPROF_ROOT_MONITOR_USED = 0x07,
    HPROF_ROOT_THREAD_OBJECT = 0x08,
    HPROF_CLASS_DUMP = 0x20,
    HPROF_INSTANCE_DUMP = 0x21,
    HPROF_OBJ_ARRAY_DUMP = 0x22,
    HPROF_PRIM_ARRAY_DUMP = 0x23,
};
// Basic types.
enum : uint8_t {
    // Stands for arrays as well as plain objects: a field of type "[I" is written as an identifier
    // just like one of type "Ljava/lang/String;".
    HPROF_OBJECT = 2,
    HPROF_BOOLEAN = 4,
    HPROF_CHAR = 5,
    HPROF_FLOAT = 6,
    HPROF_DOUBLE = 7,
    HPROF_BYTE = 8,
    HPROF_SHORT = 9,
    HPROF_INT = 10,
    HPROF_LONG = 11,
};

// Decides where heapRecord splits, and is no cap on a record: an array of 2 GiB still goes out
// whole, alone in a segment longer than this.
constexpr uint64_t SEGMENT_LIMIT = uint64_t{1} << 30;
// A segment's length is 4 bytes: no sub-record, alone in its segment, may be longer.
constexpr uint64_t LONGEST_RECORD = UINT32_MAX;
// Both passes read the records in order, and what they reach from a record
// (its values, its class) is mostly near it: what was read need not stay
// resident.
constexpr uint64_t DROP_EVERY = uint64_t{32} << 20;
constexpr uint32_t NO_TRACE = 1;  // the empty stack trace objects are allocated at
// Threads are numbered from 1 in thread list order; thread k's stack trace is k + 1.
constexpr uint32_t traceOfThread(uint32_t serial) {
    // Trace 1 is taken by the empty trace, so the shift keeps thread traces apart from it: thread
    // 1 has trace 2, thread 5 has trace 6.
    return serial + NO_TRACE;
}
// Line numbers are cast to unsigned when written, so -1 goes out as FFFFFFFF and -3 as FFFFFFFD.
constexpr int32_t LINE_UNKNOWN = -1;
constexpr int32_t LINE_NATIVE = -3;

// The HPROF basic type of a dump value tag (a primitive value or an array element).
uint8_t hprofType(uint8_t valueTag) {
    switch (valueTag) {
        case TAG_BOOLEAN:
            return HPROF_BOOLEAN;
        case TAG_CHAR:
            return HPROF_CHAR;
        case TAG_FLOAT:
            return HPROF_FLOAT;
        case TAG_DOUBLE:
            return HPROF_DOUBLE;
        case TAG_BYTE:
            return HPROF_BYTE;
        case TAG_SHORT:
            return HPROF_SHORT;
        case TAG_INT:
            return HPROF_INT;
        case TAG_LONG:
            return HPROF_LONG;
        default:
            // Any tag that is not one of the eight primitives counts as a reference, so callers
            // must pass a primitive array's tag with its offset of 10 taken off.
            return HPROF_OBJECT;
    }
}

uint8_t hprofTypeOf(std::string_view signature) {
    // An empty signature is treated as a reference, which also keeps signature[0] from being read
    // out of bounds. "I" gives HPROF_INT, while "[I" gives HPROF_OBJECT.
    if (signature.empty() || signature[0] == 'L' || signature[0] == '[') return HPROF_OBJECT;
    return hprofType(primitiveTag(signature[0]));
}

// The name HPROF gives a class: "java/lang/String", "[I", "[Ljava/lang/String;",
// and Java's name for the primitive types ("int").
std::string hprofClassName(std::string_view signature) {
    // The length test comes first so that size() - 2 cannot wrap around. "Ljava/lang/String;" has
    // 18 characters, and the 16 from index 1 on are "java/lang/String".
    if (signature.size() >= 2 && signature[0] == 'L' && signature.back() == ';')
        return std::string(signature.substr(1, signature.size() - 2));
    if (!signature.empty() && signature[0] == '[') return std::string(signature);
    return javaTypeName(signature);
}

// Buffered big-endian output with the length of the open heap dump segment
// patched in place.
class Out {
  public:
    // BUFFER is a threshold for flushing and no hard limit. The small writers and bytes() append
    // without checking it, so the vector may grow beyond the reserved size until the next
    // maybeFlush.
    explicit Out(FILE* f) : f_(f) { buf_.reserve(BUFFER + 64); }

    void u1(uint8_t v) { buf_.push_back(v); }
    void u2(uint16_t v) {
        u1(static_cast<uint8_t>(v >> 8));
        u1(static_cast<uint8_t>(v));
    }
    void u4(uint32_t v) {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        buf_.insert(buf_.end(), b, b + 4);
    }
    void u8(uint64_t v) {
        u4(static_cast<uint32_t>(v >> 32));
        u4(static_cast<uint32_t>(v));
    }
    void bytes(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    // Little-endian elements of `width` bytes, written big-endian.
    void swapped(const uint8_t* p, uint64_t count, unsigned width) {
        // Each element's bytes are copied from last to first, so the int 1, stored as 01 00 00 00,
        // goes out as 00 00 00 01, and single bytes pass unchanged. The check inside the loop
        // keeps a huge array from piling up in memory.
        for (uint64_t i = 0; i < count; ++i, p += width) {
            for (unsigned k = width; k-- > 0;) buf_.push_back(p[k]);
            if (buf_.size() >= BUFFER) flush();
        }
    }
    void maybeFlush() {
        if (buf_.size() >= BUFFER) flush();
    }

    // The length excludes this 9-byte header (tag, time, length), which is where the 9 in the
    // segment arithmetic comes from. The time is written as 0.
    void record(uint8_t tag, uint32_t length) {
        u1(tag);
        u4(0);
        u4(length);
    }
    // Before a heap sub-record of `size` bytes: opens a segment, or a new one
    // when this one would grow past the limit.
    void heapRecord(uint64_t size) {
        // The difference is the segment's body so far. With 1,000,000,000 bytes in it, a
        // sub-record of 100,000,000 would pass 1,073,741,824, so the segment is closed first. The
        // given size serves just this choice; the length patched in later is measured from what
        // was really written.
        if (inSegment_ && position() - segmentStart_ - 9 + size > SEGMENT_LIMIT) endSegment();
        if (!inSegment_) {
            segmentStart_ = position();
            // The length is a placeholder until endSegment fills it in. From here until then,
            // whatever is appended counts as part of the segment, so no top-level record may be
            // written.
            record(HPROF_HEAP_DUMP_SEGMENT, 0);
            inSegment_ = true;
        }
    }
    // Does nothing when no segment is open, so it may be called without checking first.
    void endSegment() {
        if (!inSegment_) return;
        uint64_t length = position() - segmentStart_ - 9;
        uint8_t b[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                        uint8_t(length)};
        // The length field lies 5 bytes into the header, after the tag and the time. No flush
        // happens while a header is being appended, so it is either wholly in the buffer or wholly
        // in the file. With 1000 bytes flushed and a segment started at 1200, it is at buffer
        // index 205.
        if (segmentStart_ >= flushed_) {
            std::memcpy(buf_.data() + (segmentStart_ - flushed_) + 5, b, 4);
        } else {
            flush();
            // The seek counts from the start of the file, so Out's first byte must be the file's
            // first byte and the file must be seekable. The second seek returns to the end, where
            // later flushes have to append.
            if (fseeko(f_, static_cast<off_t>(segmentStart_ + 5), SEEK_SET) != 0 ||
                std::fwrite(b, 1, 4, f_) != 4 || fseeko(f_, 0, SEEK_END) != 0)
                failed_ = errno ? errno : EIO;
        }
        inSegment_ = false;
    }
    // Counts buffered bytes too, so a position means the same place in the output before and after
    // a flush.
    uint64_t position() const { return flushed_ + buf_.size(); }
    void flush() {
        // A failed write is kept in failed_ instead of being returned, and the bytes count as
        // flushed all the same, so positions stay consistent. Callers must ask failed() before
        // they report success.
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            failed_ = errno ? errno : EIO;
        flushed_ += buf_.size();
        buf_.clear();
    }
    int failed() const { return failed_; }

  private:
    static constexpr size_t BUFFER = size_t{1} << 20;
    FILE* f_;
    std::vector<uint8_t> buf_;
    uint64_t flushed_ = 0;
    uint64_t segmentStart_ = 0;
    bool inSegment_ = false;
    int failed_ = 0;
};

// What the object pass needs of a class.
struct ClassOut {
    const Class* cls = nullptr;
    // Numbered from 1 by collect. It stays 0 for an entry made outside that pass.
    uint32_t serial = 0;
    bool isArray = false;
    uint8_t elementType = 0;          // array classes: HPROF_OBJECT or the primitive type
    std::vector<InstanceSlot> slots;  // instance fields of the chain, in slot order
    // Parallel to slots: types[k] belongs to slots[k], and writeInstance indexes both with the
    // same k.
    std::vector<uint8_t> types;       // their HPROF types
    uint32_t valueBytes = 0;          // of an INSTANCE DUMP's values
    // Stays 0 for array classes, as the size of an array depends on its length.
    uint64_t shallow = 0;             // instance size
};

class Converter {
  public:
    // Objects and classes use their record offset as identifier, so made-up identifiers must lie
    // beyond the dump. For a size of 100 this gives 115 / 8 * 8 = 112, and the first syntheticId()
    // is 120: a multiple of 8 that no record offset can equal.
    Converter(const Dump& dump, Out& out) : d_(dump), out_(out), data_(dump.data()) {
        nextSynthetic_ = (dump.size() + 15) / 8 * 8;
    }

    Expected<HprofStats> run();

  private:
    Error fail(uint64_t offset, std::string what) { return Error{offset, std::move(what)}; }
    // Adds before returning, so the starting value itself is not handed out.
    uint64_t syntheticId() { return nextSynthetic_ += 8; }
    uint64_t stringId(std::string_view s);
    Expected<ClassOut*> classOut(uint64_t classOffset);
    // A slot's value as an HPROF identifier: 0 for null or no record.
    bool referenceId(int64_t slot, uint64_t& id) const;

    Expected<bool> collect();
    Expected<bool> writeNames();
    Expected<bool> writeThreads();
    Expected<bool> writeRoots();
    Expected<bool> writeClassDump(const ClassOut& c);
    Expected<bool> writeSyntheticClasses();
    Expected<bool> writeObjects();
    Expected<bool> writeInstance(uint64_t offset);
    Expected<bool> writeArray(uint64_t offset);

    const Dump& d_;
    Out& out_;
    const uint8_t* data_;
    HprofStats stats_;
    uint64_t nextSynthetic_ = 0;
    std::unordered_map<std::string, uint64_t> strings_;
    std::vector<uint64_t> classOrder_;  // class record offsets in file order
    std::unordered_map<uint64_t, ClassOut> classes_;
    // May hold the same object more than once; writeRoots drops the repeats.
    std::vector<uint64_t> loaderObjects_;
    std::unordered_map<int64_t, int64_t> loaderObjectOf_;  // loader record -> loader object
    uint64_t objectClass_ = 0;                             // java.lang.Object's class record
    // Indexed by 10 plus the primitive's tag, with 0 for a class not found yet. collect enters the
    // classes the dump has, and writeNames gives the others a synthetic identifier.
    uint64_t primitiveArrayClass_[20] = {};                // by array tag
    // The class of the latest instance, kept with its offset so that a run of objects of one class
    // needs a single map lookup. The pointer stays valid as classes_ grows, because an
    // unordered_map does not move its elements.
    const ClassOut* last_ = nullptr;
    uint64_t lastOffset_ = 0;
};

uint64_t Converter::stringId(std::string_view s) {
    // A text seen for the first time is written at once as a whole STRING record. New texts may
    // therefore be asked for only between records and before the first heap segment opens; later
    // calls must be plain lookups.
    auto it = strings_.find(std::string(s));
    if (it != strings_.end()) return it->second;
    uint64_t id = syntheticId();
    strings_.emplace(std::string(s), id);
    // The length covers the 8-byte identifier and the text, which has no terminating 0: "int"
    // gives 11.
    out_.record(HPROF_STRING, static_cast<uint32_t>(8 + s.size()));
    out_.u8(id);
    out_.bytes(s.data(), s.size());
    out_.maybeFlush();
    ++stats_.strings;
    return id;
}

Expected<ClassOut*> Converter::classOut(uint64_t classOffset) {
    // Entries are built once and then shared, so the pointer handed out stays good for the
    // converter's life and collect can set the serial through it.
    auto it = classes_.find(classOffset);
    if (it != classes_.end()) return &it->second;
    Expected<const Class*> c = d_.classAt(classOffset);
    if (!c) return c.takeError();
    ClassOut co;
    co.cls = *c;
    co.isArray = (*c)->isArray();
    if (co.isArray) {
        // Dropping one '[' leaves the element's signature: "[I" has int elements, while "[[I" has
        // elements of type "[I", which are references.
        co.elementType = hprofTypeOf((*c)->signature.substr(1));
        co.shallow = 0;
    } else {
        Expected<std::vector<InstanceSlot>> slots = d_.instanceSlots(**c);
        if (!slots) return slots.takeError();
        co.slots = std::move(*slots);
        // Two sums over the same fields: values is what an INSTANCE DUMP takes, where a reference
        // is always 8 bytes, and fields is what the shallow size is worked out from. An int and a
        // reference give values = 4 + 8 = 12.
        uint64_t fields = 0, values = 0;
        for (const InstanceSlot& s : co.slots) {
            uint8_t t = hprofTypeOf(s.field->signature);
            co.types.push_back(t);
            values += t == HPROF_OBJECT ? 8 : primitiveWidth(primitiveTag(s.field->signature[0]));
            fields += fieldBytes(s.field->signature);
        }
        co.valueBytes = static_cast<uint32_t>(values);
        co.shallow = instanceSize(fields);
    }
    return &classes_.emplace(classOffset, std::move(co)).first->second;
}

bool Converter::referenceId(int64_t slot, uint64_t& id) const {
    if (slot == 0) {
        id = 0;
        return true;
    }
    // Must come before the tag is read from data_[slot]. The lower bound also turns away negative
    // offsets. On false, id is left as it was, and the callers turn the result into an error with
    // the field or element named.
    if (slot < static_cast<int64_t>(HEADER_SIZE) || static_cast<uint64_t>(slot) >= d_.size())
        return false;
    // An array written beside its object record is the array.
    slot = d_.resolved(slot);
    uint8_t tag = data_[slot];
    // A null may be a record of its own as well as a 0 slot; both become identifier 0.
    if (tag == TAG_NULL) {
        id = 0;
        return true;
    }
    if (tag == TAG_OBJECT || tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(tag)) {
        id = static_cast<uint64_t>(slot);
        return true;
    }
    return false;
}

// Pass 1: every class record and loader record, in file order.
Expected<bool> Converter::collect() {
    RecordScanner scan(d_);
    scan.dropPagesEvery(DROP_EVERY);
    RecordSpan r;
    while (scan.next(r)) {
        if (r.tag == TAG_CLASS) {
            // The entry made here is what writeNames and writeClassDump later fetch with at(), so
            // each offset put in classOrder_ must have been through classOut first.
            Expected<ClassOut*> c = classOut(r.offset);
            if (!c) return c.takeError();
            classOrder_.push_back(r.offset);
            (*c)->serial = static_cast<uint32_t>(classOrder_.size());
            std::string_view sig = (*c)->cls->signature;
            // Where several records carry this signature, the first in file order is kept; the
            // same goes for the primitive array classes below.
            if (sig == "Ljava/lang/Object;" && objectClass_ == 0) objectClass_ = r.offset;
            if (sig.size() == 2 && sig[0] == '[' && primitiveTag(sig[1]) != 0) {
                uint8_t tag = static_cast<uint8_t>(10 + primitiveTag(sig[1]));
                if (primitiveArrayClass_[tag] == 0) primitiveArrayClass_[tag] = r.offset;
            }
        } else if (r.tag == TAG_CLASS_LOADER) {
            // The loader's object offset follows the tag byte. A class refers to its loader's
            // record while HPROF wants the loader's object, so the map leads from one to the
            // other.
            int64_t object = loadI64(data_ + r.offset + 1);
            loaderObjectOf_[static_cast<int64_t>(r.offset)] = object;
            if (object != 0) loaderObjects_.push_back(static_cast<uint64_t>(object));
        }
    }
    // next() returns false at a failure as well as at the end, so the two have to be told apart
    // here.
    if (scan.failed()) return scan.error();
    return true;
}

// STRING and LOAD CLASS records for every class, with the names of its fields.
Expected<bool> Converter::writeNames() {
    for (uint64_t off : classOrder_) {
        ClassOut& c = classes_.at(off);
        // The names are fetched before the LOAD CLASS header is written, since a new one puts out
        // a STRING record that would otherwise land inside it. Fetching the field names here,
        // though their identifiers are not used yet, lets writeClassDump look them up while a heap
        // segment is open.
        uint64_t name = stringId(hprofClassName(c.cls->signature));
        for (const FieldInfo& f : c.cls->staticFields) stringId(f.name);
        for (const FieldInfo& f : c.cls->instanceFields) stringId(f.name);
        out_.record(HPROF_LOAD_CLASS, 4 + 8 + 4 + 8);
        out_.u4(c.serial);
        out_.u8(off);
        out_.u4(NO_TRACE);
        out_.u8(name);
    }
    // The classes of primitive arrays that the dump has no record of: HPROF
    // readers find a primitive array's class by its name.
    static const char CODES[] = "ZCFDBSIJ";
    for (const char* p = CODES; *p; ++p) {
        uint8_t tag = static_cast<uint8_t>(10 + primitiveTag(*p));
        if (primitiveArrayClass_[tag] != 0) continue;
        primitiveArrayClass_[tag] = syntheticId();
        std::string sig = std::string("[") + *p;
        uint64_t name = stringId(sig);
        out_.record(HPROF_LOAD_CLASS, 4 + 8 + 4 + 8);
        // Serials go on where the dump's classes end: with 500 class records the first class added
        // here gets 501 and the next 502.
        out_.u4(static_cast<uint32_t>(classOrder_.size() + 1 + stats_.syntheticClasses++));
        out_.u8(primitiveArrayClass_[tag]);
        out_.u4(NO_TRACE);
        out_.u8(name);
    }
    // The empty trace that NO_TRACE refers to: its serial, thread serial 0 and a frame count of 0,
    // 12 bytes in all.
    out_.record(HPROF_STACK_TRACE, 12);
    out_.u4(NO_TRACE);
    out_.u4(0);
    out_.u4(0);
    return true;
}

// STACK FRAME and STACK TRACE records, one trace per thread.
Expected<bool> Converter::writeThreads() {
    Expected<std::vector<Thread>> threads = d_.threads();
    if (!threads) return threads.takeError();
    uint32_t serial = 0;
    for (const Thread& t : *threads) {
        // writeRoots counts the same thread list in the same way. The two must stay in step, or
        // roots would point at another thread's trace.
        ++serial;
        Expected<std::vector<Frame>> frames = t.frames();
        if (!frames) return frames.takeError();
        for (const Frame& f : *frames) {
            // These stand when the frame's class or method cannot be found: such a frame is still
            // written, whereas a thread whose frames cannot be read ends the conversion.
            std::string_view signature = "()V", source = "Unknown Source";
            uint32_t classSerial = 0;
            Expected<const Class*> c = f.declaringClass();
            if (c) {
                if ((*c)->sourceFile != "NoSource") source = (*c)->sourceFile;
                auto it = classes_.find((*c)->offset);
                if (it != classes_.end()) classSerial = it->second.serial;
                Expected<const MethodInfo*> m = f.method();
                if (m) signature = (*m)->signature;
            }
            int32_t line = LINE_UNKNOWN;
            if (f.isNative()) {
                line = LINE_NATIVE;
            } else {
                Expected<int32_t> l = f.line();
                if (l && *l >= 0) line = *l;
            }
            // The three strings are fetched before the frame's header for the same reason as in
            // writeNames: new ones write records of their own.
            uint64_t name = stringId(f.methodName);
            uint64_t sig = stringId(signature);
            uint64_t src = stringId(source);
            out_.record(HPROF_STACK_FRAME, 8 * 4 + 4 + 4);
            // The frame's offset in the dump is its identifier, and the trace below lists the same
            // offsets.
            out_.u8(f.offset);
            out_.u8(name);
            out_.u8(sig);
            out_.u8(src);
            out_.u4(classSerial);
            out_.u4(static_cast<uint32_t>(line));
            ++stats_.frames;
        }
        // Serial, thread serial and frame count take 12 bytes and each frame 8, so three frames
        // give 36.
        out_.record(HPROF_STACK_TRACE, static_cast<uint32_t>(12 + 8 * frames->size()));
        out_.u4(traceOfThread(serial));
        out_.u4(serial);
        out_.u4(static_cast<uint32_t>(frames->size()));
        for (const Frame& f : *frames) out_.u8(f.offset);
        out_.maybeFlush();
        ++stats_.threads;
    }
    return true;
}

// The roots: thread objects, every reference-typed local, monitors, every
// class, and the class loader objects (a loader object that is also a
// monitor is rooted as the monitor).
Expected<bool> Converter::writeRoots() {
    Expected<std::vector<Thread>> threads = d_.threads();
    if (!threads) return threads.takeError();
    uint32_t serial = 0;
    std::unordered_set<int64_t> rooted;  // monitors and loader objects, rooted once
    // The size is that of the whole sub-record: 9 for the kind and the identifier, 17 when two
    // 4-byte numbers follow. Those numbers are not written here, so the caller must append them
    // right after the call.
    auto root = [this](uint8_t kind, uint64_t id, uint64_t size) {
        out_.heapRecord(size);
        out_.u1(kind);
        out_.u8(id);
        ++stats_.roots;
    };
    for (const Thread& t : *threads) {
        ++serial;
        if (t.objectOffset != 0) {
            root(HPROF_ROOT_THREAD_OBJECT, static_cast<uint64_t>(t.objectOffset), 17);
            out_.u4(serial);
            out_.u4(traceOfThread(serial));
        }
        Expected<std::vector<Frame>> frames = t.frames();
        if (!frames) return frames.takeError();
        // Depth is the frame's index from 0 in the list writeThreads wrote as this thread's trace,
        // which is how a reader finds the frame a local belongs to.
        for (uint32_t depth = 0; depth < frames->size(); ++depth) {
            Expected<std::vector<Local>> locals = (*frames)[depth].locals();
            if (!locals) return locals.takeError();
            for (const Local& l : *locals) {
                if (l.value.isPrimitive()) ++stats_.primitiveLocals;
                if (l.value.kind != ValueKind::Object && l.value.kind != ValueKind::Array) continue;
                root(HPROF_ROOT_JAVA_FRAME, l.value.offset, 17);
                out_.u4(serial);
                out_.u4(depth);
            }
        }
        std::vector<int64_t> held = t.ownedMonitors();
        // A monitor the thread is waiting for is rooted although the thread does not own it. If
        // another thread owns it, the set lets it through just once.
        if (t.contendedMonitor != 0) held.push_back(t.contendedMonitor);
        for (int64_t m : held)
            if (m != 0 && rooted.insert(m).second)
                root(HPROF_ROOT_MONITOR_USED, static_cast<uint64_t>(m), 9);
    }
    for (uint64_t off : classOrder_) root(HPROF_ROOT_STICKY_CLASS, off, 9);
    for (uint64_t obj : loaderObjects_)
        if (rooted.insert(static_cast<int64_t>(obj)).second) root(HPROF_ROOT_UNKNOWN, obj, 9);
    return true;
}

Expected<bool> Converter::writeClassDump(const ClassOut& c) {
    const Class& k = *c.cls;
    uint64_t loader = 0;
    // The loader stays 0 when the class names no loader record or when that record was not met in
    // collect.
    if (k.loader != 0) {
        auto it = loaderObjectOf_.find(k.loader);
        if (it != loaderObjectOf_.end()) loader = static_cast<uint64_t>(it->second);
    }
    // The fixed part comes to 71 bytes. A static field adds 9 and its value, an instance field 9,
    // so a class with one static int and two instance fields takes 71 + 13 + 18 = 102.
    uint64_t size = 1 + 8 + 4 + 8 * 6 + 4 + 2 + 2 + 2;
    for (const FieldInfo& f : k.staticFields) {
        uint8_t t = hprofTypeOf(f.signature);
        size += 8 + 1 + (t == HPROF_OBJECT ? 8 : primitiveWidth(primitiveTag(f.signature[0])));
    }
    size += k.instanceFields.size() * 9;
    if (k.staticFields.size() > 0xFFFF || k.instanceFields.size() > 0xFFFF)
        return fail(k.offset, "class " + k.javaName() + " has more fields than HPROF can hold");
    out_.heapRecord(size);
    out_.u1(HPROF_CLASS_DUMP);
    out_.u8(k.offset);
    out_.u4(NO_TRACE);
    out_.u8(k.superclass > 0 ? static_cast<uint64_t>(k.superclass) : 0);
    out_.u8(loader);
    out_.u8(0);  // signers
    out_.u8(0);  // protection domain
    out_.u8(0);
    out_.u8(0);
    out_.u4(static_cast<uint32_t>(c.shallow));
    out_.u2(0);  // constant pool
    out_.u2(static_cast<uint16_t>(k.staticFields.size()));
    for (size_t i = 0; i < k.staticFields.size(); ++i) {
        const FieldInfo& f = k.staticFields[i];
        uint8_t t = hprofTypeOf(f.signature);
        // Only a lookup, as writeNames has already written the name. A new STRING record at this
        // point would end up in the middle of the class dump.
        out_.u8(stringId(f.name));
        out_.u1(t);
        int64_t slot = k.staticValues[i];
        if (t == HPROF_OBJECT) {
            uint64_t id = 0;
            if (!referenceId(slot, id))
                return fail(k.offset, "static field " + std::string(f.name) + " of " +
                                          k.javaName() + " holds no reference: offset " +
                                          std::to_string(slot));
            out_.u8(id);
            continue;
        }
        uint8_t tag = primitiveTag(f.signature[0]);
        unsigned w = primitiveWidth(tag);
        uint8_t zero[8] = {};
        const uint8_t* p = zero;
        // A static primitive with slot 0 is written as zero bytes of its width. Any other slot
        // must point at a value record, a tag byte followed by the value, that lies within the
        // dump and has the field's own type.
        if (slot != 0) {
            if (slot < static_cast<int64_t>(HEADER_SIZE) ||
                !fits(static_cast<uint64_t>(slot), 1 + w, d_.size()) || data_[slot] != tag)
                return fail(k.offset, "static field " + std::string(f.name) + " of " +
                                          k.javaName() + " holds no " + javaTypeName(f.signature) +
                                          " value at offset " + std::to_string(slot));
            p = data_ + slot + 1;
        }
        out_.swapped(p, 1, w);
    }
    // Lists the fields this class declares itself; inherited ones appear in the dumps of its
    // superclasses.
    out_.u2(static_cast<uint16_t>(k.instanceFields.size()));
    for (const FieldInfo& f : k.instanceFields) {
        out_.u8(stringId(f.name));
        out_.u1(hprofTypeOf(f.signature));
    }
    ++stats_.classes;
    return true;
}

Expected<bool> Converter::writeSyntheticClasses() {
    static const char CODES[] = "ZCFDBSIJ";
    for (const char* p = CODES; *p; ++p) {
        uint8_t tag = static_cast<uint8_t>(10 + primitiveTag(*p));
        uint64_t id = primitiveArrayClass_[tag];
        // A class the dump has is found in classes_ and was dumped by run() already. What remains
        // are the identifiers writeNames made up, so that step must have run before.
        if (classes_.count(id)) continue;
        out_.heapRecord(1 + 8 + 4 + 8 * 6 + 4 + 6);
        out_.u1(HPROF_CLASS_DUMP);
        out_.u8(id);
        out_.u4(NO_TRACE);
        // The superclass is the dump's java.lang.Object, or 0 if collect met none.
        out_.u8(objectClass_);
        for (int i = 0; i < 5; ++i) out_.u8(0);  // loader, signers, protection domain, reserved
        out_.u4(0);
        out_.u2(0);
        out_.u2(0);
        out_.u2(0);
    }
    return true;
}

Expected<bool> Converter::writeInstance(uint64_t off) {
    // An object record is a tag byte, an 8-byte class offset, a 4-byte slot count and then 8 bytes
    // a slot, hence the offsets 1, 9 and 13.
    int64_t classOffset = loadI64(data_ + off + 1);
    uint32_t count = static_cast<uint32_t>(loadI32(data_ + off + 9));
    const ClassOut* c = last_;
    if (!c || lastOffset_ != static_cast<uint64_t>(classOffset)) {
        if (classOffset < static_cast<int64_t>(HEADER_SIZE))
            return fail(off, "object record without a class (class offset " +
                                 std::to_string(classOffset) + ")");
        Expected<ClassOut*> e = classOut(static_cast<uint64_t>(classOffset));
        if (!e) return e.takeError();
        c = last_ = *e;
        lastOffset_ = static_cast<uint64_t>(classOffset);
    }
    if (c->isArray) {
        // An array held in a field of a non-array type: its record has no elements.
        ++stats_.elementlessArrays;
        if (c->elementType == HPROF_OBJECT) {
            out_.heapRecord(1 + 8 + 4 + 4 + 8);
            out_.u1(HPROF_OBJ_ARRAY_DUMP);
            out_.u8(off);
            out_.u4(NO_TRACE);
            out_.u4(0);
            out_.u8(c->cls->offset);
            ++stats_.objectArrays;
        } else {
            out_.heapRecord(1 + 8 + 4 + 4 + 1);
            out_.u1(HPROF_PRIM_ARRAY_DUMP);
            out_.u8(off);
            out_.u4(NO_TRACE);
            out_.u4(0);
            out_.u1(c->elementType);
            ++stats_.primitiveArrays;
        }
        return true;
    }
    // Without this match the loop below could index past types and slots, or write a different
    // number of bytes than the valueBytes announced.
    if (count != c->slots.size())
        return fail(off, "object record of " + c->cls->javaName() + " has " +
                             std::to_string(count) + " slots, its class chain " +
                             std::to_string(c->slots.size()) + " instance fields");
    out_.heapRecord(1 + 8 + 4 + 8 + 4 + uint64_t{c->valueBytes});
    out_.u1(HPROF_INSTANCE_DUMP);
    out_.u8(off);
    out_.u4(NO_TRACE);
    out_.u8(c->cls->offset);
    out_.u4(c->valueBytes);
    const uint8_t* slots = data_ + off + 13;
    for (uint32_t k = 0; k < count; ++k) {
        int64_t v = loadI64(slots + uint64_t{k} * 8);
        uint8_t t = c->types[k];
        if (t == HPROF_OBJECT) {
            uint64_t id = 0;
            if (!referenceId(v, id))
                return fail(off + 13 + uint64_t{k} * 8,
                            "slot " + std::to_string(k) + " of object " + std::to_string(off) +
                                " (field " + std::string(c->slots[k].field->name) + " of " +
                                c->slots[k].declaringClass->javaName() + ") holds no reference");
            out_.u8(id);
            continue;
        }
        uint8_t tag = primitiveTag(c->slots[k].field->signature[0]);
        unsigned w = primitiveWidth(tag);
        // Unlike a static field, an instance's primitive slot may not be 0: it has to point at a
        // value record of the field's type.
        if (v < static_cast<int64_t>(HEADER_SIZE) ||
            !fits(static_cast<uint64_t>(v), 1 + w, d_.size()) || data_[v] != tag)
            return fail(off + 13 + uint64_t{k} * 8,
                        "slot " + std::to_string(k) + " of object " + std::to_string(off) +
                            " (field " + std::string(c->slots[k].field->name) + " of " +
                            c->slots[k].declaringClass->javaName() + ") holds no " +
                            javaTypeName(c->slots[k].field->signature) + " value");
        out_.swapped(data_ + v + 1, 1, w);
    }
    ++stats_.instances;
    return true;
}

Expected<bool> Converter::writeArray(uint64_t off) {
    Expected<Array> a = d_.array(off);
    if (!a) return a.takeError();
    if (a->isObjectArray()) {
        // Worked out in 64 bits so that it cannot wrap before the check. At 25 + 8 bytes a
        // reference, 536,870,908 elements are the most that fit in a 4-byte length.
        uint64_t size = 1 + 8 + 4 + 4 + 8 + uint64_t{a->length} * 8;
        if (size > LONGEST_RECORD)
            return fail(off, "an array of " + std::to_string(a->length) +
                                 " references is too long for HPROF (4 GiB a record)");
        out_.heapRecord(size);
        out_.u1(HPROF_OBJ_ARRAY_DUMP);
        out_.u8(off);
        out_.u4(NO_TRACE);
        out_.u4(a->length);
        out_.u8(a->classOffset > 0 ? static_cast<uint64_t>(a->classOffset) : 0);
        for (uint32_t i = 0; i < a->length; ++i) {
            uint64_t id = 0;
            if (!referenceId(a->elementOffset(i), id))
                return fail(a->elementsOffset + uint64_t{i} * 8,
                            "element " + std::to_string(i) + " of array " + std::to_string(off) +
                                " holds no reference");
            out_.u8(id);
            // Checks the buffer every 4096 elements, or 32 KiB of identifiers, so that a large
            // array is not held in memory whole.
            if ((i & 4095) == 0) out_.maybeFlush();
        }
        ++stats_.objectArrays;
        return true;
    }
    unsigned w = a->elementWidth();
    uint64_t size = 1 + 8 + 4 + 4 + 1 + uint64_t{a->length} * w;
    if (size > LONGEST_RECORD)
        return fail(off, "an array of " + std::to_string(a->length) + " " + std::to_string(w) +
                             "-byte elements is too long for HPROF (4 GiB a record)");
    out_.heapRecord(size);
    out_.u1(HPROF_PRIM_ARRAY_DUMP);
    out_.u8(off);
    out_.u4(NO_TRACE);
    out_.u4(a->length);
    // A primitive array's tag is its element's tag plus 10, so taking 10 off gives the tag
    // hprofType knows.
    out_.u1(hprofType(static_cast<uint8_t>(a->tag - 10)));
    out_.swapped(d_.data() + a->elementsOffset, a->length, w);
    ++stats_.primitiveArrays;
    return true;
}

// Pass 2: every object and array record, in file order.
Expected<bool> Converter::writeObjects() {
    RecordScanner scan(d_);
    scan.dropPagesEvery(DROP_EVERY);
    RecordSpan r;
    while (scan.next(r)) {
        Expected<bool> ok = true;
        if (r.tag == TAG_OBJECT && d_.carriesArrays() && d_.contentsOf(r.offset) != 0)
            continue;  // its array record, which follows, is dumped in its place
        if (d_.isArraysMarker(r.offset)) continue;
        if (r.tag == TAG_OBJECT)
            ok = writeInstance(r.offset);
        else if (r.tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(r.tag))
            ok = writeArray(r.offset);
        else
            continue;
        if (!ok) return ok;
        out_.maybeFlush();
        // Stops early once the output cannot be written. This is no conversion error, so it
        // returns true; writeHprof finds the cause in failed() afterwards.
        if (out_.failed()) return true;
    }
    if (scan.failed()) return scan.error();
    return true;
}

Expected<HprofStats> Converter::run() {
    static const char MAGIC[] = "JAVA PROFILE 1.0.2";
    out_.bytes(MAGIC, sizeof MAGIC);  // with its 0 byte
    // The identifier size, which matches the u8 used for each identifier in the records.
    out_.u4(8);
    // HPROF keeps its time in milliseconds, so the header's seconds are multiplied by 1000.
    out_.u8(static_cast<uint64_t>(d_.header().created) * 1000);
    // The order matters: collect fills the class tables the others read, writeNames and
    // writeThreads put out top-level records, and writeRoots opens the first heap segment, after
    // which no new string may appear.
    for (auto step : {&Converter::collect, &Converter::writeNames, &Converter::writeThreads,
                      &Converter::writeRoots}) {
        Expected<bool> ok = (this->*step)();
        if (!ok) return ok.takeError();
    }
    for (uint64_t off : classOrder_) {
        Expected<bool> ok = writeClassDump(classes_.at(off));
        if (!ok) return ok.takeError();
        out_.maybeFlush();
    }
    Expected<bool> ok = writeSyntheticClasses();
    if (ok) ok = writeObjects();
    if (!ok) return ok.takeError();
    // Has to come before the end record, which would otherwise be counted in the last segment's
    // length.
    out_.endSegment();
    out_.record(HPROF_HEAP_DUMP_END, 0);
    out_.flush();
    stats_.bytes = out_.position();
    return stats_;
}

}  // namespace

Expected<HprofStats> writeHprof(const Dump& dump, std::FILE* file, const std::string& name) {
    Out out(file);
    Converter c(dump, out);
    Expected<HprofStats> r = c.run();
    // After a successful run the buffer is already empty; after a failed one this writes out what
    // was left in it. The file stays open, as it belongs to the caller.
    out.flush();
    int err = out.failed();
    // A conversion error takes precedence over a write error, since it tells which place in the
    // dump is at fault.
    if (!r) return r;
    if (err) return Error{0, "cannot write " + name + ": " + std::strerror(err)};
    return r;
}

Expected<HprofStats> writeHprof(const Dump& dump, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Error{0, "cannot create " + path + ": " + std::strerror(errno)};
    Expected<HprofStats> r = writeHprof(dump, f, path);
    int err = 0;
    // stdio may hold data back until the close, so a full disk can show up only here. The file is
    // closed whether or not the conversion succeeded, and after an error it keeps what was
    // written.
    if (std::fclose(f) != 0) err = errno ? errno : EIO;
    if (!r) return r;
    if (err) return Error{0, "cannot write " + path + ": " + std::strerror(err)};
    return r;
}

}  // namespace pldr
