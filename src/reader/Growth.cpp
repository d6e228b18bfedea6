// What grew between two dumps (see pldr/Growth.h).
#include "pldr/Growth.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

#include "pldr/Retained.h"
#include "pldr/Text.h"

namespace pldr {
namespace {

// Compares two dumps by pairing their nodes and reports, per class name, the change in counts and
// sizes and what the second dump has that found no partner. Side wraps a dump with its Retained
// data and gives the type and the ordered references of a node. Pairing starts from classes and
// threads that match by name and follows references of paired nodes in step. Node 0 means "no
// node" throughout, which is why loops over nodes start at 1. The pairing has to be complete
// before the added nodes are counted, as an unpaired node is simply one it never got to.
bool isReference(std::string_view signature) {
    return !signature.empty() && (signature[0] == 'L' || signature[0] == '[');
}

// One dump's side of the comparison: its dominator tree, and the type and
// the references of each node, in the order of the record's slots.
class Side {
  public:
    // The dump is borrowed and must outlive this object; the Retained is moved in and owned.
    Side(const Dump& d, Retained r) : d_(d), r_(std::move(r)) {}

    const Dump& dump() const { return d_; }
    const Retained& retained() const { return r_; }
    uint32_t node(uint64_t offset) const { return offset ? r_.nodeOf(offset) : 0; }
    uint32_t node(const Value& v) const {
        // Primitive and null values have no node, so they become 0, which pair refuses.
        if (v.kind != ValueKind::Object && v.kind != ValueKind::Array) return 0;
        return node(v.offset);
    }
    bool isClass(uint32_t n) const { return d_.data()[r_.offsets[n]] == TAG_CLASS; }

    // What a node is an instance of ("java.util.HashMap", "byte[]"); a
    // class record is "class " and its signature, so that it pairs only
    // with a class record of the same signature.
    const std::string& type(uint32_t n) {
        // The name is cached under a key that is cheap to get, so text is built once per class and
        // not once per node.
        const uint64_t off = r_.offsets[n];
        const uint8_t tag = d_.data()[off];
        int64_t key;
        if (isPrimitiveArrayTag(tag)) {
            key = -int64_t{tag};
        } else if (tag == TAG_CLASS) {
            // The three kinds of key can't meet: primitive arrays use -1 to -255, class records
            // start below -256 (one at offset 1000 gets -1256), and instances use the positive
            // offset of their class.
            key = -static_cast<int64_t>(off) - 256;
        } else if (tag == TAG_OBJECT) {
            Expected<Object> o = d_.object(off);
            // Key 0 is shared by objects that can't be decoded; they all get the name "?".
            key = o ? o->classOffset : 0;
        } else {
            Expected<Array> a = d_.array(off);
            key = a ? a->classOffset : 0;
        }
        auto it = types_.find(key);
        if (it != types_.end()) return it->second;
        std::string name = "?";
        if (isPrimitiveArrayTag(tag) || tag == TAG_OBJECT_ARRAY) {
            Expected<Array> a = d_.array(off);
            Expected<std::string> sig = a ? a->signature() : Expected<std::string>(a.error());
            if (sig) name = javaTypeName(*sig);
        } else if (tag == TAG_CLASS) {
            Expected<const Class*> c = d_.classAt(off);
            if (c) name = "class " + std::string((*c)->signature);
        } else if (key > 0) {
            Expected<const Class*> c = d_.classAt(static_cast<uint64_t>(key));
            if (c) name = (*c)->javaName();
        }
        // References into an unordered_map survive later insertions, so the caller may keep the
        // result while other types are added.
        return types_.emplace(key, std::move(name)).first->second;
    }

    // The nodes a node refers to, one entry per reference slot (0 where it
    // holds no node), in slot order: a paired record's entries pair by index.
    std::vector<uint32_t> references(uint32_t n) const {
        std::vector<uint32_t> out;
        const uint64_t off = r_.offsets[n];
        const uint8_t tag = d_.data()[off];
        if (tag == TAG_OBJECT) {
            Expected<Object> o = d_.object(off);
            if (!o || o->slotCount == 0) return out;
            Expected<std::vector<FieldValue>> fields = o->fields();
            if (!fields) return out;
            // Primitive fields get no entry, but a null reference gets a 0 to hold its place: for
            // an int, a null String and a list the result is {0, node of the list}.
            for (const FieldValue& f : *fields)
                if (isReference(f.field->signature)) out.push_back(node(f.value));
        } else if (tag == TAG_OBJECT_ARRAY) {
            Expected<Array> a = d_.array(off);
            if (!a) return out;
            out.reserve(a->length);
            for (uint32_t i = 0; i < a->length; ++i) {
                // An element that can't be read still adds its 0; leaving it out would shift the
                // later ones against the other dump.
                Expected<Value> v = a->element(i);
                out.push_back(v ? node(*v) : 0);
            }
        } else if (tag == TAG_CLASS) {
            Expected<const Class*> c = d_.classAt(off);
            if (!c) return out;
            const Class& k = **c;
            for (size_t i = 0; i < k.staticFields.size() && i < k.staticValues.size(); ++i) {
                if (!isReference(k.staticFields[i].signature)) continue;
                Expected<Value> v = d_.value(k.staticValues[i]);
                out.push_back(v ? node(*v) : 0);
            }
            // The class's loader object comes last: a root of its own.
            if (k.loader > 0) {
                Expected<ClassLoader> l = d_.loader(static_cast<uint64_t>(k.loader));
                // A negative offset is raised to 0 before the cast, so it ends as node 0 and not
                // as a huge offset.
                out.push_back(l ? node(static_cast<uint64_t>(std::max<int64_t>(l->objectOffset, 0)))
                                : 0);
            }
        }
        return out;
    }

  private:
    const Dump& d_;
    Retained r_;
    std::unordered_map<int64_t, std::string> types_;
};

// Builds a one-to-one matching. A pair once made is never undone, so the order in which candidates
// are offered decides the result.
class Pairing {
  public:
    Pairing(Side& a, Side& b)
        : a_(a), b_(b), pairOf_(b.retained().size(), 0), taken_(a.retained().size(), 0) {}

    // Classes are offered before threads, and both before anything reached through references. The
    // queue is first in, first out, so nodes near these starting points are paired before distant
    // ones.
    void run(GrowthComparison& out) {
        classes(out);
        threads();
        while (!work_.empty()) {
            // The pair is copied out, since pop_front destroys the element.
            auto [x, y] = work_.front();
            work_.pop_front();
            std::vector<uint32_t> rx = a_.references(x);
            std::vector<uint32_t> ry = b_.references(y);
            // If an array grew from 3 to 5 elements, the first three are offered by index and the
            // other two find no partner here.
            const size_t n = std::min(rx.size(), ry.size());
            for (size_t i = 0; i < n; ++i) pair(rx[i], ry[i]);
        }
    }
    // Node 0 is never paired, so a stored 0 can mean that there is no partner.
    bool paired(uint32_t nodeOfB) const { return pairOf_[nodeOfB] != 0; }

  private:
    void pair(uint32_t x, uint32_t y) {
        // Each node is used at most once on either side, and the first match wins.
        if (x == 0 || y == 0 || taken_[x] || pairOf_[y]) return;
        // On differing types neither node is marked, so both can still be paired by another route.
        if (a_.type(x) != b_.type(y)) return;
        taken_[x] = 1;
        pairOf_[y] = x;
        work_.emplace_back(x, y);
    }

    // Classes by signature (the k-th of a signature with the k-th, in file
    // order, where several loaders define one); their jmethodIDs compared.
    void classes(GrowthComparison& out) {
        std::map<std::string_view, std::vector<const Class*>> first;
        for (const Class* c : a_.dump().classes()) first[c->signature].push_back(c);
        std::map<std::string_view, size_t> used;
        for (const Class* c : b_.dump().classes()) {
            auto it = first.find(c->signature);
            if (it == first.end()) continue;
            // Counts how many classes of this signature were matched so far: with two in the first
            // dump and three in the second, the third finds k at 2 and stays unpaired.
            size_t& k = used[c->signature];
            if (k >= it->second.size()) continue;
            const Class* other = it->second[k++];
            for (const MethodInfo& m : c->methods) {
                // Only methods present in both classes are compared; one that was added or removed
                // counts neither way.
                const MethodInfo* o = other->methodByName(m.name, m.signature);
                if (o == nullptr) continue;
                ++out.methodsCompared;
                if (o->id != m.id) ++out.methodsDiffering;
            }
            pair(a_.node(other->offset), b_.node(c->offset));
        }
    }

    // Threads by name (the k-th of a name with the k-th), their objects, and
    // the locals of the frames from the bottom of the stack up while both
    // run the same method.
    void threads() {
        Expected<std::vector<Thread>> tx = a_.dump().threads();
        Expected<std::vector<Thread>> ty = b_.dump().threads();
        // If the threads of either dump can't be read, the pairing goes on from the classes alone.
        if (!tx || !ty) return;
        // The keys view the names of the threads in tx, which therefore has to live until the loop
        // below is done.
        std::map<std::string_view, std::vector<const Thread*>> byName;
        for (const Thread& t : *tx) byName[t.name].push_back(&t);
        std::map<std::string_view, size_t> used;
        for (const Thread& y : *ty) {
            auto it = byName.find(y.name);
            if (it == byName.end()) continue;
            size_t& k = used[y.name];
            if (k >= it->second.size()) continue;
            const Thread& x = *it->second[k++];
            pair(a_.node(static_cast<uint64_t>(std::max<int64_t>(x.objectOffset, 0))),
                 b_.node(static_cast<uint64_t>(std::max<int64_t>(y.objectOffset, 0))));
            Expected<std::vector<Frame>> fx = x.frames();
            Expected<std::vector<Frame>> fy = y.frames();
            if (!fx || !fy) continue;
            // The bottom frame is the last in the list: with 5 frames against 7, i = 1 compares
            // index 4 with index 6, and the two extra frames at the top are never looked at.
            for (size_t i = 1; i <= fx->size() && i <= fy->size(); ++i) {
                const Frame& p = (*fx)[fx->size() - i];
                const Frame& q = (*fy)[fy->size() - i];
                Expected<const Class*> cp = p.declaringClass();
                Expected<const Class*> cq = q.declaringClass();
                // The first differing method ends the comparison, since the frames above it belong
                // to different calls. Locals that can't be read, further down, skip just their own
                // frame.
                if (p.methodName != q.methodName || !cp || !cq ||
                    (*cp)->signature != (*cq)->signature)
                    break;
                Expected<std::vector<Local>> lx = p.locals();
                Expected<std::vector<Local>> ly = q.locals();
                if (!lx || !ly) continue;
                // Locals are matched by slot number and not by position, as the two frames may
                // have different sets of live locals.
                for (const Local& l : *lx)
                    for (const Local& m : *ly)
                        if (l.slot == m.slot) pair(a_.node(l.value), b_.node(m.value));
            }
        }
    }

    Side& a_;
    Side& b_;
    std::vector<uint32_t> pairOf_;  // node of the second dump -> node of the first
    std::vector<uint8_t> taken_;    // node of the first dump paired
    // Pairs already made whose references are still to be compared.
    std::deque<std::pair<uint32_t, uint32_t>> work_;
};

// Class records and unreached nodes are left out of count and bytes. The retained total is read
// from node 0, the top of the dominator tree.
DumpTotals totalsOf(const Dump& d, const Retained& r) {
    DumpTotals t;
    for (uint32_t v = 1; v < r.size(); ++v) {
        if (!r.reached[v] || d.data()[r.offsets[v]] == TAG_CLASS) continue;
        ++t.count;
        t.bytes += r.shallow[v];
    }
    t.retained = r.retained[0];
    t.arraysWithoutContents = r.arraysWithoutContents;
    return t;
}

}  // namespace

// Computes the retained data for both dumps and hands it on; the first failure is returned and
// nothing is compared.
Expected<GrowthComparison> compareGrowth(const Dump& first, const Dump& second, size_t sample,
                                         GrowthOrder order) {
    Expected<Retained> ra = computeRetained(first);
    if (!ra) return ra.takeError();
    Expected<Retained> rb = computeRetained(second);
    if (!rb) return rb.takeError();
    return compareGrowth(first, std::move(*ra), second, std::move(*rb), sample, order);
}

GrowthComparison compareGrowth(const Dump& first, Retained firstRetained, const Dump& second,
                               Retained secondRetained, size_t sample, GrowthOrder order) {
    Side a(first, std::move(firstRetained));
    Side b(second, std::move(secondRetained));
    GrowthComparison out;
    // The parameters were moved into the sides above, so from here on the data must be read
    // through them.
    out.totals[0] = totalsOf(first, a.retained());
    out.totals[1] = totalsOf(second, b.retained());

    // Counts, sizes and retained sizes by class name (one row for a name
    // that several loaders define).
    std::unordered_map<std::string, size_t> rows;
    // The map stores an index and not a pointer because the vector may move when a row is added.
    // For the same reason a returned reference is good only until the next call.
    auto row = [&](const std::string& name) -> ClassGrowth& {
        auto it = rows.find(name);
        if (it == rows.end()) {
            it = rows.emplace(name, out.classes.size()).first;
            out.classes.emplace_back();
            out.classes.back().name = name;
        }
        return out.classes[it->second];
    };
    for (int s = 0; s < 2; ++s) {
        const Side& side = s == 0 ? a : b;
        for (const ClassRetained& c : retainedByClass(side.dump(), side.retained())) {
            ClassGrowth& g = row(c.name);
            // Adding rather than assigning is what merges classes of the same name; s picks the
            // column, 0 for the first dump and 1 for the second.
            g.count[s] += c.count;
            g.bytes[s] += c.shallow;
            g.retained[s] += c.retained;
        }
    }

    Pairing pairing(a, b);
    pairing.run(out);
    const Retained& r = b.retained();
    // Applies the same filter as totalsOf, so each node counted for the second dump ends up either
    // paired or added.
    for (uint32_t v = 1; v < r.size(); ++v) {
        if (!r.reached[v] || b.isClass(v)) continue;
        if (pairing.paired(v)) {
            ++out.paired;
            continue;
        }
        ++out.added;
        ClassGrowth& g = row(b.type(v));
        ++g.added;
        // Keeps the offsets of the first few added nodes in node order; a sample of 0 keeps none.
        if (g.sample.size() < sample) g.sample.push_back(r.offsets[v]);
    }

    auto key = [order](const ClassGrowth& g) {
        switch (order) {
            case GrowthOrder::Retained:
                return g.retainedChange();
            case GrowthOrder::Count:
                return g.countChange();
            case GrowthOrder::Bytes:
                break;
        }
        return g.bytesChange();
    };
    std::sort(out.classes.begin(), out.classes.end(),
              [&](const ClassGrowth& x, const ClassGrowth& y) {
                  // Largest growth first, so classes that shrank come last. Equal keys fall back
                  // to the change in bytes and then to the name, which is unique per row and makes
                  // the order repeatable.
                  if (key(x) != key(y)) return key(x) > key(y);
                  if (x.bytesChange() != y.bytesChange()) return x.bytesChange() > y.bytesChange();
                  return x.name < y.name;
              });
    return out;
}

}  // namespace pldr
