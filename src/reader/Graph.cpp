// The record list, the incoming-reference index and paths (see pldr/Graph.h).
#include "pldr/Graph.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "pldr/Text.h"

namespace pldr {
namespace {

// Walks the records of a dump breadth-first from the thread list, setting one bit for the offset
// where each record starts and, when asked to, noting which slots refer to it. Graph::build sorts
// those (target, slot) pairs so that incoming can search them, and recordHolding scans the bits
// backwards to turn a slot offset into the record around it. referrerOf and shortestPath rest on
// these two lookups, so a graph built without the incoming index yields no path. The slot offsets
// computed by the walk and by the referrer search follow the same layout arithmetic and have to
// change together.
bool indexedTag(uint8_t tag) {
    return tag == TAG_OBJECT || tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(tag) ||
           tag == TAG_THREAD || tag == TAG_FRAME || tag == TAG_CLASS || tag == TAG_CLASS_LOADER;
}

// Null counts as a value record: it is a tag byte with no payload.
bool isValueTag(uint8_t tag) {
    return tag == TAG_NULL || isPrimitiveValueTag(tag);
}

// Fills the mark and edge vectors it is given by reference; they and the dump must outlive it.
// Meant for a single run, since the queue and its head are not reset.
class GraphWalk {
  public:
    GraphWalk(const Dump& d, bool incoming, std::vector<uint64_t>& marks,
              std::vector<Graph::Edge>& edges)
        : d_(d),
          data_(d.data()),
          size_(d.size()),
          incoming_(incoming),
          marks_(marks),
          edges_(edges) {
        // One bit per byte of the dump. The extra word covers a size that is no multiple of 64:
        // 130 bytes give 130 / 64 + 1 = 3 words, enough for offsets 0 to 191.
        marks_.assign(size_ / 64 + 1, 0);
    }

    void run() {
        // The thread list is the only seed, so a record that no chain of references from it
        // reaches stays unmarked.
        take(THREAD_LIST_OFFSET);
        // Breadth-first; the walk waits on memory, so the records some places
        // ahead in the queue are fetched early.
        while (head_ < queue_.size()) {
            // The bound check keeps the look-ahead inside the queue; near its end nothing is
            // prefetched.
            if (head_ + 16 < queue_.size()) __builtin_prefetch(data_ + queue_[head_ + 16]);
            uint64_t off = queue_[head_++];
            // Marks are set when a record is queued, before it is decoded, so one that fails to
            // decode has its mark taken back here. visit fails before it follows any slot, but
            // edges already noted towards the record stay.
            if (!visit(off)) unmark(off);
            // Keep the queue to the frontier of the walk.
            if (head_ > (1u << 20) && head_ * 2 > queue_.size()) {
                // Erasing only once more than half is consumed keeps the copying cheap: with head_
                // at 1,100,000 of 2,000,000 entries, 900,000 are moved. The head must go back to 0
                // with it, as the indexes have shifted.
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }
    }

  private:
    // Offset 130 is word 2, bit 2. There is no range check here, so the offset must lie inside the
    // dump.
    bool marked(uint64_t off) const { return (marks_[off >> 6] >> (off & 63)) & 1; }
    void unmark(uint64_t off) { marks_[off >> 6] &= ~(uint64_t{1} << (off & 63)); }
    // A record at `v`: marked once; value records need nothing more than their bounds.
    void take(int64_t v) {
        // The comparison with the header size is signed, so a negative value is refused before the
        // cast could turn it into a huge offset.
        if (v < static_cast<int64_t>(HEADER_SIZE) || static_cast<uint64_t>(v) >= size_) return;
        auto off = static_cast<uint64_t>(v);
        uint64_t& word = marks_[off >> 6];
        uint64_t bit = uint64_t{1} << (off & 63);
        if (word & bit) return;
        uint8_t tag = data_[off];
        // Value records refer to nothing and are never queued. The thread list is known by its
        // offset alone, so its first byte must not be taken for a value tag.
        if (off != THREAD_LIST_OFFSET && isValueTag(tag)) {
            // The payload has to fit as well: an 8-byte value starting 9 bytes before the end is
            // marked, one starting 8 bytes before it is not.
            if (tag == TAG_NULL || off + 1 + primitiveWidth(tag) <= size_) word |= bit;
            return;
        }
        // Marking before queueing is what ends cycles: a record met again while it waits or after
        // its visit is turned away above.
        word |= bit;
        queue_.push_back(off);
    }
    // A slot at `slot` holding `v`: indexed when it leads to a record of an indexed kind.
    void ref(uint64_t slot, int64_t v) {
        // take makes the same check, but the value is used to resolve and to read a tag before
        // take sees it.
        if (v < static_cast<int64_t>(HEADER_SIZE) || static_cast<uint64_t>(v) >= size_) return;
        // Edge and mark both go to the resolved record, so whoever follows a slot later has to
        // resolve its value too in order to land on the same offset.
        v = d_.resolved(v);
        // The edge is added whether or not the target is already marked: an object held by three
        // slots is visited once but gets three edges.
        if (incoming_ && indexedTag(data_[v]))
            edges_.push_back(Graph::Edge{static_cast<uint64_t>(v), slot});
        take(v);
    }

    bool visit(uint64_t off) {
        if (off == THREAD_LIST_OFFSET) {
            // The slots start 5 bytes into the list, 8 bytes each, so the slot of thread 2 is at
            // THREAD_LIST_OFFSET + 21.
            Expected<uint32_t> n = d_.threadCount();
            if (!n) return false;
            for (uint32_t i = 0; i < *n; ++i)
                ref(THREAD_LIST_OFFSET + 5 + uint64_t{i} * 8, *d_.threadSlot(i));
            return true;
        }
        uint8_t tag = data_[off];
        switch (tag) {
            case TAG_THREAD: {
                Expected<Thread> t = d_.thread(off);
                if (!t) return false;
                // One byte follows the name, so a 4-byte name puts this slot at off + 6.
                // referrerIn repeats the sum to recognise it.
                ref(off + 1 + t->name.size() + 1, t->objectOffset);
                for (uint32_t i = 0; i < t->ownedMonitorCount; ++i)
                    ref(t->ownedSlotsOffset + uint64_t{i} * 8, t->ownedMonitor(i));
                ref(t->contendedSlot, t->contendedMonitor);
                for (uint32_t i = 0; i < t->frameCount; ++i)
                    ref(t->frameSlotsOffset + uint64_t{i} * 8, t->frameOffset(i));
                return true;
            }
            case TAG_FRAME: {
                Expected<Frame> f = d_.frame(off);
                if (!f) return false;
                // take and not ref: the class is reached and marked, but no edge is noted. Class
                // pointers of objects and arrays, superclasses and interfaces are treated alike,
                // so incoming on a class does not list its instances.
                take(f->classOffset);
                // Entries are 12 bytes apart with the value 4 bytes in: the value of entry 2 lies
                // at entriesOffset + 28.
                for (uint32_t i = 0; i < f->liveCount; ++i)
                    ref(f->entriesOffset + uint64_t{i} * 12 + 4, f->entryValue(i));
                return true;
            }
            case TAG_OBJECT: {
                Expected<Object> o = d_.object(off);
                if (!o) return false;
                take(o->classOffset);
                for (uint32_t k = 0; k < o->slotCount; ++k)
                    ref(o->slotsOffset + uint64_t{k} * 8, o->slot(k));
                return true;
            }
            case TAG_CLASS: {
                Expected<const Class*> c = d_.classAt(off);
                if (!c) return false;
                const Class& k = **c;
                take(k.superclass);
                for (int64_t i : k.interfaces) take(i);
                // The first value is one byte past staticsOffset and the rest follow 8 bytes
                // apart.
                for (size_t i = 0; i < k.staticValues.size(); ++i)
                    ref(k.staticsOffset + 1 + i * 8, k.staticValues[i]);
                ref(k.loaderSlot, k.loader);
                return true;
            }
            case TAG_CLASS_LOADER: {
                Expected<ClassLoader> l = d_.loader(off);
                if (!l) return false;
                ref(off + 1, l->objectOffset);
                for (uint32_t i = 0; i < l->classCount; ++i)
                    ref(l->classSlotsOffset + uint64_t{i} * 8, l->classOffset(i));
                return true;
            }
            default:
                break;
        }
        if (tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(tag)) {
            Expected<Array> a = d_.array(off);
            if (!a) return false;
            // A primitive array is decoded only to find out whether it is sound enough to keep its
            // mark; it has no references to follow.
            if (a->isObjectArray()) {
                take(a->classOffset);
                for (uint32_t i = 0; i < a->length; ++i)
                    ref(a->elementsOffset + uint64_t{i} * 8, a->elementOffset(i));
            }
            return true;
        }
        return false;  // nothing the walk knows
    }

    const Dump& d_;
    const uint8_t* data_;
    uint64_t size_;
    bool incoming_;
    std::vector<uint64_t>& marks_;
    std::vector<Graph::Edge>& edges_;
    // Used as a queue by way of head_: entries before head_ are done with, those from it on are
    // still to be visited.
    std::vector<uint64_t> queue_;
    size_t head_ = 0;
};

// A thread that can't be decoded is still named, by its offset: "@4096" for one at 4096.
std::string threadName(const Dump& d, uint64_t thread) {
    Expected<Thread> t = d.thread(thread);
    return t ? quoteString(validUtf8(t->name)) : "@" + std::to_string(thread);
}

}  // namespace

// The graph keeps a pointer to the dump for recordHolding, so the dump has to outlive it.
Graph Graph::build(const Dump& dump, const GraphOptions& options) {
    Graph g;
    g.dump_ = &dump;
    GraphWalk(dump, options.incoming, g.marks_, g.edges_).run();
    // Counts each marked record, value records and the thread list included.
    for (uint64_t w : g.marks_) g.recordCount_ += static_cast<uint64_t>(__builtin_popcountll(w));
    // incoming relies on this order: its binary search needs equal targets side by side, and the
    // second key makes the slots of a target come out ascending.
    std::sort(g.edges_.begin(), g.edges_.end(), [](const Edge& a, const Edge& b) {
        return a.target != b.target ? a.target < b.target : a.slot < b.slot;
    });
    g.edges_.shrink_to_fit();
    return g;
}

// Finds the first marked offset at or after `from`. The end value is the number of bits, which may
// lie past the last byte of the dump, so it can't be mistaken for a record.
uint64_t Graph::RecordRange::next(uint64_t from) const {
    uint64_t end = marks_->size() * 64;
    if (from >= end) return end;
    size_t word = from >> 6;
    // Clears the bits below `from`: for 70 that is bits 0 to 5 of word 1, and if bit 9 is the
    // lowest one left, the result is 64 + 9 = 73.
    uint64_t w = (*marks_)[word] & (~uint64_t{0} << (from & 63));
    // Counting trailing zeros is undefined for a zero word, so the loop leaves only with a set bit
    // in hand.
    while (w == 0) {
        if (++word >= marks_->size()) return end;
        w = (*marks_)[word];
    }
    return word * 64 + static_cast<uint64_t>(__builtin_ctzll(w));
}

// The word index is checked first, so an offset beyond the dump answers false without reading past
// the vector.
bool Graph::isRecord(uint64_t offset) const {
    return offset / 64 < marks_.size() && ((marks_[offset >> 6] >> (offset & 63)) & 1);
}

// Gives the record whose bytes cover the offset. A record's own start needs no decoding; any other
// offset costs a backward scan and a look at the end of the record found.
std::optional<uint64_t> Graph::recordHolding(uint64_t offset) const {
    if (offset / 64 >= marks_.size()) return std::nullopt;
    if (isRecord(offset)) return offset;
    // The nearest record start before the offset.
    size_t word = offset >> 6;
    // Keeps only the bits below the offset: for 130 the mask is 3, leaving bits 0 and 1 of word 2.
    // At a multiple of 64 it is 0 and the scan goes straight to the word before.
    uint64_t w = marks_[word] & ((uint64_t{1} << (offset & 63)) - 1);
    while (w == 0) {
        if (word == 0) return std::nullopt;
        w = marks_[--word];
    }
    // The highest set bit is the nearest start: bit 5 of word 2 has 58 leading zeros, so 128 + 63
    // - 58 = 133.
    uint64_t start = word * 64 + 63 - static_cast<uint64_t>(__builtin_clzll(w));
    Expected<uint64_t> end = recordEnd(*dump_, start);
    // The nearest start may belong to a record that ends before the offset, as in a gap between
    // records; then nothing holds it.
    if (end && offset < *end) return start;
    return std::nullopt;
}

// Slots are returned in ascending order, and the list is empty when the target has no edges or the
// index was not built.
std::vector<uint64_t> Graph::incoming(uint64_t target) const {
    auto lo = std::lower_bound(edges_.begin(), edges_.end(), target,
                               [](const Edge& e, uint64_t t) { return e.target < t; });
    std::vector<uint64_t> out;
    for (auto it = lo; it != edges_.end() && it->target == target; ++it) out.push_back(it->slot);
    return out;
}

uint64_t Graph::memoryBytes() const {
    return marks_.capacity() * sizeof(uint64_t) + edges_.capacity() * sizeof(Edge);
}

// The end is exclusive: the offset just past the last byte of the record. A record that can't be
// decoded gives the error of its decoder.
Expected<uint64_t> recordEnd(const Dump& d, uint64_t off) {
    if (off == THREAD_LIST_OFFSET) {
        Expected<uint32_t> n = d.threadCount();
        if (!n) return n.takeError();
        // With 3 threads the list ends at THREAD_LIST_OFFSET + 29.
        return THREAD_LIST_OFFSET + 5 + uint64_t{*n} * 8;
    }
    Expected<uint8_t> tag = d.tagAt(off);
    if (!tag) return tag.takeError();
    switch (*tag) {
        case TAG_THREAD: {
            Expected<Thread> t = d.thread(off);
            if (!t) return t.takeError();
            return t->end;
        }
        case TAG_FRAME: {
            Expected<Frame> f = d.frame(off);
            if (!f) return f.takeError();
            return f->end;
        }
        case TAG_OBJECT: {
            Expected<Object> o = d.object(off);
            if (!o) return o.takeError();
            return o->slotsOffset + uint64_t{o->slotCount} * 8;
        }
        case TAG_CLASS: {
            Expected<const Class*> c = d.classAt(off);
            if (!c) return c.takeError();
            return (*c)->end;
        }
        case TAG_CLASS_LOADER: {
            Expected<ClassLoader> l = d.loader(off);
            if (!l) return l.takeError();
            return l->classSlotsOffset + uint64_t{l->classCount} * 8;
        }
        case TAG_NULL:
            return off + 1;
        default:
            break;
    }
    if (*tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(*tag)) {
        Expected<Array> a = d.array(off);
        if (!a) return a.takeError();
        return a->end();
    }
    // What is left must be a value record. Decoding it first turns a tag that is no value into an
    // error before its width is used.
    Expected<Value> v = d.value(static_cast<int64_t>(off));
    if (!v) return v.takeError();
    return off + 1 + primitiveWidth(*tag);
}

// A reference from anything but an object field or an array element counts as a root, so static
// fields, locals and loader slots do; an unrecognised slot does not.
bool Referrer::isRoot() const {
    return kind != ObjectField && kind != ArrayElement && kind != Other;
}

namespace {

// `frameThread`: for a local, look among what holds its frame for the
// thread. Only one level: what holds a frame is a thread's frame slot, and a
// corrupt file whose frames hold each other must not send the search round.
Expected<Referrer> referrerIn(const Dump& d, const Graph& g, uint64_t slot, bool frameThread) {
    // The slot is only a byte offset, so the holder is found first, and then the slot is matched
    // against the places where that kind of record keeps references. One that matches none returns
    // with the record set and the kind as constructed.
    std::optional<uint64_t> holder = g.recordHolding(slot);
    if (!holder) return Error{slot, "no record reached holds this offset"};
    Referrer r;
    r.record = *holder;
    r.slot = slot;
    uint64_t off = *holder;
    if (off == THREAD_LIST_OFFSET) {
        r.kind = Referrer::ThreadListSlot;
        // Undoes the sum used in the walk: a slot 21 bytes in gives (21 - 5) / 8 = 2.
        r.index = (slot - THREAD_LIST_OFFSET - 5) / 8;
        return r;
    }
    Expected<uint8_t> tag = d.tagAt(off);
    if (!tag) return tag.takeError();
    // True only at the exact start of an element: with first 100, count 3 and width 8 it accepts
    // 100, 108 and 116, but not 104 or 124.
    auto in = [slot](uint64_t first, uint64_t count, uint64_t width) {
        return slot >= first && slot < first + count * width && (slot - first) % width == 0;
    };
    switch (*tag) {
        case TAG_THREAD: {
            Expected<Thread> t = d.thread(off);
            if (!t) return t.takeError();
            r.thread = off;
            if (slot == off + 1 + t->name.size() + 1) {
                r.kind = Referrer::ThreadObject;
            } else if (in(t->ownedSlotsOffset, t->ownedMonitorCount, 8)) {
                r.kind = Referrer::OwnedMonitor;
                r.index = (slot - t->ownedSlotsOffset) / 8;
            } else if (slot == t->contendedSlot) {
                r.kind = Referrer::ContendedMonitor;
            } else if (in(t->frameSlotsOffset, t->frameCount, 8)) {
                r.kind = Referrer::ThreadFrame;
                r.index = (slot - t->frameSlotsOffset) / 8;
                // The position in the thread's frame slots is also the depth shown for the frame.
                r.depth = static_cast<uint32_t>(r.index);
            }
            return r;
        }
        case TAG_FRAME: {
            Expected<Frame> f = d.frame(off);
            if (!f) return f.takeError();
            if (!in(f->entriesOffset + 4, f->liveCount, 12)) return r;
            r.kind = Referrer::Local;
            // A slot 28 bytes past entriesOffset is entry (28 - 4) / 12 = 2.
            r.index = (slot - f->entriesOffset - 4) / 12;
            // The variable's name is used when the entry has one; otherwise the name is made from
            // the frame slot number, which need not equal the entry index.
            Expected<std::vector<Local>> locals = f->locals();
            if (locals && r.index < locals->size() && (*locals)[r.index].variable)
                r.name = validUtf8((*locals)[r.index].name);
            else
                r.name = "slot" + std::to_string(f->entrySlot(static_cast<uint32_t>(r.index)));
            // The first thread found to hold the frame wins. This needs the incoming index;
            // without it the local is reported with no thread.
            for (uint64_t s : g.incoming(off)) {
                if (!frameThread) break;
                Expected<Referrer> t = referrerIn(d, g, s, false);
                if (t && t->kind == Referrer::ThreadFrame) {
                    r.thread = t->record;
                    r.depth = t->depth;
                    break;
                }
            }
            return r;
        }
        case TAG_OBJECT: {
            Expected<Object> o = d.object(off);
            if (!o) return o.takeError();
            if (!in(o->slotsOffset, o->slotCount, 8)) return r;
            r.kind = Referrer::ObjectField;
            r.index = (slot - o->slotsOffset) / 8;
            // The decoded fields run parallel to the slots, so one index serves both; without a
            // field for it, the slot number stands in.
            Expected<std::vector<FieldValue>> fields = o->fields();
            if (fields && r.index < fields->size())
                r.name = validUtf8((*fields)[r.index].field->name);
            else
                r.name = "slot" + std::to_string(r.index);
            return r;
        }
        case TAG_CLASS: {
            Expected<const Class*> c = d.classAt(off);
            if (!c) return c.takeError();
            const Class& k = **c;
            if (in(k.staticsOffset + 1, k.staticValues.size(), 8)) {
                r.kind = Referrer::StaticField;
                r.index = (slot - k.staticsOffset - 1) / 8;
                r.name = validUtf8(k.staticFields[r.index].name);
            } else if (slot == k.loaderSlot) {
                r.kind = Referrer::ClassLoaderRef;
            }
            return r;
        }
        case TAG_CLASS_LOADER: {
            Expected<ClassLoader> l = d.loader(off);
            if (!l) return l.takeError();
            if (slot == off + 1) {
                r.kind = Referrer::LoaderObject;
            } else if (in(l->classSlotsOffset, l->classCount, 8)) {
                r.kind = Referrer::LoaderClass;
                r.index = (slot - l->classSlotsOffset) / 8;
            }
            return r;
        }
        default:
            break;
    }
    if (*tag == TAG_OBJECT_ARRAY) {
        Expected<Array> a = d.array(off);
        if (!a) return a.takeError();
        if (in(a->elementsOffset, a->length, 8)) {
            r.kind = Referrer::ArrayElement;
            r.index = (slot - a->elementsOffset) / 8;
        }
    }
    return r;
}

}  // namespace

// Lets a local look up its frame's thread; the nested call passes false, which bounds the
// recursion at one level.
Expected<Referrer> referrerOf(const Dump& d, const Graph& g, uint64_t slot) {
    return referrerIn(d, g, slot, true);
}

// Records are decoded again from the dump for their names, and a failure shows as "?" or an
// offset, so there is always a text to return.
std::string describeReferrer(const Dump& d, const Referrer& r) {
    std::string i = std::to_string(r.index);
    switch (r.kind) {
        case Referrer::ThreadListSlot:
            return "slot " + i + " of the thread list";
        case Referrer::ThreadObject:
            return "thread object of thread " + threadName(d, r.record);
        case Referrer::OwnedMonitor:
            return "monitor owned by thread " + threadName(d, r.record);
        case Referrer::ContendedMonitor:
            return "monitor thread " + threadName(d, r.record) + " waits for";
        case Referrer::ThreadFrame:
            return "frame " + i + " of thread " + threadName(d, r.record);
        case Referrer::Local: {
            std::string where = "?";
            Expected<Frame> f = d.frame(r.record);
            if (f) {
                Expected<const Class*> c = f->declaringClass();
                where = (c ? (*c)->javaName() : std::string("?")) + "." + validUtf8(f->methodName);
            }
            std::string s = "local " + r.name + " of " + where;
            // Offset 0 stands for no thread found, in which case the frame and thread part is left
            // out.
            if (r.thread)
                s += " (frame " + std::to_string(r.depth) + " of thread " +
                     threadName(d, r.thread) + ")";
            return s;
        }
        case Referrer::ObjectField:
            return "field " + r.name + " of " + formatRecordRef(d, r.record);
        case Referrer::ArrayElement:
            return "element " + i + " of " + formatRecordRef(d, r.record);
        case Referrer::StaticField: {
            Expected<const Class*> c = d.classAt(r.record);
            return "static " + (c ? (*c)->javaName() : std::string("?")) + "." + r.name;
        }
        case Referrer::ClassLoaderRef:
            return "loader of " + formatRecordRef(d, r.record);
        case Referrer::LoaderObject:
            return "object of " + formatRecordRef(d, r.record);
        case Referrer::LoaderClass:
            return "class slot " + i + " of " + formatRecordRef(d, r.record);
        case Referrer::Other:
            break;
    }
    return "slot at " + std::to_string(r.slot) + " of " + formatRecordRef(d, r.record);
}

// Returns slots from the root to the target: if root slot s1 refers to A, and slot s2 of A to the
// target, the result is {s1, s2}. It is empty when no root is found.
std::vector<uint64_t> shortestPath(const Dump& d, const Graph& g, uint64_t target) {
    // Breadth-first from the target against the references: the first root
    // record met holds the start of a shortest chain.
    std::unordered_map<uint64_t, uint64_t> next;  // record -> the slot it holds on the way
    std::deque<uint64_t> work{target};
    // Entering the target marks it as seen, so a cycle back to it is not queued. Its 0 is never
    // read as a slot, because the loop that builds the path stops at the target.
    next.emplace(target, 0);
    while (!work.empty()) {
        uint64_t cur = work.front();
        work.pop_front();
        for (uint64_t slot : g.incoming(cur)) {
            std::optional<uint64_t> holder = g.recordHolding(slot);
            if (!holder) continue;
            Expected<uint8_t> tag = d.tagAt(*holder);
            // Only objects and object arrays are passed through; a thread, frame, class or loader
            // ends the search.
            bool inner = tag && (*tag == TAG_OBJECT || *tag == TAG_OBJECT_ARRAY);
            if (inner && *holder != THREAD_LIST_OFFSET) {
                // emplace keeps the first slot found for a record, which in a breadth-first search
                // lies on a shortest way to the target.
                if (next.emplace(*holder, slot).second) work.push_back(*holder);
                continue;
            }
            std::vector<uint64_t> path{slot};
            for (uint64_t r = cur; r != target;) {
                // Each record on the way was entered when it was queued, so the lookup succeeds as
                // long as r is the same resolved offset the edges were stored under.
                uint64_t s = next.at(r);
                path.push_back(s);
                int64_t to;
                // Slots follow tag bytes and names and need not be aligned, so the 8 bytes are
                // copied rather than read through a pointer.
                std::memcpy(&to, d.data() + s, 8);
                // The walk went by the array record that stands for an
                // object record beside it.
                r = static_cast<uint64_t>(d.resolved(to));
            }
            return path;
        }
    }
    return {};
}

}  // namespace pldr
