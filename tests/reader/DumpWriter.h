// A tiny dump writer for hand-made test dumps, written from the file layouts
// (not from the agent). It appends records and patches slots like the real
// writer, and remembers where every record starts, so that tests can corrupt
// any slot or cut the file at any record boundary.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dumptest {

// Stands in a slot until its target has been written and the slot is patched. It is the largest
// int64_t, so no record offset can equal it, and a slot left unpatched stays recognisable.
constexpr int64_t PLACEHOLDER = 0x7FFFFFFFFFFFFFFF;

// The single space in generic is the same filler that klass() writes after the signatures of
// methods and locals.
struct FieldSpec {
    std::string name;
    std::string signature;
    int32_t modifiers = 0x0001;
    int64_t id = 0;
    std::string generic = " ";
};

// The members are not in file order: klass() writes length, slot and start after the strings. Keep
// that in mind when filling one by position.
struct LocalSpec {
    std::string name;
    std::string signature;
    int32_t slot = 0;
    int64_t start = 0;
    int32_t length = 0;
};

struct MethodSpec {
    int64_t id = 0;
    std::string name;
    std::string signature = "()V";
    int32_t modifiers = 0x0001;
    std::vector<LocalSpec> locals;
    std::vector<std::pair<int32_t, int64_t>> lines;  // line, start location
};

// superclass and interfaces hold offsets of class records and are written as given. A class that
// isn't written yet can be filled in later through the slots of ClassRec.
struct ClassSpec {
    std::string signature;
    std::string source = "NoSource";
    int32_t modifiers = 0x0021;
    int64_t superclass = 0;
    std::vector<int64_t> interfaces;
    std::vector<MethodSpec> methods;
    std::vector<FieldSpec> instanceFields;
    std::vector<FieldSpec> staticFields;  // modifiers get the static bit
};

// Where the slots of a class record are.
struct ClassRec {
    // These are positions from the start of the file, not pointers, so they stay right while the
    // byte vector grows and moves.
    uint64_t offset = 0;
    uint64_t superSlot = 0;
    uint64_t interfaceSlots = 0;
    uint64_t staticSlots = 0;  // first static value slot
    uint64_t loaderSlot = 0;
    size_t instanceFieldCount = 0;
};

// Where the slots to patch are. With no owned slots, ownedSlots equals contendedSlot, so patching
// through it would overwrite the contended slot.
struct ThreadRec {
    uint64_t offset = 0;
    uint64_t objectSlot = 0;
    uint64_t ownedSlots = 0;
    uint64_t contendedSlot = 0;
    uint64_t frameSlots = 0;
};

struct ObjectRec {
    uint64_t offset = 0;
    uint64_t slots = 0;  // first slot
    // Not checked against the slot count: a k past the end gives a position in whatever follows.
    // With slots at 100, slot(2) is 116.
    uint64_t slot(size_t k) const { return slots + 8 * k; }
};

// Records are appended in the order of the calls, and their offsets are handed back for use in
// later records or patches. Numbers are copied in the host's byte order, unaligned and without
// padding.
class DumpWriter {
  public:
    // The header takes 8 + 4 + 12 + 8 = 32 bytes, so the first record starts at offset 32. The 12
    // characters of the name go in without a closing zero.
    explicit DumpWriter(int64_t created = 1700000000) {
        i64(0);
        i32(1);
        raw("PELDOR V0.01", 12);
        i64(created);
    }

    std::vector<uint8_t> bytes;
    // Filled by begin() alone. Bytes added through u8(), i32() and the like count as part of the
    // record begun last.
    std::vector<uint64_t> recordStarts;  // every record appended, in file order

    uint64_t pos() const { return bytes.size(); }

    void u8(uint8_t v) { bytes.push_back(v); }
    void i16(int16_t v) { raw(&v, 2); }
    void i32(int32_t v) { raw(&v, 4); }
    void i64(int64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    void f64(double v) { raw(&v, 8); }
    // The closing zero is the only mark of the end, as no length is written; a zero inside the
    // text would end it early for a reader.
    void str(std::string_view s) {
        raw(s.data(), s.size());
        u8(0);
    }
    // p may not point into bytes itself, since the insert can move the storage that it is reading
    // from.
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    // Overwrites in place, so the size and the offsets handed out stay as they were. All 8 bytes
    // have to exist already; nothing checks that. memcpy() is used because slots are not aligned.
    void patch64(uint64_t at, int64_t v) { std::memcpy(&bytes[at], &v, 8); }
    void patch32(uint64_t at, int32_t v) { std::memcpy(&bytes[at], &v, 4); }
    void patch8(uint64_t at, uint8_t v) { bytes[at] = v; }
    int64_t read64(uint64_t at) const {
        int64_t v;
        std::memcpy(&v, &bytes[at], 8);
        return v;
    }

    // Has to run before the record's tag is written, as it takes the next free position as the
    // start.
    uint64_t begin() {
        recordStarts.push_back(pos());
        return pos();
    }

    // Thread list at offset 32 with placeholder slots; returns the first slot.
    uint64_t threadList(int32_t count) {
        // The list lands at 32 only when this is the first record written after the constructor.
        // Its first slot is then at 37, past the tag and the count.
        begin();
        u8(22);
        i32(count);
        uint64_t first = pos();
        for (int32_t i = 0; i < count; ++i) i64(PLACEHOLDER);
        return first;
    }

    // Writes the whole record with its owned, contended and frame slots open, so threads can be
    // written before the frames and objects they refer to. The contended slot is there even for a
    // thread that waits for nothing and has to be patched separately.
    ThreadRec thread(std::string_view name, int64_t object, int32_t priority, uint8_t daemon,
                     int32_t state, int32_t owned, int32_t frames) {
        ThreadRec t;
        t.offset = begin();
        u8(22);
        str(name);
        t.objectSlot = pos();
        i64(object);
        i32(priority);
        u8(daemon);
        i32(state);
        i32(owned);
        t.ownedSlots = pos();
        for (int32_t i = 0; i < owned; ++i) i64(PLACEHOLDER);
        t.contendedSlot = pos();
        i64(PLACEHOLDER);
        // Opens the frame list inside the thread record. frameHead() uses the same tag for a
        // record of its own; there is no begin() here, so this spot isn't listed as a record
        // start.
        u8(23);
        i32(frames);
        t.frameSlots = pos();
        for (int32_t i = 0; i < frames; ++i) i64(PLACEHOLDER);
        return t;
    }

    // Writes the class in tagged sections: methods, instance fields, static fields, superclass,
    // interfaces, static values, loader. Superclass and interfaces take the given offsets, while
    // static values and the loader are left as placeholders to patch.
    ClassRec klass(const ClassSpec& c) {
        ClassRec r;
        r.offset = begin();
        u8(29);
        i32(c.modifiers);
        str(c.signature);
        str(c.source);
        str(" ");
        // The tag comes once for the method list and again before each method, so a class without
        // methods still has the tag and a zero count.
        u8(20);
        i32(static_cast<int32_t>(c.methods.size()));
        for (const MethodSpec& m : c.methods) {
            u8(20);
            i64(m.id);
            str(m.name);
            str(m.signature);
            str(" ");
            i32(m.modifiers);
            i32(static_cast<int32_t>(m.locals.size()));
            for (const LocalSpec& l : m.locals) {
                str(l.name);
                str(l.signature);
                str(" ");
                i32(l.length);
                i32(l.slot);
                i64(l.start);
            }
            i32(static_cast<int32_t>(m.lines.size()));
            for (auto& [line, start] : m.lines) {
                i32(line);
                i64(start);
            }
        }
        // extra is or-ed into the modifiers, so a static field given as 0x0001 is written as
        // 0x0009 and a spec needn't set the bit itself.
        auto fields = [this](const std::vector<FieldSpec>& fs, int32_t extra) {
            i32(static_cast<int32_t>(fs.size()));
            for (const FieldSpec& f : fs) {
                i32(f.modifiers | extra);
                i64(f.id);
                str(f.name);
                str(f.signature);
                str(f.generic);
            }
        };
        u8(30);
        fields(c.instanceFields, 0);
        u8(31);
        fields(c.staticFields, 0x0008);
        u8(35);
        r.superSlot = pos();
        i64(c.superclass);
        u8(36);
        i32(static_cast<int32_t>(c.interfaces.size()));
        r.interfaceSlots = pos();
        for (int64_t i : c.interfaces) i64(i);
        // No count precedes the static values; their number is that of the static fields described
        // earlier. Both come from the same vector, which keeps them in step.
        u8(31);
        r.staticSlots = pos();
        for (size_t i = 0; i < c.staticFields.size(); ++i) i64(PLACEHOLDER);
        u8(27);
        r.loaderSlot = pos();
        i64(PLACEHOLDER);
        // The class's own fields only; those inherited from a superclass are not in it.
        r.instanceFieldCount = c.instanceFields.size();
        return r;
    }

    // The slots start 13 bytes into the record (tag, class offset, count). slots isn't checked
    // against the fields of the class, so the caller has to add up the whole hierarchy.
    ObjectRec object(int64_t classOffset, int32_t slots) {
        ObjectRec o;
        o.offset = begin();
        u8(7);
        i64(classOffset);
        i32(slots);
        o.slots = pos();
        for (int32_t i = 0; i < slots; ++i) i64(PLACEHOLDER);
        return o;
    }

    uint64_t null() {
        uint64_t at = begin();
        u8(0);
        return at;
    }
    uint64_t boolean(bool v) { return prim(9, &v, 1); }
    uint64_t byte(int8_t v) { return prim(1, &v, 1); }
    uint64_t ch(uint16_t v) { return prim(2, &v, 2); }
    uint64_t shortv(int16_t v) { return prim(8, &v, 2); }
    uint64_t intv(int32_t v) { return prim(5, &v, 4); }
    uint64_t longv(int64_t v) { return prim(6, &v, 8); }
    uint64_t floatv(float v) { return prim(4, &v, 4); }
    uint64_t doublev(double v) { return prim(3, &v, 8); }

    // length counts elements and width is the bytes of one, so three ints take 1 + 4 + 3 * 4 = 17
    // bytes. Nothing checks that tag and width agree.
    uint64_t primArray(uint8_t tag, const void* elements, int32_t length, size_t width) {
        uint64_t at = begin();
        u8(tag);
        i32(length);
        raw(elements, static_cast<size_t>(length) * width);
        return at;
    }
    uint64_t intArray(const std::vector<int32_t>& v) {
        return primArray(15, v.data(), static_cast<int32_t>(v.size()), 4);
    }
    uint64_t byteArray(const std::vector<uint8_t>& v) {
        return primArray(11, v.data(), static_cast<int32_t>(v.size()), 1);
    }
    uint64_t charArray(const std::u16string& v) {
        return primArray(12, v.data(), static_cast<int32_t>(v.size()), 2);
    }
    // Unlike object(), this writes the given values at once, so the elements have to exist already
    // or be patched later. Element k is at offset + 13 + 8 * k.
    uint64_t objectArray(int64_t classOffset, const std::vector<int64_t>& elements) {
        uint64_t at = begin();
        u8(17);
        i64(classOffset);
        i32(static_cast<int32_t>(elements.size()));
        for (int64_t e : elements) i64(e);
        return at;
    }

    // A loader record with zeroed class slots; returns its offset.
    uint64_t loader(int64_t object, const std::vector<int64_t>& classes) {
        // The class slots take the values passed in classes. To reserve slots for later patching,
        // pass that many zeros; the first is 13 bytes into the record.
        uint64_t at = begin();
        u8(26);
        i64(object);
        i32(static_cast<int32_t>(classes.size()));
        for (int64_t c : classes) i64(c);
        return at;
    }

    // Writes only the start of a frame record. The rest, for instance from locals(), has to follow
    // before any other record is begun.
    uint64_t frameHead(int64_t method, std::string_view name, int64_t classOffset) {
        uint64_t at = begin();
        u8(23);
        i64(method);
        str(name);
        i64(classOffset);
        return at;
    }
    // Form C: returns the offset of the first entry; entries start as (0, placeholder).
    uint64_t locals(int64_t location, int32_t live) {
        // Has no begin() because it continues the frame begun by frameHead(). An entry takes 12
        // bytes, so the number of entry k is at first + 12 * k and its offset slot 4 bytes later.
        u8(33);
        i64(location);
        i32(live);
        uint64_t first = pos();
        for (int32_t i = 0; i < live; ++i) {
            i32(0);
            i64(PLACEHOLDER);
        }
        return first;
    }

  private:
    // Copies n bytes from v, so n has to be the size of the type behind the pointer. The record is
    // the tag and the value, with no length.
    uint64_t prim(uint8_t tag, const void* v, size_t n) {
        uint64_t at = begin();
        u8(tag);
        raw(v, n);
        return at;
    }
};

}  // namespace dumptest
