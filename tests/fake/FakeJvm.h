// A fake JVM for the agent's tests: an in-memory model of the Java entities
// a dump reads, behind real JVMTI and JNI function tables, so that the
// agent's own Agent_OnLoad and dumpRequest run against it unchanged.
//
// What it models:
// - classes (signature, generic signature, source file, status, modifiers,
//   superclass, interfaces, fields, methods with their local variable and
//   line number tables, static values, defining loader), objects with field
//   values, arrays of every element type, threads (name, priority, daemon,
//   state, owned and contended monitors, frames with method, location and
//   local values), class loaders with the classes they initiated;
// - JVMTI tags, one per object and environment; GetTag of an untagged object
//   gives 0;
// - JNI local references: every reference handed out is a handle of its own,
//   dead after DeleteLocalRef or after the PopLocalFrame of its frame; using
//   a dead handle is recorded as a violation;
// - memory that JVMTI hands out (strings, arrays, tables), so that every
//   block not given back with Deallocate shows up; JNI array element buffers
//   likewise, with the release mode;
// - suspension: SuspendThread of a suspended thread and ResumeThread of a
//   running one fail as JVMTI says; suspending the dumping thread itself is a
//   violation (it would hang a real JVM).
// - fault injection: any function can fail with a chosen error, on every
//   call or on the n-th, for any subject or for one entity; counters of every
//   call, per function and per subject.
//
// - capabilities: a function that needs one fails without it, as JVMTI says;
//   every GetEnv gives a new JVMTI environment with tags and capabilities of
//   its own; DisposeEnvironment drops its tags.
//
// The functions are those the agent calls: the set-up, thread, frame, local
// value, class, method, field, loader, tag and memory functions of JVMTI, and
// of JNI the local frames and references, GetSuperclass, GetObjectClass, the
// field getters and the array functions; besides these RawMonitorEnter/Exit,
// DisposeEnvironment, IsSameObject and ExceptionCheck/ExceptionClear, and
// GetSystemProperty from a map of properties.
//
// - JNI global references, alive until DeleteGlobalRef, counted so that a
//   test sees every one given back; identity hashes (GetObjectHashCode),
//   distinct or made to collide;
// - object arrays made through JNI (NewObjectArray, SetObjectArrayElement),
//   kept apart from the model, and java.lang.Runtime's view of the heap
//   (getRuntime, maxMemory, totalMemory, freeMemory), whose room a test sets;
//   System.getProperty from a table of properties the test sets, with the
//   strings it takes and gives (NewStringUTF, GetStringUTFChars and
//   ReleaseStringUTFChars, whose buffers count as array elements).
//
// - native threads attached with AttachCurrentThreadAsDaemon and detached
//   with DetachCurrentThread, each with a JNIEnv and local frames of its
//   own; an environment used on another thread than its own is a violation.
//   Agent threads started by RunAgentThread, from a java.lang.Thread made
//   through JNI (NewObject of Thread(ThreadGroup, String), with NewStringUTF
//   for its name): attached while their start function runs, and listed by
//   GetAllThreads from their start on, as HotSpot lists them;
//   Every function of the tables runs under one lock, so that the model is
//   read and changed by one thread at a time.
//
// - virtual threads (JDK 21 and later, after becomeJdk(21)): not listed by
//   GetAllThreads, found as instances of java.lang.VirtualThread by
//   IterateThroughHeap and GetObjectsWithTags, suspended and resumed by
//   SuspendAllVirtualThreads and ResumeAllVirtualThreads (at their places in
//   the JVMTI table) or one by one, told apart by JNI's IsVirtualThread (past
//   the end of JDK 17's JNI table); threads that end, whose detail is then
//   gone, and threads that cannot be suspended.
//
// What it does not model: garbage collection, class loading and linking,
// bytecode, exceptions, monitors as locks, and every JVMTI or JNI function that the agent does not
// call (their table entries are null). Its answers are only what the agent
// relies on; it is no imitation of any JVM's behaviour beyond that.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeFunctions.h"

namespace fake {

class Jvm;
struct Object;
struct Class;
struct Field;
struct Method;
struct Thread;
struct Loader;

// A Java value held by the model: a primitive's bits or a reference.
struct Value {
    char type = 'L';  // descriptor letter: B C D F I J S Z, or L for a reference
    std::uint64_t bits = 0;
    Object* ref = nullptr;

    static Value ofBoolean(bool v);
    static Value ofByte(std::int8_t v);
    static Value ofChar(std::uint16_t v);
    static Value ofShort(std::int16_t v);
    static Value ofInt(std::int32_t v);
    static Value ofLong(std::int64_t v);
    static Value ofFloat(float v);
    static Value ofDouble(double v);
    static Value of(Object* o);
    static Value null() { return Value{}; }
};

struct Object {
    explicit Object(Jvm* owner);
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Jvm* jvm;
    // The object's place among the owner's objects in the order they were
    // made: what its identity hash is made of, the same in every run.
    std::uint64_t serial;
    Class* klass = nullptr;
    std::map<const Field*, Value> values;  // instance fields
    std::map<int, jlong> tags;             // JVMTI tag per environment index
    bool isArray = false;
    std::vector<Value> elements;  // array elements

    Object& set(const Field& field, Value value);
    jlong tag(int environment) const;
};

struct LocalVariable {
    jlocation start;
    jint length;
    std::string name;
    std::string signature;
    std::optional<std::string> generic;
    jint slot;
};

struct LineNumber {
    jlocation start;
    jint line;
};

struct Field {
    jfieldID id;
    Class* owner;
    std::string name;
    std::string signature;
    std::optional<std::string> generic;
    jint modifiers;
    Value staticValue;
    bool isStatic() const { return (modifiers & 0x0008) != 0; }
};

struct Method {
    jmethodID id;
    Class* owner;
    std::string name;
    std::string signature;
    std::optional<std::string> generic;
    jint modifiers = 0x0001;
    // Absent: GetLocalVariableTable / GetLineNumberTable fail with
    // JVMTI_ERROR_ABSENT_INFORMATION (no debug information, native, abstract).
    std::optional<std::vector<LocalVariable>> locals;
    std::optional<std::vector<LineNumber>> lines;

    Method& local(jlocation start, jint length, const std::string& name,
                  const std::string& signature, jint slot,
                  std::optional<std::string> generic = std::nullopt);
    Method& line(jlocation start, jint number);
    Method& noLocals();
    Method& noLines();
};

// A class is also its java.lang.Class instance (the mirror).
struct Class : Object {
    using Object::Object;
    std::string signature;
    std::optional<std::string> generic;
    std::optional<std::string> sourceFile;
    jint status =
        JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_INITIALIZED;
    jint modifiers = 0x0001;
    Class* super = nullptr;
    std::vector<Class*> interfaces;
    std::vector<Field*> fields;
    std::vector<Method*> methods;
    Loader* loader = nullptr;  // null: the bootstrap loader

    Field& field(const std::string& name, const std::string& signature, jint modifiers = 0x0001,
                 std::optional<std::string> generic = std::nullopt);
    Field& staticField(const std::string& name, const std::string& signature, Value value,
                       std::optional<std::string> generic = std::nullopt);
    Method& method(const std::string& name, const std::string& signature,
                   std::optional<std::string> generic = std::nullopt);
    Class& implement(Class& interface);
};

struct Loader : Object {
    using Object::Object;
    std::vector<Class*> initiated;  // what GetClassLoaderClasses reports, in order
};

// A java.lang.String made through JNI (NewStringUTF, System.getProperty's
// answer): kept apart from the model, like the agent's arrays.
struct JavaString : Object {
    using Object::Object;
    std::string text;  // modified UTF-8 as JNI hands it out
};

struct Frame {
    Method* method;
    jlocation location;
    std::map<jint, Value> locals;  // slot -> value
    Frame& local(jint slot, Value value) {
        locals[slot] = value;
        return *this;
    }
};

struct Thread : Object {
    using Object::Object;
    std::string name;
    jint priority = 5;
    bool daemon = false;
    jint state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
    std::vector<Object*> owned;
    Object* contended = nullptr;
    std::vector<Frame> frames;  // frames[0] is the top of the stack
    bool suspended = false;
    bool listed = true;  // reported by GetAllThreads
    // Started by RunAgentThread.
    bool agentThread = false;
    // A virtual thread (Jvm::newVirtualThread): never listed by
    // GetAllThreads, suspended by SuspendAllVirtualThreads, an instance of
    // java.lang.VirtualThread on the heap.
    bool isVirtual = false;
    // Neither SuspendThread nor SuspendAllVirtualThreads suspends it; the
    // former fails with JVMTI_ERROR_INTERNAL.
    bool refusesSuspension = false;

    Frame& frame(Method& method, jlocation location);
    // Ended (JVMTI_THREAD_STATE_TERMINATED): its stack, monitors and locals
    // are gone, and the calls that read them fail with THREAD_NOT_ALIVE.
    bool ended() const { return (state & JVMTI_THREAD_STATE_TERMINATED) != 0; }
    void end() {
        state = JVMTI_THREAD_STATE_TERMINATED;
        frames.clear();
        owned.clear();
        contended = nullptr;
        suspended = false;
    }
};

// Which calls fail: the function by name, optionally only for one entity (the
// class, thread, method, object or field the call is about), on every such
// call or on the n-th one (counted from 1, from when the failure is added).
//
// A failure that never fires means the test did not take the path it meant
// to break: the Jvm reports it when it ends (or when the test clears its
// failures), unless the test said why it may not fire.
struct Failure {
    std::string function;
    const void* subject = nullptr;
    int nth = 0;  // 0: every call
    int error = JVMTI_ERROR_INTERNAL;
    int seen = 0;
    int fired = 0;
    std::string whyItMayNotFire;

    // For the rare test that injects on purpose what its path may not reach.
    Failure& mayNotFire(std::string why) {
        whyItMayNotFire = std::move(why);
        return *this;
    }
};

class Jvm {
  public:
    Jvm();
    ~Jvm();
    Jvm(const Jvm&) = delete;
    Jvm& operator=(const Jvm&) = delete;

    // ---- the model ----------------------------------------------------
    Class& objectClass() { return *objectClass_; }
    Class& classClass() { return *classClass_; }
    Class& threadClass() { return *threadClass_; }
    Class& loaderClass() { return *loaderClass_; }

    // A class of the given loader (null: bootstrap) with java/lang/Object as
    // superclass unless `super` is given; the loader initiates it.
    Class& defineClass(const std::string& signature, Loader* loader = nullptr,
                       Class* super = nullptr);
    Class& defineInterface(const std::string& signature, Loader* loader = nullptr);
    // The array class of that signature ("[I", "[Ljava/lang/String;"),
    // defined by the bootstrap loader on first use.
    Class& arrayClass(const std::string& signature);
    Class& primitiveClass(const std::string& signature);
    Object& newObject(Class& klass);
    Object& newArray(const std::string& signature, std::vector<Value> elements);
    Thread& newThread(const std::string& name);
    // A virtual thread: daemon, priority 5 and parked, as JDK 21 reports
    // one; java.lang.VirtualThread (under java.lang.BaseVirtualThread and
    // java.lang.Thread) is defined on first use.
    Thread& newVirtualThread(const std::string& name);
    Class& virtualThreadClass();
    Loader& newLoader(Class& loaderClass);
    // The thread that delivers DataDumpRequest (GetCurrentThread); may be null.
    void setCurrentThread(Thread* thread) { current_ = thread; }
    Thread* currentThread() const { return current_; }
    const std::vector<std::unique_ptr<Object>>& objects() const { return objects_; }
    std::vector<Class*> bootstrapClasses() const;

    // ---- what the agent sees ------------------------------------------
    JavaVM* vm() { return &vm_.vm; }
    // The environment handed out by the n-th JVMTI GetEnv (0 = the first).
    jvmtiEnv* jvmtiEnvironment(int index = 0);
    int jvmtiEnvironmentCount() const { return static_cast<int>(jvmtiEnvs_.size()); }
    // A new JVMTI environment, as another agent in the same JVM would hold.
    jvmtiEnv* otherAgentEnvironment();
    JNIEnv* jniEnvironment() { return &jni_.env; }
    // That of the calling thread when it is attached, else the main one.
    JNIEnv* jniEnvironmentOfThisThread();
    // Raises DataDumpRequest as the JVM does: calls the registered callback
    // with the environment that registered it, if the event is enabled there.
    bool raiseDataDumpRequest();
    // A local reference to an entity, for calling agent functions directly.
    jobject ref(Object* object);
    Object* target(jobject handle) const;

    // ---- fault injection ----------------------------------------------
    // The function is one of FakeFunctions.h (fn::GetTag); a name the
    // tables do not know fails the test at once.
    Failure& fail(const std::string& function, int error, const void* subject = nullptr);
    Failure& failNth(const std::string& function, int nth, int error,
                     const void* subject = nullptr);
    // Reports the failures that never fired, then forgets them all.
    void clearFailures();
    // Runs before the answer of every call of `function`, with the number of
    // that call (from 1) and its subject: a test changes the model, or adds a
    // failure for this very call, at the moment it matters.
    using Hook = std::function<void(int call, const void* subject)>;
    void onCall(const std::string& function, Hook hook);
    // The newest JVMTI version GetEnv provides, which GetVersionNumber
    // reports (JVMTI 17), and JNI's GetVersion (JNI 10, as JDK 17 reports).
    jint newestJvmtiVersion = 0x30110000;
    jint jniVersion = 0x000a0000;
    // GetPotentialCapabilities offers can_support_virtual_threads, and
    // AddCapabilities grants it; refused with JVMTI_ERROR_NOT_AVAILABLE
    // otherwise.
    bool offersVirtualThreads = false;
    // The live phase, for an agent attached to a running JVM (Agent_OnAttach):
    // GetPotentialCapabilities leaves out what HotSpot grants at start-up
    // only (local variables, a thread's owned and contended monitors,
    // exception events), and AddCapabilities refuses any of them with
    // JVMTI_ERROR_NOT_AVAILABLE.
    bool livePhase = false;
    // The Java heap has no room (an OutOfMemoryError being thrown): every
    // JNI call that runs Java code or allocates in the heap (FindClass, the
    // Call*Method family, NewObject, NewObjectArray, NewStringUTF) fails,
    // and is listed here.
    bool heapExhausted = false;
    std::vector<std::string> javaUseWhileExhausted;
    bool usesJavaWhileExhausted(const char* function);
    // Raises ResourceExhausted on the calling thread, as the JVM does when
    // an allocation fails, if a handler is set and the event enabled.
    bool raiseResourceExhausted(jint flags, const char* description);
    // java.lang.management as far as the agent uses it: from here on
    // ManagementFactory is a loaded class, and the bean of
    // getThreadMXBean() answers dumpAllThreads(true, false) with a
    // ThreadInfo per listed platform thread whose getLockInfo() is its
    // contended monitor and getLockedMonitors() its owned ones, each known by
    // getIdentityHashCode() (the identity hash GetObjectHashCode gives).
    void defineManagement();
    Class* managementFactory() const { return managementFactory_; }
    // The identity hash of an entity, as GetObjectHashCode gives it.
    jint hashOf(const Object* object) const;
    // The versions and the capability of a JDK of that feature release
    // (17, 21, 25): from 21 on, virtual threads and their functions.
    void becomeJdk(int feature);
    // The identity hash GetObjectHashCode gives; by default distinct for
    // every entity. A test makes hashes collide to see identity told apart.
    std::function<jint(const Object*)> identityHash;
    // NewGlobalRef gives null (the JVM out of memory for handles) on the
    // n-th call, counted from 1; 0: never.
    int failGlobalRefAt = 0;
    // What Runtime.availableProcessors() answers.
    jint processors = 1;
    // The Java heap as java.lang.Runtime reports it: its maximum, and the
    // room left (maxMemory - totalMemory + freeMemory).
    jlong heapMax = jlong(1) << 30;
    jlong heapRoom = jlong(1) << 30;
    // Arrays the agent made with NewObjectArray: not part of the model (no
    // class lists them, nothing reaches them).
    const std::vector<std::unique_ptr<Object>>& agentArrays() const { return agentArrays_; }
    Object* newAgentArray(jsize length);
    // Starts an agent thread for `thread` (RunAgentThread).
    void startAgentThread(Thread& thread, jvmtiEnv* env, jvmtiStartFunction proc, void* arg);
    // Waits for every agent thread whose start function has returned or
    // will return (a test ends the agent's walkers first).
    void joinAgentThreads() const;
    // While a hook runs: gives the model's lock up until `until` holds (or
    // `bound` passes), so that the other threads go on meanwhile. The call
    // of the hook stalls, as a call stuck in a JVM would.
    static void stallUntil(const std::function<bool()>& until, std::chrono::milliseconds bound);
    Class& runtimeClass();
    Object& runtime();
    // The JVM's system properties: what System.getProperty answers (a key
    // not here gives null) and JVMTI's GetSystemProperty reads (at load, the
    // command line's -D options).
    std::map<std::string, std::string> systemProperties;
    Class& systemClass();
    Class& stringClass();
    JavaString* newString(const std::string& text);
    // Strings made through JNI; none is part of the model.
    const std::vector<std::unique_ptr<JavaString>>& strings() const { return strings_; }
    // GetClassLoaderClasses succeeds with a count but no array.
    bool loaderClassesWithoutArray = false;
    // GetEnv: the versions asked for, in order.
    std::vector<jint> envVersions;

    // ---- what happened ------------------------------------------------
    int calls(const std::string& function) const;
    int calls(const std::string& function, const void* subject) const;
    // The functions called, in order.
    const std::vector<std::string>& callLog() const { return callLog_; }
    // Index of the first call of `function` in the call log, -1 if none.
    long firstCall(const std::string& function) const;
    // Broken promises of JNI and JVMTI use: a dead reference used, unknown
    // memory given to Deallocate, a wrongly typed field read, and the like.
    const std::vector<std::string>& violations() const { return violations_; }
    // JVMTI blocks not given back, each described by the function that made it.
    std::vector<std::string> outstandingAllocations() const;
    long allocationsMade() const { return allocationsMade_; }
    int outstandingArrayElements() const { return static_cast<int>(arrayElements_.size()); }
    int liveLocalReferences() const;
    int liveGlobalReferences() const;
    int globalReferencesMade() const { return globalReferencesMade_; }
    // Pushed local frames of the calling thread.
    int localFrameDepth() const;
    // Native threads attached now, and all that ever attached.
    int threadsAttachedNow() const { return static_cast<int>(attachedNow_.size()); }
    int threadsAttached() const { return threadsAttached_; }
    // Calls of `function` made by attached threads.
    int callsOnAttachedThreads(const std::string& function) const;
    // The names the attached threads gave, in the order they attached.
    std::vector<std::string> attachedThreadNames;
    // Objects that carry a tag of an environment that the agent obtained.
    std::vector<const Object*> taggedObjects() const;
    // Environments obtained with GetEnv after the first and not disposed of.
    int environmentsNotDisposed() const;
    void dispose(jvmtiEnv* env);
    // Every SetTag that succeeded, in order.
    struct TagChange {
        const Object* object;
        int environment;
        jlong tag;
        std::size_t call;  // index in the call log
    };
    std::vector<TagChange> tagChanges;
    // The references GetCurrentThread handed out.
    std::vector<jthread> currentThreadHandles;
    // Calls that read a thread's stack or locals while it was neither
    // suspended nor the current thread.
    int readsOfRunningThreads = 0;

    // Recorded by the set-up functions.
    std::optional<jvmtiEventCallbacks> callbacks;
    jint callbacksSize = 0;
    int callbackEnvironment = 0;
    std::optional<jvmtiCapabilities> capabilities;
    struct Notification {
        jvmtiEventMode mode;
        jvmtiEvent event;
        jthread thread;
    };
    std::vector<Notification> notifications;
    std::vector<std::string> rawMonitorNames;
    int rawMonitorDepth = 0;

    // ---- used by the function tables ----------------------------------
    std::uint64_t newSerial() { return ++serials_; }
    struct JvmtiBox {
        _jvmtiEnv env;
        Jvm* jvm;
        int index;
        jvmtiCapabilities capabilities;  // what AddCapabilities gave this environment
        bool disposed;
        bool foreign;  // made for another agent by the test, not by GetEnv
    };
    static const jvmtiCapabilities& capabilitiesOf(jvmtiEnv* env) {
        return reinterpret_cast<JvmtiBox*>(env)->capabilities;
    }
    // can_support_virtual_threads, which JDK 17's jvmti.h does not name: the
    // bit after can_generate_sampled_object_alloc_events, found by setting that one.
    static bool hasVirtualThreadCapability(const jvmtiCapabilities& capabilities);
    static void addVirtualThreadCapability(jvmtiCapabilities& capabilities);
    struct JniBox {
        JNIEnv env;
        Jvm* jvm;
        // For an attached thread's environment: that thread.
        std::optional<std::thread::id> owner;
    };
    struct VmBox {
        JavaVM vm;
        Jvm* jvm;
    };
    struct Ref {
        std::uint32_t magic;
        bool live;
        Object* target;
        bool global = false;
    };
    static Jvm& of(jvmtiEnv* env) { return *reinterpret_cast<JvmtiBox*>(env)->jvm; }
    static int indexOf(jvmtiEnv* env) { return reinterpret_cast<JvmtiBox*>(env)->index; }
    // Records a violation when the environment is not the calling thread's.
    static Jvm& of(JNIEnv* env);
    static Jvm& of(JavaVM* vm) { return *reinterpret_cast<VmBox*>(vm)->jvm; }

    // Counts the call and answers whether an injected failure applies (0: no).
    int enter(const char* function, const void* subject = nullptr);
    void violation(const std::string& what);
    // The entity behind a handle; null for a null handle, and for a dead
    // handle after recording the violation.
    Object* resolve(jobject handle, const char* function);
    jobject newRef(Object* object);
    jobject newGlobalRef(Object* object);
    void deleteRef(jobject handle, const char* function);
    jint pushFrame();
    jobject popFrame(jobject result);
    unsigned char* allocate(std::size_t size, const char* function);
    char* allocateString(const std::string& text, const char* function);
    jvmtiError deallocate(unsigned char* memory);
    void* allocateElements(std::size_t size);
    void releaseElements(void* elements, jint mode);
    jvmtiEnv* newJvmtiEnv(bool foreign = false);
    Field* field(jfieldID id) const;
    Method* method(jmethodID id) const;
    Thread* thread(jthread handle, const char* function);
    Class* klass(jclass handle, const char* function);
    void noteThreadRead(const Thread* thread);
    jint attachCurrentThread(void** env, void* args);
    JniBox& attachHere(const std::string& name);
    void endThreadHere();
    jint detachCurrentThread();

  private:
    template <typename T>
    T& add(std::unique_ptr<T> entity);

    VmBox vm_;
    JniBox jni_;
    std::vector<std::unique_ptr<JvmtiBox>> jvmtiEnvs_;
    std::vector<std::unique_ptr<Object>> objects_;
    std::vector<std::unique_ptr<Object>> agentArrays_;
    mutable std::vector<std::thread> agentThreads_;
    std::unique_ptr<Class> runtimeClass_;
    std::unique_ptr<Object> runtime_;
    std::unique_ptr<Class> systemClass_;
    std::unique_ptr<Class> stringClass_;
    std::vector<std::unique_ptr<JavaString>> strings_;
    std::deque<std::unique_ptr<Field>> fields_;
    std::deque<std::unique_ptr<Method>> methods_;
    std::map<std::string, Class*> arrayClasses_;
    Class* objectClass_ = nullptr;
    Class* classClass_ = nullptr;
    Class* threadClass_ = nullptr;
    Class* loaderClass_ = nullptr;
    Class* virtualThreadClass_ = nullptr;
    Class* managementFactory_ = nullptr;
    Object* threadBean_ = nullptr;
    Thread* current_ = nullptr;
    std::uintptr_t nextId_ = 0x1000;

    // Fails the test when `function` is none of the tables' functions.
    static bool known(const std::string& function, const char* use);
    void expectFailuresFired() const;
    // Likewise for hooks that never ran and failGlobalRefAt never reached.
    void expectHooksRan() const;

    std::deque<Failure> failures_;  // a deque: fail() hands out references
    std::multimap<std::string, Hook> hooks_;
    std::map<std::string, int> hookRuns_;
    std::map<std::string, int> calls_;
    std::map<std::pair<std::string, const void*>, int> subjectCalls_;
    std::vector<std::string> callLog_;
    std::vector<std::string> violations_;
    std::map<unsigned char*, std::string> allocations_;
    long allocationsMade_ = 0;
    std::map<void*, std::size_t> arrayElements_;
    std::deque<std::unique_ptr<Ref>> refs_;
    std::vector<Ref*> globals_;
    int globalReferencesMade_ = 0;
    // The local frames of each thread; [0]: references outside any pushed frame.
    using Frames = std::vector<std::vector<Ref*>>;
    Frames& frames();
    std::map<std::thread::id, Frames> threadFrames_;
    std::map<std::thread::id, std::unique_ptr<JniBox>> attachedNow_;
    std::uint64_t serials_ = 0;
    int threadsAttached_ = 0;
    std::map<std::string, int> attachedCalls_;
    std::map<jmethodID, Method*> methodIds_;
    std::map<jfieldID, Field*> fieldIds_;

  public:
    // The management model's objects: a ThreadInfo's lock and monitors, a
    // LockInfo's hash.
    struct ThreadInfoModel {
        Object* lock = nullptr;
        Object* monitors = nullptr;  // a MonitorInfo[]
    };
    std::map<const Object*, ThreadInfoModel> threadInfos;
    std::map<const Object*, jint> lockHashes;
    Object* threadBean() const { return threadBean_; }
    // A snapshot of the threads as dumpAllThreads gives it.
    Object* threadSnapshot();

    // Identifiers: a method or field may be given an identifier of the test's
    // choosing (a negative one, for instance) before the dump.
    void setId(Method& method, jmethodID id);
    void setId(Field& field, jfieldID id);
    jmethodID nextMethodId();
    jfieldID nextFieldId();
    Field& makeField(Class& owner, const std::string& name, const std::string& signature,
                     jint modifiers, std::optional<std::string> generic);
    Method& makeMethod(Class& owner, const std::string& name, const std::string& signature,
                       std::optional<std::string> generic);
};

// The function tables; defined in FakeJvmti.cpp and FakeJni.cpp.
const jvmtiInterface_1_* jvmtiFunctions();
const JNINativeInterface_* jniFunctions();
const JNIInvokeInterface_* invokeFunctions();

// The lock every function of the fake's tables holds while it runs.
std::recursive_mutex& modelLock();

// A table function that runs under modelLock(): `Locked<F>::call`.
template <auto F>
struct Locked;
template <typename R, typename... Args, R(JNICALL* F)(Args...)>
struct Locked<F> {
    static R JNICALL call(Args... args) {
        std::lock_guard<std::recursive_mutex> hold(modelLock());
        return F(args...);
    }
};

}  // namespace fake
