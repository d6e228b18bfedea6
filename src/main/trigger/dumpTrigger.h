// The natives of org.ostrel.vorn.common142.DumpTrigger.
#pragma once

#include <jni.h>

extern "C" {
// The operating system's identifier of the calling process.
JNIEXPORT jint JNICALL Java_org_ostrel_vorn_common142_DumpTrigger_getNativeProcessID(JNIEnv* env,
                                                                                     jclass klass);
// Asks the JVM for a data dump of itself and returns JNI_TRUE at once; the
// argument is ignored. The result says nothing about whether a dump is written.
JNIEXPORT jboolean JNICALL Java_org_ostrel_vorn_common142_DumpTrigger_sendDumpSignal(JNIEnv* env,
                                                                                     jclass klass,
                                                                                     jint ignored);
}
