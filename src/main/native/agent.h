// Process-wide state of the agent: one JVM, one JVMTI environment, the two
// limits and the monitor that takes requests one at a time. What belongs to a
// dump (its JNI environment among it) is the dump's own (dump.h).
#pragma once

#include <jni.h>
#include <jvmti.h>

namespace peldor {

extern JavaVM* javaVm;
extern jvmtiEnv* jvmti;
extern jint frameDepth;      // frames written per thread, 0 = no limit
extern jint referenceDepth;  // depth to which references are followed, 0 = no limit
extern jrawMonitorID callbackMonitor;

// How the agent was loaded and what the JVM granted. An agent attached to a
// running JVM (attachedLive) gets no local variables and no monitors of a
// thread from HotSpot, which grants those capabilities at start-up only: its
// frames have no locals, and the monitors threads hold or wait for are read
// from the monitors' side, with GetObjectMonitorUsage (monitorsByUsage).
extern bool attachedLive;
extern bool canReadLocals;
extern bool monitorsByUsage;

// The JNI environment of the calling thread, null when it has none.
JNIEnv* jniOfThisThread();

// JVMTI version asked for at load: interface JVMTI, version 1.1.102.
constexpr jint PELDOR_JVMTI_VERSION = 0x30010166;

}  // namespace peldor
