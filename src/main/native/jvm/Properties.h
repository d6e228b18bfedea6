// The JVM's system properties as the application sees them (-Dpeldor.NAME=…
// on the command line, or System.setProperty): read through JNI, which runs
// Java code, so only before a dump suspends anything.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <string>

#include "jvm/JavaClasses.h"

namespace peldor {

// The value of system property `name`; false when it is not set or cannot
// be read.
bool systemProperty(JNIEnv* jni, JavaClasses& classes, const char* name, std::string& value);

// The value of system property `name` as JVMTI gives it: at load, the
// command line's -D options (JAVA_TOOL_OPTIONS and argument files included)
// and the JVM's own; runs no Java code. False when it is not set (or there
// is no environment to ask).
bool jvmProperty(jvmtiEnv* jvmti, const char* name, std::string& value);

// A whole decimal number from `least` to `most`; false for anything else.
bool numberIn(const std::string& text, long least, long most, long& value);

}  // namespace peldor
