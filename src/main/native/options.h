#pragma once

#include <jni.h>

namespace peldor {

// Reads "FRAMES,DEPTH" the way strtok and atoi do, sets frameDepth and
// referenceDepth and prints which limits were set.
void readOptions(const char* options);
// Reads PELDOR_THREADS (null or empty: the default) and sets walkerThreads;
// a value that is no number from 1 to 64 is said and the default kept.
void readWalkerThreads(const char* value);

// Which JVMTI capabilities the agent asks for at load.
enum class CapabilitySet {
    // What the dump reads, and nothing that changes how the JVM runs while no
    // dump does: without can_generate_exception_events.
    DEFAULT,
    // The default and can_generate_exception_events, for whoever relies on
    // the agent holding it.
    ALL,
};
// Reads the setting "capabilities" from the system property peldor.capabilities
// and the environment variable PELDOR_CAPABILITIES, the property first (null:
// not set): "all" or "default". A value that is neither is said and passed over.
CapabilitySet readCapabilitySet(const char* property, const char* environment);

}  // namespace peldor
