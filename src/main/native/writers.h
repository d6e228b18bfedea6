// The writers of a dump and how they call each other. Each appends at the end
// of the file and leaves the file at its end unless its comment says otherwise.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "tagRecords.h"

namespace peldor {

class DumpFile;
extern DumpFile* dumpFile;

// Class writer.
// `written` (optional) tells whether this call wrote the record, and so keeps
// the reference `klass` in its queues.
JClass* addClass(jclass klass, bool* written = nullptr);
int writeMethods(jclass klass);
JClass* writeStaticFields(jclass klass);
JClassLoader* addClassLoader(jobject loader);
void patchClassLoader(JClassLoader* record);

// Object writer.
extern const int OBJECT_QUEUE_ITEM_SIZE;
void beginObjects();  // forgets what an earlier dump held
JObject* addObject(jobject object, int depth);
// addObject for a local reference of the caller's own: the reference is
// deleted at once when no queue keeps it.
JObject* addObjectReleasing(jobject object, int depth);
JObject* writeObjectFields(jobject object);
int drainQueues();

enum ValueMode : int {
    MODE_LOCAL = 0,
    MODE_STATIC_FIELD = 1,
    MODE_INSTANCE_FIELD = 2,
    MODE_REFERENCE = 3,
};
std::int64_t writeValue(int mode, jobject target, jfieldID field, const char* signature,
                        jthread thread, jint frame, jint slot, int depth);

// Thread writer.
int writeThreads();
std::int64_t writeThread(jthread* thread);
std::int64_t writeFrame(int index, jvmtiFrameInfo* frame, jthread* thread);
int writeLocals(jmethodID method, jlocation location, jthread* thread, int index);

}  // namespace peldor
