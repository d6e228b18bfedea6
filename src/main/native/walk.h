// The object walk's threads: how many a dump uses, and which threads are its
// workers.
#pragma once

#include <jni.h>

#include <cstdint>

namespace peldor {

struct Agent;
class Dump;
class DumpRequest;
class JavaClasses;
class Walker;

// The walkers of a parallel walk, idle while the dumping thread writes a
// narrow level alone, help it with the elements of a big object array.
class ArrayHelp {
  public:
    // Arrays shorter than this are written by their walker alone.
    static constexpr jsize LEAST_LENGTH = 16384;

    virtual ~ArrayHelp() = default;
    // Writes the elements of `array` (not arrays of object type) as the
    // array's walker would, setting table[i] to element i's offset and
    // `latest` to the largest. False when the walkers are not free to help:
    // the caller writes the elements itself.
    virtual bool writeElements(Walker& walker, jobjectArray array, jsize length,
                               const char* elementSignature, int elementDepth, std::int64_t* table,
                               std::int64_t& latest) = 0;
};

// The most walkers PELDOR_THREADS may ask for (Agent::walkerThreads: 0 for
// the default, the processors the JVM may use, at most 16).
constexpr int MOST_WALKER_THREADS = 64;

// The walkers the next dump asks for. Runs Java code: before the suspension.
int walkersWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes);
// The walk of the dumping thread alone.
int drainQueuesAlone(Dump& dump);
// A dump given up on while walkers are still in its walk: true when the walk
// took it over (its last walker deletes it); false when the caller deletes
// it.
bool handOver(DumpRequest* request);

}  // namespace peldor
