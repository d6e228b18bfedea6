// Where the dump files go: the directory named by the system property
// peldor.dir or else the environment variable PELDOR_DIR, both read at each
// dump before anything is suspended; the JVM's current directory when
// neither is set.
#pragma once

#include <jni.h>

#include <string>

#include "javaClasses.h"

namespace peldor {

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

}  // namespace peldor
