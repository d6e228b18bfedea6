// The agent's settings: the option string and the environment, read at
// load into the Agent, and the system properties, read by each dump before
// it suspends anything (reading them runs Java code). Among them how many
// walker threads walk a dump's objects: the dumping thread and the helpers
// beside it (Walk.h says the walk's words).
#pragma once

#include <jni.h>

#include "base/Agent.h"
#include "jvm/JavaClasses.h"

namespace peldor {

// Reads "FRAMES,DEPTH" the way strtok and atoi do, sets frameDepth and
// referenceDepth and prints which limits were set. A negative limit is said
// and not taken: that limit is 0 (none).
void readOptions(Agent& agent, const char* options);
// The most walker threads PELDOR_THREADS and peldor.threads may ask for.
constexpr int MOST_WALKER_THREADS = 64;
// Reads PELDOR_THREADS (null or empty: the default) and sets walkerThreads;
// a value that is no number from 1 to MOST_WALKER_THREADS is said and the
// default kept.
void readWalkerThreads(Agent& agent, const char* value);
// The walker threads the next dump asks for, the dumping thread among them:
// the system property peldor.threads, else walkerThreads, else the
// processors the JVM may use, at most 16. Runs Java code: read before the
// other threads are suspended.
int walkerThreadsWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes);

// How long a dump may wait without progress (for its helpers) before it
// gives up and lets the application go: PELDOR_STALL as the agent was
// loaded with it, or the default.
constexpr long MOST_STALL_SECONDS = 86400;
void readStallSeconds(Agent& agent, const char* value);
// The bound the next dump takes: the system property peldor.stall, else
// stallSeconds. Read before the other threads are suspended.
int stallSecondsWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes);

// Whether arrays reached through a reference of a type that is not an array
// type (an Object field, an element of an Object[]) get their elements
// written beside their object record: PELDOR_ARRAYS as the agent was loaded
// with it ("all", or "none", the default).
void readArrays(Agent& agent, const char* value);
// The choice the next dump takes: the system property peldor.arrays, else
// arraysAllDefault. Read before the other threads are suspended.
bool arraysAllWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes);

// Whether a dump ends with a line of how long its parts took:
// PELDOR_TIMES as the agent was loaded with it ("true" or "1"; "false" or
// "0", the default).
void readDumpTimes(Agent& agent, const char* value);
// The choice the next dump takes: the system property peldor.times, else
// dumpTimesDefault. Read before the other threads are suspended.
bool dumpTimesWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes);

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
