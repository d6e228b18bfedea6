// Where the dump files go and under which names: the directory named by the
// system property peldor.dir or else the environment variable PELDOR_DIR,
// both read at each dump before anything is suspended (the JVM's current
// directory when neither is set), and the next free name peldorV<n>.pldr.
#pragma once

#include <jni.h>

#include <string>

#include "file/DumpFile.h"
#include "jvm/JavaClasses.h"

namespace peldor {

struct Agent;

// The directory setting as given (may be relative); empty when unset.
std::string dumpDirectorySetting(JNIEnv* jni, JavaClasses& classes);

// `directory` made absolute (against the current directory) and checked:
// true when dump files can be created in it; otherwise false with the reason.
bool usableDumpDirectory(const std::string& directory, std::string& absolute, std::string& reason);

// `name` in `directory` (empty: the current directory).
std::string dumpPath(const std::string& directory, const char* name);
// Where `name` goes in `directory` (empty: the current directory) as an
// absolute path, for messages; the name alone when the current directory is
// gone.
std::string absoluteDumpPath(const std::string& directory, const char* name);

// Creates the next "peldorV%d.pldr" of `agent` (its dumpCount) in `directory` (empty: the current
// directory; relative: against it) and writes its header: the file, ending
// at offset 32, or null when it could not be made. Shared asks for a file
// that several threads write at once; where that cannot be had the file is
// Windowed.
DumpFile* openDumpFile(Agent& agent, FileMode mode = FileMode::Windowed,
                       const std::string& directory = "");

}  // namespace peldor
