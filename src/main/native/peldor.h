// Load and unload of the agent, the dump request handler and the dump file.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <string>

#include "dumpFile.h"

extern "C" {
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);
}

namespace peldor {

extern int dumpCount;

// The DataDumpRequest handler: writes one dump file.
void JNICALL dumpRequest(jvmtiEnv* jvmtiEnv);

// Creates the next "peldorV%d.pldr" in `directory` (empty: the current
// directory; relative: against it) and writes its header: the file, ending
// at offset 32, or null when it could not be made. Shared asks for a file
// that several threads write at once; where that cannot be had the file is
// Windowed.
DumpFile* openDumpFile(FileMode mode = FileMode::Windowed, const std::string& directory = "");

}  // namespace peldor
