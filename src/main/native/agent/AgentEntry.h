// Load and unload of the agent, the dump request handler and the dump file.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <string>

#include "base/DumpCause.h"
#include "file/DumpFile.h"

extern "C" {
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved);
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);
// Non-zero once this copy of the library runs as the JVM's agent; another
// copy loaded into the same process looks for it and refuses to load. Not
// exported on Windows, where copies are not looked for.
#ifdef _WIN32
int peldorAgentActive();
#else
JNIEXPORT int peldorAgentActive();
#endif
}
#define PELDOR_ACTIVE_SYMBOL "peldorAgentActive"

namespace peldor {

struct Agent;

// The DataDumpRequest handler: writes one dump file.
void JNICALL dumpRequest(jvmtiEnv* jvmtiEnv);
// Takes one request for a dump after any other has finished, and writes it;
// nothing on a thread that writes a dump already.
void takeRequest(Agent& agent, DumpCause cause);
bool dumpRunsOnThisThread();

namespace testhooks {
// Ends the loaded agent's helpers, as a JVM that exits would (the fake
// environment's tests end them after each run); false when some did not
// leave.
bool endHelpers();
// Ends the loaded agent's helpers and forgets the agent (it is deleted, its
// console among it), as a new process would find them: the next load makes
// a fresh one.
void forgetLoad();
}  // namespace testhooks

}  // namespace peldor
