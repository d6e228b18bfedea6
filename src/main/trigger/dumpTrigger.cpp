/*
 * Two stateless JNI entry points that ignore their Java arguments and forward to one platform
 * function each, which keeps operating system differences out of here.
 */
#include "dumpTrigger.h"

#include "triggerPlatform.h"

extern "C" {

JNIEXPORT jint JNICALL
Java_org_ostrel_vorn_common142_DumpTrigger_getNativeProcessID(JNIEnv* /*env*/, jclass /*klass*/) {
    return static_cast<jint>(vornvmapi::platform::currentProcessId());
}

JNIEXPORT jboolean JNICALL Java_org_ostrel_vorn_common142_DumpTrigger_sendDumpSignal(
    JNIEnv* /*env*/, jclass /*klass*/, jint /*ignored*/) {
    vornvmapi::platform::raiseDumpEvent();
    return JNI_TRUE;
}
}
