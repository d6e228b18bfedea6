// pldr reader: typed, bounds-checked, zero-copy views of a dump file.
//
//   auto dump = pldr::Dump::open("peldorV0.pldr");      // Expected<Dump>; memory-maps the file
//   if (!dump) { puts(dump.error().message().c_str()); }
//   for (const pldr::Thread& t : *dump->threads())       // thread records, in list order
//       for (const pldr::Frame& f : *t.frames())         // top of the stack first
//           for (const pldr::Local& l : *f.locals())     // live locals: name, signature, value
//               if (auto i = l.value.asInt()) ...;
//   const pldr::Class* c = *dump->classBySignature("Lfoo/Bar;");
//   pldr::Object o = *dump->object(offset);
//   pldr::Value v = *o.field("count");                   // v.asInt(), v.objectOffset(), ...
//   std::string s = *dump->stringValue(o.offset);       // java.lang.String as UTF-8 text
//   pldr::Array a = *dump->array(*v.arrayOffset());      // a.length, a.element(i)
//
// Everything that reads the file returns an Expected<T> (see Expected.h): a
// failure carries the file offset and what was expected there. Every offset
// and length is checked against the file size with overflow-safe arithmetic;
// no recursion depends on the file's content, and loops over chains (the
// superclass chain) are bounded, so a corrupt file cannot crash or hang the
// reader.
//
// Views (Thread, Frame, Object, Array, ClassLoader) are small values that
// point into the mapping and into the Dump; they stay valid as long as the
// Dump they came from (moving a Dump keeps them valid). Class records are
// parsed once and cached by offset, so `const Class*` pointers are stable for
// the Dump's lifetime too. A Dump is not safe for concurrent use.
//
// The index (Dump::index(), used by classes(), classBySignature(), loaders()
// and the histogram) is one walk over everything reachable from the thread
// list, the classes and the loaders; it is built on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pldr/Expected.h"
#include "pldr/Format.h"

namespace pldr {

namespace detail {
struct DumpImpl;
}
struct Index;
struct VerifyOptions;
struct VerifyResult;

template <class T>
class Slice {
  public:
    Slice() = default;
    Slice(const T* begin, size_t size) : begin_(begin), size_(size) {}
    const T* begin() const { return begin_; }
    const T* end() const { return begin_ + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](size_t i) const { return begin_[i]; }

  private:
    const T* begin_ = nullptr;
    size_t size_ = 0;
};

// The 32-byte file header.
struct Header {
    int32_t version = 0;      // 1
    std::string_view magic;   // "PELDOR V0.01"
    int64_t created = 0;      // seconds since 1970-01-01 UTC
    bool zeroPrefix = false;  // bytes 0..7 are all zero, as they must be
};

// ---- values ---------------------------------------------------------------

enum class ValueKind : uint8_t {
    NoRecord,  // the slot holds offset 0: the referenced object got no record
    Null,      // a TAG_NULL byte: null, or not written (beyond the depth limit)
    Boolean,
    Byte,
    Char,
    Short,
    Int,
    Long,
    Float,
    Double,
    Object,  // an object record (tag 7)
    Array,   // an array record (tags 11..19)
};

// A value reached through a slot: a primitive value record, an object or
// array record, a TAG_NULL byte, or nothing (offset 0).
struct Value {
    ValueKind kind = ValueKind::NoRecord;
    uint64_t offset = 0;  // the offset the slot holds
    uint8_t tag = 0;      // the tag byte at that offset (0 for NoRecord)
    uint64_t bits = 0;    // raw little-endian bits of a primitive value

    bool isNull() const { return kind == ValueKind::Null || kind == ValueKind::NoRecord; }
    bool isPrimitive() const { return kind >= ValueKind::Boolean && kind <= ValueKind::Double; }

    std::optional<bool> asBoolean() const;
    std::optional<int8_t> asByte() const;
    std::optional<uint16_t> asChar() const;  // one UTF-16 code unit
    std::optional<int16_t> asShort() const;
    std::optional<int32_t> asInt() const;
    std::optional<int64_t> asLong() const;
    std::optional<float> asFloat() const;
    std::optional<double> asDouble() const;
    std::optional<uint64_t> objectOffset() const;  // kind Object
    std::optional<uint64_t> arrayOffset() const;   // kind Array
};

// ---- classes --------------------------------------------------------------

struct FieldInfo {
    uint64_t offset = 0;  // of the descriptor in the file
    int32_t modifiers = 0;
    int64_t id = 0;
    std::string_view name;
    std::string_view signature;
    std::string_view generic;  // " " when none
    bool isStatic() const { return (modifiers & ACC_STATIC) != 0; }
};

struct LocalVariableInfo {
    std::string_view name;
    std::string_view signature;
    std::string_view generic;  // " " when none
    int32_t length = 0;
    int32_t slot = 0;
    int64_t start = 0;
    // Live at a location when start <= location <= start + length.
    bool liveAt(int64_t location) const {
        // location - start is exact in unsigned arithmetic once start <= location.
        return start <= location && length >= 0 &&
               static_cast<uint64_t>(location) - static_cast<uint64_t>(start) <=
                   static_cast<uint64_t>(length);
    }
};

struct LineNumberInfo {
    int32_t line = 0;
    int64_t start = 0;
};

struct MethodInfo {
    uint64_t offset = 0;  // of the method entry's tag
    int64_t id = 0;
    std::string_view name;
    std::string_view signature;
    std::string_view generic;
    int32_t modifiers = 0;
    uint32_t firstLocal = 0, localCount = 0;  // range in Class::localTable
    uint32_t firstLine = 0, lineCount = 0;    // range in Class::lineTable
};

// A parsed class record.
struct Class {
    uint64_t offset = 0;
    uint64_t end = 0;  // one past the record's last byte
    int32_t modifiers = 0;
    std::string_view signature;   // "Ljava/lang/String;", "[I", "I"
    std::string_view sourceFile;  // "NoSource" when none
    std::string_view generic;     // " " when none
    std::vector<MethodInfo> methods;
    std::vector<LocalVariableInfo> localTable;  // all methods' tables, see MethodInfo
    std::vector<LineNumberInfo> lineTable;
    std::vector<FieldInfo> instanceFields;  // this class's own, in slot order
    std::vector<FieldInfo> staticFields;
    uint64_t superclassSlot = 0;  // file offset of the superclass offset
    int64_t superclass = 0;       // class record offset, 0 for none
    uint64_t interfaceSlots = 0;  // file offset of the first interface offset
    std::vector<int64_t> interfaces;
    uint64_t staticsOffset = 0;         // the TAG_STATIC_FIELDS byte before the value slots
    std::vector<int64_t> staticValues;  // one per static field
    uint64_t loaderSlot = 0;
    int64_t loader = 0;  // class loader record offset, 0 for none

    Slice<LocalVariableInfo> locals(const MethodInfo& m) const {
        return {localTable.data() + m.firstLocal, m.localCount};
    }
    Slice<LineNumberInfo> lines(const MethodInfo& m) const {
        return {lineTable.data() + m.firstLine, m.lineCount};
    }
    const MethodInfo* methodById(int64_t id) const;
    const MethodInfo* methodByName(std::string_view name, std::string_view signature = {}) const;
    const FieldInfo* instanceField(std::string_view name) const;
    const FieldInfo* staticField(std::string_view name) const;
    bool isArray() const { return !signature.empty() && signature[0] == '['; }
    std::string javaName() const;  // "java.lang.String", "int[]"
};

// One instance field in object-slot order: the k-th entry pairs with slot k.
struct InstanceSlot {
    const Class* declaringClass = nullptr;
    const FieldInfo* field = nullptr;
};

// ---- objects and arrays ---------------------------------------------------

struct FieldValue {
    const Class* declaringClass = nullptr;
    const FieldInfo* field = nullptr;
    int64_t slot = 0;  // the raw offset stored in the slot
    Value value;
};

class Object {
  public:
    uint64_t offset = 0;
    int64_t classOffset = 0;
    uint32_t slotCount = 0;
    uint64_t slotsOffset = 0;

    int64_t slot(uint32_t k) const;  // k < slotCount
    Expected<const Class*> klass() const;
    // Slot k paired with the k-th instance field of the class chain (own class first).
    Expected<std::vector<FieldValue>> fields() const;
    // The first field of that name in slot order (so a subclass's field hides its superclass's).
    Expected<Value> field(std::string_view name) const;

  private:
    friend struct detail::DumpImpl;
    const detail::DumpImpl* d_ = nullptr;
};

class Array {
  public:
    uint64_t offset = 0;
    uint8_t tag = 0;          // TAG_BYTE_ARRAY .. TAG_BOOLEAN_ARRAY
    int64_t classOffset = 0;  // object arrays only: the array's class record
    uint32_t length = 0;
    uint64_t elementsOffset = 0;

    bool isObjectArray() const { return tag == TAG_OBJECT_ARRAY; }
    unsigned elementWidth() const;  // 8 for object arrays
    uint64_t end() const { return elementsOffset + uint64_t{length} * elementWidth(); }
    // Element i: a primitive value, or for an object array the value at the
    // element's offset (NoRecord for 0, a null element).
    Expected<Value> element(uint32_t i) const;
    int64_t elementOffset(uint32_t i) const;  // object arrays only
    // "[I" for primitive arrays; the class's signature for object arrays.
    Expected<std::string> signature() const;

  private:
    friend struct detail::DumpImpl;
    const detail::DumpImpl* d_ = nullptr;
};

class ClassLoader {
  public:
    uint64_t offset = 0;
    int64_t objectOffset = 0;  // the loader object's record, 0 for the bootstrap loader
    uint32_t classCount = 0;
    uint64_t classSlotsOffset = 0;
    int64_t classOffset(uint32_t i) const;  // 0 for a class without a record

  private:
    friend struct detail::DumpImpl;
    const detail::DumpImpl* d_ = nullptr;
};

// ---- threads and frames ---------------------------------------------------

struct Local {
    int32_t slot = 0;
    int64_t valueOffset = 0;
    const LocalVariableInfo* variable = nullptr;  // null when the table has no live entry for it
    std::string_view name;       // from the method's local variable table ("" when unresolved)
    std::string_view signature;  // ditto
    Value value;
};

class Frame {
  public:
    uint64_t offset = 0;
    int64_t methodId = 0;
    std::string_view methodName;
    int64_t classOffset = 0;
    uint8_t localsTag = 0;  // TAG_LOCALS, TAG_NO_LOCALS or TAG_NO_LOCATION
    int64_t location = -1;  // only with TAG_LOCALS; -1 otherwise
    uint32_t liveCount = 0;
    uint64_t entriesOffset = 0;
    uint64_t end = 0;

    bool isNative() const { return localsTag == TAG_NO_LOCATION; }
    int32_t entrySlot(uint32_t i) const;
    int64_t entryValue(uint32_t i) const;

    Expected<const Class*> declaringClass() const;
    // The method entry whose identifier is methodId in the declaring class's list.
    Expected<const MethodInfo*> method() const;
    // Source line at the frame's location: -1 when not known (no location, no table).
    Expected<int32_t> line() const;
    // The live locals, resolved to names and signatures through the method's
    // local variable table (the k-th live table entry pairs with entry k).
    Expected<std::vector<Local>> locals() const;

  private:
    friend struct detail::DumpImpl;
    const detail::DumpImpl* d_ = nullptr;
};

class Thread {
  public:
    uint64_t offset = 0;
    std::string_view name;
    int64_t objectOffset = 0;
    int32_t priority = 0;
    uint8_t daemon = 0;
    int32_t state = 0;  // JVMTI thread state bits
    uint32_t ownedMonitorCount = 0;
    uint64_t ownedSlotsOffset = 0;
    uint64_t contendedSlot = 0;
    int64_t contendedMonitor = 0;  // object record offset, 0 for none
    uint32_t frameCount = 0;
    uint64_t frameSlotsOffset = 0;
    uint64_t end = 0;

    bool isDaemon() const { return daemon != 0; }
    // A virtual thread (JDK 21 and later): its thread object is a
    // java.lang.VirtualThread, or of another subclass of
    // java.lang.BaseVirtualThread. The record itself has the layout of every
    // thread record; a thread without an object record counts as a platform thread.
    bool isVirtual() const;
    int64_t ownedMonitor(uint32_t i) const;
    std::vector<int64_t> ownedMonitors() const;
    int64_t frameOffset(uint32_t i) const;
    Expected<std::vector<Frame>> frames() const;

  private:
    friend struct detail::DumpImpl;
    const detail::DumpImpl* d_ = nullptr;
};

// ---- the dump -------------------------------------------------------------

// Whole: the mapping is read in at once (random access all over the file).
// Streaming: pages come in as they are touched, and dropResidentPages() lets
// them go again, for readers that pass over the file in order.
enum class OpenMode { Whole, Streaming };

class Dump {
  public:
    // Memory-maps the file read-only. Fails when it cannot be opened or
    // mapped, is shorter than the header, or its header is not that of a
    // version-1 dump.
    static Expected<Dump> open(const std::string& path, OpenMode mode = OpenMode::Whole);
    // Reads a dump held in memory; the bytes are copied.
    static Expected<Dump> fromBytes(const void* data, size_t size);

    Dump(Dump&&) noexcept;
    Dump& operator=(Dump&&) noexcept;
    ~Dump();

    uint64_t size() const;
    const uint8_t* data() const;
    // Gives the mapped pages back to the system; they are read again from
    // the file when next touched. Views stay valid.
    void dropResidentPages() const;
    const Header& header() const;

    // The thread list right after the header.
    Expected<uint32_t> threadCount() const;
    Expected<int64_t> threadSlot(uint32_t i) const;
    Expected<std::vector<Thread>> threads() const;

    // Records at a given offset; each checks the tag and the bounds.
    Expected<Thread> thread(uint64_t offset) const;
    Expected<Frame> frame(uint64_t offset) const;
    Expected<const Class*> classAt(uint64_t offset) const;  // cached
    Expected<Object> object(uint64_t offset) const;
    Expected<Array> array(uint64_t offset) const;
    Expected<ClassLoader> loader(uint64_t offset) const;
    // Whatever a slot can point at, decoded by its tag: 0 gives NoRecord.
    // An array written with its contents beside its object record (below)
    // is the Array at its array record.
    Expected<Value> value(int64_t offset) const;

    // Arrays reached through references of a type that is not an array type
    // (an Object field, an element of an Object[]) have an object record of
    // their array class with no slots. A dump written with peldor.arrays=all
    // says so in a byte array record right after the thread list, holding
    // "peldor.arrays=all", and has each such array's record, with its
    // elements, right after its object record (a TAG_NULL byte there when
    // the elements could not be read).
    bool carriesArrays() const;
    // The marker record itself, which stands for nothing in the heap.
    bool isArraysMarker(uint64_t offset) const;
    // The array record that carries the contents of the object record at
    // `offset`; 0 when there is none.
    uint64_t contentsOf(uint64_t offset) const;
    // A slot's value, or the array record that stands for the object
    // record it points at.
    int64_t resolved(int64_t offset) const {
        if (!carriesArrays() || offset <= 0) return offset;
        uint64_t c = contentsOf(static_cast<uint64_t>(offset));
        return c ? static_cast<int64_t>(c) : offset;
    }
    // True for an object record of an array class whose elements the dump
    // does not hold.
    bool arrayWithoutContents(uint64_t offset) const;
    // The tag byte at an offset.
    Expected<uint8_t> tagAt(uint64_t offset) const;

    // The text of a java.lang.String object record, as UTF-8: through its
    // `value` field (byte[] with `coder` 0 = Latin-1, 1 = UTF-16LE; or the
    // older char[]).
    // At most `maxChars` characters (UTF-16 code units) of it.
    Expected<std::string> stringValue(uint64_t objectOffset, uint64_t maxChars = UINT64_MAX) const;

    // The class chain from a class up to its root, the class itself first.
    Expected<std::vector<const Class*>> superclassChain(const Class& c) const;
    // Instance fields of the chain, in object slot order.
    Expected<std::vector<InstanceSlot>> instanceSlots(const Class& c) const;
    // Whether a class is the type of `signature` or a subtype of it, through
    // superclasses and interfaces (and array covariance). Unknown when a
    // type on the way has no record: nullopt.
    std::optional<bool> isSubtypeOf(const Class& c, std::string_view signature) const;

    // The index: a walk over everything reachable (see the top of this file).
    const Index& index() const;
    std::vector<const Class*> classes() const;  // every class record reached, by offset
    // The class record with this signature (the first by offset when a class
    // was written twice).
    Expected<const Class*> classBySignature(std::string_view signature) const;
    std::vector<ClassLoader> loaders() const;  // every loader record reached, by offset

  private:
    Expected<std::vector<Thread>> readThreads() const;
    friend VerifyResult verify(const Dump& dump, const VerifyOptions& options);
    explicit Dump(std::unique_ptr<detail::DumpImpl> impl);
    std::unique_ptr<detail::DumpImpl> impl_;
};

}  // namespace pldr
