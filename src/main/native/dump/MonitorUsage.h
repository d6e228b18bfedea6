// The monitors threads hold and wait for, read from the monitors' side where
// the JVM gives them per thread no more (an agent attached to a running JVM
// gets neither GetOwnedMonitorInfo nor GetCurrentContendedMonitor).
//
// GetObjectMonitorUsage tells of one object which thread owns its monitor,
// which threads wait to enter it and which wait in Object.wait on it; but it
// costs a stop of the JVM per call (25 to 250 us, more with more threads), so
// it is asked for the objects that matter only. Which those are the JVM's own
// thread snapshot says before the suspension (ThreadMXBean.dumpAllThreads:
// every monitor a thread holds and the one it is blocked on or waits on), by
// their identity hashes, the key of the dump's identity table. Once the walk
// has written every object it reaches, each written object of such a hash is
// asked, and what it answers at the dump's moment goes into the thread
// records. A monitor the walk does not reach (held through a local variable
// only) is not known.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <vector>

#include "jvm/JavaClasses.h"

namespace peldor {

class Walker;

class MonitorUsage {
  public:
    MonitorUsage() = default;
    MonitorUsage(const MonitorUsage&) = delete;
    MonitorUsage& operator=(const MonitorUsage&) = delete;

    // Before the suspension (runs Java code): the identity hashes of the
    // monitors some thread holds or waits for.
    void collectCandidates(JNIEnv* jni, JavaClasses& classes);
    // Once the walk is done, while the threads are suspended: asks every
    // record of a candidate's hash for its monitor's usage. `threads` are
    // the dump's platform threads, in list order.
    void read(Walker& walker, const jthread* threads, jint count);

    // The record numbers of the monitors thread `index` owns, and of the one
    // it waits to enter or waits on (0: none).
    const std::vector<std::uint32_t>& owned(jint index) const;
    std::uint32_t contended(jint index) const;

    std::size_t candidates() const { return hashes_.size(); }
    void release();

  private:
    void add(jint hash);

    std::vector<jint> hashes_;  // sorted, each once
    std::vector<std::vector<std::uint32_t>> owned_;
    std::vector<std::uint32_t> contended_;
};

// GetObjectMonitorUsage calls a dump makes at most: a stop of the JVM each.
constexpr std::size_t MOST_MONITOR_USAGE_CALLS = 4096;

}  // namespace peldor
