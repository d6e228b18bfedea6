// Dumps on OutOfMemoryError, when the setting peldor.onOutOfMemory /
// PELDOR_ON_OOM asks for them. The JVMTI ResourceExhausted event of an
// exhausted Java heap writes a dump on the thread that met the exhaustion,
// inside the event: its frames and locals are those of the allocation that
// failed, the other threads stand where they were, and the JVM throws the
// OutOfMemoryError once the event returns. Such a dump has no Java heap to
// spare, so it runs no Java code and allocates nothing there (DumpCause).
#pragma once

#include <jni.h>
#include <jvmti.h>

namespace peldor {

struct Agent;

// At load: reads the system property peldor.onOutOfMemory as JVMTI gives it
// and the environment variable PELDOR_ON_OOM (the property wins): "true" or
// a number of dumps; "false", 0 or nothing: none. Says what it took.
void readOutOfMemorySetting(Agent& agent);
// The capability of the event, asked for with the others when wanted.
void addOutOfMemoryCapability(jvmtiCapabilities& capabilities);
// After the capabilities were added: enables the event when wanted and
// granted, or says why there will be no such dump.
void enableOutOfMemoryDumps(Agent& agent, const jvmtiCapabilities& granted);

void JNICALL resourceExhausted(jvmtiEnv* jvmtiEnv, JNIEnv* jni, jint flags, const void* reserved,
                               const char* description);

namespace testhooks {
// Dumps on OutOfMemoryError the loaded agent still allows.
int outOfMemoryDumpsLeft();
}  // namespace testhooks

}  // namespace peldor
