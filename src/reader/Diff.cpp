/*
 * Compares the contents of two dumps record by record and collects the differences, since the same
 * content may lie at different offsets in each. The walk starts at the threads, matched by
 * position, and follows references; objects, classes and loaders met on the way are paired one to
 * one and queued, while values and arrays are compared on the spot. Once the queue is empty,
 * classes not yet paired are matched by signature and the queue is drained again. Totals are
 * checked last, because they depend on everything paired before. Unreadable records count as
 * differences, but an unreadable thread list ends the comparison with an error.
 */
#include "pldr/Diff.h"

#include "pldr/Format.h"
#include "pldr/Text.h"
#include "pldr/Verify.h"

#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pldr {

namespace {

// A tag by its name and number ("TAG_NULL (0)"), as the format names it.
std::string tagText(uint8_t tag) {
    const char* name = tagName(tag);
    // A tag without a name still gets its number, as in "(77)".
    return (name != nullptr ? std::string(name) + " (" : std::string("(")) + std::to_string(tag) +
           ")";
}

// Thread state bits by their meaning and number ("WAITING (parked, suspended; 1049233)").
std::string stateText(int32_t state) {
    const std::string details = threadStateDetails(state);
    return threadStateName(state) + " (" + (details.empty() ? "" : details + "; ") +
           std::to_string(state) + ")";
}

// Two dumps walked side by side. Records of identity (objects, classes,
// loaders) are paired at their first meeting; work on a pair is queued, so
// the walk goes no deeper than one record (arrays aside).
class Comparison {
  public:
    // Both dumps are held by reference and must outlive the comparison.
    Comparison(const Dump& a, const Dump& b, size_t keep) : a_(a), b_(b), keep_(keep) {}

    Expected<ContentComparison> run();

  private:
    enum class Kind { Object, Class, Loader };
    // A pair whose records are still to be compared, and where the walks
    // first met it (for the messages).
    struct Pending {
        // Selects the map pair in aToB_ and bToA_ as well as the function that compares the
        // records.
        Kind kind;
        uint64_t a;
        uint64_t b;
        std::string where;
    };

    void differ(const std::string& where, const std::string& what);
    static std::string side(const char* name, uint64_t a, uint64_t b) {
        return std::string(name) + " @" + std::to_string(a) + "/@" + std::to_string(b);
    }
    template <class T>
    bool check(const std::string& where, const char* what, const T& x, const T& y);

    // A reference in both dumps: 0 (no record) on both sides, or a pair.
    void pair(Kind kind, int64_t a, int64_t b, const std::string& where);
    void value(const Value& x, const Value& y, const std::string& where, int arrayDepth);
    void array(uint64_t a, uint64_t b, const std::string& where, int arrayDepth);
    void object(uint64_t a, uint64_t b, const std::string& from);
    void klass(uint64_t a, uint64_t b);
    void loader(uint64_t a, uint64_t b, const std::string& from);
    void thread(const Thread& x, const Thread& y);

    const Dump& a_;
    const Dump& b_;
    size_t keep_;
    ContentComparison result_;
    // One map per Kind, indexed by its value, so a new Kind needs a larger array here and in
    // bToA_. The two directions are always filled together, which is what keeps the pairing one to
    // one.
    std::unordered_map<uint64_t, uint64_t> aToB_[3];
    std::unordered_map<uint64_t, uint64_t> bToA_[3];
    std::deque<Pending> pending_;
};

void Comparison::differ(const std::string& where, const std::string& what) {
    // The count goes on after the list is full, so a caller can tell how many differences were
    // left out. With keep_ at 0 only the count is produced.
    ++result_.differenceCount;
    if (result_.differences.size() < keep_) result_.differences.push_back({where, what});
}

// Reports unequal values and returns whether they were equal. Callers use the result to stop where
// going on makes no sense, such as indexing two lists of different length; elsewhere they ignore
// it so that independent differences are all reported. Text is quoted in the message, other types
// go through to_string, as in "priority 5 and 10".
template <class T>
bool Comparison::check(const std::string& where, const char* what, const T& x, const T& y) {
    if (x == y) return true;
    if constexpr (std::is_convertible_v<T, std::string_view>) {
        differ(where,
               std::string(what) + " \"" + std::string(x) + "\" and \"" + std::string(y) + "\"");
    } else {
        differ(where, std::string(what) + " " + std::to_string(x) + " and " + std::to_string(y));
    }
    return false;
}

// Decides whether two references mean the same record. Suppose @100 was paired with @220. Meeting
// 100 and 220 again adds nothing, 100 with 300 is a difference found through aToB_, and 150 with
// 220 is one found through bToA_. This also catches a change in sharing, where two fields hold one
// object in one dump and two equal objects in the other.
void Comparison::pair(Kind kind, int64_t a, int64_t b, const std::string& where) {
    if (a == 0 || b == 0) {
        // At least one side is 0 here, so unequal offsets mean that exactly one record is absent.
        if (a != b) {
            differ(where, a == 0
                              ? "no record in the first, @" + std::to_string(b) + " in the second"
                              : "@" + std::to_string(a) + " in the first, no record in the second");
        }
        return;
    }
    const auto k = static_cast<size_t>(kind);
    const auto ua = static_cast<uint64_t>(a);
    const auto ub = static_cast<uint64_t>(b);
    auto known = aToB_[k].find(ua);
    if (known != aToB_[k].end()) {
        if (known->second != ub) {
            differ(where, "@" + std::to_string(a) + " is @" + std::to_string(known->second) +
                              " in the second elsewhere, here @" + std::to_string(b));
        }
        // The same pair was met before and is already queued or compared. Returning here is what
        // ends the walk on cyclic references.
        return;
    }
    auto taken = bToA_[k].find(ub);
    if (taken != bToA_[k].end()) {
        differ(where, "@" + std::to_string(b) + " of the second is @" +
                          std::to_string(taken->second) + " in the first elsewhere, here @" +
                          std::to_string(a));
        return;
    }
    // The pair is recorded before its contents are compared, so a record that refers back to
    // itself finds the entry. A first pairing is never revised, even if the contents turn out to
    // differ.
    aToB_[k].emplace(ua, ub);
    bToA_[k].emplace(ub, ua);
    // Long chains of references make long paths: the start and the end tell.
    std::string path = where.size() <= 240
                           ? where
                           : where.substr(0, 100) + " ... " + where.substr(where.size() - 130);
    // A path of 300 characters is cut to 100 + 5 + 130 = 235. Each queued record extends the path
    // of the one before it, so the cut is repeated along a chain and keeps the text bounded.
    pending_.push_back({kind, ua, ub, std::move(path)});
}

void Comparison::value(const Value& x, const Value& y, const std::string& where, int arrayDepth) {
    // Later steps look only at the kind of x, which is sound because both kinds and tags are equal
    // from here on.
    if (x.kind != y.kind || x.tag != y.tag) {
        differ(where, "value of tag " + tagText(x.tag) + " and of tag " + tagText(y.tag));
        return;
    }
    if (x.isPrimitive()) {
        // Primitives are compared by their stored bits, not as numbers.
        if (x.bits != y.bits) {
            differ(where,
                   "value bits " + std::to_string(x.bits) + " and " + std::to_string(y.bits));
        }
        return;
    }
    switch (x.kind) {
        case ValueKind::Object:
            // Offsets are not compared directly, as equal content may lie elsewhere in the other
            // file; pair() decides whether they correspond.
            pair(Kind::Object, static_cast<int64_t>(x.offset), static_cast<int64_t>(y.offset),
                 where);
            return;
        case ValueKind::Array:
            // Each level of nesting adds one to the depth. Objects found inside are queued
            // instead, and their own fields start again at 0.
            array(x.offset, y.offset, where, arrayDepth + 1);
            return;
        default:
            return;  // both null, or both without a record
    }
}

// Arrays are compared in place and not paired, so an array reached through two references is
// compared twice, and whether it was shared is not reported.
void Comparison::array(uint64_t a, uint64_t b, const std::string& where, int arrayDepth) {
    // An array that holds itself through nested array types ends with entry 0
    // in the file; this bound only keeps a corrupt file from recursing forever.
    if (arrayDepth > 10000) {
        differ(where, "arrays nested deeper than 10000");
        return;
    }
    Expected<Array> x = a_.array(a);
    Expected<Array> y = b_.array(b);
    if (!x || !y) {
        differ(where, "array unreadable: " + (x ? y.error() : x.error()).message());
        return;
    }
    // Equal tags and lengths are needed below: they let both sides be indexed alike and give the
    // byte comparison one common size.
    if (!check(where, "array tag", x->tag, y->tag)) return;
    if (!check(where, "array length", x->length, y->length)) return;
    if (x->isObjectArray()) {
        pair(Kind::Class, x->classOffset, y->classOffset, where + " (its class)");
        for (uint32_t i = 0; i < x->length; ++i) {
            Expected<Value> ex = x->element(i);
            Expected<Value> ey = y->element(i);
            const std::string at = where + "[" + std::to_string(i) + "]";
            if (!ex || !ey) {
                differ(at, "element unreadable: " + (ex ? ey.error() : ex.error()).message());
                // One unreadable element does not hide differences in those after it.
                continue;
            }
            value(*ex, *ey, at, arrayDepth);
        }
        return;
    }
    // Elements of primitive arrays are compared as one block of raw bytes, without decoding each
    // one.
    const uint64_t bytes = x->end() - x->elementsOffset;
    const uint8_t* ex = a_.data() + x->elementsOffset;
    const uint8_t* ey = b_.data() + y->elementsOffset;
    if (std::memcmp(ex, ey, bytes) != 0) {
        // memcmp found a difference, so this loop stops within the block without a bounds test.
        // Dividing by the width turns the byte into an index: with 4-byte elements, byte 9 lies in
        // element 2. Only the first differing element is reported.
        uint64_t i = 0;
        while (ex[i] == ey[i]) ++i;
        differ(where, "element " + std::to_string(i / x->elementWidth()) + " differs");
    }
}

void Comparison::object(uint64_t a, uint64_t b, const std::string& from) {
    const std::string where = from + " -> " + side("object", a, b);
    Expected<Object> x = a_.object(a);
    Expected<Object> y = b_.object(b);
    if (!x || !y) {
        differ(where, "unreadable: " + (x ? y.error() : x.error()).message());
        return;
    }
    // Counted once both sides can be read, whether or not the contents agree. run() compares this
    // number with the object records of the first dump.
    ++result_.objects;
    pair(Kind::Class, x->classOffset, y->classOffset, where + " class");
    if (!check(where, "slot count", x->slotCount, y->slotCount)) return;
    Expected<std::vector<FieldValue>> fx = x->fields();
    Expected<std::vector<FieldValue>> fy = y->fields();
    if (!fx || !fy) {
        differ(where, "fields unreadable: " + (fx ? fy.error() : fx.error()).message());
        return;
    }
    if (!check(where, "field count", fx->size(), fy->size())) return;
    // Fields are matched by position and labelled with the name from the first dump. Whether the
    // names and signatures agree is checked when the classes themselves are compared.
    for (size_t i = 0; i < fx->size(); ++i) {
        const FieldValue& vx = (*fx)[i];
        const FieldValue& vy = (*fy)[i];
        const std::string name(vx.field != nullptr ? vx.field->name : "?");
        value(vx.value, vy.value, where + " field " + name, 0);
    }
}

// Compares two paired classes. A different signature ends the comparison, since the members of
// unrelated classes would only produce noise; after that each property is checked on its own, so
// several differences of one class all show up.
void Comparison::klass(uint64_t a, uint64_t b) {
    const std::string where = side("class", a, b);
    Expected<const Class*> cx = a_.classAt(a);
    Expected<const Class*> cy = b_.classAt(b);
    if (!cx || !cy) {
        differ(where, "unreadable: " + (cx ? cy.error() : cx.error()).message());
        return;
    }
    const Class& x = **cx;
    const Class& y = **cy;
    ++result_.classes;
    if (!check(where, "signature", x.signature, y.signature)) return;
    // From here messages name the class by signature instead of by offsets, which says more to a
    // reader.
    const std::string named = "class " + std::string(x.signature);
    check(named, "modifiers", x.modifiers, y.modifiers);
    check(named, "source file", x.sourceFile, y.sourceFile);
    check(named, "generic signature", x.generic, y.generic);
    pair(Kind::Class, x.superclass, y.superclass, named + " superclass");
    if (check(named, "interface count", x.interfaces.size(), y.interfaces.size())) {
        for (size_t i = 0; i < x.interfaces.size(); ++i) {
            pair(Kind::Class, x.interfaces[i], y.interfaces[i],
                 named + " interface " + std::to_string(i));
        }
    }
    auto fields = [&](const std::vector<FieldInfo>& fx, const std::vector<FieldInfo>& fy,
                      const char* what) {
        // With different counts the positions no longer correspond, and one inserted field would
        // make every later one look changed.
        if (!check(named, what, fx.size(), fy.size())) return;
        for (size_t i = 0; i < fx.size(); ++i) {
            const std::string at = named + " field " + std::string(fx[i].name);
            check(at, "name", fx[i].name, fy[i].name);
            check(at, "signature", fx[i].signature, fy[i].signature);
            check(at, "generic signature", fx[i].generic, fy[i].generic);
            check(at, "modifiers", fx[i].modifiers, fy[i].modifiers);
            check(at, "field id", fx[i].id, fy[i].id);
        }
    };
    fields(x.instanceFields, y.instanceFields, "instance field count");
    fields(x.staticFields, y.staticFields, "static field count");
    if (check(named, "method count", x.methods.size(), y.methods.size())) {
        // Methods are matched by position as well, so a changed order shows up as differences in
        // id, name or signature.
        for (size_t i = 0; i < x.methods.size(); ++i) {
            const MethodInfo& mx = x.methods[i];
            const MethodInfo& my = y.methods[i];
            const std::string at = named + " method " + std::string(mx.name);
            check(at, "method id", mx.id, my.id);
            check(at, "name", mx.name, my.name);
            check(at, "signature", mx.signature, my.signature);
            check(at, "generic signature", mx.generic, my.generic);
            check(at, "modifiers", mx.modifiers, my.modifiers);
            // Local variables and line numbers are looked up through the class that owns the
            // method, each side through its own.
            Slice<LocalVariableInfo> lx = x.locals(mx);
            Slice<LocalVariableInfo> ly = y.locals(my);
            if (check(at, "local variable count", lx.size(), ly.size())) {
                for (size_t k = 0; k < lx.size(); ++k) {
                    const std::string local = at + " local " + std::string(lx[k].name);
                    check(local, "name", lx[k].name, ly[k].name);
                    check(local, "signature", lx[k].signature, ly[k].signature);
                    check(local, "generic signature", lx[k].generic, ly[k].generic);
                    check(local, "slot", lx[k].slot, ly[k].slot);
                    check(local, "start", lx[k].start, ly[k].start);
                    check(local, "length", lx[k].length, ly[k].length);
                }
            }
            Slice<LineNumberInfo> nx = x.lines(mx);
            Slice<LineNumberInfo> ny = y.lines(my);
            if (check(at, "line count", nx.size(), ny.size())) {
                for (size_t k = 0; k < nx.size(); ++k) {
                    check(at, "line", nx[k].line, ny[k].line);
                    check(at, "line start", nx[k].start, ny[k].start);
                }
            }
        }
    }
    // A static value has no name of its own: entry i belongs to static field i. The sizes must
    // therefore agree before values are compared and labelled.
    if (x.staticValues.size() == y.staticValues.size() &&
        x.staticFields.size() == x.staticValues.size()) {
        for (size_t i = 0; i < x.staticValues.size(); ++i) {
            const std::string at = named + " static " + std::string(x.staticFields[i].name);
            Expected<Value> vx = a_.value(x.staticValues[i]);
            Expected<Value> vy = b_.value(y.staticValues[i]);
            if (!vx || !vy) {
                differ(at, "unreadable: " + (vx ? vy.error() : vx.error()).message());
                continue;
            }
            value(*vx, *vy, at, 0);
        }
    }
    // This is the one place where loaders enter the queue, so a loader is compared once a class
    // that refers to it has been paired.
    pair(Kind::Loader, x.loader, y.loader, named + " loader");
}

void Comparison::loader(uint64_t a, uint64_t b, const std::string& from) {
    const std::string where = from + " -> " + side("loader", a, b);
    Expected<ClassLoader> x = a_.loader(a);
    Expected<ClassLoader> y = b_.loader(b);
    if (!x || !y) {
        differ(where, "unreadable: " + (x ? y.error() : x.error()).message());
        return;
    }
    ++result_.loaders;
    pair(Kind::Object, x->objectOffset, y->objectOffset, where + " object");
    if (!check(where, "class count", x->classCount, y->classCount)) return;
    // Pairing the classes of a loader by position brings in classes that no thread or object
    // refers to.
    for (uint32_t i = 0; i < x->classCount; ++i) {
        pair(Kind::Class, x->classOffset(i), y->classOffset(i),
             where + " class " + std::to_string(i));
    }
}

// Compares two threads at the same position in their lists. A different name or state does not
// stop the comparison, so the stacks are still compared and the objects they hold still paired.
void Comparison::thread(const Thread& x, const Thread& y) {
    const std::string where = "thread \"" + std::string(x.name) + "\"";
    ++result_.threads;
    check(where, "name", x.name, y.name);
    check(where, "priority", x.priority, y.priority);
    check(where, "daemon flag", x.daemon, y.daemon);
    // Compared as raw bits and spelled out only for the message, so a change in a single flag
    // counts too.
    if (x.state != y.state) {
        differ(where, "state " + stateText(x.state) + " and " + stateText(y.state));
    }
    pair(Kind::Object, x.objectOffset, y.objectOffset, where + " object");
    if (check(where, "owned monitor count", x.ownedMonitorCount, y.ownedMonitorCount)) {
        for (uint32_t i = 0; i < x.ownedMonitorCount; ++i) {
            pair(Kind::Object, x.ownedMonitor(i), y.ownedMonitor(i),
                 where + " owned monitor " + std::to_string(i));
        }
    }
    pair(Kind::Object, x.contendedMonitor, y.contendedMonitor, where + " contended monitor");
    Expected<std::vector<Frame>> fx = x.frames();
    Expected<std::vector<Frame>> fy = y.frames();
    if (!fx || !fy) {
        differ(where, "frames unreadable: " + (fx ? fy.error() : fx.error()).message());
        return;
    }
    // Frames are matched by index, so stacks of different depth are not compared frame by frame.
    if (!check(where, "frame count", fx->size(), fy->size())) return;
    for (size_t i = 0; i < fx->size(); ++i) {
        const Frame& a = (*fx)[i];
        const Frame& b = (*fy)[i];
        const std::string at = where + " frame " + std::to_string(i);
        check(at, "method id", a.methodId, b.methodId);
        check(at, "method name", a.methodName, b.methodName);
        pair(Kind::Class, a.classOffset, b.classOffset, at + " class");
        check(at, "locals tag", a.localsTag, b.localsTag);
        check(at, "location", a.location, b.location);
        Expected<std::vector<Local>> lx = a.locals();
        Expected<std::vector<Local>> ly = b.locals();
        if (!lx || !ly) {
            differ(at, "locals unreadable: " + (lx ? ly.error() : lx.error()).message());
            // Only the locals of this frame are given up; the frames after it are still compared.
            continue;
        }
        if (!check(at, "live local count", lx->size(), ly->size())) continue;
        for (size_t k = 0; k < lx->size(); ++k) {
            const std::string local = at + " local " + std::string((*lx)[k].name);
            check(local, "slot", (*lx)[k].slot, (*ly)[k].slot);
            value((*lx)[k].value, (*ly)[k].value, local, 0);
        }
    }
}

// Runs the phases in an order that matters: references first, then leftover classes, then totals.
// Pairs found by following references are better evidence than equal signatures, so they must be
// settled before the leftovers are matched.
Expected<ContentComparison> Comparison::run() {
    Expected<std::vector<Thread>> tx = a_.threads();
    if (!tx) return tx.error();
    Expected<std::vector<Thread>> ty = b_.threads();
    if (!ty) return ty.error();
    // When the counts differ no thread is compared, but the class comparison further down still
    // runs.
    if (check("thread list", "thread count", tx->size(), ty->size())) {
        for (size_t i = 0; i < tx->size(); ++i) thread((*tx)[i], (*ty)[i]);
    }
    auto drain = [&] {
        while (!pending_.empty()) {
            // Copied out before the pop, because comparing the pair can append to the queue.
            // Taking from the front makes the walk breadth first, so a record tends to be reported
            // by a short path.
            Pending p = pending_.front();
            pending_.pop_front();
            switch (p.kind) {
                case Kind::Object:
                    object(p.a, p.b, p.where);
                    break;
                case Kind::Class:
                    // Classes need no path, as their messages begin with the offsets or the
                    // signature.
                    klass(p.a, p.b);
                    break;
                case Kind::Loader:
                    loader(p.a, p.b, p.where);
                    break;
            }
        }
    };
    drain();
    // Every class and loader of either dump, also those no walk from the
    // threads reaches, is paired by its place in the sorted lists.
    std::vector<const Class*> cx = a_.classes();
    std::vector<const Class*> cy = b_.classes();
    if (check("class list", "class count", cx.size(), cy.size())) {
        // Unpaired classes of the first, by signature, against those of the second.
        std::unordered_multimap<std::string_view, uint64_t> free;
        // Several classes may share a signature, for instance under different loaders, hence the
        // multimap. Only classes the walk left unpaired are entered.
        for (const Class* c : cy) {
            if (bToA_[static_cast<size_t>(Kind::Class)].count(c->offset) == 0) {
                free.emplace(c->signature, c->offset);
            }
        }
        for (const Class* c : cx) {
            if (aToB_[static_cast<size_t>(Kind::Class)].count(c->offset) != 0) continue;
            auto match = free.find(c->signature);
            if (match == free.end()) {
                differ("class " + std::string(c->signature), "only in the first dump");
                continue;
            }
            uint64_t other = match->second;
            // Each candidate is used once. With two unpaired classes of one signature in the first
            // dump and one in the second, the latter of the two is reported as only in the first.
            free.erase(match);
            pair(Kind::Class, static_cast<int64_t>(c->offset), static_cast<int64_t>(other),
                 "class " + std::string(c->signature));
        }
        // Equal class counts do not mean equal sets, so what is left here had no partner in the
        // first dump.
        for (const auto& rest : free) {
            differ("class " + std::string(rest.first), "only in the second dump");
        }
    }
    // The leftover pairs are followed too, since their static values and loaders can lead to
    // objects no thread reaches.
    drain();
    std::vector<ClassLoader> lx = a_.loaders();
    std::vector<ClassLoader> ly = b_.loaders();
    check("loader list", "loader count", lx.size(), ly.size());
    const Counts& ca = a_.index().counts;
    const Counts& cb = b_.index().counts;
    // Records nothing paired, where nothing else differs: reached in the file
    // by no walk that both dumps share.
    if (check("dump", "object records", ca.objects, cb.objects) && result_.differenceCount == 0 &&
        ca.objects != result_.objects) {
        // The shortfall is reported only when nothing else differs, because an earlier difference
        // can cut the walk short and leave records unpaired for that reason. With 1000 object
        // records in each dump and 990 compared, it reports 10.
        differ("dump", std::to_string(ca.objects - result_.objects) +
                           " object records reached from no thread, class or loader");
    }
    return result_;
}

}  // namespace

Expected<ContentComparison> compareContent(const Dump& a, const Dump& b, size_t keep) {
    Comparison comparison(a, b, keep);
    return comparison.run();
}

}  // namespace pldr
