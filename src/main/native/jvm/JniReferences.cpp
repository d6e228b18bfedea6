/*
 * Keeps local references in bounds by frames, by announced capacity and by swapping arrays of them
 * for global ones in place. holdGlobally() and dropGlobals() work as a pair on the same array and
 * count, and both pass over null entries. An exception left by a refused request is cleared, so
 * callers can go on making JNI calls.
 */
#include "jvm/JniReferences.h"

namespace peldor {

LocalFrame::LocalFrame(JNIEnv* jni, jint capacity)
    : jni_(jni), pushed_(jni->PushLocalFrame(capacity) == JNI_OK) {
    if (!pushed_ && jni->ExceptionCheck()) jni->ExceptionClear();
}

void LocalFrame::end() {
    if (pushed_) jni_->PopLocalFrame(nullptr);
    // Cleared so that the destructor, after an early end(), does not pop the caller's frame.
    pushed_ = false;
}

void keepLocals(JNIEnv* jni, jint count) {
    // Room beyond the frame's own capacity; a refusal (past the JVM's limit)
    // changes nothing for the dump.
    if (count <= 0) return;
    if (jni->EnsureLocalCapacity(count + DUMP_FRAME_CAPACITY) != JNI_OK && jni->ExceptionCheck()) {
        jni->ExceptionClear();
    }
}

void holdGlobally(JNIEnv* jni, jobject* references, jint count) {
    keepLocals(jni, count);
    for (jint i = 0; i < count; ++i) {
        jobject local = references[i];
        if (local == nullptr) continue;
        references[i] = jni->NewGlobalRef(local);
        if (references[i] == nullptr && jni->ExceptionCheck()) jni->ExceptionClear();
        jni->DeleteLocalRef(local);
    }
}

void dropGlobals(JNIEnv* jni, jobject* references, jint count) {
    for (jint i = 0; i < count; ++i) {
        if (references[i] != nullptr) jni->DeleteGlobalRef(references[i]);
        references[i] = nullptr;
    }
}

JNIEnv* jniOfThisThread(JavaVM* vm) {
    JNIEnv* jni = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_6) != JNI_OK) {
        return nullptr;
    }
    return jni;
}

}  // namespace peldor
