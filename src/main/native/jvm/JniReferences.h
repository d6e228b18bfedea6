// JNI references a dump holds: the local frame its pieces of work run in,
// and the arrays of local references JVMTI hands out, held globally instead.
#pragma once

#include <jni.h>

namespace peldor {

// The local frame a dump request pushes for the whole dump.
constexpr jint DUMP_FRAME_CAPACITY = 5000;

// A JNI local frame for one piece of work: the references made in it are
// released together when it ends, and a JVM that checks JNI use counts only
// these, not every reference of the dump.
class LocalFrame {
  public:
    LocalFrame(JNIEnv* jni, jint capacity);
    ~LocalFrame() { end(); }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    // False when the JVM could not give one: references must then be
    // deleted one by one.
    bool pushed() const { return pushed_; }
    // Pops the frame before the owner goes (once; the end does nothing more).
    void end();

  private:
    JNIEnv* jni_;
    bool pushed_;
};

// JVMTI hands out arrays of local references (threads, a loader's classes).
// Held across many JNI calls they make a checking JVM's every call slower,
// so they are turned into global references in a frame of their own: call
// the JVMTI function inside a LocalFrame, then this, then let the frame go.
// An entry the JVM cannot hold globally (out of memory) becomes null.
void holdGlobally(JNIEnv* jni, jobject* references, jint count);
void dropGlobals(JNIEnv* jni, jobject* references, jint count);

// Tells the JVM that `count` local references handed out at once by a JVMTI
// call (threads, a loader's classes) are held on purpose, so that a JVM
// checking JNI use does not warn about the dump's frame capacity.
void keepLocals(JNIEnv* jni, jint count);

// The JNI environment of the calling thread in `vm`, null when it has none
// (a teardown may run on whichever walker thread comes back last).
JNIEnv* jniOfThisThread(JavaVM* vm);

}  // namespace peldor
