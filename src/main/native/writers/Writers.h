// The writers of a dump and how they call each other. Each writes through
// the walker it is given (its JNI environment, its place in the file, the
// dump it shares with the other walkers) and patches only slots it reserved.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dump/Records.h"

namespace peldor {

class Dump;
struct Queue;
class Walker;

// Class writer. `addClass` never keeps the caller's reference: the record
// holds one of its own.
JClass* addClass(Walker& walker, jclass klass);
void writeMethods(Walker& walker, jclass klass);
JClass* writeStaticFields(Walker& walker, JClass* record);
JClassLoader* addClassLoader(Walker& walker, jobject loader);
void patchClassLoader(Walker& walker, JClassLoader* record);
// Every loader record of loaderQueue gets its class slots.
void patchClassLoaders(Walker& walker);

// Object writer. `addObject` never keeps the caller's reference either.
const JObject* addObject(Walker& walker, jobject object, int depth);
// addObject for a local reference of the caller's own: deleted once done with.
const JObject* addObjectReleasing(Walker& walker, jobject object, int depth);
// The fields of the objects numbered `items`, in batches, by one walker.
void writeFieldsOf(Walker& walker, const std::uint32_t* items, std::size_t count);
// The fields of the next batch of objects off `objectQueue`, by the
// dumping thread alone; false when none is queued.
bool writeQueuedObjects(Walker& walker, Queue* objectQueue);

enum ValueMode : int {
    MODE_LOCAL = 0,
    MODE_STATIC_FIELD = 1,
    MODE_INSTANCE_FIELD = 2,
    MODE_REFERENCE = 3,
};
std::int64_t writeValue(Walker& walker, int mode, jobject target, jfieldID field,
                        const char* signature, jthread thread, jint frame, jint slot, int depth);

struct VirtualThread;

// Thread writer: the platform threads, then the virtual threads listed with
// them.
void writeThreads(Walker& walker, const std::vector<VirtualThread>& virtualThreads);
enum class ThreadKind {
    PLATFORM,
    VIRTUAL,          // suspended for the dump
    VIRTUAL_RUNNING,  // not suspended: no monitors, frames or locals are read
};
// `index`: the platform thread's place in the list, for the monitors read
// from the monitors' side (monitorsByUsage).
std::int64_t writeThread(Walker& walker, jthread* thread, ThreadKind kind = ThreadKind::PLATFORM,
                         jint index = -1);
std::int64_t writeFrame(Walker& walker, int index, jvmtiFrameInfo* frame, jthread* thread);
int writeLocals(Walker& walker, jmethodID method, jlocation location, jthread* thread, int index);

}  // namespace peldor
