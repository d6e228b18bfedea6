// Locks worked out from a dump: which thread holds and waits for which
// monitor or ownable synchronizer, the lock lines of each frame as a thread
// dump shows them, and deadlock cycles.
//
//   pldr::Graph g = pldr::Graph::build(dump, {false});  // for the ownable synchronizers
//   pldr::Expected<pldr::LockAnalysis> locks = pldr::analyzeLocks(dump, &g);
//
// What the file gives: per thread its state bits, the monitors it owns (in
// no per-frame order), the one it waits to enter or, in Object.wait, waits
// on, and its thread object, whose `parkBlocker` is the object a parked
// thread waits for and whose `tid` is the Java thread id. An ownable
// synchronizer (a java.util.concurrent.locks.AbstractOwnableSynchronizer) is
// held by the thread its `exclusiveOwnerThread` names. Where a thread in
// Object.wait has no contended monitor (newer JVMs give none), the `this` of
// its java.lang.Object.wait frame is the monitor it waits on.
//
// The frame that took a monitor is not in the file, nor how often a thread
// holds it (the JVM lists a monitor a thread owns once, however many frames
// took it). A monitor is placed at every frame that is a synchronized method
// of it (its `this`), so that one taken again by such frames shows at each;
// failing that at the topmost frame (java.lang.Object's own frames aside)
// that holds it in a live local; failing that at the bottommost frame whose
// `this` holds it in a field or whose class holds it in a static field;
// failing that at the bottom frame. Frames that took it again in a
// synchronized block (whose monitor stands in a slot without a name) or as
// a static synchronized method (the file does not link a class to its Class
// object) cannot be told, and show no line of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pldr/Dump.h"
#include "pldr/Graph.h"

namespace pldr {

struct LockLine {
    enum Kind : uint8_t {
        Locked,           // "- locked"
        WaitingToLock,    // "- waiting to lock": blocked entering the monitor
        WaitingOn,        // "- waiting on": in Object.wait
        WaitingToRelock,  // "- waiting to re-lock in wait()": notified, blocked re-entering
        ParkingFor,       // "- parking to wait for": Thread.parkBlocker
    };
    Kind kind = Locked;
    uint64_t object = 0;  // object record offset
};

constexpr size_t NO_THREAD = static_cast<size_t>(-1);

struct ThreadLocks {
    Thread thread;
    std::optional<int64_t> tid;                     // Thread.tid
    std::vector<Frame> frames;                      // empty when the frames cannot be read
    std::vector<std::vector<LockLine>> frameLocks;  // one list per frame
    std::vector<LockLine> unplaced;                 // lock lines of a thread without frames
    std::vector<uint64_t> ownableSynchronizers;     // held, by object record offset
    // The lock this thread waits to get (0 none), and the thread holding it.
    uint64_t waitsForLock = 0;
    size_t waitsForThread = NO_THREAD;
};

struct LockInfo {
    uint64_t object = 0;
    bool synchronizer = false;    // an ownable synchronizer, else a monitor
    size_t owner = NO_THREAD;     // thread index
    std::vector<size_t> blocked;  // waiting to get it (to lock, to re-lock, parked on it)
    std::vector<size_t> waiting;  // in Object.wait on it, or parked on it without an owner
};

struct LockAnalysis {
    std::vector<ThreadLocks> threads;  // in thread list order
    std::vector<LockInfo> locks;       // every lock some thread waits for, by first waiter
    // Each cycle of threads waiting for each other, every thread waiting for
    // the next one's lock, starting at the thread first in the list.
    std::vector<std::vector<size_t>> deadlocks;
    // The chain from a thread: it, the holder of what it waits for, and so
    // on, until a thread that waits for nothing or a repeat.
    std::vector<size_t> chain(size_t thread) const;
};

// Ownable synchronizers need the objects of the whole dump: without a graph
// none are listed as held (a parked thread's blocker still names its owner).
Expected<LockAnalysis> analyzeLocks(const Dump& dump, const Graph* graph);

}  // namespace pldr
