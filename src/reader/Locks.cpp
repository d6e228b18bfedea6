// Lock analysis (see pldr/Locks.h).
#include "pldr/Locks.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace pldr {
namespace {

constexpr int32_t ACC_SYNCHRONIZED = 0x0020;
constexpr const char OWNABLE[] = "Ljava/util/concurrent/locks/AbstractOwnableSynchronizer;";

std::optional<uint64_t> objectField(const Dump& d, int64_t object, std::string_view name) {
    if (object <= 0) return std::nullopt;
    Expected<Object> o = d.object(static_cast<uint64_t>(object));
    if (!o) return std::nullopt;
    Expected<Value> v = o->field(name);
    if (!v || v->kind != ValueKind::Object) return std::nullopt;
    return v->offset;
}

bool isObjectWait(const Frame& f) {
    Expected<const Class*> c = f.declaringClass();
    return c && (*c)->signature == "Ljava/lang/Object;" && f.methodName.rfind("wait", 0) == 0;
}

bool isJavaLangObject(const Frame& f) {
    Expected<const Class*> c = f.declaringClass();
    return c && (*c)->signature == "Ljava/lang/Object;";
}

// The `this` of a frame: the live local named "this".
std::optional<uint64_t> receiver(const std::vector<Local>& locals) {
    for (const Local& l : locals)
        if (l.variable && l.name == "this" && l.value.kind == ValueKind::Object)
            return l.value.offset;
    return std::nullopt;
}

// Which frame a held monitor is shown under: the first frame (from the top)
// that is a synchronized method of that receiver or holds it in a local;
// else the last frame whose receiver holds it in a field or whose class in a
// static field; else the bottom frame. Worked out once for all monitors, so
// that a thread holding many costs no more than its frames' locals, its
// receivers' fields and its classes' statics.
class Placer {
  public:
    Placer(const Dump& d, const std::vector<Frame>& frames) : frames_(frames.size()) {
        std::vector<std::vector<Local>> locals;
        for (const Frame& f : frames) {
            Expected<std::vector<Local>> l = f.locals();
            locals.push_back(l ? std::move(*l) : std::vector<Local>{});
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            if (isJavaLangObject(frames[i])) continue;
            Expected<const MethodInfo*> m = frames[i].method();
            std::optional<uint64_t> self = receiver(locals[i]);
            if (m && ((*m)->modifiers & ACC_SYNCHRONIZED) && self) {
                byLocal_.emplace(*self, i);
                if (!((*m)->modifiers & ACC_STATIC)) bySynchronized_[*self].push_back(i);
            }
            for (const Local& l : locals[i])
                if (l.value.kind == ValueKind::Object) byLocal_.emplace(l.value.offset, i);
        }
        std::unordered_set<uint64_t> receivers, classes;
        for (size_t i = frames.size(); i-- > 0;) {
            if (std::optional<uint64_t> self = receiver(locals[i]);
                self && receivers.insert(*self).second) {
                Expected<Object> o = d.object(*self);
                if (o)
                    for (uint32_t k = 0; k < o->slotCount; ++k)
                        if (o->slot(k) > 0) byField_.emplace(static_cast<uint64_t>(o->slot(k)), i);
            }
            Expected<const Class*> c = frames[i].declaringClass();
            if (c && classes.insert((*c)->offset).second)
                for (int64_t v : (*c)->staticValues)
                    if (v > 0) byField_.emplace(static_cast<uint64_t>(v), i);
        }
    }

    // Every frame that holds the monitor by what the file tells for sure: a
    // synchronized method whose `this` it is. A monitor taken again by
    // several such frames (re-entered) shows at each.
    std::vector<size_t> holders(uint64_t monitor) const {
        auto it = bySynchronized_.find(monitor);
        return it != bySynchronized_.end() ? it->second : std::vector<size_t>{};
    }

    size_t place(uint64_t monitor) const {
        if (auto it = byLocal_.find(monitor); it != byLocal_.end()) return it->second;
        if (auto it = byField_.find(monitor); it != byField_.end()) return it->second;
        return frames_ - 1;
    }

  private:
    size_t frames_;
    std::unordered_map<uint64_t, size_t> byLocal_;  // the first frame from the top
    std::unordered_map<uint64_t, size_t> byField_;  // the first frame from the bottom
    // The synchronized instance methods of each receiver, from the top.
    std::unordered_map<uint64_t, std::vector<size_t>> bySynchronized_;
};

}  // namespace

std::vector<size_t> LockAnalysis::chain(size_t thread) const {
    std::vector<size_t> out;
    std::unordered_set<size_t> seen;
    for (size_t t = thread; t != NO_THREAD && t < threads.size(); t = threads[t].waitsForThread) {
        out.push_back(t);
        if (!seen.insert(t).second) break;
    }
    return out;
}

Expected<LockAnalysis> analyzeLocks(const Dump& d, const Graph* graph) {
    Expected<std::vector<Thread>> threads = d.threads();
    if (!threads) return threads.takeError();
    LockAnalysis a;
    std::unordered_map<uint64_t, size_t> byObject;  // thread object -> thread index
    std::unordered_map<uint64_t, size_t> ownerOf;   // monitor -> thread index
    for (size_t i = 0; i < threads->size(); ++i) {
        const Thread& t = (*threads)[i];
        ThreadLocks tl;
        tl.thread = t;
        if (t.objectOffset > 0) {
            byObject.emplace(static_cast<uint64_t>(t.objectOffset), i);
            Expected<Object> o = d.object(static_cast<uint64_t>(t.objectOffset));
            if (o) {
                Expected<Value> tid = o->field("tid");
                if (tid) tl.tid = tid->asLong();
            }
        }
        for (int64_t m : t.ownedMonitors())
            if (m > 0) ownerOf.emplace(static_cast<uint64_t>(m), i);
        Expected<std::vector<Frame>> frames = t.frames();
        if (frames) tl.frames = std::move(*frames);
        tl.frameLocks.resize(tl.frames.size());
        a.threads.push_back(std::move(tl));
    }

    // Ownable synchronizers held, from every object of a subclass of AbstractOwnableSynchronizer.
    std::map<uint64_t, size_t> synchronizerOwner;
    if (graph) {
        std::unordered_map<int64_t, bool> ownable;
        for (uint64_t off : graph->records()) {
            if (d.data()[off] != TAG_OBJECT || off == THREAD_LIST_OFFSET) continue;
            Expected<Object> o = d.object(off);
            if (!o) continue;
            auto it = ownable.find(o->classOffset);
            if (it == ownable.end()) {
                Expected<const Class*> c = o->klass();
                bool yes = c && d.isSubtypeOf(**c, OWNABLE).value_or(false);
                it = ownable.emplace(o->classOffset, yes).first;
            }
            if (!it->second) continue;
            std::optional<uint64_t> owner =
                objectField(d, static_cast<int64_t>(off), "exclusiveOwnerThread");
            if (!owner) continue;
            auto t = byObject.find(*owner);
            if (t == byObject.end()) continue;
            a.threads[t->second].ownableSynchronizers.push_back(off);
            synchronizerOwner.emplace(off, t->second);
        }
    }

    std::map<uint64_t, size_t> lockIndex;
    auto lock = [&](uint64_t object, bool synchronizer) -> LockInfo& {
        auto [it, fresh] = lockIndex.emplace(object, a.locks.size());
        if (fresh) {
            LockInfo li;
            li.object = object;
            li.synchronizer = synchronizer;
            a.locks.push_back(li);
        }
        return a.locks[it->second];
    };

    for (size_t i = 0; i < a.threads.size(); ++i) {
        ThreadLocks& tl = a.threads[i];
        const Thread& t = tl.thread;
        std::vector<LockLine> top;  // lines of frame 0 that tell what the thread waits for
        uint64_t waitedOn = 0;
        uint64_t contended = t.contendedMonitor > 0 ? static_cast<uint64_t>(t.contendedMonitor) : 0;
        // Some JVMs give no contended monitor for a thread in Object.wait: the
        // receiver of the Object.wait frame is the monitor waited on.
        if (!contended && (t.state & THREAD_STATE_IN_OBJECT_WAIT))
            for (const Frame& f : tl.frames) {
                if (!isObjectWait(f)) continue;
                Expected<std::vector<Local>> locals = f.locals();
                std::optional<uint64_t> self = locals ? receiver(*locals) : std::nullopt;
                if (self) {
                    contended = *self;
                    break;
                }
            }
        if (contended) {
            uint64_t m = contended;
            if (t.state & THREAD_STATE_IN_OBJECT_WAIT) {
                waitedOn = m;
                top.push_back({LockLine::WaitingOn, m});
                LockInfo& li = lock(m, false);
                li.waiting.push_back(i);
            } else {
                bool relock = !tl.frames.empty() && isObjectWait(tl.frames[0]);
                top.push_back({relock ? LockLine::WaitingToRelock : LockLine::WaitingToLock, m});
                LockInfo& li = lock(m, false);
                li.blocked.push_back(i);
                tl.waitsForLock = m;
            }
        } else if (t.state & THREAD_STATE_PARKED) {
            std::optional<uint64_t> blocker = objectField(d, t.objectOffset, "parkBlocker");
            if (blocker) {
                top.push_back({LockLine::ParkingFor, *blocker});
                std::optional<uint64_t> owner =
                    objectField(d, static_cast<int64_t>(*blocker), "exclusiveOwnerThread");
                Expected<Object> bo = d.object(*blocker);
                Expected<const Class*> bc = bo ? bo->klass() : Expected<const Class*>(bo.error());
                bool ownable = bc && d.isSubtypeOf(**bc, OWNABLE).value_or(false);
                LockInfo& li = lock(*blocker, ownable);
                auto ot = owner ? byObject.find(*owner) : byObject.end();
                if (ownable && ot != byObject.end()) {
                    li.blocked.push_back(i);
                    tl.waitsForLock = *blocker;
                } else {
                    li.waiting.push_back(i);
                }
            }
        }
        // Monitors held, the one waited on included: its frame below Object.wait still holds it.
        std::vector<uint64_t> held;
        std::unordered_set<uint64_t> isHeld;
        for (int64_t m : t.ownedMonitors())
            if (m > 0 && isHeld.insert(static_cast<uint64_t>(m)).second)
                held.push_back(static_cast<uint64_t>(m));
        if (waitedOn && isHeld.insert(waitedOn).second) held.push_back(waitedOn);
        if (tl.frames.empty()) {
            tl.unplaced = top;
            for (uint64_t m : held) tl.unplaced.push_back({LockLine::Locked, m});
            continue;
        }
        tl.frameLocks[0] = top;
        Placer placer(d, tl.frames);
        for (uint64_t m : held) {
            std::vector<size_t> frames = placer.holders(m);
            if (frames.empty()) frames.push_back(placer.place(m));
            for (size_t f : frames) tl.frameLocks[f].push_back({LockLine::Locked, m});
        }
    }

    // Owners, and who waits for whom.
    for (LockInfo& li : a.locks) {
        if (li.synchronizer) {
            auto it = synchronizerOwner.find(li.object);
            if (it != synchronizerOwner.end()) {
                li.owner = it->second;
            } else {
                std::optional<uint64_t> owner =
                    objectField(d, static_cast<int64_t>(li.object), "exclusiveOwnerThread");
                auto t = owner ? byObject.find(*owner) : byObject.end();
                if (t != byObject.end()) li.owner = t->second;
            }
        } else {
            auto it = ownerOf.find(li.object);
            if (it != ownerOf.end()) li.owner = it->second;
        }
        for (size_t w : li.blocked) a.threads[w].waitsForThread = li.owner;
    }

    // Cycles: every thread waits for at most one other, so each cycle is met
    // by following the waits from any thread on it.
    std::vector<uint8_t> state(a.threads.size(), 0);  // 0 new, 1 on the current walk, 2 done
    for (size_t start = 0; start < a.threads.size(); ++start) {
        std::vector<size_t> walk;
        size_t t = start;
        while (t != NO_THREAD && state[t] == 0) {
            state[t] = 1;
            walk.push_back(t);
            t = a.threads[t].waitsForThread;
        }
        if (t != NO_THREAD && state[t] == 1) {
            auto from = std::find(walk.begin(), walk.end(), t);
            std::vector<size_t> cycle(from, walk.end());
            std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
            a.deadlocks.push_back(cycle);
        }
        for (size_t w : walk) state[w] = 2;
    }
    std::sort(a.deadlocks.begin(), a.deadlocks.end());
    return a;
}

}  // namespace pldr
