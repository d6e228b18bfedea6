// The walk over everything reachable in a dump, with the checks of `pldr verify`.
#include "pldr/Verify.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "DumpImpl.h"
#include "pldr/Text.h"

namespace pldr {
namespace {

using detail::DumpImpl;
using detail::fits;
using detail::loadI32;
using detail::loadI64;

// What a slot of a given declared signature may hold.
struct SlotType {
    // Bad is the starting state, so a signature that slotTypeFor() does not recognise leaves a
    // slot for which value() tests nothing but the placeholder.
    enum Kind : uint8_t { Primitive, Reference, ArrayRef, Bad };
    Kind kind = Bad;
    uint8_t tag = 0;             // primitive value tag, or the array tag for ArrayRef
    bool anyObject = false;      // declared java.lang.Object: every object fits
    bool componentType = false;  // java.lang.Class.componentType (see Verify.h)
    std::string_view sig;
    const FieldInfo* field = nullptr;
    const Class* owner = nullptr;
    // Set by checkObjectClass() and checkArrayClass() once a class has passed. slot() compares a
    // record's class offset with it, so a run of values of one class asks the subtype question
    // once.
    int64_t okClass = -1;  // the last class accepted for this slot
};

// Decides from the first one or two characters. "[I" gives ArrayRef with the int array tag, "[[I"
// gives ArrayRef with TAG_OBJECT_ARRAY, and "II" stays Bad because a primitive must be one
// character long. The result keeps a view of sig, so the text behind it must outlive the SlotType.
SlotType slotTypeFor(std::string_view sig) {
    SlotType t;
    t.sig = sig;
    if (sig.empty()) return t;
    char c = sig[0];
    if (uint8_t p = primitiveTag(c); p != 0) {
        if (sig.size() == 1) {
            t.kind = SlotType::Primitive;
            t.tag = p;
        }
    } else if (c == 'L') {
        // Three characters is the shortest class type: the L, one character of name and the
        // semicolon.
        if (sig.size() >= 3 && sig.back() == ';') {
            t.kind = SlotType::Reference;
            t.anyObject = sig == "Ljava/lang/Object;";
        }
    } else if (c == '[' && sig.size() >= 2) {
        char e = sig[1];
        // An array of arrays holds record offsets just as an array of objects does, so both share
        // the object array tag. Which class the array has is left to checkArrayClass().
        if (e == 'L' || e == '[') {
            t.kind = SlotType::ArrayRef;
            t.tag = TAG_OBJECT_ARRAY;
        } else if (uint8_t p2 = primitiveTag(e); p2 != 0 && sig.size() == 2) {
            t.kind = SlotType::ArrayRef;
            // A primitive array's tag is its component's value tag plus 10; visit() relies on the
            // same distance when it subtracts 10 to find the element width.
            t.tag = static_cast<uint8_t>(10 + p2);
        }
    }
    return t;
}

bool validTypeSignature(std::string_view sig) {
    size_t i = 0;
    while (i < sig.size() && sig[i] == '[') ++i;
    if (i >= sig.size()) return false;
    if (sig[i] == 'L') return sig.size() - i >= 3 && sig.back() == ';';
    return primitiveTag(sig[i]) != 0 && i + 1 == sig.size();
}

// FIFO of record offsets; its memory follows the frontier of the walk, not the whole dump.
class RingQueue {
  public:
    // head_ and tail_ count pushes and pops and are masked at the moment of access. A full buffer
    // therefore differs from an empty one: the counters are a whole capacity apart, not equal.
    bool empty() const { return head_ == tail_; }
    void push(uint64_t v) {
        // The capacity is 0 or a power of two, which the mask size - 1 needs. Growing first also
        // covers the very first push, when there is no buffer to index yet.
        if (tail_ - head_ == buf_.size()) grow();
        buf_[tail_++ & (buf_.size() - 1)] = v;
    }
    // The queue must not be empty: nothing is checked here, and run() asks empty() before each
    // pop.
    uint64_t pop() { return buf_[head_++ & (buf_.size() - 1)]; }
    // The entry k places behind the next one, or none.
    bool peek(size_t k, uint64_t& v) const {
        // With k = 0 this is the entry pop() would return next; with 16 entries queued, k = 16
        // finds none.
        if (tail_ - head_ <= k) return false;
        v = buf_[(head_ + k) & (buf_.size() - 1)];
        return true;
    }

  private:
    void grow() {
        std::vector<uint64_t> next(buf_.empty() ? 1024 : buf_.size() * 2);
        size_t n = tail_ - head_;
        // The entries have to be moved in queue order, because a larger mask sends the old
        // counters to other places. With 1024 entries and head_ at 1000, entry 1000 goes to place
        // 0, and entry 1024, which had wrapped to place 0, goes to place 24.
        for (size_t i = 0; i < n; ++i) next[i] = buf_[(head_ + i) & (buf_.size() - 1)];
        buf_.swap(next);
        head_ = 0;
        tail_ = n;
    }
    std::vector<uint64_t> buf_;
    size_t head_ = 0, tail_ = 0;
};

// What the walk knows of one class record, created by info() and shared by every record that
// refers to that class. It fills in steps: the statics and the element type at once, the field
// count of the chain and the instance slots when an object first needs them. While bad is set, cls
// and entry are null and must not be followed.
struct ClassInfo {
    const Class* cls = nullptr;
    bool bad = false;
    // Why the class could not be decoded. It is kept until klass() visits the record, so that the
    // reason is told once and not for each object of the class.
    Error error;
    const detail::ClassEntry* entry = nullptr;
    bool slotsBuilt = false;
    bool queued = false;     // its class record is marked and queued for the walk
    uint8_t chainState = 0;  // 0 not asked yet, 1 chainCount known, 2 the chain is broken
    uint64_t chainCount = 0;
    std::vector<SlotType> slots;    // instance slots in object order
    std::vector<SlotType> statics;  // static value slots
    SlotType element;               // for an array class with reference components
    uint64_t count = 0, bytes = 0;  // histogram
};

// Where the value records a slot refers to stand: after the record that
// holds the slot (an object's fields, a class's statics, a frame's locals:
// the writer appends a record's values after it), or before it (an array's
// elements, written before the array record).
enum class ValueOrder : uint8_t { After, Before };

// Where a checked offset was read, for the message.
struct Where {
    enum Kind : uint8_t {
        ThreadListSlot,
        ThreadObject,
        OwnedMonitor,
        ContendedMonitor,
        FrameSlot,
        FrameClass,
        Local,
        ObjectClass,
        ObjectSlot,
        ArrayClass,
        ArrayElement,
        Superclass,
        Interface,
        StaticValue,
        ClassLoaderRef,
        LoaderObject,
        LoaderClass,
    };
    Kind kind;
    uint64_t record;  // the record holding the offset
    uint64_t index = 0;
    // Borrowed, not owned: frame() points it at a SlotType on its own stack, others at an entry of
    // a ClassInfo. It is read when describe() composes a message, so the target must live through
    // the call that gets the Where.
    const SlotType* type = nullptr;
    std::string_view name = {};  // local variable name
};

// Walks the graph of records with a work queue instead of recursion, so deep structures cost no
// stack. threadList() queues the threads; visit() then takes one record at a time, and the method
// for its tag checks it and queues what its slots refer to. Problems go to error() or
// placeholder() and the walk goes on. finish() turns the tallies into the index. The result is
// moved out at the end, so a Walker serves for one run.
class Walker {
  public:
    Walker(const Dump& dump, const DumpImpl& d, const VerifyOptions& opt)
        : dump_(dump), d_(d), data_(d.data), size_(d.size), opt_(opt) {
        // One bit for each byte of the file, as a record may start at any offset. The extra word
        // covers the remainder of the division: 1000 bytes need 1000 / 64 + 1 = 16 words. The
        // marks thus take about an eighth of the file's size.
        marks_.assign(size_ / 64 + 1, 0);
    }

    VerifyResult run();

  private:
    // ---- reporting
    void error(uint64_t offset, std::string message) {
        // The count and the callback get each problem, while the result keeps just the first
        // opt_.keep of them. The diagnostic is moved into the result last, after the callback has
        // seen it.
        ++result_.index.errors;
        Diagnostic dg{offset, std::move(message)};
        if (opt_.report) opt_.report(dg);
        if (result_.diagnostics.size() < opt_.keep) result_.diagnostics.push_back(std::move(dg));
    }
    void error(const Error& e) { error(e.offset, e.what); }
    // A slot never patched. A few are told one by one, as found; a dump cut
    // short (the JVM killed while writing) leaves them by the million: it is
    // told once, with where writing stopped, and the first few listed.
    void placeholder(uint64_t offset, std::string message) {
        // Counted apart from the errors during the walk; reportPlaceholders() adds these to the
        // error count at the end.
        ++result_.index.unpatchedSlots;
        if (placeholders_.size() < LISTED_PLACEHOLDERS) {
            placeholders_.push_back(Diagnostic{offset, std::move(message)});
        }
    }
    void reportPlaceholders();
    static constexpr size_t LISTED_PLACEHOLDERS = 10;
    std::vector<Diagnostic> placeholders_;
    std::string describe(const Where& w) const;

    // ---- marks and work
    __attribute__((always_inline)) bool mark(uint64_t off) {
        // The upper bits of the offset choose the word and the lower six the bit: offset 200 is
        // bit 8 of word 3. The offset must already be known to lie inside the file, since nothing
        // is checked here. The result is true just for the first call with an offset.
        uint64_t& word = marks_[off >> 6];
        uint64_t bit = uint64_t{1} << (off & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    __attribute__((always_inline)) void push(uint64_t off) {
        // Marking happens when a record is queued, not when it is visited. A record that a
        // thousand slots refer to takes one place in the queue, and cycles between objects end by
        // themselves.
        if (mark(off)) work_.push(off);
    }

    // Checks an offset that must be 0 or lead to a record with the given tag;
    // pushes the record. Returns the offset, or 0 when it is 0 or invalid.
    uint64_t ref(int64_t v, uint64_t slotAt, uint8_t tag, bool zeroOk, const Where& w);
    bool inRange(int64_t v, uint64_t slotAt, const Where& w);
    __attribute__((noinline)) void value(int64_t v, uint64_t slotAt, SlotType& t, const Where& w,
                                         uint64_t ownerStart, uint64_t ownerEnd,
                                         ValueOrder order = ValueOrder::After);
    // The common cases of value(), inline: a value of the right tag in its
    // place that needs no further check. Everything else goes to value().
    __attribute__((always_inline)) void slot(int64_t v, uint64_t slotAt, SlotType& t,
                                             const Where& w, uint64_t ownerStart, uint64_t ownerEnd,
                                             ValueOrder order = ValueOrder::After) {
        auto u = static_cast<uint64_t>(v);
        // Staying below size_ - 8 keeps the tag and the eight bytes after it inside the file,
        // enough for the class offset read below and for the widest primitive value. An offset
        // equal to ownerStart is let through, since an object may refer to itself; one further
        // inside the owner goes to value(), which reports it.
        if (v > 0 && u >= listEnd_ && u < size_ - 8 && (u <= ownerStart || u >= ownerEnd)) {
            uint8_t tag = data_[u];
            // Null, primitive and array records must stand where the order demands. Object records
            // are exempt below, because many slots may share one and it may have been written long
            // before.
            const bool placed = order == ValueOrder::Before || u >= ownerEnd;
            switch (t.kind) {
                case SlotType::Primitive:
                    // A boolean is left to value(), which also looks at its byte; for the other
                    // primitives the right tag in the right place is enough.
                    if (tag == t.tag && tag != TAG_BOOLEAN && placed) {
                        ++result_.index.counts.values;
                        return;
                    }
                    break;
                case SlotType::Reference:
                    if (tag == TAG_NULL && placed) {
                        ++result_.index.counts.values;
                        return;
                    }
                    // When the class is not the last one accepted, value() has to ask whether it
                    // fits and may then remember it.
                    if (tag == TAG_OBJECT && (t.anyObject || loadI64(data_ + u + 1) == t.okClass)) {
                        push(u);
                        return;
                    }
                    break;
                case SlotType::ArrayRef:
                    if (tag == TAG_NULL && placed) {
                        ++result_.index.counts.values;
                        return;
                    }
                    if (tag == t.tag && placed &&
                        (tag != TAG_OBJECT_ARRAY || loadI64(data_ + u + 1) == t.okClass)) {
                        push(u);
                        return;
                    }
                    break;
                case SlotType::Bad:
                    break;
            }
        }
        // Nothing has been counted or queued on the way here, so value() can repeat the checks
        // from the start without counting anything twice.
        value(v, slotAt, t, w, ownerStart, ownerEnd, order);
    }
    // A value record (anything but an object record, which many may share)
    // that stands before the record whose slot holds it.
    void misplacedValue(uint64_t off, uint64_t slotAt, const Where& w, uint64_t ownerStart,
                        ValueOrder order);
    void contents(uint64_t off, uint64_t end, ClassInfo& ci);
    void checkObjectClass(uint64_t objectOff, SlotType& t, const Where& w, uint64_t slotAt);
    void checkArrayClass(uint64_t arrayOff, SlotType& t, const Where& w, uint64_t slotAt);

    ClassInfo* info(uint64_t classOff);
    void buildSlots(ClassInfo& ci);
    void buildStatics(ClassInfo& ci);

    void threadList();
    void visit(uint64_t off);
    void thread(uint64_t off);
    void frame(uint64_t off);
    void object(uint64_t off);
    void prefetchSlotTargets(uint64_t off) const;
    void array(uint64_t off);
    void klass(uint64_t off);
    void loader(uint64_t off);
    void finish();

    const Dump& dump_;
    const DumpImpl& d_;
    const uint8_t* data_;
    uint64_t size_;
    const VerifyOptions& opt_;
    VerifyResult result_;
    // The lowest offset a record may have. It begins at the end of the header, and threadList()
    // raises it past the list once the thread count is known.
    uint64_t listEnd_ = HEADER_SIZE;
    std::vector<uint64_t> marks_;
    RingQueue work_;
    // The class of the latest object and its entry, a shortcut for runs of objects of the same
    // class.
    int64_t lastObjectClass_ = -1;
    ClassInfo* lastObjectInfo_ = nullptr;
    // A deque, because adding at its end leaves the existing elements where they are.
    // infoByOffset_, recentInfo_ and lastObjectInfo_ hold plain pointers to them, which a growing
    // vector would break.
    std::deque<ClassInfo> infos_;
    std::unordered_map<uint64_t, ClassInfo*> infoByOffset_;
    uint64_t recentOff_[64] = {};  // a direct-mapped cache in front of infoByOffset_
    ClassInfo* recentInfo_[64] = {};
    // Answers of isSubtypeOf() by class offset and declared signature, so that different fields
    // with the same declared type share them.
    std::map<std::pair<uint64_t, std::string_view>, bool> subtypeCache_;
    // Indexed by the array tag itself. A primitive array record has its length where an object
    // array has its class offset, so there is no ClassInfo to count it in.
    uint64_t primitiveArrays_[20] = {};
    uint64_t primitiveArrayBytes_[20] = {};
    std::vector<uint64_t> classes_, loaders_;
};

std::string Walker::describe(const Where& w) const {
    auto r = std::to_string(w.record);
    auto i = std::to_string(w.index);
    // Comes out empty when there is no field behind the slot, so the same message serves with and
    // without one.
    auto field = [&w]() {
        if (!w.type || !w.type->field) return std::string();
        std::string s = " (field " + std::string(w.type->field->name) + " " +
                        std::string(w.type->field->signature);
        if (w.type->owner) s += " of " + w.type->owner->javaName();
        return s + ")";
    };
    switch (w.kind) {
        case Where::ThreadListSlot:
            return "thread slot " + i + " of the thread list";
        case Where::ThreadObject:
            return "thread object of thread " + r;
        case Where::OwnedMonitor:
            return "owned monitor " + i + " of thread " + r;
        case Where::ContendedMonitor:
            return "contended monitor of thread " + r;
        case Where::FrameSlot:
            return "frame slot " + i + " of thread " + r;
        case Where::FrameClass:
            return "declaring class of frame " + r;
        case Where::Local: {
            std::string s = "local " + i + " of frame " + r;
            if (w.type) s += " (" + std::string(w.name) + " " + std::string(w.type->sig) + ")";
            return s;
        }
        case Where::ObjectClass:
            return "class of object " + r;
        case Where::ObjectSlot:
            return "slot " + i + " of object " + r + field();
        case Where::ArrayClass:
            return "class of array " + r;
        case Where::ArrayElement:
            return "element " + i + " of array " + r;
        case Where::Superclass:
            return "superclass of class " + r;
        case Where::Interface:
            return "interface " + i + " of class " + r;
        case Where::StaticValue:
            return "static value " + i + " of class " + r + field();
        case Where::ClassLoaderRef:
            return "class loader of class " + r;
        case Where::LoaderObject:
            return "loader object of class loader " + r;
        case Where::LoaderClass:
            return "class slot " + i + " of class loader " + r;
    }
    return "slot";
}

// True means that the offset lies in the file, behind the thread list, and that its tag byte can
// be read; whether the whole record fits is not settled here. Callers must deal with 0 first,
// since it would be reported as pointing into the header.
bool Walker::inRange(int64_t v, uint64_t slotAt, const Where& w) {
    // Asked before the range, so that a slot left unpatched is counted as such and not reported as
    // a wild offset.
    if (v == UNWRITTEN_REF) {
        placeholder(slotAt, describe(w) + ": placeholder UNWRITTEN_REF left in the slot");
        return false;
    }
    // The sign is tested before the cast, which would turn a negative offset into a huge positive
    // one.
    if (v < 0 || static_cast<uint64_t>(v) >= size_) {
        error(slotAt, describe(w) + ": offset " + std::to_string(v) +
                          " is out of range (file size " + std::to_string(size_) + ")");
        return false;
    }
    if (static_cast<uint64_t>(v) < listEnd_) {
        error(slotAt,
              describe(w) + ": offset " + std::to_string(v) +
                  (static_cast<uint64_t>(v) < HEADER_SIZE ? " points into the file header"
                                                          : " points into the thread list"));
        return false;
    }
    return true;
}

uint64_t Walker::ref(int64_t v, uint64_t slotAt, uint8_t tag, bool zeroOk, const Where& w) {
    if (v == 0) {
        if (!zeroOk) error(slotAt, describe(w) + ": offset 0 where a record is required");
        return 0;
    }
    if (!inRange(v, slotAt, w)) return 0;
    auto off = static_cast<uint64_t>(v);
    // The tag alone is compared here. The bounds and contents of the record are checked when its
    // turn comes in the queue.
    if (data_[off] != tag) {
        error(slotAt, describe(w) + ": expected " + detail::describeTag(tag) + " at " +
                          std::to_string(off) + ", found tag " + detail::describeTag(data_[off]));
        return 0;
    }
    push(off);
    // Returned also when the record was marked before, so a nonzero result means a valid reference
    // and not a new one.
    return off;
}

ClassInfo* Walker::info(uint64_t off) {
    // The shift leaves the top six bits of the product, an index from 0 to 63. object() looks into
    // the same cache with the same formula, so the two must change together.
    size_t h = (off * 0x9E3779B97F4A7C15ull) >> 58;
    // The pointer is tested too, because an entry not yet used has offset 0 and no ClassInfo.
    if (recentOff_[h] == off && recentInfo_[h]) return recentInfo_[h];
    auto it = infoByOffset_.find(off);
    ClassInfo* ci;
    if (it != infoByOffset_.end()) {
        ci = it->second;
    } else {
        infos_.emplace_back();
        ci = &infos_.back();
        // Entered before the class is decoded, so that a failure is remembered as well: later
        // calls get the same bad entry and do not decode again. The result is not null in either
        // case; callers test bad.
        infoByOffset_.emplace(off, ci);
        Expected<const detail::ClassEntry*> e = d_.classEntry(off);
        if (!e) {
            ci->bad = true;
            ci->error = e.takeError();
        } else {
            ci->entry = *e;
            ci->cls = &(*e)->cls;
            buildStatics(*ci);
        }
    }
    recentOff_[h] = off;
    recentInfo_[h] = ci;
    return ci;
}

// Keeps the order of staticFields, because klass() pairs statics[i] with the i-th static value.
void Walker::buildStatics(ClassInfo& ci) {
    for (const FieldInfo& f : ci.cls->staticFields) {
        SlotType t = slotTypeFor(f.signature);
        t.field = &f;
        t.owner = ci.cls;
        ci.statics.push_back(t);
    }
    // Dropping one bracket gives the component type: "[[I" becomes "[I", an ArrayRef, while "[I"
    // becomes "I", a Primitive, which array() refuses as the class of an object array. For a class
    // that is no array the element stays Bad.
    if (ci.cls->isArray()) ci.element = slotTypeFor(ci.cls->signature.substr(1));
}

// Built only once an object with the matching slot count is met, so that the
// memory spent is bounded by the object records in the file.
void Walker::buildSlots(ClassInfo& ci) {
    ci.slotsBuilt = true;
    // The order of this iteration is taken as the order of the slots in an object: slots[k] types
    // slot k. object() indexes the vector up to chainCount, so exactly that many entries must come
    // out.
    d_.forEachInstanceField(*ci.entry, [&ci](const Class& owner, const FieldInfo& f) {
        SlotType t = slotTypeFor(f.signature);
        t.field = &f;
        t.owner = &owner;
        t.componentType = f.name == "componentType" && owner.signature == "Ljava/lang/Class;";
        ci.slots.push_back(t);
        return true;
    });
}

// Reports an object whose class does not fit the declared type of the slot. The questions are
// ordered by cost: the last accepted class, then the cache, then isSubtypeOf(), which may have to
// follow the class chain.
void Walker::checkObjectClass(uint64_t obj, SlotType& t, const Where& w, uint64_t slotAt) {
    // Nine bytes are the tag and the class offset. A record too short even for them is reported by
    // object() when it is visited.
    if (t.anyObject || !fits(obj, 9, size_)) return;
    int64_t c = loadI64(data_ + obj + 1);
    if (c == t.okClass) return;
    if (c <= 0 || static_cast<uint64_t>(c) >= size_ || data_[c] != TAG_CLASS)
        return;  // reported with the object
    ClassInfo* ci = info(static_cast<uint64_t>(c));
    if (ci->bad) return;
    auto key = std::make_pair(static_cast<uint64_t>(c), t.sig);
    auto it = subtypeCache_.find(key);
    bool fitsType;
    if (it != subtypeCache_.end()) {
        fitsType = it->second;
    } else {
        std::optional<bool> r = dump_.isSubtypeOf(*ci->cls, t.sig);
        fitsType = r.value_or(true);  // unknown: accept
        // Stored before the exception below is applied. That exception depends on the slot, not
        // just on the class and declared type, and must not reach other fields of type Class
        // through the cache.
        subtypeCache_.emplace(key, fitsType);
    }
    // The JVM keeps a class's initialisation lock, an int[0], in Class.componentType.
    if (!fitsType && t.componentType && ci->cls->signature == "[I") fitsType = true;
    if (!fitsType) {
        error(slotAt, describe(w) + ": object " + std::to_string(obj) + " of class " +
                          ci->cls->javaName() + " does not fit the declared type " +
                          javaTypeName(t.sig));
        return;
    }
    // Reached just for a class that was accepted, so each further slot with a misfit is reported
    // again.
    t.okClass = c;
}

// The counterpart of checkObjectClass() for object arrays; a primitive array needs no such check,
// as its tag already tells its type. An unknown answer is accepted here too. Answers are not put
// in subtypeCache_, so okClass alone saves repeated questions.
void Walker::checkArrayClass(uint64_t arr, SlotType& t, const Where& w, uint64_t slotAt) {
    if (!fits(arr, 9, size_)) return;
    int64_t c = loadI64(data_ + arr + 1);
    if (c == t.okClass) return;
    if (c <= 0 || static_cast<uint64_t>(c) >= size_ || data_[c] != TAG_CLASS)
        return;  // reported with the array
    ClassInfo* ci = info(static_cast<uint64_t>(c));
    if (ci->bad) return;
    if (!dump_.isSubtypeOf(*ci->cls, t.sig).value_or(true)) {
        error(slotAt, describe(w) + ": array " + std::to_string(arr) + " of class " +
                          ci->cls->javaName() + " does not fit the declared type " +
                          javaTypeName(t.sig));
        return;
    }
    t.okClass = c;
}

void Walker::misplacedValue(uint64_t off, uint64_t slotAt, const Where& w, uint64_t ownerStart,
                            ValueOrder order) {
    // For elements, array() has compared the position itself, so nothing is left to do. When
    // value() calls this, offsets inside the owner have been refused already, and one above
    // ownerStart therefore lies behind the record. The report does not stop the caller, which
    // still counts or queues the value.
    if (order != ValueOrder::After || off > ownerStart) return;
    error(slotAt,
          describe(w) + ": value record at " + std::to_string(off) +
              " precedes the record that holds it (a record's values are written after it)");
}

// The full check of a typed slot, for whatever slot() did not settle and for callers that come
// here directly. The order matters: zero and the placeholder are dealt with before the offset is
// used to read a tag.
void Walker::value(int64_t v, uint64_t slotAt, SlotType& t, const Where& w, uint64_t ownerStart,
                   uint64_t ownerEnd, ValueOrder order) {
    if (t.kind == SlotType::Bad) {
        // The writer writes nothing for such a signature; only the placeholder can be checked.
        if (v == UNWRITTEN_REF)
            placeholder(slotAt, describe(w) + ": placeholder UNWRITTEN_REF left in the slot");
        return;
    }
    if (v == 0) {
        // Zero is accepted for a class type only. An array or primitive slot needs a record even
        // for null, which for an array is a TAG_NULL record.
        if (t.kind == SlotType::Reference) return;  // an object that got no record
        error(slotAt, describe(w) + ": offset 0 for a value of type " + javaTypeName(t.sig));
        return;
    }
    if (!inRange(v, slotAt, w)) return;
    auto off = static_cast<uint64_t>(v);
    // The start itself is left out, as an object may hold a reference to itself. Without this test
    // a byte in the middle of the record could pass for a tag.
    if (off > ownerStart && off < ownerEnd) {
        error(slotAt,
              describe(w) + ": offset " + std::to_string(off) + " points inside its own record");
        return;
    }
    uint8_t tag = data_[off];
    // Leaving the switch by break means a wrong tag and leads to the common message at the end;
    // the other paths return.
    switch (t.kind) {
        case SlotType::Primitive: {
            if (tag != t.tag) break;
            misplacedValue(off, slotAt, w, ownerStart, order);
            unsigned width = primitiveWidth(tag);
            // The value's bytes follow its tag, hence off + 1. A value cut off by the end of the
            // file is reported and not counted.
            if (!fits(off + 1, width, size_)) {
                error(off,
                      std::string("truncated: the file ends inside a ") + tagName(tag) + " value");
                return;
            }
            if (tag == TAG_BOOLEAN && data_[off + 1] > 1)
                error(off,
                      "boolean value " + std::to_string(data_[off + 1]) + " is neither 0 nor 1");
            ++result_.index.counts.values;
            return;
        }
        case SlotType::Reference:
            if (tag == TAG_NULL) {
                misplacedValue(off, slotAt, w, ownerStart, order);
                ++result_.index.counts.values;
                return;
            }
            if (tag != TAG_OBJECT) break;
            // An object that does not fit is reported and queued all the same, so that its own
            // contents are checked too.
            checkObjectClass(off, t, w, slotAt);
            push(off);
            return;
        case SlotType::ArrayRef:
            if (tag == TAG_NULL) {
                misplacedValue(off, slotAt, w, ownerStart, order);
                ++result_.index.counts.values;
                return;
            }
            if (tag != t.tag) break;
            misplacedValue(off, slotAt, w, ownerStart, order);
            if (tag == TAG_OBJECT_ARRAY) checkArrayClass(off, t, w, slotAt);
            push(off);
            return;
        case SlotType::Bad:
            return;
    }
    std::string expected;
    if (t.kind == SlotType::Primitive)
        expected = detail::describeTag(t.tag);
    else if (t.kind == SlotType::Reference)
        expected = "an object record, tag 7 (TAG_OBJECT), or 0 (TAG_NULL)";
    else
        expected = "an array record, tag " + detail::describeTag(t.tag) + ", or 0 (TAG_NULL)";
    error(slotAt, describe(w) + ": expected " + expected + " for a value of type " +
                      javaTypeName(t.sig) + " at " + std::to_string(off) + ", found tag " +
                      detail::describeTag(tag));
}

// Finds the roots of the walk. If the list cannot be read, nothing is queued and the walk ends at
// once with that error.
void Walker::threadList() {
    detail::Cursor c(data_, size_, THREAD_LIST_OFFSET);
    c.tag(TAG_THREAD, "the thread list");
    uint32_t n = c.count(8, "the thread count");
    if (!c.ok()) {
        error(c.error());
        return;
    }
    // The tag and the count take 5 bytes and each slot 8, so three threads end the list 29 bytes
    // after its start. This is set before the first slot is followed, so that a slot pointing back
    // into the list is refused.
    listEnd_ = THREAD_LIST_OFFSET + 5 + uint64_t{n} * 8;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t at = THREAD_LIST_OFFSET + 5 + uint64_t{i} * 8;
        ref(loadI64(data_ + at), at, TAG_THREAD, false, Where{Where::ThreadListSlot, 32, i});
    }
}

void Walker::visit(uint64_t off) {
    // Whoever queues a record has looked at its tag, so what reaches the default case is an array
    // of some kind.
    switch (data_[off]) {
        case TAG_THREAD:
            thread(off);
            break;
        case TAG_FRAME:
            frame(off);
            break;
        case TAG_OBJECT:
            object(off);
            break;
        case TAG_CLASS:
            klass(off);
            break;
        case TAG_CLASS_LOADER:
            loader(off);
            break;
        default: {
            // Primitive arrays other than boolean[] need no more than their bounds checked.
            uint8_t tag = data_[off];
            // A shortcut past the full decoding. An array that fails a test here falls through to
            // array(), which reports what is wrong. boolean[] goes there as well because its
            // elements have to be looked at.
            if (isPrimitiveArrayTag(tag) && tag != TAG_BOOLEAN_ARRAY && fits(off, 5, size_)) {
                int32_t len = loadI32(data_ + off + 1);
                uint64_t bytes = uint64_t(len) * primitiveWidth(static_cast<uint8_t>(tag - 10));
                // The product computed above means nothing for a negative length, so the sign is
                // tested before it is used. For an int[10] it is 40 bytes, and with the 5 of tag
                // and length 45 are counted.
                if (len >= 0 && fits(off + 5, bytes, size_)) {
                    ++result_.index.counts.arrays;
                    ++primitiveArrays_[tag];
                    primitiveArrayBytes_[tag] += 5 + bytes;
                    break;
                }
            }
            array(off);
            break;
        }
    }
}

void Walker::thread(uint64_t off) {
    Expected<Thread> t = d_.thread(off);
    if (!t) {
        error(t.error());
        return;
    }
    ++result_.index.counts.threads;
    // The slot follows the tag, the name and one closing byte: for a thread at 1000 with a name of
    // 4 bytes it stands at 1006. Zero is allowed here and for the monitors, but not for the
    // frames.
    ref(t->objectOffset, off + 1 + t->name.size() + 1, TAG_OBJECT, true,
        Where{Where::ThreadObject, off});
    if (t->daemon > 1)
        error(t->ownedSlotsOffset - 9,
              "daemon flag " + std::to_string(t->daemon) + " is neither 0 nor 1");
    for (uint32_t i = 0; i < t->ownedMonitorCount; ++i) {
        uint64_t at = t->ownedSlotsOffset + uint64_t{i} * 8;
        ref(loadI64(data_ + at), at, TAG_OBJECT, true, Where{Where::OwnedMonitor, off, i});
    }
    ref(t->contendedMonitor, t->contendedSlot, TAG_OBJECT, true,
        Where{Where::ContendedMonitor, off});
    for (uint32_t i = 0; i < t->frameCount; ++i) {
        uint64_t at = t->frameSlotsOffset + uint64_t{i} * 8;
        int64_t v = loadI64(data_ + at);
        Where w{Where::FrameSlot, off, i};
        // Caught before ref(), which would read a byte of the thread record as a tag and might
        // find it equal to TAG_FRAME by chance.
        if (v >= static_cast<int64_t>(off) && v < static_cast<int64_t>(t->end)) {
            error(at,
                  describe(w) + ": offset " + std::to_string(v) + " points inside its own record");
            continue;
        }
        ref(v, at, TAG_FRAME, false, w);
    }
}

void Walker::frame(uint64_t off) {
    Expected<Frame> f = d_.frame(off);
    if (!f) {
        error(f.error());
        return;
    }
    ++result_.index.counts.frames;
    // Nine bytes hold the tag and the method identifier; the name and one closing byte follow. A
    // frame at 500 with method name "run" has its class slot at 513.
    uint64_t classSlot = off + 9 + f->methodName.size() + 1;
    uint64_t cls = ref(f->classOffset, classSlot, TAG_CLASS, true, Where{Where::FrameClass, off});
    const Class* k = nullptr;
    const MethodInfo* m = nullptr;
    if (cls) {
        ClassInfo* ci = info(cls);
        // A bad class gets no message here, since klass() reports it on its own visit. k and m
        // then stay null, and the locals get the untyped checks below.
        if (!ci->bad) {
            k = ci->cls;
            m = k->methodById(f->methodId);
            if (!m)
                error(off + 1, "frame " + std::to_string(off) + ": method identifier " +
                                   std::to_string(f->methodId) + " is not in the method list of " +
                                   k->javaName());
            else if (m->name != f->methodName)
                error(off + 9, "frame " + std::to_string(off) + ": method name \"" +
                                   std::string(f->methodName) + "\" differs from \"" +
                                   std::string(m->name) + "\" in the method list of " +
                                   k->javaName());
        }
    }
    if (f->localsTag != TAG_LOCALS) return;
    // The writer lists the table's live entries, in table order.
    const LocalVariableInfo* live[64];
    // Up to 64 live locals stay in the array on the stack, which saves an allocation for the usual
    // frame. The 65th copies them all to manyLive, which from then on holds the complete list.
    uint32_t nLive = 0;
    std::vector<const LocalVariableInfo*> manyLive;
    bool resolved = m != nullptr;
    if (m) {
        for (const LocalVariableInfo& v : k->locals(*m)) {
            if (!v.liveAt(f->location)) continue;
            if (nLive < 64)
                live[nLive] = &v;
            else {
                if (manyLive.empty()) manyLive.assign(live, live + 64);
                manyLive.push_back(&v);
            }
            ++nLive;
        }
        // A differing count is reported, but the entries are still paired by position as far as
        // both lists reach.
        if (nLive != f->liveCount)
            error(f->entriesOffset - 4,
                  "frame " + std::to_string(off) + ": live count " + std::to_string(f->liveCount) +
                      ", but " + std::to_string(nLive) + " locals of " + std::string(m->name) +
                      " are live at location " + std::to_string(f->location));
    }
    for (uint32_t i = 0; i < f->liveCount; ++i) {
        // An entry is a slot number of 4 bytes and an offset of 8: entry 2 starts 24 bytes after
        // entriesOffset, and its offset stands at 28.
        uint64_t at = f->entriesOffset + uint64_t{i} * 12;
        int32_t slot = loadI32(data_ + at);
        int64_t v = loadI64(data_ + at + 4);
        const LocalVariableInfo* var = nullptr;
        // Picks the list that is complete: live up to 64 entries, manyLive beyond that.
        if (resolved && i < nLive) var = nLive <= 64 ? live[i] : manyLive[i];
        Where w{Where::Local, off, i};
        if (var && var->slot != slot) {
            error(at, describe(w) + ": slot " + std::to_string(slot) + ", but the live local " +
                          std::to_string(i) + " of the table (" + std::string(var->name) +
                          ") has slot " + std::to_string(var->slot));
            // Once the slot numbers disagree, the declared type may belong to another variable, so
            // the value is checked without one.
            var = nullptr;
        }
        if (var) {
            SlotType t = slotTypeFor(var->signature);
            w.type = &t;
            w.name = var->name;
            value(v, at + 4, t, w, off, f->end);
        } else {
            // Without its table entry the value's type is unknown; check the offset only.
            if (v == 0) continue;
            if (!inRange(v, at + 4, w)) continue;
            auto vo = static_cast<uint64_t>(v);
            uint8_t tag = data_[vo];
            // The tag decides what is worth visiting: objects and arrays are queued, while a null
            // or a primitive value refers to nothing further.
            if (tag == TAG_OBJECT || tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(tag))
                push(vo);
            else if (tag != TAG_NULL && !isPrimitiveValueTag(tag)) {
                error(at + 4, describe(w) + ": expected a value record at " + std::to_string(vo) +
                                  ", found tag " + detail::describeTag(tag));
                continue;
            }
            if (tag != TAG_OBJECT) misplacedValue(vo, at + 4, w, off, ValueOrder::After);
        }
    }
}

void Walker::object(uint64_t off) {
    ++result_.index.counts.objects;
    // The fixed part is 13 bytes: the tag, the class offset of 8 and the slot count of 4.
    if (!fits(off, 13, size_)) {
        error(off, "truncated: the file ends inside an object record");
        return;
    }
    int64_t cv = loadI64(data_ + off + 1);
    int32_t n = loadI32(data_ + off + 9);
    // The sign comes first, so that a negative count is not turned into a huge size.
    if (n < 0 || !fits(off + 13, uint64_t(n) * 8, size_)) {
        error(off + 9, n < 0 ? "object " + std::to_string(off) + ": slot count " +
                                   std::to_string(n) + " is negative"
                             : "truncated: the file ends inside the " + std::to_string(n) +
                                   " slots of object " + std::to_string(off));
        return;
    }
    uint64_t end = off + 13 + uint64_t(n) * 8;
    // An error here ends the visit before the class's histogram and the slots are touched; the
    // object itself has been counted above.
    if (std::optional<Error> overlap = d_.claim(off, end, "object record")) {
        error(*overlap);
        return;
    }
    ClassInfo* ci;
    if (cv == lastObjectClass_) {
        ci = lastObjectInfo_;
    } else {
        // A class already checked and queued needs no second look.
        size_t h = (static_cast<uint64_t>(cv) * 0x9E3779B97F4A7C15ull) >> 58;
        // queued tells that ref() has already accepted and pushed this class, so its tag and mark
        // need not be touched again. That spares a visit to distant memory for each object.
        if (cv > 0 && recentOff_[h] == static_cast<uint64_t>(cv) && recentInfo_[h] &&
            recentInfo_[h]->queued) {
            ci = recentInfo_[h];
        } else {
            uint64_t cls = ref(cv, off + 1, TAG_CLASS, false, Where{Where::ObjectClass, off});
            ci = cls ? info(cls) : nullptr;
            if (ci) ci->queued = true;
        }
        if (ci) {
            lastObjectClass_ = cv;
            lastObjectInfo_ = ci;
        }
    }
    if (ci && !ci->bad) {
        // Count and size go to the class of the object, with the header included: two slots make
        // 13 + 16 = 29 bytes.
        ++ci->count;
        ci->bytes += end - off;
    }
    // Asked once for each class. A broken chain is remembered as state 2, so later objects of the
    // class do not ask again.
    if (ci && !ci->bad && ci->chainState == 0) {
        Expected<uint64_t> count = d_.chainFieldCount(*ci->entry);
        ci->chainState = count ? 1 : 2;
        ci->chainCount = count ? *count : 0;
    }
    if (!ci || ci->bad || ci->chainState != 1) {
        // Without the class chain the slots cannot be typed; look for placeholders only.
        for (int32_t k = 0; k < n; ++k)
            if (loadI64(data_ + off + 13 + uint64_t(k) * 8) == UNWRITTEN_REF)
                placeholder(off + 13 + uint64_t(k) * 8,
                            "slot " + std::to_string(k) + " of object " + std::to_string(off) +
                                ": placeholder UNWRITTEN_REF left in the slot");
        return;
    }
    // An array reached as a plain object has no slots of its own. It must be handled before the
    // count is compared with the class's instance fields.
    if (n == 0 && ci->cls->isArray()) {
        contents(off, end, *ci);
        return;
    }
    // A wrong count ends the visit here. Past this point n equals the length of the slots vector,
    // which makes the indexing below valid.
    if (static_cast<uint64_t>(n) != ci->chainCount) {
        error(off + 9, "object " + std::to_string(off) + ": slot count " + std::to_string(n) +
                           ", but the class chain of " + ci->cls->javaName() + " has " +
                           std::to_string(ci->chainCount) + " instance fields");
        return;
    }
    if (!ci->slotsBuilt) buildSlots(*ci);
    const uint8_t* p = data_ + off + 13;
    for (int32_t k = 0; k < n; ++k) {
        // A reference and not a copy, so that the okClass learned from one object serves the next
        // object of the class.
        SlotType& t = ci->slots[static_cast<size_t>(k)];
        int64_t v = loadI64(p + uint64_t(k) * 8);
        slot(v, off + 13 + uint64_t(k) * 8, t, Where{Where::ObjectSlot, off, uint64_t(k), &t}, off,
             end);
    }
}

// The array record after a slotless object record of an array class, in a
// dump that carries them; without it the array's elements are unknown.
void Walker::contents(uint64_t off, uint64_t end, ClassInfo& ci) {
    // Three outcomes are possible for a dump that carries arrays: a TAG_NULL directly after the
    // object means that the contents were left out, which is counted; a matching array record is
    // walked; anything else is an error.
    if (!dump_.carriesArrays()) {
        ++result_.index.arraysWithoutContents;
        return;
    }
    uint64_t c = dump_.contentsOf(off);
    if (c == 0) {
        // end is where the next record would begin, and it may equal the file size, hence the
        // bound before the tag is read.
        if (end < size_ && data_[end] == TAG_NULL) {
            ++result_.index.arraysWithoutContents;
            return;
        }
        error(end, "object " + std::to_string(off) + " of array class " + ci.cls->javaName() +
                       ": the dump carries arrays, but no array record of that class follows it");
        return;
    }
    Expected<Array> a = dump_.array(c);
    if (!a) {
        error(a.error());
        return;
    }
    // The bytes join the object's class, but the count does not change, as object() has counted
    // this array already.
    ci.bytes += a->end() - c;
    if (!a->isObjectArray()) return;
    for (uint32_t i = 0; i < a->length; ++i) {
        uint64_t at = a->elementsOffset + uint64_t{i} * 8;
        int64_t v = loadI64(data_ + at);
        if (v == 0) continue;  // a null element
        // Unlike in array(), the default order applies: null and array records of the elements are
        // expected behind this array record, not before it.
        slot(v, at, ci.element, Where{Where::ArrayElement, c, i}, c, a->end());
    }
}

void Walker::array(uint64_t off) {
    Expected<Array> a = d_.array(off);
    if (!a) {
        error(a.error());
        return;
    }
    ++result_.index.counts.arrays;
    uint64_t bytes = a->end() - off;
    if (!a->isObjectArray()) {
        ++primitiveArrays_[a->tag];
        primitiveArrayBytes_[a->tag] += bytes;
        if (a->tag == TAG_BOOLEAN_ARRAY)
            for (uint32_t i = 0; i < a->length; ++i)
                if (data_[a->elementsOffset + i] > 1) {
                    // One report is enough for an array; the loop stops at the first element that
                    // is neither 0 nor 1.
                    error(a->elementsOffset + i, "element " + std::to_string(i) +
                                                     " of boolean array " + std::to_string(off) +
                                                     " is neither 0 nor 1");
                    break;
                }
        return;
    }
    // Zero is not allowed: an object array must name its class, which gives the declared type of
    // its elements.
    uint64_t cls = ref(a->classOffset, off + 1, TAG_CLASS, false, Where{Where::ArrayClass, off});
    ClassInfo* ci = cls ? info(cls) : nullptr;
    if (ci && !ci->bad) {
        ++ci->count;
        ci->bytes += bytes;
        // Bad means that the class is no array or that its component type is not recognised,
        // Primitive that it is an array such as int[]. ci is then cleared, and the elements are
        // checked by tag alone.
        if (ci->element.kind != SlotType::Reference && ci->element.kind != SlotType::ArrayRef) {
            error(off + 1, "object array " + std::to_string(off) + " has class " +
                               ci->cls->javaName() + ", which is not an array of references");
            ci = nullptr;
        }
    } else {
        ci = nullptr;
    }
    for (uint32_t i = 0; i < a->length; ++i) {
        uint64_t at = a->elementsOffset + uint64_t{i} * 8;
        int64_t v = loadI64(data_ + at);
        if (v == 0) continue;  // a null element
        Where w{Where::ArrayElement, off, i};
        // The elements' records are written before the array record.
        if (v != UNWRITTEN_REF && v >= static_cast<int64_t>(off)) {
            // The element is not followed after this report. The placeholder is exempt from the
            // comparison, so that it reaches the check that counts unpatched slots.
            error(at, describe(w) + ": offset " + std::to_string(v) +
                          " does not precede the array record (elements are written first)");
            continue;
        }
        if (ci) {
            // With Before, slot() and value() do not ask for the element to stand behind the
            // array; the comparison with off above has settled the position.
            slot(v, at, ci->element, w, off, a->end(), ValueOrder::Before);
        } else if (inRange(v, at, w)) {
            uint8_t tag = data_[v];
            if (tag == TAG_OBJECT || tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(tag))
                push(static_cast<uint64_t>(v));
        }
    }
}

void Walker::klass(uint64_t off) {
    ClassInfo* ci = info(off);
    // The one place where a class that cannot be decoded is reported. Other methods skip it in
    // silence, relying on ref() having queued it for this visit.
    if (ci->bad) {
        error(ci->error);
        return;
    }
    ++result_.index.counts.classes;
    // Classes that could not be decoded do not get here, so finish() may follow cls for each entry
    // without a test.
    classes_.push_back(off);
    const Class& c = *ci->cls;
    if (!validTypeSignature(c.signature))
        error(off + 5, "class " + std::to_string(off) + ": signature \"" +
                           std::string(c.signature) + "\" is not a type signature");
    for (const FieldInfo& f : c.instanceFields) {
        if (f.isStatic())
            error(f.offset, "class " + c.javaName() + ": instance field " + std::string(f.name) +
                                " has the static modifier");
        if (!validTypeSignature(f.signature))
            error(f.offset, "class " + c.javaName() + ": field " + std::string(f.name) +
                                " signature \"" + std::string(f.signature) +
                                "\" is not a type signature");
    }
    for (const FieldInfo& f : c.staticFields) {
        if (!f.isStatic())
            error(f.offset, "class " + c.javaName() + ": static field " + std::string(f.name) +
                                " lacks the static modifier");
        if (!validTypeSignature(f.signature))
            error(f.offset, "class " + c.javaName() + ": field " + std::string(f.name) +
                                " signature \"" + std::string(f.signature) +
                                "\" is not a type signature");
    }
    // Ancestors are written before the class. One that is not is still
    // visited, so that what is wrong with it is told too.
    Where sw{Where::Superclass, off};
    // An offset beyond the file is left to ref() in the other branch, which reports it as out of
    // range. So are 0, which means no superclass, and the placeholder.
    if (c.superclass != 0 && c.superclass != UNWRITTEN_REF &&
        c.superclass >= static_cast<int64_t>(off) && static_cast<uint64_t>(c.superclass) < size_) {
        error(c.superclassSlot,
              describe(sw) + ": offset " + std::to_string(c.superclass) +
                  " does not precede the class record (ancestors are written first)");
        // The order has been reported already, so the tag is tested in silence and the class
        // queued only when it is one.
        if (data_[c.superclass] == TAG_CLASS) push(static_cast<uint64_t>(c.superclass));
    } else {
        ref(c.superclass, c.superclassSlot, TAG_CLASS, true, sw);
    }
    // A chain that runs in a cycle has a superclass that does not precede its
    // subclass, reported above; objects of such classes get no typed checks.
    for (size_t i = 0; i < c.interfaces.size(); ++i)
        ref(c.interfaces[i], c.interfaceSlots + i * 8, TAG_CLASS, true,
            Where{Where::Interface, off, i});
    for (size_t i = 0; i < c.staticValues.size(); ++i) {
        // Relies on there being a static field for each static value, in the same order.
        SlotType& t = ci->statics[i];
        // One byte stands before the values, then come 8 bytes for each: the slot of value 2 is at
        // staticsOffset + 17. The record's own bounds are passed so that a value must stand behind
        // the class.
        value(c.staticValues[i], c.staticsOffset + 1 + i * 8, t,
              Where{Where::StaticValue, off, i, &t}, off, c.end);
    }
    uint64_t ld =
        ref(c.loader, c.loaderSlot, TAG_CLASS_LOADER, true, Where{Where::ClassLoaderRef, off});
    (void)ld;
}

void Walker::loader(uint64_t off) {
    Expected<ClassLoader> l = d_.loader(off);
    if (!l) {
        error(l.error());
        return;
    }
    ++result_.index.counts.loaders;
    loaders_.push_back(off);
    ref(l->objectOffset, off + 1, TAG_OBJECT, true, Where{Where::LoaderObject, off});
    for (uint32_t i = 0; i < l->classCount; ++i) {
        uint64_t at = l->classSlotsOffset + uint64_t{i} * 8;
        // Following a loader's classes brings in those that no object or frame refers to. Zero is
        // accepted as an empty slot.
        ref(loadI64(data_ + at), at, TAG_CLASS, true, Where{Where::LoaderClass, off, i});
    }
}

void Walker::reportPlaceholders() {
    Index& ix = result_.index;
    if (ix.unpatchedSlots == 0) return;
    // Where writing stopped: a file cut short keeps the room reserved ahead
    // of the writer, all zero.
    uint64_t end = size_;
    while (end > 0 && data_[end - 1] == 0) --end;
    // One past the last byte that is not zero: in a file of 4096 bytes with zeros from 3000 on,
    // this is 3000. The field is set just when some slot was left unpatched.
    ix.writtenEnd = end;
    // With ten or fewer, the list below is complete and needs no summary.
    if (ix.unpatchedSlots > LISTED_PLACEHOLDERS) {
        error(end, "incomplete dump: writing stopped at offset " + std::to_string(end) + " of " +
                       std::to_string(size_) + " bytes; " + std::to_string(ix.unpatchedSlots) +
                       " slots were never patched, the first " +
                       std::to_string(LISTED_PLACEHOLDERS) + " follow");
    }
    for (Diagnostic& dg : placeholders_) error(dg.offset, std::move(dg.message));
    // The loop has counted the listed ones through error(), so just the rest is added next. With
    // 25 unpatched slots that is 1 for the summary, 10 listed and 15 added, 26 in all.
    placeholders_.clear();
    // Each slot counts as a problem, told or not.
    ix.errors += ix.unpatchedSlots - std::min<uint64_t>(ix.unpatchedSlots, LISTED_PLACEHOLDERS);
}

void Walker::finish() {
    Index& ix = result_.index;
    reportPlaceholders();
    // The walk meets classes in queue order. Sorting by offset makes the index ordered, and makes
    // the record named as the first in the message below the one with the lowest offset.
    std::sort(classes_.begin(), classes_.end());
    std::sort(loaders_.begin(), loaders_.end());
    // One class record per class and loader.
    std::map<std::pair<std::string_view, int64_t>, uint64_t> seen;
    for (uint64_t off : classes_) {
        const Class& c = *info(off)->cls;
        // The loader is part of the key, since two loaders may each define a class of the same
        // name.
        auto [it, fresh] = seen.emplace(std::make_pair(c.signature, c.loader), off);
        if (!fresh)
            error(off, "class " + c.javaName() + " has a second class record (the first is at " +
                           std::to_string(it->second) + ")");
    }
    ix.classes = classes_;
    ix.loaders = loaders_;
    // One line per type name: an array reached as a plain object record joins its array records.
    std::map<std::string, HistogramEntry> byName;
    auto add = [&byName](std::string name, int64_t classOffset, uint64_t count, uint64_t bytes) {
        HistogramEntry& e = byName[name];
        // The first contribution names the line and gives its class offset; later ones add to the
        // sums. The classes are added before the primitive tallies, so a real class offset is kept
        // over the 0 that those pass.
        if (e.name.empty()) {
            e.name = std::move(name);
            e.classOffset = classOffset;
        }
        e.count += count;
        e.bytes += bytes;
    };
    for (const ClassInfo& ci : infos_)
        if (!ci.bad && ci.count)
            add(ci.cls->javaName(), static_cast<int64_t>(ci.cls->offset), ci.count, ci.bytes);
    // Picked by the tag's distance from TAG_BYTE_ARRAY, so the order must follow that of the tags.
    static const char* const names[] = {"byte[]", "char[]", "double[]", "float[]",  "int[]",
                                        "long[]", "",       "short[]",  "boolean[]"};
    for (uint8_t tag = TAG_BYTE_ARRAY; tag <= TAG_BOOLEAN_ARRAY; ++tag)
        if (primitiveArrays_[tag])
            add(names[tag - TAG_BYTE_ARRAY], 0, primitiveArrays_[tag], primitiveArrayBytes_[tag]);
    // The map hands out its entries by name, so the histogram is sorted by type name.
    for (auto& [name, e] : byName) ix.histogram.push_back(std::move(e));
}

// Gives hints to the processor and reports nothing. The record is still waiting in the queue and
// has not been checked, so its count and offsets are tested here before use.
void Walker::prefetchSlotTargets(uint64_t off) const {
    uint64_t first;
    if (!fits(off, 13, size_)) return;
    if (data_[off] == TAG_OBJECT) {
        first = off + 13;
    } else if (data_[off] == TAG_OBJECT_ARRAY) {
        first = off + 13;  // tag, class offset, length: the same 13 bytes
    } else {
        return;
    }
    int32_t n = loadI32(data_ + off + 9);
    if (n <= 0) return;
    // Eight slots at most, which bounds the work spent on a large array.
    uint64_t count = n < 8 ? uint64_t(n) : 8;
    if (!fits(first, count * 8, size_)) return;
    for (uint64_t k = 0; k < count; ++k) {
        int64_t v = loadI64(data_ + first + k * 8);
        if (v > 0 && static_cast<uint64_t>(v) < size_) __builtin_prefetch(data_ + v);
    }
}

VerifyResult Walker::run() {
    const Header& h = d_.header;
    if (!h.zeroPrefix) error(0, "bytes 0 to 7 of the header are not zero");
    // Must come before the walk: it queues the first records and sets the lower bound that every
    // offset is compared with.
    threadList();
    // Breadth-first, which follows the order in which the writer appended most records.
    // The walk is bound by memory latency: the records 32 places ahead are
    // fetched, and the targets of the slots of the one 16 places ahead.
    while (!work_.empty()) {
        uint64_t ahead;
        if (work_.peek(32, ahead)) __builtin_prefetch(data_ + ahead);
        if (work_.peek(16, ahead)) prefetchSlotTargets(ahead);
        // The offset is taken out by value before the visit, which may push and so replace the
        // queue's buffer.
        visit(work_.pop());
    }
    finish();
    return std::move(result_);
}

}  // namespace

// Runs one walk and returns its result. Problems in the dump come back in that result and through
// options.report, which is called while the walk is still going on. dump and options are held by
// reference until then.
VerifyResult verify(const Dump& dump, const VerifyOptions& options) {
    return Walker(dump, *dump.impl_, options).run();
}

}  // namespace pldr
