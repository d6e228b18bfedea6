// Retained sizes from the dominator tree (see pldr/Retained.h).
#include <algorithm>
#include <unordered_map>

#include "DumpImpl.h"
#include "pldr/Retained.h"
#include "pldr/Scan.h"
#include "pldr/ShallowSize.h"
#include "pldr/Text.h"

namespace pldr {
namespace {

using detail::loadI32;
using detail::loadI64;

constexpr unsigned PAGE_SHIFT = 12;
// The passes read the records in order: what they read need not stay resident
// in a dump opened with OpenMode::Streaming.
constexpr uint64_t DROP_EVERY = uint64_t{32} << 20;

bool isNodeTag(uint8_t tag) {
    return tag == TAG_OBJECT || tag == TAG_CLASS || tag == TAG_OBJECT_ARRAY ||
           isPrimitiveArrayTag(tag);
}

// What the graph needs of a class: the size of its instances and which of
// their slots hold references that keep their target alive.
struct ClassShape {
    bool isArray = false;
    uint64_t shallow = 0;
    // Indexes into the object's 8-byte slots, in ascending order, so back() is the highest slot an
    // instance must have.
    std::vector<uint32_t> referenceSlots;
};

// Builds the reference graph in two passes over the dump and then works out who dominates whom.
// nodes() numbers the records, rootEdges() writes the edge run of node 0, recordEdges() appends
// one run per record in the same order, and dominators() consumes the edges and fills the result.
// The four share member tables and run once each, in that order; node 0 stands for the root and
// doubles as the "no node" answer.
class Builder {
  public:
    explicit Builder(const Dump& d) : d_(d), data_(d.data()) {}
    Expected<Retained> run();

  private:
    Expected<const ClassShape*> shape(uint64_t classOffset);
    Expected<bool> nodes();
    Expected<bool> rootEdges();
    Expected<bool> recordEdges();
    // The node a slot leads to, 0 for none (null, a primitive value, no record).
    Expected<uint32_t> target(int64_t slot, uint64_t slotAt);
    // The object record of an array whose array record follows it: the
    // array record is the node, and what points at the object leads there.
    bool carried(const RecordSpan& s) const {
        if (d_.isArraysMarker(s.offset)) return true;  // the dump's marker, no array
        return s.tag == TAG_OBJECT && d_.carriesArrays() && d_.contentsOf(s.offset) != 0;
    }
    void dominators();

    const Dump& d_;
    const uint8_t* data_;
    Retained r_;
    // Filled on first use in nodes() and read again in recordEdges(), so a class chain is walked
    // once however many instances it has.
    std::unordered_map<uint64_t, ClassShape> shapes_;
    const ClassShape* lastShape_ = nullptr;
    uint64_t lastClass_ = 0;
    // Narrows lookup() to the nodes of one page, which matters because target() runs for every
    // non-null reference slot.
    std::vector<uint32_t> pageFirst_;  // first node at or after each 4 KB page of the file
    std::vector<uint32_t> classNodes_;
    std::vector<uint64_t> loaderObjects_;
    // The edges of node v are succ_[succStart_[v]] up to, but not including, succ_[succStart_[v +
    // 1]]. Once the passes are done it has one more entry than there are nodes.
    std::vector<uint64_t> succStart_;
    std::vector<uint32_t> succ_;
};

// Returns the node whose record starts exactly at the offset, or 0. Page p owns the nodes from
// pageFirst[p] up to pageFirst[p + 1], so page + 1 has to be a valid index; offset 9000 is in page
// 2 and is searched between entries 2 and 3.
uint32_t lookup(const std::vector<uint64_t>& offsets, const std::vector<uint32_t>& pageFirst,
                uint64_t offset) {
    uint64_t page = offset >> PAGE_SHIFT;
    if (offset == 0 || page + 1 >= pageFirst.size()) return 0;
    auto begin = offsets.begin() + pageFirst[page];
    auto end = offsets.begin() + pageFirst[page + 1];
    auto it = std::lower_bound(begin, end, offset);
    if (it == end || *it != offset) return 0;
    return static_cast<uint32_t>(it - offsets.begin());
}

Expected<const ClassShape*> Builder::shape(uint64_t classOffset) {
    // Runs of objects of one class skip the hash lookup.
    if (lastShape_ && lastClass_ == classOffset) return lastShape_;
    auto it = shapes_.find(classOffset);
    if (it == shapes_.end()) {
        Expected<const Class*> c = d_.classAt(classOffset);
        if (!c) return c.takeError();
        ClassShape s;
        s.isArray = (*c)->isArray();
        if (s.isArray) {
            // The contents of such an array are absent, so its length is unknown and it is sized
            // as an array of length 0. Dropping the leading '[' leaves the element type: "[I" is
            // measured by "I".
            s.shallow = arraySize(fieldBytes((*c)->signature.substr(1)), 0);
        } else {
            Expected<std::vector<InstanceSlot>> slots = d_.instanceSlots(**c);
            if (!slots) return slots.takeError();
            uint64_t bytes = 0;
            for (uint32_t k = 0; k < slots->size(); ++k) {
                const InstanceSlot& is = (*slots)[k];
                std::string_view sig = is.field->signature;
                bytes += fieldBytes(sig);
                bool reference = !sig.empty() && (sig[0] == 'L' || sig[0] == '[');
                // An object held through Reference.referent alone gets no edge, so it is not
                // counted as retained by the reference object. This covers soft, weak and phantom
                // references alike, since all inherit the field.
                bool weak = is.field->name == "referent" &&
                            is.declaringClass->signature == "Ljava/lang/ref/Reference;";
                if (reference && !weak) s.referenceSlots.push_back(k);
            }
            s.shallow = instanceSize(bytes);
        }
        it = shapes_.emplace(classOffset, std::move(s)).first;
    }
    lastClass_ = classOffset;
    // The pointer stays good while shapes_ grows: rehashing an unordered_map does not move its
    // elements.
    lastShape_ = &it->second;
    return lastShape_;
}

// Pass 1: a node per object, array and class record, with its shallow size.
Expected<bool> Builder::nodes() {
    // Node 0 is the root, with offset 0 and no size of its own. Records are numbered from 1, which
    // leaves 0 free to mean "none".
    r_.offsets.push_back(0);
    r_.shallow.push_back(0);
    RecordScanner scan(d_);
    scan.dropPagesEvery(DROP_EVERY);
    RecordSpan s;
    while (scan.next(s)) {
        if (s.tag == TAG_CLASS_LOADER) {
            // The offset is only stored here. Turning it into a node needs the finished page
            // index, so rootEdges() does that later.
            int64_t object = loadI64(data_ + s.offset + 1);
            if (object != 0) loaderObjects_.push_back(static_cast<uint64_t>(object));
            continue;
        }
        if (!isNodeTag(s.tag) || carried(s)) continue;
        uint64_t size = 0;
        if (s.tag == TAG_OBJECT) {
            int64_t cls = loadI64(data_ + s.offset + 1);
            // Rejects null, negative offsets and offsets inside the file header. recordEdges()
            // casts the same field without testing it again and relies on this check.
            if (cls < static_cast<int64_t>(HEADER_SIZE))
                return Error{s.offset, "object record without a class"};
            Expected<const ClassShape*> sh = shape(static_cast<uint64_t>(cls));
            if (!sh) return sh.takeError();
            size = (*sh)->shallow;
            if ((*sh)->isArray) ++r_.arraysWithoutContents;
        } else if (s.tag == TAG_CLASS) {
            // A class record keeps size 0, so its retained size consists of what it dominates.
            classNodes_.push_back(static_cast<uint32_t>(r_.offsets.size()));
        } else {
            // The length follows the tag directly in a primitive array, at byte 1; an object array
            // has its 8-byte class offset in between, which puts the length at byte 9.
            uint64_t lengthAt = s.offset + 1 + (s.tag == TAG_OBJECT_ARRAY ? 8 : 0);
            size = arraySize(arrayElementBytes(s.tag),
                             static_cast<uint32_t>(loadI32(data_ + lengthAt)));
        }
        // Node numbers are 32 bits wide. The highest one handed out is UINT32_MAX - 1, so
        // retainedByClass() can use UINT32_MAX for "no class".
        if (r_.offsets.size() >= UINT32_MAX)
            return Error{s.offset, "more records than the dominator tree can number"};
        r_.offsets.push_back(s.offset);
        r_.shallow.push_back(size);
    }
    if (scan.failed()) return scan.error();
    // One entry for each page the file touches and one more to close the last page's range. A file
    // of 10000 bytes gets (10000 >> 12) + 2 = 4 entries, and entry 3 equals the node count.
    uint64_t pages = (d_.size() >> PAGE_SHIFT) + 2;
    pageFirst_.assign(pages, 0);
    // Starts at 1 so that the root's made-up offset 0 is never found in page 0. The single forward
    // sweep works because the offsets are in ascending order.
    size_t n = 1;
    for (uint64_t p = 0; p < pages; ++p) {
        while (n < r_.offsets.size() && (r_.offsets[n] >> PAGE_SHIFT) < p) ++n;
        pageFirst_[p] = static_cast<uint32_t>(n);
    }
    return true;
}

Expected<uint32_t> Builder::target(int64_t slot, uint64_t slotAt) {
    if (slot == 0) return 0u;
    // Has to come before the lookup: an object whose contents sit in a separate array record has
    // no node of its own, and looking up its offset would end in the error below.
    slot = d_.resolved(slot);
    if (slot < static_cast<int64_t>(HEADER_SIZE) || static_cast<uint64_t>(slot) >= d_.size())
        return Error{slotAt, "slot offset " + std::to_string(slot) + " is out of range"};
    uint8_t tag = data_[slot];
    // Class records are nodes, but a slot leading to one adds no edge. Their only incoming edge is
    // the one from the root in rootEdges(), so the root is the immediate dominator of every class
    // node.
    if (!isNodeTag(tag) || tag == TAG_CLASS) return 0u;
    uint32_t n = lookup(r_.offsets, pageFirst_, static_cast<uint64_t>(slot));
    // The byte looked like a node's tag, yet no numbered record starts there, so the slot points
    // into the middle of something. That is an error, unlike a target with another tag, which
    // counts as no node.
    if (n == 0)
        return Error{slotAt,
                     "slot offset " + std::to_string(slot) + " is not where a record starts"};
    return n;
}

// The root node's edges, with the roots listed for `pldr retained --by=root`.
Expected<bool> Builder::rootEdges() {
    succStart_.push_back(0);
    // Adds the edge and the listed root together. The same object may be added many times, for
    // instance from two locals; the repeats stay in both lists and do not change the dominators,
    // because the search skips a node that already has a number.
    auto add = [this](RetainedRoot root) {
        if (root.node == 0) return;
        succ_.push_back(root.node);
        r_.roots.push_back(std::move(root));
    };
    Expected<std::vector<Thread>> threads = d_.threads();
    if (!threads) return threads.takeError();
    for (uint32_t t = 0; t < threads->size(); ++t) {
        const Thread& th = (*threads)[t];
        RetainedRoot root;
        root.thread = t;
        if (th.objectOffset != 0) {
            Expected<uint32_t> n = target(th.objectOffset, th.offset);
            if (!n) return n.takeError();
            root.node = *n;
            add(root);
        }
        Expected<std::vector<Frame>> frames = th.frames();
        if (!frames) return frames.takeError();
        for (uint32_t depth = 0; depth < frames->size(); ++depth) {
            const Frame& f = (*frames)[depth];
            Expected<std::vector<Local>> locals = f.locals();
            if (!locals) return locals.takeError();
            for (const Local& l : *locals) {
                // The bits of an int or a double could pass for an offset, so only values of
                // reference kind are followed.
                if (l.value.kind != ValueKind::Object && l.value.kind != ValueKind::Array) continue;
                RetainedRoot lr;
                lr.kind = RootKind::Local;
                lr.thread = t;
                lr.frame = depth;
                lr.frameOffset = f.offset;
                lr.name = l.variable ? std::string(l.name) : "slot" + std::to_string(l.slot);
                Expected<uint32_t> n = target(l.valueOffset, f.offset);
                if (!n) return n.takeError();
                lr.node = *n;
                add(std::move(lr));
            }
        }
        std::vector<int64_t> monitors = th.ownedMonitors();
        if (th.contendedMonitor != 0) monitors.push_back(th.contendedMonitor);
        for (int64_t m : monitors) {
            RetainedRoot mr;
            mr.kind = RootKind::Monitor;
            mr.thread = t;
            Expected<uint32_t> n = target(m, th.offset);
            if (!n) return n.takeError();
            mr.node = *n;
            add(mr);
        }
    }
    for (uint32_t c : classNodes_) {
        // Each class gets a direct edge from the root, so classes and whatever their static fields
        // hold count as reachable without any loader or thread leading to them.
        succ_.push_back(c);
        Expected<const Class*> k = d_.classAt(r_.offsets[c]);
        if (!k) return k.takeError();
        for (size_t i = 0; i < (*k)->staticFields.size(); ++i) {
            RetainedRoot sr;
            sr.kind = RootKind::StaticField;
            sr.classOffset = (*k)->offset;
            sr.name = std::string((*k)->staticFields[i].name);
            std::string_view sig = (*k)->staticFields[i].signature;
            if (sig.empty() || (sig[0] != 'L' && sig[0] != '[')) continue;
            Expected<uint32_t> n = target((*k)->staticValues[i], (*k)->staticsOffset);
            if (!n) return n.takeError();
            sr.node = *n;
            // Listed without an edge from the root, because recordEdges() adds the edge from the
            // class node. A direct edge here would make the root the dominator of the object, and
            // the class would lose it from its retained size.
            if (sr.node != 0) r_.roots.push_back(std::move(sr));  // held through the class
        }
    }
    for (uint64_t obj : loaderObjects_) {
        RetainedRoot lr;
        lr.kind = RootKind::Loader;
        Expected<uint32_t> n = target(static_cast<int64_t>(obj), obj);
        if (!n) return n.takeError();
        lr.node = *n;
        add(lr);
    }
    // Closes the run of node 0. succStart_ now has two entries, and recordEdges() continues with
    // node 1.
    succStart_.push_back(succ_.size());
    return true;
}

// Pass 2: the edges of every record, node by node.
Expected<bool> Builder::recordEdges() {
    RecordScanner scan(d_);
    scan.dropPagesEvery(DROP_EVERY);
    RecordSpan s;
    auto edge = [this](int64_t slot, uint64_t at) -> Expected<bool> {
        Expected<uint32_t> n = target(slot, at);
        if (!n) return n.takeError();
        if (*n) succ_.push_back(*n);
        return true;
    };
    while (scan.next(s)) {
        // Must skip exactly the records that nodes() skipped. The runs carry no node number and
        // are matched by position alone, so one record more or less would shift the edges of all
        // later nodes.
        if (!isNodeTag(s.tag) || carried(s)) continue;
        if (s.tag == TAG_OBJECT) {
            Expected<const ClassShape*> sh =
                shape(static_cast<uint64_t>(loadI64(data_ + s.offset + 1)));
            if (!sh) return sh.takeError();
            uint32_t count = static_cast<uint32_t>(loadI32(data_ + s.offset + 9));
            // The slots ascend, so testing the last one covers them all: with reference slots 0
            // and 3 the record needs a count of at least 4.
            if (!(*sh)->isArray && !(*sh)->referenceSlots.empty() &&
                (*sh)->referenceSlots.back() >= count)
                return Error{s.offset,
                             "object record with fewer slots than its class chain has fields"};
            for (uint32_t k : (*sh)->referenceSlots) {
                // The slots start after the tag (1 byte), the class offset (8) and the count (4),
                // hence 13; slot 2 is read at byte 29 of the record.
                uint64_t at = s.offset + 13 + uint64_t{k} * 8;
                Expected<bool> ok = edge(loadI64(data_ + at), at);
                if (!ok) return ok;
            }
        } else if (s.tag == TAG_OBJECT_ARRAY) {
            uint32_t length = static_cast<uint32_t>(loadI32(data_ + s.offset + 9));
            for (uint32_t i = 0; i < length; ++i) {
                uint64_t at = s.offset + 13 + uint64_t{i} * 8;
                Expected<bool> ok = edge(loadI64(data_ + at), at);
                if (!ok) return ok;
            }
        } else if (s.tag == TAG_CLASS) {
            Expected<const Class*> k = d_.classAt(s.offset);
            if (!k) return k.takeError();
            for (size_t i = 0; i < (*k)->staticFields.size(); ++i) {
                std::string_view sig = (*k)->staticFields[i].signature;
                if (sig.empty() || (sig[0] != 'L' && sig[0] != '[')) continue;
                Expected<bool> ok = edge((*k)->staticValues[i], (*k)->staticsOffset + 1 + i * 8);
                if (!ok) return ok;
            }
        }
        // Closes this node's run even when it is empty, as it is for a primitive array.
        succStart_.push_back(succ_.size());
    }
    if (scan.failed()) return scan.error();
    return true;
}

// Lengauer and Tarjan, on the preorder numbers of a depth-first search from
// the root node (numbers from 1; 0 means none).
void Builder::dominators() {
    const size_t nodes = r_.offsets.size();
    // num is indexed by node and gives its preorder number. vertex and parent are indexed by that
    // number; vertex leads back to the node, parent to the number of its parent in the search
    // tree.
    std::vector<uint32_t> num(nodes, 0), vertex(nodes + 1, 0), parent(nodes + 1, 0);
    // Depth-first search without recursion: a stack of nodes and their next edge.
    {
        std::vector<std::pair<uint32_t, uint64_t>> stack;
        uint32_t next = 0;
        num[0] = ++next;
        vertex[next] = 0;
        stack.emplace_back(0, succStart_[0]);
        while (!stack.empty()) {
            // The reference dies when emplace_back() grows the stack, so the edge position is
            // advanced and the parent recorded before the push.
            auto& top = stack.back();
            if (top.second == succStart_[top.first + 1]) {
                stack.pop_back();
                continue;
            }
            uint32_t w = succ_[top.second++];
            if (num[w]) continue;
            num[w] = ++next;
            vertex[next] = w;
            parent[next] = num[top.first];
            stack.emplace_back(w, succStart_[w]);
        }
        // Cuts both tables to the reached nodes; the number of reached nodes, the root included,
        // is read from this size below.
        vertex.resize(next + 1);
        parent.resize(next + 1);
    }
    const uint32_t n = static_cast<uint32_t>(vertex.size() - 1);
    // Predecessors of the reached nodes, by node, as preorder numbers: counted,
    // summed to where each node's run ends, then filled from the ends back,
    // which leaves each node's start where its end was.
    std::vector<uint64_t> predStart(nodes + 1, 0);
    // Edges out of unreached nodes are left out, since such nodes have no number and cannot
    // influence a dominator.
    for (size_t v = 0; v < nodes; ++v)
        if (num[v])
            for (uint64_t e = succStart_[v]; e < succStart_[v + 1]; ++e) ++predStart[succ_[e]];
    uint64_t total = 0;
    // With counts 0, 2, 1 the run ends become 0, 2, 3. The fill below counts them down to 0, 0, 2,
    // so node 1 owns entries 0 and 1, and node 2 owns entry 2.
    for (size_t v = 0; v < nodes; ++v) predStart[v] = total += predStart[v];
    predStart[nodes] = total;
    std::vector<uint32_t> pred(total);
    for (size_t v = 0; v < nodes; ++v)
        if (num[v])
            for (uint64_t e = succStart_[v]; e < succStart_[v + 1]; ++e)
                pred[--predStart[succ_[e]]] = num[v];
    // Taken before the edge tables go. Swapping with an empty vector gives the memory back at
    // once, where clear() would keep the capacity.
    r_.edges = succ_.size();
    std::vector<uint32_t>().swap(succ_);
    std::vector<uint64_t>().swap(succStart_);
    std::vector<uint32_t>().swap(num);

    // All of these are indexed by preorder number. A bucket is a linked list of the vertices that
    // share a semidominator: bucket holds the head, bucketNext the following entry, and 0 ends the
    // list.
    std::vector<uint32_t> semi(n + 1), label(n + 1), ancestor(n + 1, 0), idom(n + 1, 0),
        bucket(n + 1, 0), bucketNext(n + 1, 0), path;
    for (uint32_t k = 0; k <= n; ++k) semi[k] = label[k] = k;
    // Returns the vertex with the smallest semidominator on the linked path from v up to, but
    // excluding, the top of its tree. A vertex not linked yet answers for itself. The explicit
    // path replaces recursion, which a long chain of objects could take too deep.
    auto eval = [&](uint32_t v) {
        if (ancestor[v] == 0) return v;
        path.clear();
        uint32_t x = v;
        while (ancestor[ancestor[x]] != 0) {
            path.push_back(x);
            x = ancestor[x];
        }
        // Works from the top downwards, so each vertex reads an ancestor that is already
        // compressed. With links 5 to 4 to 3 to 2, eval(5) first points 4 at 2 and then 5 at 2,
        // and labels carry the minimum down.
        while (!path.empty()) {
            uint32_t y = path.back();
            path.pop_back();
            uint32_t a = ancestor[y];
            if (semi[label[a]] < semi[label[y]]) label[y] = label[a];
            ancestor[y] = ancestor[a];
        }
        return label[v];
    };
    // Descending order ensures that every vertex numbered above w is already linked when w's
    // predecessors are evaluated. The root, number 1, has no dominator and is left out.
    for (uint32_t w = n; w >= 2; --w) {
        uint32_t node = vertex[w];
        for (uint64_t e = predStart[node]; e < predStart[node + 1]; ++e) {
            uint32_t u = eval(pred[e]);
            if (semi[u] < semi[w]) semi[w] = semi[u];
        }
        bucketNext[w] = bucket[semi[w]];
        bucket[semi[w]] = w;
        uint32_t p = parent[w];
        // Links w under its parent only after its own semidominator is known, and before the
        // parent's bucket is emptied, since eval() there has to see the path through w.
        ancestor[w] = p;
        for (uint32_t v = bucket[p]; v != 0; v = bucketNext[v]) {
            uint32_t u = eval(v);
            idom[v] = semi[u] < semi[v] ? u : p;
        }
        bucket[p] = 0;
    }
    // Runs upwards because idom[w] is smaller than w and therefore already final. If semi[5] is 2
    // and idom[5] was left at 4, with idom[4] equal to 1, then 5 ends up with 1.
    for (uint32_t w = 2; w <= n; ++w)
        if (idom[w] != semi[w]) idom[w] = idom[idom[w]];
    // Only idom and vertex are needed from here on.
    for (std::vector<uint32_t>* v :
         {&pred, &semi, &label, &ancestor, &bucket, &bucketNext, &parent})
        std::vector<uint32_t>().swap(*v);
    std::vector<uint64_t>().swap(predStart);

    // An unreached node keeps idom 0, which is also what a child of the root has, so reached must
    // be consulted before idom means anything.
    r_.idom.assign(nodes, 0);
    r_.reached.assign(nodes, 0);
    r_.retained.assign(nodes, 0);
    for (uint32_t w = 1; w <= n; ++w) {
        uint32_t node = vertex[w];
        r_.reached[node] = 1;
        r_.retained[node] = r_.shallow[node];
        if (w >= 2) r_.idom[node] = vertex[idom[w]];
    }
    // A dominator has a lower number than what it dominates, so going down completes each total
    // before it is passed on. For a chain root, A, B with sizes 0, 16 and 24, B adds 24 to A, and
    // A then adds 40 to the root.
    for (uint32_t w = n; w >= 2; --w) r_.retained[vertex[idom[w]]] += r_.retained[vertex[w]];
    r_.unreached = nodes - n;
}

Expected<Retained> Builder::run() {
    Expected<bool> ok = nodes();
    // After a failure the later steps are skipped and ok still holds the first error.
    if (ok) ok = rootEdges();
    if (ok) ok = recordEdges();
    if (!ok) return ok.takeError();
    dominators();
    return std::move(r_);
}

}  // namespace

// The search starts behind the root's entry, which must be present; offset 0 and offsets where no
// node starts both give 0.
uint32_t Retained::nodeOf(uint64_t offset) const {
    auto it = std::lower_bound(offsets.begin() + 1, offsets.end(), offset);
    if (it == offsets.end() || *it != offset) return 0;
    return static_cast<uint32_t>(it - offsets.begin());
}

Expected<Retained> computeRetained(const Dump& dump) {
    Builder b(dump);
    return b.run();
}

}  // namespace pldr

namespace pldr {

// Sums the reached nodes by class, in the order the classes are first met. Retained sizes overlap
// when one instance dominates another of its class, so only the topmost instance on each path is
// added: if a list node retaining 40 bytes dominates one retaining 24, the class gets 40, not 64.
// r must come from the same dump, because its offsets are read there.
std::vector<ClassRetained> retainedByClass(const Dump& dump, const Retained& r) {
    const uint8_t* data = dump.data();
    const size_t nodes = r.size();
    // A dense class number per node: by class record for objects and object
    // arrays, by type for primitive arrays; none for class records.
    std::vector<ClassRetained> out;
    std::unordered_map<int64_t, uint32_t> byKey;
    std::unordered_map<int64_t, int64_t> arrayClassKey;  // object records' class -> key
    std::vector<uint32_t> cls(nodes, UINT32_MAX);
    for (size_t v = 1; v < nodes; ++v) {
        if (!r.reached[v]) continue;
        uint64_t off = r.offsets[v];
        uint8_t tag = data[off];
        if (tag == TAG_CLASS) continue;
        // Primitive arrays by their tag; so are the records of a primitive
        // array class held in a non-array field, which count under the same name.
        int64_t key = isPrimitiveArrayTag(tag) ? -int64_t{tag} : loadI64(data + off + 1);
        if (tag == TAG_OBJECT) {
            auto alias = arrayClassKey.find(key);
            if (alias == arrayClassKey.end()) {
                int64_t k = key;
                Expected<const Class*> c = dump.classAt(static_cast<uint64_t>(key));
                // A one-dimensional primitive array class gets the key its array records have, so
                // both kinds of record end up in one row. A class that cannot be read keeps its
                // own offset as key.
                if (c && (*c)->signature.size() == 2 && (*c)->signature[0] == '[' &&
                    primitiveTag((*c)->signature[1]) != 0)
                    k = -int64_t{static_cast<uint8_t>(10 + primitiveTag((*c)->signature[1]))};
                alias = arrayClassKey.emplace(key, k).first;
            }
            key = alias->second;
        }
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            ClassRetained c;
            static const char CODES[] = {0, 'B', 'C', 'D', 'F', 'I', 'J', 0, 'S', 'Z'};
            // A primitive array's key is minus its tag; any other negative
            // key is a corrupt class offset, which names no class.
            if (key <= -10 && key > -10 - static_cast<int64_t>(sizeof CODES) &&
                CODES[-key - 10] != 0) {
                c.name = javaTypeName(std::string("[") + CODES[-key - 10]);
            } else {
                Expected<const Class*> k = dump.classAt(static_cast<uint64_t>(key));
                c.name = k ? (*k)->javaName() : "?";
            }
            it = byKey.emplace(key, static_cast<uint32_t>(out.size())).first;
            out.push_back(std::move(c));
        }
        cls[v] = it->second;
        ++out[it->second].count;
        out[it->second].shallow += r.shallow[v];
    }
    // Children lists of the dominator tree, then a depth-first walk that
    // knows how many ancestors of each class stand above the current node.
    std::vector<uint64_t> start(nodes + 1, 0);
    // Counting one place further on makes the running sum produce starts directly: two children of
    // node 0 and one of node 1 give 0, 2, 3.
    for (size_t v = 1; v < nodes; ++v)
        if (r.reached[v]) ++start[r.idom[v] + 1];
    for (size_t v = 0; v < nodes; ++v) start[v + 1] += start[v];
    std::vector<uint32_t> children(start[nodes]);
    {
        // The fill moves its own copy of the starts forward, because the walk below still needs
        // the originals.
        std::vector<uint64_t> fill(start.begin(), start.end() - 1);
        for (size_t v = 1; v < nodes; ++v)
            if (r.reached[v]) children[fill[r.idom[v]]++] = static_cast<uint32_t>(v);
    }
    // For each class, how many of its instances are on the stack at the moment. Entering a node
    // raises its count and leaving it lowers the count again.
    std::vector<uint32_t> active(out.size(), 0);
    std::vector<std::pair<uint32_t, uint64_t>> stack{{0, start[0]}};
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second == start[top.first + 1]) {
            uint32_t c = cls[top.first];
            if (top.first != 0 && c != UINT32_MAX) --active[c];
            stack.pop_back();
            continue;
        }
        uint32_t v = children[top.second++];
        uint32_t c = cls[v];
        if (c != UINT32_MAX) {
            // A count of 0 means no dominator of v has the same class, so v's bytes have not been
            // added to this class through one of them.
            if (active[c] == 0) out[c].retained += r.retained[v];
            ++active[c];
        }
        stack.emplace_back(v, start[v]);
    }
    return out;
}

}  // namespace pldr
