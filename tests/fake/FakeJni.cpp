// The JNI function table and the JavaVM of the fake JVM. A JNI function has
// no error code: an injected failure makes it answer null or 0.
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "FakeJvm.h"

namespace fake {

namespace {

// The interface type sits in bits 28 to 30 of a version number: JVMTI's 0x30010200 masked with
// 0x70000000 gives 0x30000000, while JNI's 0x00010008 gives 0. GetEnv chooses the kind of
// environment by this alone.
bool isJvmtiVersion(jint version) {
    return (version & 0x70000000) == 0x30000000;
}

// ---- JavaVM ------------------------------------------------------------------

jint JNICALL GetEnv(JavaVM* vm, void** env, jint version) {
    // The requested version is recorded before anything can refuse it, so envVersions also holds
    // the requests that end in an error. The two kinds of request are counted under separate
    // names, which lets a test fail one and leave the other working.
    Jvm& jvm = Jvm::of(vm);
    jvm.envVersions.push_back(version);
    if (isJvmtiVersion(version)) {
        // Unlike the JNI functions, GetEnv has a return code, so the injected number itself goes
        // back to the caller. *env is left untouched on this path and on JNI_EVERSION.
        if (int injected = jvm.enter(fn::GetEnvJvmti)) return injected;
        // Only the upper bound is checked. An agent that tries versions from new to old gets
        // JNI_EVERSION until it asks for newestJvmtiVersion or less, and an environment is made
        // only for the request that succeeds.
        if (version > jvm.newestJvmtiVersion) return JNI_EVERSION;
        *env = jvm.newJvmtiEnv();
        return JNI_OK;
    }
    // The version check is a plain range from JNI 1.1 up to 0x00150000, which is JNI 21:
    // 0x00010008 passes and 0x00160000 is refused. The range does not depend on jniVersion, the
    // figure that GetVersion reports.
    if (int injected = jvm.enter(fn::GetEnvJni)) return injected;
    if (version < JNI_VERSION_1_1 || version > 0x00150000) return JNI_EVERSION;
    // An attached thread's own environment; every other thread gets the
    // main one.
    *env = jvm.jniEnvironmentOfThisThread();
    return JNI_OK;
}

jint JNICALL AttachCurrentThreadAsDaemon(JavaVM* vm, void** env, void* args) {
    return Jvm::of(vm).attachCurrentThread(env, args);
}

jint JNICALL DetachCurrentThread(JavaVM* vm) {
    return Jvm::of(vm).detachCurrentThread();
}

JNIInvokeInterface_ makeInvokeTable() {
    JNIInvokeInterface_ t;
    // Entries not assigned below stay null, so a function the fake does not implement gives no
    // plausible answer when it is called. The entries are assigned by name, so their order here
    // does not matter.
    std::memset(&t, 0, sizeof t);
    t.GetEnv = Locked<GetEnv>::call;
    t.AttachCurrentThreadAsDaemon = Locked<AttachCurrentThreadAsDaemon>::call;
    t.DetachCurrentThread = Locked<DetachCurrentThread>::call;
    return t;
}

// ---- references and frames -------------------------------------------------------

jint JNICALL PushLocalFrame(JNIEnv* env, jint capacity) {
    Jvm& jvm = Jvm::of(env);
    // The call is entered before the capacity is looked at, so a call with a bad capacity is
    // counted too. The capacity is only checked, with 0 and below refused; pushFrame is not told
    // of it.
    if (jvm.enter(fn::PushLocalFrame) != 0) return JNI_ERR;
    if (capacity <= 0) return JNI_ERR;
    return jvm.pushFrame();
}

jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result) {
    Jvm& jvm = Jvm::of(env);
    // The result of enter is ignored: an injected failure cannot keep the frame from being popped,
    // so pushes and pops stay balanced. The result handle belongs to the frame being left and is
    // therefore handed to popFrame, which gives the handle to return.
    jvm.enter(fn::PopLocalFrame);
    return jvm.popFrame(result);
}

void JNICALL DeleteLocalRef(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    // The object is looked up before deleteRef ends the handle, so that the call can be entered
    // with the object it concerns. As in DeleteGlobalRef, the deletion goes ahead whatever enter
    // answers.
    jvm.enter(fn::DeleteLocalRef, jvm.target(object));
    jvm.deleteRef(object, fn::DeleteLocalRef);
}

jobject JNICALL NewLocalRef(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, fn::NewLocalRef);
    // enter stands first in the condition, so a call with a null object is still counted before it
    // answers null.
    if (jvm.enter(fn::NewLocalRef, o) != 0 || o == nullptr) return nullptr;
    return jvm.newRef(o);
}

jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, fn::NewGlobalRef);
    if (jvm.enter(fn::NewGlobalRef, o) != 0) return nullptr;
    return jvm.newGlobalRef(o);
}

void JNICALL DeleteGlobalRef(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    jvm.enter(fn::DeleteGlobalRef, jvm.target(object));
    jvm.deleteRef(object, fn::DeleteGlobalRef);
}

jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint capacity) {
    Jvm& jvm = Jvm::of(env);
    if (jvm.enter(fn::EnsureLocalCapacity) != 0) return JNI_ERR;
    // Nothing is reserved; the answer depends on the range alone. 0 and 65536 are accepted, -1 and
    // 65537 give JNI_ERR. A capacity of 0 is fine here although PushLocalFrame refuses it.
    return capacity >= 0 && capacity <= 65536 ? JNI_OK : JNI_ERR;
}

jboolean JNICALL IsSameObject(JNIEnv* env, jobject a, jobject b) {
    Jvm& jvm = Jvm::of(env);
    jvm.enter(fn::IsSameObject);
    // The objects behind the handles are compared, not the handles, so a local and a global
    // reference to one object are the same.
    return jvm.resolve(a, fn::IsSameObject) == jvm.resolve(b, fn::IsSameObject) ? JNI_TRUE
                                                                                : JNI_FALSE;
}

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    // The fake has no pending exceptions, not even after an injected failure or a violation. An
    // agent tested against it must notice a failure by the null or 0 it gets back.
    Jvm::of(env).enter(fn::ExceptionCheck);
    return JNI_FALSE;
}

void JNICALL ExceptionClear(JNIEnv* env) {
    Jvm::of(env).enter(fn::ExceptionClear);
}

jint JNICALL GetVersion(JNIEnv* env) {
    Jvm& jvm = Jvm::of(env);
    jvm.enter(fn::GetVersion);
    // This is the figure that IsVirtualThread checks against, so a test sets jniVersion to decide
    // whether the agent may use the entry JNI 21 added.
    return jvm.jniVersion;
}

// JNI 21's IsVirtualThread, one entry past the end of JDK 17's table.
jboolean JNICALL IsVirtualThread(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, fn::IsVirtualThread);
    if (jvm.enter(fn::IsVirtualThread, o) != 0) return JNI_FALSE;
    // The high half of the number is the release: 0x15 is 21. The fake's table has this entry at
    // each version, so reading it too early reaches this check and is reported instead of calling
    // whatever lies behind the table. The answer is still given after the report.
    if (jvm.jniVersion < 0x00150000) {
        jvm.violation("IsVirtualThread read past the end of a JNI table before JNI 21");
    }
    // The cast yields null for a null object and for one that is no Thread, and both answer
    // JNI_FALSE without a violation.
    auto* t = dynamic_cast<Thread*>(o);
    return t != nullptr && t->isVirtual ? JNI_TRUE : JNI_FALSE;
}

// ---- the Java methods the agent calls: Thread.currentThread() and -----------------
// ---- Runtime's view of the heap -----------------------------------------------------

// The method identifiers the fake hands out through JNI.
enum class JavaMethod {
    ThreadInit,
    CurrentThread,
    GetRuntime,
    MaxMemory,
    TotalMemory,
    FreeMemory,
    AvailableProcessors,
    GetProperty,
    GetThreadMXBean,
    DumpAllThreads,
    GetLockInfo,
    GetLockedMonitors,
    GetIdentityHashCode
};
jmethodID methodId(JavaMethod which) {
    static char ids[12];
    return reinterpret_cast<jmethodID>(&ids[static_cast<int>(which)]);
}

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    Jvm& jvm = Jvm::of(env);
    // Class names come in the JNI form with slashes and without the L and the semicolon of a
    // descriptor. A name not listed below answers null and is no violation, since looking for a
    // class that may be absent is legitimate.
    if (jvm.enter(fn::FindClass) != 0 || name == nullptr) return nullptr;
    // The functions here that find classes, call Java methods or create Java objects ask this
    // right after enter, and answer null or 0 when it says yes. Method lookups and the reads of
    // fields and arrays do not ask it.
    if (jvm.usesJavaWhileExhausted(fn::FindClass)) return nullptr;
    if (std::strcmp(name, "java/lang/management/ManagementFactory") == 0) {
        return static_cast<jclass>(jvm.newRef(jvm.managementFactory()));
    }
    if (std::strcmp(name, "java/lang/Thread") == 0) {
        return static_cast<jclass>(jvm.newRef(&jvm.threadClass()));
    }
    if (std::strcmp(name, "java/lang/Object") == 0) {
        return static_cast<jclass>(jvm.newRef(&jvm.objectClass()));
    }
    if (std::strcmp(name, "java/lang/Runtime") == 0) {
        return static_cast<jclass>(jvm.newRef(&jvm.runtimeClass()));
    }
    if (std::strcmp(name, "java/lang/System") == 0) {
        return static_cast<jclass>(jvm.newRef(&jvm.systemClass()));
    }
    return nullptr;
}

jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass klass, const char* name,
                                    const char* signature) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(klass, fn::GetStaticMethodID);
    if (jvm.enter(fn::GetStaticMethodID, c) != 0) return nullptr;
    // Class, name and signature must all fit, as in a real lookup; a right name with a wrong
    // signature gives null. The name and signature are compared with strcmp and so must not be
    // null.
    if (c == &jvm.threadClass() && std::strcmp(name, "currentThread") == 0 &&
        std::strcmp(signature, "()Ljava/lang/Thread;") == 0) {
        return methodId(JavaMethod::CurrentThread);
    }
    if (c == &jvm.runtimeClass() && std::strcmp(name, "getRuntime") == 0 &&
        std::strcmp(signature, "()Ljava/lang/Runtime;") == 0) {
        return methodId(JavaMethod::GetRuntime);
    }
    if (c == &jvm.systemClass() && std::strcmp(name, "getProperty") == 0 &&
        std::strcmp(signature, "(Ljava/lang/String;)Ljava/lang/String;") == 0) {
        return methodId(JavaMethod::GetProperty);
    }
    // managementFactory may be null, in which case a null class would equal it. The test for null
    // keeps such a class from finding getThreadMXBean.
    if (c != nullptr && c == jvm.managementFactory() && std::strcmp(name, "getThreadMXBean") == 0 &&
        std::strcmp(signature, "()Ljava/lang/management/ThreadMXBean;") == 0) {
        return methodId(JavaMethod::GetThreadMXBean);
    }
    return nullptr;
}

// The management model's methods, found on the class of the object they are
// called on.
jmethodID managementMethod(Jvm& jvm, const Class* c, const char* name, const char* signature) {
    if (c == nullptr) return nullptr;
    const std::string& of = c->signature;
    // The bean's class is recognised by identity, whatever its signature is, because an agent
    // takes it from the bean with GetObjectClass. The classes below are recognised by their
    // signatures instead.
    if (jvm.threadBean() != nullptr && c == jvm.threadBean()->klass &&
        std::strcmp(name, "dumpAllThreads") == 0 &&
        std::strcmp(signature, "(ZZ)[Ljava/lang/management/ThreadInfo;") == 0) {
        return methodId(JavaMethod::DumpAllThreads);
    }
    if (of == "Ljava/lang/management/ThreadInfo;" && std::strcmp(name, "getLockInfo") == 0 &&
        std::strcmp(signature, "()Ljava/lang/management/LockInfo;") == 0) {
        return methodId(JavaMethod::GetLockInfo);
    }
    if (of == "Ljava/lang/management/ThreadInfo;" && std::strcmp(name, "getLockedMonitors") == 0 &&
        std::strcmp(signature, "()[Ljava/lang/management/MonitorInfo;") == 0) {
        return methodId(JavaMethod::GetLockedMonitors);
    }
    // Only the class itself is examined, not its superclasses. MonitorInfo inherits this method
    // from LockInfo in Java, so both signatures have to be named for a lookup on either to
    // succeed.
    if ((of == "Ljava/lang/management/LockInfo;" || of == "Ljava/lang/management/MonitorInfo;") &&
        std::strcmp(name, "getIdentityHashCode") == 0 && std::strcmp(signature, "()I") == 0) {
        return methodId(JavaMethod::GetIdentityHashCode);
    }
    return nullptr;
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass klass, const char* name, const char* signature) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(klass, fn::GetMethodID);
    if (jvm.enter(fn::GetMethodID, c) != 0) return nullptr;
    if (c == &jvm.threadClass() && std::strcmp(name, "<init>") == 0 &&
        std::strcmp(signature, "(Ljava/lang/ThreadGroup;Ljava/lang/String;)V") == 0) {
        return methodId(JavaMethod::ThreadInit);
    }
    // The management model is asked first, since the line after this turns away each class but
    // Runtime. Moving that test up would hide dumpAllThreads and the lock methods from the agent.
    if (jmethodID id = managementMethod(jvm, c, name, signature)) return id;
    if (c != &jvm.runtimeClass()) return nullptr;
    // This is the only Runtime method here that returns an int, so it has to come before the test
    // that lets only the signature ()J through.
    if (std::strcmp(name, "availableProcessors") == 0 && std::strcmp(signature, "()I") == 0) {
        return methodId(JavaMethod::AvailableProcessors);
    }
    if (std::strcmp(signature, "()J") != 0) return nullptr;
    if (std::strcmp(name, "maxMemory") == 0) return methodId(JavaMethod::MaxMemory);
    if (std::strcmp(name, "totalMemory") == 0) return methodId(JavaMethod::TotalMemory);
    if (std::strcmp(name, "freeMemory") == 0) return methodId(JavaMethod::FreeMemory);
    return nullptr;
}

jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass klass, jmethodID method, va_list args) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(klass, fn::CallStaticObjectMethodV);
    if (jvm.enter(fn::CallStaticObjectMethodV, c) != 0) return nullptr;
    if (jvm.usesJavaWhileExhausted(fn::CallStaticObjectMethodV)) return nullptr;
    // The class is compared along with the identifier, so an identifier used with a class it was
    // not looked up on falls through to the violation at the end.
    if (c == &jvm.threadClass() && method == methodId(JavaMethod::CurrentThread)) {
        return jvm.newRef(jvm.currentThread());
    }
    if (c == &jvm.runtimeClass() && method == methodId(JavaMethod::GetRuntime)) {
        return jvm.newRef(&jvm.runtime());
    }
    if (c == &jvm.systemClass() && method == methodId(JavaMethod::GetProperty)) {
        // The argument list is read only in this branch, as the other methods have no parameters.
        // An argument that is null or no string makes the cast yield null and is reported.
        auto* key = dynamic_cast<JavaString*>(jvm.resolve(va_arg(args, jobject), "getProperty"));
        if (key == nullptr) {
            jvm.violation("System.getProperty with a key that is no string");
            return nullptr;
        }
        // A property that is not set answers null, as System.getProperty does, and is no
        // violation. With systemProperties holding peldor.times as "1", the key peldor.times gives
        // a new reference to a string "1".
        auto it = jvm.systemProperties.find(key->text);
        return it == jvm.systemProperties.end() ? nullptr : jvm.newRef(jvm.newString(it->second));
    }
    if (c != nullptr && c == jvm.managementFactory() &&
        method == methodId(JavaMethod::GetThreadMXBean)) {
        return jvm.newRef(jvm.threadBean());
    }
    // A lookup of an unknown method quietly gives null, but calling one is reported: by then the
    // agent is using an identifier that does not belong to this class.
    jvm.violation("CallStaticObjectMethodV of a method the fake does not know");
    return nullptr;
}

// The management model: the bean's snapshot, a ThreadInfo's locks.
jobject JNICALL CallObjectMethodV(JNIEnv* env, jobject object, jmethodID method, va_list args) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, fn::CallObjectMethodV);
    if (jvm.enter(fn::CallObjectMethodV, o) != 0) return nullptr;
    if (jvm.usesJavaWhileExhausted(fn::CallObjectMethodV)) return nullptr;
    // The test for null matters when the world has no bean: threadBean is null then, and a null
    // object would otherwise match it.
    if (o != nullptr && o == jvm.threadBean() && method == methodId(JavaMethod::DumpAllThreads)) {
        // A jboolean passed through an ellipsis is promoted to int and has to be read back as int.
        // The two must be read in the order of the Java parameters, monitors before synchronizers.
        const int lockedMonitors = va_arg(args, int);
        const int lockedSynchronizers = va_arg(args, int);
        // Wrong flags are reported, but the snapshot is returned all the same, so the dump goes on
        // and the test sees the violation rather than a change in the agent's path.
        if (lockedMonitors != JNI_TRUE || lockedSynchronizers != JNI_FALSE) {
            jvm.violation("dumpAllThreads other than (true, false)");
        }
        return jvm.newRef(jvm.threadSnapshot());
    }
    // A ThreadInfo is known by being a key of threadInfos, not by its class. The entry holds the
    // objects that getLockInfo and getLockedMonitors answer with.
    auto info = jvm.threadInfos.find(o);
    if (info != jvm.threadInfos.end() && method == methodId(JavaMethod::GetLockInfo)) {
        return jvm.newRef(info->second.lock);
    }
    if (info != jvm.threadInfos.end() && method == methodId(JavaMethod::GetLockedMonitors)) {
        return jvm.newRef(info->second.monitors);
    }
    jvm.violation("CallObjectMethodV of a method the fake does not know");
    return nullptr;
}

jlong JNICALL CallLongMethodV(JNIEnv* env, jobject object, jmethodID method, va_list /*args*/) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, fn::CallLongMethodV);
    if (jvm.enter(fn::CallLongMethodV, o) != 0) return 0;
    if (jvm.usesJavaWhileExhausted(fn::CallLongMethodV)) return 0;
    // The three long-valued methods all belong to the Runtime, so one test of the object serves
    // them; a wrong object is reported before the identifier is looked at.
    if (o != &jvm.runtime()) {
        jvm.violation("CallLongMethodV on an object that is not the Runtime");
        return 0;
    }
    // Runtime's figures: the whole maximum committed, the room all free.
    if (method == methodId(JavaMethod::MaxMemory)) return jvm.heapMax;
    // With the total equal to the maximum, the usual sum of what can still be allocated, maximum -
    // total + free, comes to heapRoom: for heapMax 100 and heapRoom 30 it is 100 - 100 + 30 = 30.
    if (method == methodId(JavaMethod::TotalMemory)) return jvm.heapMax;
    if (method == methodId(JavaMethod::FreeMemory)) return jvm.heapRoom;
    jvm.violation("CallLongMethodV of a method the fake does not know");
    return 0;
}

jint JNICALL CallIntMethodV(JNIEnv* env, jobject object, jmethodID method, va_list /*args*/) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, fn::CallIntMethodV);
    if (jvm.enter(fn::CallIntMethodV, o) != 0) return 0;
    if (jvm.usesJavaWhileExhausted(fn::CallIntMethodV)) return 0;
    // Objects with an entry in lockHashes answer getIdentityHashCode with the number stored there.
    // For an object without an entry the call ends in the violation below and gives 0.
    auto lock = jvm.lockHashes.find(o);
    if (lock != jvm.lockHashes.end() && method == methodId(JavaMethod::GetIdentityHashCode)) {
        return lock->second;
    }
    if (o != &jvm.runtime() || method != methodId(JavaMethod::AvailableProcessors)) {
        jvm.violation("CallIntMethodV of a method the fake does not know");
        return 0;
    }
    return jvm.processors;
}

// java.lang.Thread(ThreadGroup, String): a thread nobody started, which only
// RunAgentThread may start.
jobject JNICALL NewObjectV(JNIEnv* env, jclass klass, jmethodID method, va_list args) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(klass, fn::NewObjectV);
    if (jvm.enter(fn::NewObjectV, c) != 0) return nullptr;
    if (jvm.usesJavaWhileExhausted(fn::NewObjectV)) return nullptr;
    if (c != &jvm.threadClass() || method != methodId(JavaMethod::ThreadInit)) {
        jvm.violation("NewObjectV of a constructor the fake does not know");
        return nullptr;
    }
    // The arguments must be taken in the order of the constructor's parameters, the group before
    // the name.
    jobject group = va_arg(args, jobject);
    jstring name = va_arg(args, jstring);
    // The group is resolved only to have its handle checked; the object is not kept, and the new
    // thread does not record a group. A null group is allowed.
    if (group != nullptr) jvm.resolve(group, fn::NewObjectV);
    auto* text = dynamic_cast<JavaString*>(jvm.resolve(name, fn::NewObjectV));
    if (text == nullptr) {
        jvm.violation("NewObjectV of a Thread without a name made by NewStringUTF");
        return nullptr;
    }
    // newThread is also what tests use to build the running threads of a world, so the two flags
    // set here are what tell this thread apart from those.
    Thread& thread = jvm.newThread(text->text);
    thread.listed = false;
    thread.daemon = true;
    return jvm.newRef(&thread);
}

// ---- strings ---------------------------------------------------------------------------

jstring JNICALL NewStringUTF(JNIEnv* env, const char* text) {
    Jvm& jvm = Jvm::of(env);
    if (jvm.enter(fn::NewStringUTF) != 0 || text == nullptr) return nullptr;
    if (jvm.usesJavaWhileExhausted(fn::NewStringUTF)) return nullptr;
    return static_cast<jstring>(jvm.newRef(jvm.newString(text)));
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    Jvm& jvm = Jvm::of(env);
    // The string is resolved before enter so that the call can be entered with it. An injected
    // failure returns before the test for a string, so that call reports no violation from here.
    auto* s = dynamic_cast<JavaString*>(jvm.resolve(string, fn::GetStringUTFChars));
    if (jvm.enter(fn::GetStringUTFChars, s) != 0) return nullptr;
    if (s == nullptr) {
        jvm.violation("GetStringUTFChars of something that is no string");
        return nullptr;
    }
    // One byte more than the text is needed for the terminating zero: "main" takes 5. The agent
    // gets a copy, as isCopy tells it, and owes a ReleaseStringUTFChars for it.
    auto* chars = static_cast<char*>(jvm.allocateElements(s->text.size() + 1));
    std::memcpy(chars, s->text.c_str(), s->text.size() + 1);
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return chars;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring string, const char* chars) {
    Jvm& jvm = Jvm::of(env);
    // The result of enter is not looked at, so an injected failure cannot stop the characters from
    // being released.
    jvm.enter(fn::ReleaseStringUTFChars, jvm.resolve(string, fn::ReleaseStringUTFChars));
    // The characters are only read: nothing to copy back.
    jvm.releaseElements(const_cast<char*>(chars), JNI_ABORT);
}

// ---- classes and objects -------------------------------------------------------------

jclass JNICALL GetSuperclass(JNIEnv* env, jclass sub) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(sub, fn::GetSuperclass);
    if (jvm.enter(fn::GetSuperclass, c) != 0 || c == nullptr) return nullptr;
    // At the top of a class chain super is null, and it is passed to newRef as it is.
    return static_cast<jclass>(jvm.newRef(c->super));
}

jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, fn::GetObjectClass);
    if (jvm.enter(fn::GetObjectClass, o) != 0 || o == nullptr) return nullptr;
    return static_cast<jclass>(jvm.newRef(o->klass));
}

// Field reads check what -Xcheck:jni would: the field belongs to the
// object's class chain, is static or not as the getter says, and has the
// getter's type.
bool fieldOfChain(const Class* klass, const Field* field) {
    // The walk goes from the object's own class up through super, so an inherited field is
    // accepted. A field declared by a subclass is not: for B extends A, a field of B does not fit
    // an object of class A. Interfaces are not visited.
    for (const Class* c = klass; c != nullptr; c = c->super) {
        if (field->owner == c) return true;
    }
    return false;
}

bool typeMatches(char getter, const Field& field) {
    char type = field.signature[0];
    return getter == 'L' ? (type == 'L' || type == '[') : type == getter;
}

const Value* instanceValue(Jvm& jvm, jobject object, jfieldID id, char getter,
                           const char* function) {
    Object* o = jvm.resolve(object, function);
    Field* f = jvm.field(id);
    // The call is entered with the field, not with the object. Null is returned here and for each
    // violation, and the callers turn it into 0 or a null reference.
    if (jvm.enter(function, f) != 0) return nullptr;
    if (o == nullptr || f == nullptr) {
        jvm.violation(std::string(function) + " without an object or a field");
        return nullptr;
    }
    if (f->isStatic() || !fieldOfChain(o->klass, f) || !typeMatches(getter, *f)) {
        jvm.violation(std::string(function) + " of field " + f->name + " (" + f->signature +
                      ") does not fit the object or the getter");
        return nullptr;
    }
    // A field without a stored value reads as a zero Value, like a Java field that was not
    // assigned. The zero is static because a pointer to it is returned; that keeps null free to
    // mean that the read failed.
    static const Value zero{};
    auto it = o->values.find(f);
    return it == o->values.end() ? &zero : &it->second;
}

const Value* staticValue(Jvm& jvm, jclass klass, jfieldID id, char getter, const char* function) {
    Class* c = jvm.klass(klass, function);
    Field* f = jvm.field(id);
    if (jvm.enter(function, f) != 0) return nullptr;
    if (c == nullptr || f == nullptr) {
        jvm.violation(std::string(function) + " without a class or a field");
        return nullptr;
    }
    // The same three tests as in instanceValue, with the static flag turned round. The walk starts
    // at the class passed in, so a static field may be read through a subclass of its owner.
    if (!f->isStatic() || !fieldOfChain(c, f) || !typeMatches(getter, *f)) {
        jvm.violation(std::string(function) + " of field " + f->name + " (" + f->signature +
                      ") does not fit the class or the getter");
        return nullptr;
    }
    // The value of a static field lives in the Field itself, so it is the same whichever class of
    // the chain it is read through.
    return &f->staticValue;
}

// Takes the first bytes of the stored bits as a T, and gives zero for a null pointer, which is how
// a failed read becomes 0. Copying bytes keeps floating-point patterns intact: 0x3F800000 becomes
// the float 1.0, where converting the integer would give 1065353216.0.
template <typename T>
T primitiveOf(const Value* value) {
    T result{};
    if (value != nullptr) std::memcpy(&result, &value->bits, sizeof(T));
    return result;
}

// One traits type per primitive type: its JNI type, descriptor letter and the
// names under which its functions are counted.
#define FAKE_PRIMITIVE(Name, JType, Letter, ArrayType)                          \
    struct Name##Type {                                                         \
        using T = JType;                                                        \
        using Array = ArrayType;                                                \
        static constexpr char letter = Letter;                                  \
        static constexpr const char* field = "Get" #Name "Field";               \
        static constexpr const char* staticField = "GetStatic" #Name "Field";   \
        static constexpr const char* elements = "Get" #Name "ArrayElements";    \
        static constexpr const char* release = "Release" #Name "ArrayElements"; \
    };

// The first argument is pasted into the names of the functions, so it must be spelt as JNI spells
// it: Int gives GetIntField, GetStaticIntField, GetIntArrayElements and ReleaseIntArrayElements.
// Those texts have to match the names in FAKE_JNI_FUNCTIONS, and the compiler does not check that.
FAKE_PRIMITIVE(Boolean, jboolean, 'Z', jbooleanArray)
FAKE_PRIMITIVE(Byte, jbyte, 'B', jbyteArray)
FAKE_PRIMITIVE(Char, jchar, 'C', jcharArray)
FAKE_PRIMITIVE(Short, jshort, 'S', jshortArray)
FAKE_PRIMITIVE(Int, jint, 'I', jintArray)
FAKE_PRIMITIVE(Long, jlong, 'J', jlongArray)
FAKE_PRIMITIVE(Float, jfloat, 'F', jfloatArray)
FAKE_PRIMITIVE(Double, jdouble, 'D', jdoubleArray)
#undef FAKE_PRIMITIVE

template <typename P>
typename P::T JNICALL getField(JNIEnv* env, jobject object, jfieldID id) {
    // One template serves the eight primitive getters. The traits type supplies the letter the
    // field must have, the name to count under and the width to read.
    return primitiveOf<typename P::T>(instanceValue(Jvm::of(env), object, id, P::letter, P::field));
}

template <typename P>
typename P::T JNICALL getStaticField(JNIEnv* env, jclass klass, jfieldID id) {
    return primitiveOf<typename P::T>(
        staticValue(Jvm::of(env), klass, id, P::letter, P::staticField));
}

jobject JNICALL GetObjectField(JNIEnv* env, jobject object, jfieldID id) {
    Jvm& jvm = Jvm::of(env);
    const Value* value = instanceValue(jvm, object, id, 'L', fn::GetObjectField);
    // Each successful read goes through newRef, so the agent owes a DeleteLocalRef, or a frame
    // around the read, for what it gets.
    return value != nullptr ? jvm.newRef(value->ref) : nullptr;
}

jobject JNICALL GetStaticObjectField(JNIEnv* env, jclass klass, jfieldID id) {
    Jvm& jvm = Jvm::of(env);
    const Value* value = staticValue(jvm, klass, id, 'L', fn::GetStaticObjectField);
    return value != nullptr ? jvm.newRef(value->ref) : nullptr;
}

// ---- arrays ------------------------------------------------------------------------

Object* arrayOf(Jvm& jvm, jobject handle, const char* function) {
    // Null comes back both for an object that is no array and when the handle resolves to nothing,
    // but only the first is reported here. Callers have to test the result before using the
    // elements.
    Object* o = jvm.resolve(handle, function);
    if (o != nullptr && !o->isArray) {
        jvm.violation(std::string(function) + " of an object that is no array");
        return nullptr;
    }
    return o;
}

jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    Jvm& jvm = Jvm::of(env);
    Object* a = arrayOf(jvm, array, fn::GetArrayLength);
    if (jvm.enter(fn::GetArrayLength, a) != 0 || a == nullptr) return 0;
    return static_cast<jsize>(a->elements.size());
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    Jvm& jvm = Jvm::of(env);
    Object* a = arrayOf(jvm, array, fn::GetObjectArrayElement);
    if (jvm.enter(fn::GetObjectArrayElement, a) != 0 || a == nullptr) return nullptr;
    // The sign is tested before the cast, since -1 as a size_t would be a huge number. In an array
    // of three, index 2 is the last to be accepted; 3 and -1 are reported.
    if (index < 0 || static_cast<std::size_t>(index) >= a->elements.size()) {
        jvm.violation("GetObjectArrayElement beyond the array");
        return nullptr;
    }
    return jvm.newRef(a->elements[static_cast<std::size_t>(index)].ref);
}

jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize length, jclass elementClass,
                                    jobject initial) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(elementClass, fn::NewObjectArray);
    if (jvm.enter(fn::NewObjectArray, c) != 0) return nullptr;
    if (jvm.usesJavaWhileExhausted(fn::NewObjectArray)) return nullptr;
    // The one array an agent may create here is an Object[] whose slots start out null. A length
    // of 0 is allowed.
    if (c != &jvm.objectClass() || initial != nullptr || length < 0) {
        jvm.violation("NewObjectArray other than an empty Object[]");
        return nullptr;
    }
    return static_cast<jobjectArray>(jvm.newRef(jvm.newAgentArray(length)));
}

void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
    Jvm& jvm = Jvm::of(env);
    Object* a = arrayOf(jvm, array, fn::SetObjectArrayElement);
    Object* v = jvm.resolve(value, fn::SetObjectArrayElement);
    // The call is entered with the value being stored, not with the array. Since JNI gives this
    // function no return value, an injected failure simply leaves the slot as it was.
    if (jvm.enter(fn::SetObjectArrayElement, v) != 0 || a == nullptr) return;
    if (index < 0 || static_cast<std::size_t>(index) >= a->elements.size()) {
        jvm.violation("SetObjectArrayElement beyond the array");
        return;
    }
    // The slot holds the object itself and not the handle, so the agent may delete its local
    // reference afterwards. Storing null empties the slot.
    a->elements[static_cast<std::size_t>(index)] = Value::of(v);
}

template <typename P>
typename P::T* JNICALL getArrayElements(JNIEnv* env, typename P::Array array, jboolean* isCopy) {
    Jvm& jvm = Jvm::of(env);
    Object* a = arrayOf(jvm, array, P::elements);
    if (jvm.enter(P::elements, a) != 0 || a == nullptr) return nullptr;
    if (a->klass->signature.size() != 2 || a->klass->signature[1] != P::letter) {
        jvm.violation(std::string(P::elements) + " of a " + a->klass->signature);
        return nullptr;
    }
    // The array keeps a Value for each element, while the agent expects them packed at their JNI
    // width, so the elements are copied one by one. Three longs need 24 bytes. The buffer must be
    // given back through the matching release function.
    auto* elements = static_cast<typename P::T*>(
        jvm.allocateElements(a->elements.size() * sizeof(typename P::T)));
    for (std::size_t i = 0; i < a->elements.size(); ++i) {
        elements[i] = primitiveOf<typename P::T>(&a->elements[i]);
    }
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return elements;
}

template <typename P>
void JNICALL releaseArrayElements(JNIEnv* env, typename P::Array array, typename P::T* elements,
                                  jint mode) {
    Jvm& jvm = Jvm::of(env);
    // The array is resolved for its checks alone. releaseElements is given only the buffer and the
    // mode, and it runs whatever enter answers, so an injected failure does not leave the buffer
    // behind.
    arrayOf(jvm, array, P::release);
    jvm.enter(P::release);
    jvm.releaseElements(elements, mode);
}

// JDK 17's table and the entries JNI added after it, in order.
struct JniTable {
    // This must stay the first member with the new entry right behind it: the agent gets a pointer
    // to jdk17 and finds IsVirtualThread by its position after the table's end.
    JNINativeInterface_ jdk17;
    jboolean(JNICALL* isVirtualThread)(JNIEnv*, jobject);
};
// With pointers of 8 bytes the entry lies at byte 1872. Building against a jni.h whose table is
// longer moves it and stops the build here, before an agent could call the wrong entry.
static_assert(offsetof(JniTable, isVirtualThread) == 234 * sizeof(void*),
              "IsVirtualThread is entry 234 of the JNI table");

JniTable makeTable() {
    JniTable table;
    std::memset(&table, 0, sizeof table);
    // Set at each JNI version, because a single table serves every world; IsVirtualThread itself
    // compares the world's jniVersion.
    table.isVirtualThread = Locked<IsVirtualThread>::call;
    JNINativeInterface_& t = table.jdk17;
    t.GetVersion = Locked<GetVersion>::call;
    t.PushLocalFrame = Locked<PushLocalFrame>::call;
    t.PopLocalFrame = Locked<PopLocalFrame>::call;
    t.DeleteLocalRef = Locked<DeleteLocalRef>::call;
    t.IsSameObject = Locked<IsSameObject>::call;
    // NewGlobalRef and NewLocalRef have the same C++ type, and so do the two deletes and the two
    // method lookups. The compiler does not notice when such a pair is swapped, so check the names
    // on both sides.
    t.NewGlobalRef = Locked<NewGlobalRef>::call;
    t.NewLocalRef = Locked<NewLocalRef>::call;
    t.GetMethodID = Locked<GetMethodID>::call;
    t.CallLongMethodV = Locked<CallLongMethodV>::call;
    t.CallIntMethodV = Locked<CallIntMethodV>::call;
    t.CallObjectMethodV = Locked<CallObjectMethodV>::call;
    t.NewObjectArray = Locked<NewObjectArray>::call;
    t.SetObjectArrayElement = Locked<SetObjectArrayElement>::call;
    t.DeleteGlobalRef = Locked<DeleteGlobalRef>::call;
    t.EnsureLocalCapacity = Locked<EnsureLocalCapacity>::call;
    t.ExceptionCheck = Locked<ExceptionCheck>::call;
    t.ExceptionClear = Locked<ExceptionClear>::call;
    t.FindClass = Locked<FindClass>::call;
    t.NewObjectV = Locked<NewObjectV>::call;
    t.GetStaticMethodID = Locked<GetStaticMethodID>::call;
    t.CallStaticObjectMethodV = Locked<CallStaticObjectMethodV>::call;
    t.NewStringUTF = Locked<NewStringUTF>::call;
    t.GetStringUTFChars = Locked<GetStringUTFChars>::call;
    t.ReleaseStringUTFChars = Locked<ReleaseStringUTFChars>::call;
    t.GetSuperclass = Locked<GetSuperclass>::call;
    t.GetObjectClass = Locked<GetObjectClass>::call;

    t.GetObjectField = Locked<GetObjectField>::call;
    // The primitive getters differ in their return types, so a traits type put in the wrong slot
    // does not compile.
    t.GetBooleanField = Locked<getField<BooleanType>>::call;
    t.GetByteField = Locked<getField<ByteType>>::call;
    t.GetCharField = Locked<getField<CharType>>::call;
    t.GetShortField = Locked<getField<ShortType>>::call;
    t.GetIntField = Locked<getField<IntType>>::call;
    t.GetLongField = Locked<getField<LongType>>::call;
    t.GetFloatField = Locked<getField<FloatType>>::call;
    t.GetDoubleField = Locked<getField<DoubleType>>::call;

    t.GetStaticObjectField = Locked<GetStaticObjectField>::call;
    t.GetStaticBooleanField = Locked<getStaticField<BooleanType>>::call;
    t.GetStaticByteField = Locked<getStaticField<ByteType>>::call;
    t.GetStaticCharField = Locked<getStaticField<CharType>>::call;
    t.GetStaticShortField = Locked<getStaticField<ShortType>>::call;
    t.GetStaticIntField = Locked<getStaticField<IntType>>::call;
    t.GetStaticLongField = Locked<getStaticField<LongType>>::call;
    t.GetStaticFloatField = Locked<getStaticField<FloatType>>::call;
    t.GetStaticDoubleField = Locked<getStaticField<DoubleType>>::call;

    t.GetArrayLength = Locked<GetArrayLength>::call;
    t.GetObjectArrayElement = Locked<GetObjectArrayElement>::call;
    // Each getter needs its release with the same traits type further down, as the two together
    // form the pair an agent has to call.
    t.GetBooleanArrayElements = Locked<getArrayElements<BooleanType>>::call;
    t.GetByteArrayElements = Locked<getArrayElements<ByteType>>::call;
    t.GetCharArrayElements = Locked<getArrayElements<CharType>>::call;
    t.GetShortArrayElements = Locked<getArrayElements<ShortType>>::call;
    t.GetIntArrayElements = Locked<getArrayElements<IntType>>::call;
    t.GetLongArrayElements = Locked<getArrayElements<LongType>>::call;
    t.GetFloatArrayElements = Locked<getArrayElements<FloatType>>::call;
    t.GetDoubleArrayElements = Locked<getArrayElements<DoubleType>>::call;
    t.ReleaseBooleanArrayElements = Locked<releaseArrayElements<BooleanType>>::call;
    t.ReleaseByteArrayElements = Locked<releaseArrayElements<ByteType>>::call;
    t.ReleaseCharArrayElements = Locked<releaseArrayElements<CharType>>::call;
    t.ReleaseShortArrayElements = Locked<releaseArrayElements<ShortType>>::call;
    t.ReleaseIntArrayElements = Locked<releaseArrayElements<IntType>>::call;
    t.ReleaseLongArrayElements = Locked<releaseArrayElements<LongType>>::call;
    t.ReleaseFloatArrayElements = Locked<releaseArrayElements<FloatType>>::call;
    t.ReleaseDoubleArrayElements = Locked<releaseArrayElements<DoubleType>>::call;
    return table;
}

}  // namespace

// The table is built at the first call, once even if several threads arrive together, and lives
// until the program ends. It holds no state of a world: each function finds its own through
// Jvm::of(env).
const JNINativeInterface_* jniFunctions() {
    static const JniTable table = makeTable();
    return &table.jdk17;
}

// Built once and shared like the JNI table, with the world found through Jvm::of(vm).
const JNIInvokeInterface_* invokeFunctions() {
    static const JNIInvokeInterface_ table = makeInvokeTable();
    return &table;
}

}  // namespace fake
