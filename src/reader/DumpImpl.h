// Internals of the reader shared by Dump.cpp and Verify.cpp.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pldr/Dump.h"
#include "pldr/Verify.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the reader loads little-endian numbers with memcpy; add byte swapping for this host"
#endif

namespace pldr {
namespace detail {

// Bounds check without overflow: [offset, offset + length) lies in [0, size).
inline bool fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

inline uint8_t loadU8(const uint8_t* p) {
    return *p;
}
inline int16_t loadI16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline int32_t loadI32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline int64_t loadI64(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string describeTag(uint8_t tag);  // "7 (TAG_OBJECT)", "10 (no such tag)"

// Sequential reader over the mapping. The first failure sticks: later reads
// return zeros and the error describes the first problem.
class Cursor {
  public:
    Cursor(const uint8_t* data, uint64_t size, uint64_t pos)
        : data_(data), size_(size), pos_(pos) {}

    uint64_t pos() const { return pos_; }
    bool ok() const { return ok_; }
    uint64_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }

    uint8_t u8(const char* what) {
        if (!need(1, what)) return 0;
        return data_[pos_++];
    }
    int32_t i32(const char* what) {
        if (!need(4, what)) return 0;
        int32_t v = loadI32(data_ + pos_);
        pos_ += 4;
        return v;
    }
    int64_t i64(const char* what) {
        if (!need(8, what)) return 0;
        int64_t v = loadI64(data_ + pos_);
        pos_ += 8;
        return v;
    }
    std::string_view str(const char* what);
    // Reads a tag byte and checks it.
    bool tag(uint8_t expected, const char* what);
    // A count followed by `count` items of at least `minItemSize` bytes each.
    uint32_t count(uint64_t minItemSize, const char* what);
    bool skip(uint64_t n, const char* what) {
        if (!need(n, what)) return false;
        pos_ += n;
        return true;
    }
    void fail(uint64_t offset, std::string what) {
        if (!ok_) return;
        ok_ = false;
        error_ = Error{offset, std::move(what)};
    }
    Error error() const { return error_; }

  private:
    bool need(uint64_t n, const char* what) {
        if (!ok_) return false;
        if (fits(pos_, n, size_)) return true;
        fail(pos_, std::string("truncated: the file ends at ") + std::to_string(size_) +
                       " inside " + what + " (" + std::to_string(n) + " bytes)");
        return false;
    }

    const uint8_t* data_;
    uint64_t size_;
    uint64_t pos_;
    bool ok_ = true;
    Error error_;
};

struct ClassEntry {
    Class cls;
    // Instance fields of the whole class chain, computed once (see chainFieldCount).
    enum : uint8_t { Unknown, Known, Failed, Pending } chainState = Unknown;
    uint64_t chainCount = 0;
    Error chainError;
};

struct DumpImpl {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    void* map = nullptr;
    size_t mapLength = 0;
    std::vector<uint8_t> owned;
    Header header;
    uint64_t threadListEnd = 0;
    bool carriesArrays = false;  // see Dump::carriesArrays
    uint64_t arraysMarker = 0;   // its marker record's offset
    // The array class of a slotless object record at `offset`, or null.
    const Class* slotlessArrayClass(uint64_t offset) const;

    mutable std::unordered_map<uint64_t, std::unique_ptr<ClassEntry>> classCache;
    mutable std::unique_ptr<Index> index;
    mutable std::unordered_map<std::string_view, uint64_t> bySignature;

    ~DumpImpl();

    // Checks an offset read from a slot: not the placeholder, not negative,
    // inside the file, not in the header. 0 is rejected too; callers that
    // accept 0 test for it first.
    Expected<uint64_t> target(int64_t value, uint64_t slotOffset, const char* what) const;

    Expected<Thread> thread(uint64_t offset) const;
    Expected<Frame> frame(uint64_t offset) const;
    Expected<const ClassEntry*> classEntry(uint64_t offset) const;
    Expected<Object> object(uint64_t offset) const;
    Expected<Array> array(uint64_t offset) const;
    Expected<ClassLoader> loader(uint64_t offset) const;
    Expected<Value> value(int64_t offset) const;
    // The number of instance fields of a class and all its superclasses. Each
    // class's count is kept, so the cost over all classes is linear in their
    // number; a chain that runs in a cycle or leaves the file is an error.
    Expected<uint64_t> chainFieldCount(const ClassEntry& e) const;
    // Calls f(declaringClass, field) for each instance field in object slot
    // order; stops early when f returns false. Only after chainFieldCount succeeded.
    template <class F>
    void forEachInstanceField(const ClassEntry& e, F&& f) const {
        const ClassEntry* cur = &e;
        for (;;) {
            for (const FieldInfo& fi : cur->cls.instanceFields)
                if (!f(cur->cls, fi)) return;
            if (cur->cls.superclass == 0) return;
            auto it = classCache.find(static_cast<uint64_t>(cur->cls.superclass));
            if (it == classCache.end()) return;
            cur = it->second.get();
        }
    }
};

Expected<Class> parseClass(const uint8_t* data, uint64_t size, uint64_t offset);

}  // namespace detail
}  // namespace pldr
