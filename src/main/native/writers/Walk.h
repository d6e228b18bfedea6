// The object walk: how the objects and classes a dump queues are written,
// by the dumping thread alone or with the helper threads the pool lends.
//
// The walk's words: a walker thread is a thread that walks a dump's
// objects, the dumping thread or a helper; a Walker (Walker.h) is what one
// of them writes with, its share of the writing; a helper is one of the
// agent's own threads (HelperPool.h), lent to a walk as a HelperTask.
#pragma once

#include <jni.h>

#include <cstdint>

namespace peldor {

class Dump;
class Walker;

// The helpers of a parallel walk, idle while the dumping thread writes a
// narrow level alone, help it with the elements of a big object array.
class ArrayHelp {
  public:
    // Arrays shorter than this are written by their walker alone.
    static constexpr jsize LEAST_LENGTH = 16384;

    virtual ~ArrayHelp() = default;
    // Writes the elements of `array` (not arrays of object type) as the
    // array's walker would, setting table[i] to element i's offset and
    // `latest` to the largest. False when the helpers are not free to help:
    // the caller writes the elements itself.
    virtual bool writeElements(Walker& walker, jobjectArray array, jsize length,
                               const char* elementSignature, int elementDepth, std::int64_t* table,
                               std::int64_t& latest) = 0;
};

// Writes every object queued and what it reaches, then the static fields of
// a class queued, until both queues are empty: with the dump's helpers when
// it has walker threads beside the dumping thread. Throws DumpAbandoned, or
// DumpStalled when the walker threads made no progress for the dump's bound;
// returns 1.
int drainQueues(Dump& dump);
// The help the dump's walk offers for big arrays while it runs with
// helpers; null otherwise.
ArrayHelp* arrayHelp(Dump& dump);
// What owns a dump and so its walk: a dump given up on while helpers are
// still in its walk is handed over to the walk, and the last helper to leave
// deletes its owner.
class WalkOwner {
  public:
    virtual ~WalkOwner() = default;
};

// Hands `owner`, whose dump is `dump`, to the dump's walk: true when the walk
// took it over (its last helper deletes it); false when the caller deletes
// it.
bool handOver(Dump& dump, WalkOwner* owner);

}  // namespace peldor
