// Internals of the reader shared by Dump.cpp and Verify.cpp.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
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

// Where the 0 byte that ends a text lies, remembered for texts longer than a
// few hundred bytes: whatever offsets the file makes the reader start texts
// at, no byte of it is searched twice for a long one. Intervals [start, end]
// with end the first 0 byte at or after start (or the file's size when there
// is none) are either disjoint or share their end, so the interval with the
// greatest start at or below an offset answers for it when it reaches it.
class TextEnds {
  public:
    static constexpr uint64_t QUICK_SEARCH = 256;
    uint64_t find(const uint8_t* data, uint64_t size, uint64_t from);

  private:
    std::map<uint64_t, uint64_t> ends_;
};

// Records longer than BIG bytes, by start, so that no two records the
// reader takes overlap where that would let their items be gone over more
// than once: a record that starts inside a long one, or a long one that
// overlaps another, is an error. Short records may overlap each other (a
// corrupt offset into the middle of one); each costs at most BIG bytes.
// A bit per 4 KB page of the file says where long records are, so that the
// check of a short record elsewhere costs one bit.
class LongRecords {
  public:
    static constexpr uint64_t BIG = 1024;
    void init(uint64_t size) {
        size_ = size;
        pages_.assign((size >> PAGE_SHIFT) / 64 + 1, 0);
    }
    // The record at [start, end): nothing (and a long one is remembered), or
    // the error at `start` when it overlaps a long record that starts elsewhere.
    std::optional<Error> claim(uint64_t start, uint64_t end, const char* what);
    // The start of the first long record after `offset`, or `none`.
    uint64_t nextStart(uint64_t offset, uint64_t none) const;

  private:
    static constexpr unsigned PAGE_SHIFT = 12;
    bool pageMarked(uint64_t page) const { return (pages_[page >> 6] >> (page & 63)) & 1; }
    std::map<uint64_t, std::pair<uint64_t, const char*>> long_;  // start -> end, kind
    std::vector<uint64_t> pages_;
    uint64_t size_ = 0;  // of the file: no record's pages lie beyond it
};

// Sequential reader over the mapping. The first failure sticks: later reads
// return zeros and the error describes the first problem.
class Cursor {
  public:
    Cursor(const uint8_t* data, uint64_t size, uint64_t pos)
        : data_(data), size_(size), pos_(pos), limit_(size) {}
    // Texts found through `ends`; reading stops at `limit` (a record that
    // follows), said as `what` ("the class record at 1234").
    Cursor(const uint8_t* data, uint64_t size, uint64_t pos, TextEnds& ends)
        : data_(data), size_(size), pos_(pos), limit_(size), ends_(&ends) {}
    void limitTo(uint64_t limit, std::string what) {
        if (limit >= size_) return;
        limit_ = limit;
        limitWhat_ = std::move(what);
    }

    uint64_t pos() const { return pos_; }
    bool ok() const { return ok_; }
    // The first failure was the end of the file (or of the limit) inside a read.
    bool ranOut() const { return ranOut_; }
    uint64_t remaining() const { return pos_ <= limit_ ? limit_ - pos_ : 0; }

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
    // A count followed by `count` items of at least `minItemSize` bytes each,
    // and at most `most` of them (0: no bound but the bytes left).
    uint32_t count(uint64_t minItemSize, const char* what, uint32_t most = 0);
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
    // Replaces the first failure (once it is the end of the file) by one at
    // another offset: the count that claimed more than the file holds.
    void blame(uint64_t offset, std::string what) {
        error_ = Error{offset, std::move(what)};
        blamed_ = true;
    }
    bool blamed() const { return blamed_; }
    Error error() const { return error_; }

  private:
    bool need(uint64_t n, const char* what) {
        if (!ok_) return false;
        if (fits(pos_, n, limit_)) return true;
        runOut(what, n);
        return false;
    }
    void runOut(const char* what, uint64_t n);

    const uint8_t* data_;
    uint64_t size_;
    uint64_t pos_;
    uint64_t limit_;
    std::string limitWhat_;
    TextEnds* ends_ = nullptr;
    bool ok_ = true;
    bool ranOut_ = false;
    bool blamed_ = false;
    Error error_;
};

struct ClassEntry {
    Class cls;
    // A class record that could not be read keeps its error, so that no
    // offset is parsed twice, whatever refers to it how often.
    bool unreadable = false;
    Error readError;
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
    mutable TextEnds textEnds;
    mutable LongRecords longRecords;
    // Bytes read by class record parses that failed: past twice the file's
    // size no further class record is read (each read is bounded by the
    // file, so the reads of all of them stay linear in it).
    mutable uint64_t failedClassBytes = 0;
    // Dump::threads(), checked once.
    mutable std::optional<Expected<std::vector<Thread>>> threads;
    mutable std::unique_ptr<Index> index;
    mutable std::unordered_map<std::string_view, uint64_t> bySignature;

    ~DumpImpl();

    // Checks an offset read from a slot: not the placeholder, not negative,
    // inside the file, not in the header. 0 is rejected too; callers that
    // accept 0 test for it first.
    Expected<uint64_t> target(int64_t value, uint64_t slotOffset, const char* what) const;

    // Claims [start, end) for a record (see LongRecords).
    std::optional<Error> claim(uint64_t start, uint64_t end, const char* what) const {
        return longRecords.claim(start, end, what);
    }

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
            if (it == classCache.end() || it->second->unreadable) return;
            cur = it->second.get();
        }
    }
};

// Parses the class record at `offset`, reading no further than `limit`.
Expected<Class> parseClass(const DumpImpl& d, uint64_t offset, uint64_t limit);

}  // namespace detail
}  // namespace pldr
