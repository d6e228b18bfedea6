// The classes of java.base that a dump calls into before it suspends
// anything (System for its settings, Runtime for the processors and the
// heap, Thread and ThreadGroup for its walkers, Object for the identity's
// arrays), and ManagementFactory for the monitors of an agent attached to a
// running JVM. They are found among the loaded classes through JVMTI: JNI's
// FindClass, on a thread with no Java caller, asks the application's class
// loader, whose Java code takes a lock per class name that a thread of the
// application may hold for as long as it likes. FindClass is only the
// fallback for a class not found so, asked for when that class is wanted.
#pragma once

#include <jni.h>
#include <jvmti.h>

namespace peldor {

enum class JavaClass { OBJECT, THREAD, THREAD_GROUP, RUNTIME, SYSTEM, MANAGEMENT_FACTORY, COUNT };

class JavaClasses {
  public:
    // Looked for among the classes `jvmti` lists.
    explicit JavaClasses(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    JavaClasses(const JavaClasses&) = delete;
    JavaClasses& operator=(const JavaClasses&) = delete;

    // A global reference of the set's own (not to be deleted), null when
    // the JVM gives no such class. The first call looks for all of java.base's
    // at once; ManagementFactory only when it is asked for.
    jclass get(JNIEnv* jni, JavaClass which);
    // Deletes the references.
    void release(JNIEnv* jni);

  private:
    void find(JNIEnv* jni, int wanted);

    jvmtiEnv* const jvmti_;
    int searchedUpTo_ = 0;  // the classes before this one were looked for
    jclass classes_[static_cast<int>(JavaClass::COUNT)] = {};
    bool looked_[static_cast<int>(JavaClass::COUNT)] = {};  // by FindClass
};

}  // namespace peldor
