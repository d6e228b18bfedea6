// The JVMTI function table of the fake JVM: the functions the agent calls,
// answered from the model. Every function first counts the call and applies
// an injected failure; then it checks its arguments as JVMTI does.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FakeJvm.h"

namespace fake {

namespace {

// Opens the functions of the table and leaves `jvm` in scope for the rest of the body, so it can
// stand just once in a function. The disposed check comes first: a call through a disposed
// environment is recorded as a violation and does not reach enter. JVMTI_ERROR_NONE is 0, so a
// nonzero result of enter is an injected error and is returned before the arguments are looked at.
// The empty loop at the end takes the semicolon written after the macro.
#define FAKE_ENTER(name, subject)                                             \
    Jvm& jvm = Jvm::of(env);                                                  \
    if (reinterpret_cast<Jvm::JvmtiBox*>(env)->disposed) {                    \
        jvm.violation(std::string(name) + " through a disposed environment"); \
        return JVMTI_ERROR_INVALID_ENVIRONMENT;                               \
    }                                                                         \
    if (int injected = jvm.enter(name, subject)) {                            \
        return static_cast<jvmtiError>(injected);                             \
    }                                                                         \
    do {                                                                      \
    } while (false)

// The argument is the name of a bit field of jvmtiCapabilities, pasted after the dot. The bits
// come from the calling environment, so what another environment was granted does not count. It
// stands after FAKE_ENTER, so an injected failure wins over a missing capability.
#define FAKE_NEEDS(capability)                      \
    if (!Jvm::capabilitiesOf(env).capability) {     \
        return JVMTI_ERROR_MUST_POSSESS_CAPABILITY; \
    }                                               \
    do {                                            \
    } while (false)

template <typename T>
T* allocateArray(Jvm& jvm, std::size_t count, const char* function) {
    // Asks for raw bytes: three entries of eight bytes make 24. No constructor runs, so the caller
    // must fill all the entries before the agent sees the array.
    return reinterpret_cast<T*>(jvm.allocate(count * sizeof(T), function));
}

// Absent text gives a null pointer, which is how JVMTI says that there is no generic signature. An
// empty but present text still gets an allocation of its own.
char* optionalString(Jvm& jvm, const std::optional<std::string>& text, const char* function) {
    return text ? jvm.allocateString(*text, function) : nullptr;
}

// The common end of functions that return a list of references. The out pointers are checked
// before anything is allocated, so a refused call leaves the agent nothing to release. After a
// success the agent owns two kinds of thing: the array, for Deallocate, and the references in it.
template <typename Entity>
jvmtiError giveRefs(Jvm& jvm, const std::vector<Entity*>& entities, jint* count, jobject** out,
                    const char* function) {
    if (count == nullptr || out == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *count = static_cast<jint>(entities.size());
    *out = allocateArray<jobject>(jvm, entities.size(), function);
    // newRef is asked once per entry, so an entity listed twice is referenced twice and the agent
    // has to release both.
    for (std::size_t i = 0; i < entities.size(); ++i) (*out)[i] = jvm.newRef(entities[i]);
    return JVMTI_ERROR_NONE;
}

// Tells whether the field is declared by the class or one of its superclasses, by walking `super`
// up to null and comparing owners by identity. With B extending A, a field of A is found from B in
// the second step, while a field of B is not found from A. Interfaces are not walked, so an
// interface's field is found only from that interface.
bool inChain(const Class* klass, const Field* field) {
    for (const Class* c = klass; c != nullptr; c = c->super) {
        if (field->owner == c) return true;
    }
    return false;
}

// ---- set-up ------------------------------------------------------------------

jvmtiError JNICALL SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks,
                                     jint size) {
    FAKE_ENTER(fn::SetEventCallbacks, nullptr);
    // Starts from a table of null callbacks, so a null argument or a size of 0 clears what was
    // set. A size smaller than the structure copies that many bytes and leaves the later callbacks
    // null; a larger one is cut to the structure, so the copy cannot run past its end.
    jvmtiEventCallbacks copy;
    std::memset(&copy, 0, sizeof copy);
    if (callbacks != nullptr && size > 0) {
        std::memcpy(&copy, callbacks,
                    std::min(static_cast<std::size_t>(size), sizeof(jvmtiEventCallbacks)));
    }
    jvm.callbacks = copy;
    // Kept as it was passed, not as it was cut for the copy above.
    jvm.callbacksSize = size;
    // The model has one slot for the callbacks, so a later call from another environment replaces
    // both the table and this index.
    jvm.callbackEnvironment = Jvm::indexOf(env);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                            jthread thread, ...) {
    FAKE_ENTER(fn::SetEventNotificationMode, nullptr);
    // The request is just recorded, in the order of the calls. The thread is kept as the handle
    // that was passed and is not resolved, and no event is switched on here.
    jvm.notifications.push_back(Jvm::Notification{mode, event, thread});
    return JVMTI_ERROR_NONE;
}

// What HotSpot grants at start-up only.
bool startUpOnly(const jvmtiCapabilities& c) {
    // The same four bits are cleared by GetPotentialCapabilities in the live phase. The two lists
    // must change together, or the agent would be offered a capability that AddCapabilities then
    // refuses.
    return c.can_access_local_variables || c.can_get_owned_monitor_info ||
           c.can_get_current_contended_monitor || c.can_generate_exception_events;
}

jvmtiError JNICALL AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
    FAKE_ENTER(fn::AddCapabilities, nullptr);
    if (capabilities == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // A request is granted or refused as a whole: one bit that is not to be had returns here
    // before anything is added, so the harmless bits beside it are not gained either.
    if (jvm.livePhase && startUpOnly(*capabilities)) return JVMTI_ERROR_NOT_AVAILABLE;
    if (Jvm::hasVirtualThreadCapability(*capabilities) && !jvm.offersVirtualThreads) {
        return JVMTI_ERROR_NOT_AVAILABLE;
    }
    // The model keeps just the latest request here, while the environment's own set below gathers
    // the bits of all granted requests. FAKE_NEEDS asks the environment, not this copy.
    jvm.capabilities = *capabilities;
    auto& held = reinterpret_cast<Jvm::JvmtiBox*>(env)->capabilities;
    auto* bytes = reinterpret_cast<unsigned char*>(&held);
    const auto* added = reinterpret_cast<const unsigned char*>(capabilities);
    // The structure is made of bit fields and has no operator to merge two of them, so it is
    // joined byte by byte. A held byte of 0x01 with 0x04 added becomes 0x05; nothing already held
    // is lost.
    for (std::size_t i = 0; i < sizeof held; ++i) bytes[i] |= added[i];
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetVersionNumber(jvmtiEnv* env, jint* version) {
    FAKE_ENTER(fn::GetVersionNumber, nullptr);
    // The answer is the model's newestJvmtiVersion, the same field that jvmtiBefore21 tests. The
    // version the agent reads therefore agrees with whether the virtual thread functions may be
    // called.
    if (version == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *version = jvm.newestJvmtiVersion;
    return JVMTI_ERROR_NONE;
}

// Everything JDK 17's jvmti.h names, and virtual threads where offered.
jvmtiError JNICALL GetPotentialCapabilities(jvmtiEnv* env, jvmtiCapabilities* capabilities) {
    FAKE_ENTER(fn::GetPotentialCapabilities, nullptr);
    if (capabilities == nullptr) return JVMTI_ERROR_NULL_POINTER;
    std::memset(capabilities, 0, sizeof *capabilities);
    jvmtiCapabilities all;
    std::memset(&all, 0xff, sizeof all);
    // The named bits of JDK 17 end at can_generate_sampled_object_alloc_events.
    jvmtiCapabilities named;
    // Holds nothing but the virtual thread capability and serves as a mark: the position of its
    // bit shows the loop below where the named bits end.
    std::memset(&named, 0, sizeof named);
    Jvm::addVirtualThreadCapability(named);
    auto* out = reinterpret_cast<unsigned char*>(capabilities);
    const auto* mark = reinterpret_cast<const unsigned char*>(&named);
    // Bytes before the mark are filled whole. In the byte with the mark, subtracting one turns a
    // single bit into all the bits below it: 0x10 would give 0x0f. The loop then stops, and the
    // bytes after it stay zero from the memset above. This relies on the bit fields being laid out
    // from the lowest bit up.
    for (std::size_t i = 0; i < sizeof all; ++i) {
        if (mark[i] != 0) {
            out[i] = static_cast<unsigned char>(mark[i] - 1);  // the bits below the mark
            break;
        }
        out[i] = 0xff;
    }
    // The loop leaves out the marked bit itself, so it has to be put back where the model offers
    // virtual threads. AddCapabilities tests the same switch.
    if (jvm.offersVirtualThreads) Jvm::addVirtualThreadCapability(*capabilities);
    // These are the bits startUpOnly names; once the JVM is live they are no longer on offer.
    if (jvm.livePhase) {
        capabilities->can_access_local_variables = 0;
        capabilities->can_get_owned_monitor_info = 0;
        capabilities->can_get_current_contended_monitor = 0;
        capabilities->can_generate_exception_events = 0;
    }
    return JVMTI_ERROR_NONE;
}

// The JVM's view of the system properties, as a test set them; one not set is
// not available, as JVMTI says.
jvmtiError JNICALL GetSystemProperty(jvmtiEnv* env, const char* property, char** value) {
    FAKE_ENTER(fn::GetSystemProperty, nullptr);
    if (property == nullptr || value == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // A property set to an empty text is found and returned as a string, which keeps it apart from
    // one that was not set. On the error path the out pointer is not written.
    auto it = jvm.systemProperties.find(property);
    if (it == jvm.systemProperties.end()) return JVMTI_ERROR_NOT_AVAILABLE;
    *value = jvm.allocateString(it->second, fn::GetSystemProperty);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL CreateRawMonitor(jvmtiEnv* env, const char* name, jrawMonitorID* monitor) {
    FAKE_ENTER(fn::CreateRawMonitor, nullptr);
    if (name == nullptr || monitor == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // The handle is the number of monitors created so far, cast to a pointer: the first gets 1,
    // the second 2. The name must be added before the size is read, or the first handle would be
    // null, which RawMonitorEnter and RawMonitorExit refuse. It points to nothing and must not be
    // dereferenced.
    jvm.rawMonitorNames.emplace_back(name);
    *monitor = reinterpret_cast<jrawMonitorID>(jvm.rawMonitorNames.size());
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL RawMonitorEnter(jvmtiEnv* env, jrawMonitorID monitor) {
    FAKE_ENTER(fn::RawMonitorEnter, nullptr);
    if (monitor == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
    // One counter serves all the raw monitors, and nothing blocks here. Entering two different
    // monitors gives a depth of 2, just as entering one of them twice does.
    ++jvm.rawMonitorDepth;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL RawMonitorExit(jvmtiEnv* env, jrawMonitorID monitor) {
    FAKE_ENTER(fn::RawMonitorExit, nullptr);
    if (monitor == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
    // Must come before the decrement, which has to keep the depth from passing below zero. The
    // caller gets the JVMTI error, and the violation is recorded as well, so the mistake shows
    // even if the agent ignores the result.
    if (jvm.rawMonitorDepth == 0) {
        jvm.violation("RawMonitorExit of a monitor not entered");
        return JVMTI_ERROR_NOT_MONITOR_OWNER;
    }
    --jvm.rawMonitorDepth;
    return JVMTI_ERROR_NONE;
}

// ---- threads -------------------------------------------------------------------

jvmtiError JNICALL GetCurrentThread(jvmtiEnv* env, jthread* thread) {
    FAKE_ENTER(fn::GetCurrentThread, nullptr);
    if (thread == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *thread = jvm.newRef(jvm.currentThread());
    // Handles are kept in the order they were given out. A new reference is asked for on each
    // call, so the list grows even when the same thread calls again.
    jvm.currentThreadHandles.push_back(*thread);
    return JVMTI_ERROR_NONE;
}

// Agent threads: a Thread nobody started, run with the agent's function on a
// thread of its own.
jvmtiError JNICALL RunAgentThread(jvmtiEnv* env, jthread thread, jvmtiStartFunction proc,
                                  const void* arg, jint priority) {
    // The handle is resolved before FAKE_ENTER because the resolved object is the subject that an
    // injected failure may be limited to. `jvm` does not exist yet at this point, hence
    // Jvm::of(env). The result may be null here; that is reported only after the injected failure
    // had its turn. The other functions that take a handle or an id follow the same order.
    Thread* t = Jvm::of(env).thread(thread, fn::RunAgentThread);
    FAKE_ENTER(fn::RunAgentThread, t);
    // A listed thread is one that GetAllThreads already reports, and an agentThread has already
    // been given to the agent. Neither can be started here.
    if (t == nullptr || t->listed || t->agentThread) return JVMTI_ERROR_INVALID_THREAD;
    if (proc == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // Both ends are allowed: jvmti.h sets them to 1 and 10, so 0 and 11 are refused.
    if (priority < JVMTI_THREAD_MIN_PRIORITY || priority > JVMTI_THREAD_MAX_PRIORITY) {
        return JVMTI_ERROR_INVALID_PRIORITY;
    }
    // JVMTI takes the argument as a const pointer but hands it to the start function as a plain
    // one, hence the cast.
    jvm.startAgentThread(*t, env, proc, const_cast<void*>(arg));
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetAllThreads(jvmtiEnv* env, jint* count, jthread** threads) {
    FAKE_ENTER(fn::GetAllThreads, nullptr);
    std::vector<Thread*> listed;
    // The model keeps all its objects in one list, so threads are picked out by dynamic_cast,
    // which gives null for anything else. The agent sees them in the order of that list.
    for (const auto& o : jvm.objects()) {
        auto* t = dynamic_cast<Thread*>(o.get());
        if (t != nullptr && t->listed) listed.push_back(t);
    }
    return giveRefs(jvm, listed, count, threads, fn::GetAllThreads);
}

jvmtiError JNICALL SuspendThread(jvmtiEnv* env, jthread thread) {
    Thread* t = Jvm::of(env).thread(thread, fn::SuspendThread);
    FAKE_ENTER(fn::SuspendThread, t);
    FAKE_NEEDS(can_suspend);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    // Records the violation and reports success without setting the flag, so the thread that makes
    // the dump is not marked suspended and the test can run on to its end.
    if (t == jvm.currentThread()) {
        jvm.violation("SuspendThread of the thread that runs the dump (it would never wake)");
        return JVMTI_ERROR_NONE;
    }
    // The order decides which error a thread gets when several apply: an ended thread is not alive
    // even if it would also refuse, and a refusing thread gives an internal error whether or not
    // it is already suspended. The flag is kept apart from t->state; GetThreadState joins the two.
    if (t->ended()) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    if (t->refusesSuspension) return JVMTI_ERROR_INTERNAL;
    if (t->suspended) return JVMTI_ERROR_THREAD_SUSPENDED;
    t->suspended = true;
    return JVMTI_ERROR_NONE;
}

// The threads of an except list; false when one is no virtual thread.
bool exceptedThreads(Jvm& jvm, jint count, const jthread* list, const char* function,
                     std::vector<const Thread*>& out) {
    // Collects the threads themselves rather than their handles, because two different handles can
    // mean the same thread and the callers compare by identity. A count of 0 gives an empty list
    // and true. After a false result the list may be partly filled, so the callers return without
    // using it.
    for (jint i = 0; i < count; ++i) {
        Thread* t = jvm.thread(list[i], function);
        if (t == nullptr || !t->isVirtual) return false;
        out.push_back(t);
    }
    return true;
}

bool jvmtiBefore21(Jvm& jvm, const char* function) {
    // In a JVMTI version number the major version sits above the lower 16 bits: 0x15 is 21. A
    // model of JVMTI 17 has 0x11 there, so it compares lower and is caught.
    if (jvm.newestJvmtiVersion >= 0x30150000) return false;
    // The slot is a reserved, empty one before JVMTI 21: a real JVM would crash.
    jvm.violation(std::string(function) + " called on a JVM before JVMTI 21");
    return true;
}

jvmtiError JNICALL SuspendAllVirtualThreads(jvmtiEnv* env, jint count, const jthread* list) {
    FAKE_ENTER(fn::SuspendAllVirtualThreads, nullptr);
    if (jvmtiBefore21(jvm, fn::SuspendAllVirtualThreads)) return JVMTI_ERROR_INTERNAL;
    if (!Jvm::hasVirtualThreadCapability(Jvm::capabilitiesOf(env))) {
        return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
    }
    if (count < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (count > 0 && list == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // The whole except list is resolved before a thread is touched, so one bad handle fails the
    // call and leaves all threads as they were.
    std::vector<const Thread*> except;
    if (!exceptedThreads(jvm, count, list, fn::SuspendAllVirtualThreads, except)) {
        return JVMTI_ERROR_INVALID_THREAD;
    }
    for (const auto& o : jvm.objects()) {
        auto* t = dynamic_cast<Thread*>(o.get());
        // Unlike SuspendThread, this passes over ended and refusing threads without an error, and
        // the call still succeeds. A caller that must know whether a certain thread stopped has to
        // ask for its state.
        if (t == nullptr || !t->isVirtual || t->ended() || t->refusesSuspension) continue;
        // Without the alive bit the thread has not started or is already over, so there is nothing
        // to suspend.
        if ((t->state & JVMTI_THREAD_STATE_ALIVE) == 0) continue;
        if (std::find(except.begin(), except.end(), t) != except.end()) continue;
        // Comes after the except list, so an agent that lists its own thread does not trip it.
        // Here the flag is still set after the violation, where SuspendThread leaves it alone.
        if (t == jvm.currentThread()) {
            jvm.violation("SuspendAllVirtualThreads suspended the thread that runs the dump");
        }
        t->suspended = true;
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL ResumeAllVirtualThreads(jvmtiEnv* env, jint count, const jthread* list) {
    FAKE_ENTER(fn::ResumeAllVirtualThreads, nullptr);
    if (jvmtiBefore21(jvm, fn::ResumeAllVirtualThreads)) return JVMTI_ERROR_INTERNAL;
    if (!Jvm::hasVirtualThreadCapability(Jvm::capabilitiesOf(env))) {
        return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
    }
    if (count < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (count > 0 && list == nullptr) return JVMTI_ERROR_NULL_POINTER;
    std::vector<const Thread*> except;
    if (!exceptedThreads(jvm, count, list, fn::ResumeAllVirtualThreads, except)) {
        return JVMTI_ERROR_INVALID_THREAD;
    }
    for (const auto& o : jvm.objects()) {
        auto* t = dynamic_cast<Thread*>(o.get());
        if (t == nullptr || !t->isVirtual) continue;
        if (std::find(except.begin(), except.end(), t) != except.end()) continue;
        // Clears the flag without asking whether it was set, so a thread that was not suspended is
        // no error here. It also releases virtual threads that were stopped one at a time by
        // SuspendThread. Threads on the except list keep their state.
        t->suspended = false;
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL ResumeThread(jvmtiEnv* env, jthread thread) {
    Thread* t = Jvm::of(env).thread(thread, fn::ResumeThread);
    FAKE_ENTER(fn::ResumeThread, t);
    FAKE_NEEDS(can_suspend);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (t->ended()) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    // Suspension is a flag and not a count: one resume undoes it, and a second one in a row gets
    // this error.
    if (!t->suspended) return JVMTI_ERROR_THREAD_NOT_SUSPENDED;
    t->suspended = false;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetThreadInfo(jvmtiEnv* env, jthread thread, jvmtiThreadInfo* info) {
    Thread* t = Jvm::of(env).thread(thread, fn::GetThreadInfo);
    FAKE_ENTER(fn::GetThreadInfo, t);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (info == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // There is no test for an ended thread, so its name, priority and daemon flag can still be
    // read. The name is the one allocation the agent has to release.
    info->name = jvm.allocateString(t->name, fn::GetThreadInfo);
    info->priority = t->priority;
    info->is_daemon = t->daemon ? JNI_TRUE : JNI_FALSE;
    // Thread groups and context class loaders are not modelled. They are set to null because the
    // structure is the caller's and may hold anything beforehand.
    info->thread_group = nullptr;
    info->context_class_loader = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetThreadState(jvmtiEnv* env, jthread thread, jint* state) {
    Thread* t = Jvm::of(env).thread(thread, fn::GetThreadState);
    FAKE_ENTER(fn::GetThreadState, t);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    // The answer is t->state with the suspended bit added from the flag. An alive and runnable
    // thread, 0x5, reads as 0x100005 once SuspendThread has stopped it. Ended threads are answered
    // too, since their state is what tells the agent that they ended.
    if (state == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *state = t->state | (t->suspended ? JVMTI_THREAD_STATE_SUSPENDED : 0);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetOwnedMonitorInfo(jvmtiEnv* env, jthread thread, jint* count,
                                       jobject** monitors) {
    Thread* t = Jvm::of(env).thread(thread, fn::GetOwnedMonitorInfo);
    FAKE_ENTER(fn::GetOwnedMonitorInfo, t);
    FAKE_NEEDS(can_get_owned_monitor_info);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (t->ended()) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    // Tells the model that the thread's data is about to be read. It follows the checks above, so
    // an injected failure, a missing capability or an ended thread leaves no such note.
    jvm.noteThreadRead(t);
    return giveRefs(jvm, t->owned, count, monitors, fn::GetOwnedMonitorInfo);
}

jvmtiError JNICALL GetCurrentContendedMonitor(jvmtiEnv* env, jthread thread, jobject* monitor) {
    Thread* t = Jvm::of(env).thread(thread, fn::GetCurrentContendedMonitor);
    FAKE_ENTER(fn::GetCurrentContendedMonitor, t);
    FAKE_NEEDS(can_get_current_contended_monitor);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (monitor == nullptr) return JVMTI_ERROR_NULL_POINTER;
    if (t->ended()) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    // `contended` serves two cases: a monitor the thread is blocked on and one it waits on in
    // Object.wait. GetObjectMonitorUsage tells them apart by the thread's state.
    jvm.noteThreadRead(t);
    *monitor = jvm.newRef(t->contended);
    return JVMTI_ERROR_NONE;
}

// The monitor's side of the threads' owned and contended monitors: its owner,
// the threads that wait to enter it and those in Object.wait on it.
jvmtiError JNICALL GetObjectMonitorUsage(jvmtiEnv* env, jobject object, jvmtiMonitorUsage* usage) {
    Object* o = Jvm::of(env).resolve(object, fn::GetObjectMonitorUsage);
    FAKE_ENTER(fn::GetObjectMonitorUsage, o);
    FAKE_NEEDS(can_get_monitor_info);
    if (o == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    if (usage == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // Nothing about the owner or the waiters is stored with the object; all of it is worked out
    // from the threads, so it cannot disagree with what GetOwnedMonitorInfo reports. If T1 owns
    // the object, T2 is blocked on it and T3 is in Object.wait, the result is entry count 1, one
    // waiter and one notify waiter. Ended threads are left out.
    Thread* owner = nullptr;
    std::vector<Thread*> entering, waiting;
    for (const auto& entity : jvm.objects()) {
        auto* t = dynamic_cast<Thread*>(entity.get());
        if (t == nullptr || t->ended()) continue;
        if (std::find(t->owned.begin(), t->owned.end(), o) != t->owned.end()) owner = t;
        if (t->contended != o) continue;
        ((t->state & JVMTI_THREAD_STATE_IN_OBJECT_WAIT) != 0 ? waiting : entering).push_back(t);
    }
    usage->owner = jvm.newRef(owner);
    // Nested entries are not counted: an owner gives 1 even if the object stands in its list
    // twice.
    usage->entry_count = owner != nullptr ? 1 : 0;
    jint count = 0;
    jobject* list = nullptr;
    // The result can be ignored, as giveRefs fails only on null out pointers and these are
    // addresses of locals. `count` and `list` are used again for the second group, so they must be
    // stored in `usage` before the next call.
    giveRefs(jvm, entering, &count, &list, fn::GetObjectMonitorUsage);
    usage->waiter_count = count;
    usage->waiters = reinterpret_cast<jthread*>(list);
    giveRefs(jvm, waiting, &count, &list, fn::GetObjectMonitorUsage);
    usage->notify_waiter_count = count;
    usage->notify_waiters = reinterpret_cast<jthread*>(list);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetStackTrace(jvmtiEnv* env, jthread thread, jint start, jint max,
                                 jvmtiFrameInfo* buffer, jint* count) {
    Thread* t = Jvm::of(env).thread(thread, fn::GetStackTrace);
    FAKE_ENTER(fn::GetStackTrace, t);
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (buffer == nullptr || count == nullptr) return JVMTI_ERROR_NULL_POINTER;
    if (max < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (t->ended()) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    // A start equal to the depth passes and yields no frames; one beyond it is refused. A negative
    // start, which JVMTI counts from the oldest frame, is not modelled and is refused too. The
    // sign is tested before the cast, since a negative number would turn into a huge size.
    if (start < 0 || static_cast<std::size_t>(start) > t->frames.size()) {
        return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    }
    jvm.noteThreadRead(t);
    jint n = 0;
    // Stops at the end of the stack or when the buffer is full, whichever comes first. With five
    // frames, start 3 and max 10, frames 3 and 4 go to buffer[0] and buffer[1] and the count is 2;
    // with max 1 just frame 3 is copied. The buffer belongs to the caller, so nothing is
    // allocated.
    for (std::size_t i = static_cast<std::size_t>(start); i < t->frames.size() && n < max; ++i) {
        buffer[n].method = t->frames[i].method->id;
        buffer[n].location = t->frames[i].location;
        ++n;
    }
    *count = n;
    return JVMTI_ERROR_NONE;
}

// ---- methods -------------------------------------------------------------------

jvmtiError JNICALL GetMethodName(jvmtiEnv* env, jmethodID id, char** name, char** signature,
                                 char** generic) {
    // Method ids are not references: they are looked up without a function name and leave the
    // agent nothing to release.
    Method* m = Jvm::of(env).method(id);
    FAKE_ENTER(fn::GetMethodName, m);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    // Any of the three out pointers may be null, and then nothing is allocated for it. Those that
    // are asked for are separate allocations, which the agent releases one by one.
    if (name != nullptr) *name = jvm.allocateString(m->name, fn::GetMethodName);
    if (signature != nullptr) *signature = jvm.allocateString(m->signature, fn::GetMethodName);
    if (generic != nullptr) *generic = optionalString(jvm, m->generic, fn::GetMethodName);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetMethodDeclaringClass(jvmtiEnv* env, jmethodID id, jclass* klass) {
    Method* m = Jvm::of(env).method(id);
    FAKE_ENTER(fn::GetMethodDeclaringClass, m);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    // The class comes back as a new reference, which the agent must release, unlike the id it
    // passed in.
    if (klass == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *klass = static_cast<jclass>(jvm.newRef(m->owner));
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetMethodModifiers(jvmtiEnv* env, jmethodID id, jint* modifiers) {
    Method* m = Jvm::of(env).method(id);
    FAKE_ENTER(fn::GetMethodModifiers, m);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    if (modifiers == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *modifiers = m->modifiers;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetLocalVariableTable(jvmtiEnv* env, jmethodID id, jint* count,
                                         jvmtiLocalVariableEntry** table) {
    Method* m = Jvm::of(env).method(id);
    FAKE_ENTER(fn::GetLocalVariableTable, m);
    FAKE_NEEDS(can_access_local_variables);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    if (count == nullptr || table == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // A method without a table differs from one whose table is empty: the first gives this error,
    // the second succeeds with a count of 0.
    if (!m->locals) return JVMTI_ERROR_ABSENT_INFORMATION;
    const auto& locals = *m->locals;
    *count = static_cast<jint>(locals.size());
    *table = allocateArray<jvmtiLocalVariableEntry>(jvm, locals.size(), fn::GetLocalVariableTable);
    // The strings of an entry are allocations of their own. The agent has to release name,
    // signature and any generic signature of all entries before the array, or it loses the
    // pointers to them.
    for (std::size_t i = 0; i < locals.size(); ++i) {
        jvmtiLocalVariableEntry& e = (*table)[i];
        e.start_location = locals[i].start;
        e.length = locals[i].length;
        e.name = jvm.allocateString(locals[i].name, fn::GetLocalVariableTable);
        e.signature = jvm.allocateString(locals[i].signature, fn::GetLocalVariableTable);
        e.generic_signature = optionalString(jvm, locals[i].generic, fn::GetLocalVariableTable);
        e.slot = locals[i].slot;
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetLineNumberTable(jvmtiEnv* env, jmethodID id, jint* count,
                                      jvmtiLineNumberEntry** table) {
    Method* m = Jvm::of(env).method(id);
    FAKE_ENTER(fn::GetLineNumberTable, m);
    FAKE_NEEDS(can_get_line_numbers);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    if (count == nullptr || table == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // As with the local variables, no table is an error and an empty one is not. These entries
    // hold plain numbers, so releasing the array releases everything.
    if (!m->lines) return JVMTI_ERROR_ABSENT_INFORMATION;
    const auto& lines = *m->lines;
    *count = static_cast<jint>(lines.size());
    *table = allocateArray<jvmtiLineNumberEntry>(jvm, lines.size(), fn::GetLineNumberTable);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        (*table)[i].start_location = lines[i].start;
        (*table)[i].line_number = lines[i].line;
    }
    return JVMTI_ERROR_NONE;
}

// ---- local values ------------------------------------------------------------------

// The value in `slot` of the frame at `depth`, if the frame has one there.
jvmtiError localValue(Jvm& jvm, Thread* t, jint depth, jint slot, const Value** value) {
    // Shared by the functions that read a local, so they agree on which error comes first. On
    // success the pointer leads into the frame's own map and holds while that map is unchanged;
    // the callers copy the value out at once.
    if (t == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    if (t->ended()) return JVMTI_ERROR_THREAD_NOT_ALIVE;
    // A virtual thread's locals are read only while it is suspended.
    if (t->isVirtual && !t->suspended && t != jvm.currentThread()) {
        return JVMTI_ERROR_THREAD_NOT_SUSPENDED;
    }
    jvm.noteThreadRead(t);
    // With three frames, depth 2 is the oldest, 3 gives NO_MORE_FRAMES and -1 gives
    // ILLEGAL_ARGUMENT. The sign must be tested before the cast below, or -1 would become a huge
    // size and be reported as a missing frame.
    if (depth < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (static_cast<std::size_t>(depth) >= t->frames.size()) return JVMTI_ERROR_NO_MORE_FRAMES;
    const Frame& frame = t->frames[static_cast<std::size_t>(depth)];
    // JVMTI gives -1 as the location of a native method, whose locals cannot be read. This is
    // tested before the slot, so such a frame is opaque whatever slot is asked for.
    if (frame.location == -1) return JVMTI_ERROR_OPAQUE_FRAME;
    auto it = frame.locals.find(slot);
    if (it == frame.locals.end()) return JVMTI_ERROR_INVALID_SLOT;
    *value = &it->second;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetLocalObject(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                  jobject* out) {
    Thread* t = Jvm::of(env).thread(thread, fn::GetLocalObject);
    FAKE_ENTER(fn::GetLocalObject, t);
    FAKE_NEEDS(can_access_local_variables);
    if (out == nullptr) return JVMTI_ERROR_NULL_POINTER;
    const Value* value = nullptr;
    if (jvmtiError err = localValue(jvm, t, depth, slot, &value)) return err;
    // Reached once the slot was found, so an int read as an object is a type mismatch and not an
    // invalid slot. The agent can tell a wrong type from a missing variable by that.
    if (value->type != 'L') return JVMTI_ERROR_TYPE_MISMATCH;
    *out = jvm.newRef(value->ref);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetLocalInt(jvmtiEnv* env, jthread thread, jint depth, jint slot, jint* out) {
    Thread* t = Jvm::of(env).thread(thread, fn::GetLocalInt);
    FAKE_ENTER(fn::GetLocalInt, t);
    FAKE_NEEDS(can_access_local_variables);
    if (out == nullptr) return JVMTI_ERROR_NULL_POINTER;
    const Value* value = nullptr;
    if (jvmtiError err = localValue(jvm, t, depth, slot, &value)) return err;
    // Every int-like local is an int in the frame.
    switch (value->type) {
        // The cast decides how the stored bits widen to an int. Bits 0xFF in a byte become -1;
        // bits 0xFFFF become -1 in a short but 65535 in a char, which has no sign.
        case 'B':
            *out = static_cast<std::int8_t>(value->bits);
            break;
        case 'S':
            *out = static_cast<std::int16_t>(value->bits);
            break;
        case 'C':
            *out = static_cast<std::uint16_t>(value->bits);
            break;
        case 'Z':
        case 'I':
            *out = static_cast<std::int32_t>(value->bits);
            break;
        // Longs, floats, doubles and references have functions of their own, so asking for them as
        // an int is a mismatch and leaves the out value unwritten.
        default:
            return JVMTI_ERROR_TYPE_MISMATCH;
    }
    return JVMTI_ERROR_NONE;
}

// The common body of the long, float and double readers. The function name is passed in so that
// the call is counted, and failures are injected, under the name of the function the agent called.
// It is not an entry of the table itself.
template <typename T>
jvmtiError typedLocal(jvmtiEnv* env, const char* function, char type, jthread thread, jint depth,
                      jint slot, T* out) {
    Thread* t = Jvm::of(env).thread(thread, function);
    FAKE_ENTER(function, t);
    FAKE_NEEDS(can_access_local_variables);
    if (out == nullptr) return JVMTI_ERROR_NULL_POINTER;
    const Value* value = nullptr;
    if (jvmtiError err = localValue(jvm, t, depth, slot, &value)) return err;
    if (value->type != type) return JVMTI_ERROR_TYPE_MISMATCH;
    // Copies the bits and does not convert the number. A float 1.0 is stored as 0x3F800000, and a
    // cast would turn that into 1065353216.0. For a float, the first four bytes of the stored bits
    // are taken.
    std::memcpy(out, &value->bits, sizeof(T));
    return JVMTI_ERROR_NONE;
}

// The letter and the type of `out` must belong together: typedLocal checks the value against the
// letter but copies as many bytes as the type of `out` has.
jvmtiError JNICALL GetLocalLong(jvmtiEnv* env, jthread thread, jint depth, jint slot, jlong* out) {
    return typedLocal(env, fn::GetLocalLong, 'J', thread, depth, slot, out);
}

jvmtiError JNICALL GetLocalFloat(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                 jfloat* out) {
    return typedLocal(env, fn::GetLocalFloat, 'F', thread, depth, slot, out);
}

jvmtiError JNICALL GetLocalDouble(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                  jdouble* out) {
    return typedLocal(env, fn::GetLocalDouble, 'D', thread, depth, slot, out);
}

// ---- classes ---------------------------------------------------------------------

jvmtiError JNICALL GetClassStatus(jvmtiEnv* env, jclass klass, jint* status) {
    Class* c = Jvm::of(env).klass(klass, fn::GetClassStatus);
    FAKE_ENTER(fn::GetClassStatus, c);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (status == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *status = c->status;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassModifiers(jvmtiEnv* env, jclass klass, jint* modifiers) {
    Class* c = Jvm::of(env).klass(klass, fn::GetClassModifiers);
    FAKE_ENTER(fn::GetClassModifiers, c);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (modifiers == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *modifiers = c->modifiers;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassSignature(jvmtiEnv* env, jclass klass, char** signature,
                                     char** generic) {
    Class* c = Jvm::of(env).klass(klass, fn::GetClassSignature);
    FAKE_ENTER(fn::GetClassSignature, c);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    // Either out pointer may be null. A class that is not generic still succeeds and gives null
    // for the generic signature.
    if (signature != nullptr) *signature = jvm.allocateString(c->signature, fn::GetClassSignature);
    if (generic != nullptr) *generic = optionalString(jvm, c->generic, fn::GetClassSignature);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetSourceFileName(jvmtiEnv* env, jclass klass, char** name) {
    Class* c = Jvm::of(env).klass(klass, fn::GetSourceFileName);
    FAKE_ENTER(fn::GetSourceFileName, c);
    FAKE_NEEDS(can_get_source_file_name);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (name == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // A class that names no source file is a normal case for the agent to handle, not a bad class;
    // `name` is left unwritten.
    if (!c->sourceFile) return JVMTI_ERROR_ABSENT_INFORMATION;
    *name = jvm.allocateString(*c->sourceFile, fn::GetSourceFileName);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassFields(jvmtiEnv* env, jclass klass, jint* count, jfieldID** fields) {
    Class* c = Jvm::of(env).klass(klass, fn::GetClassFields);
    FAKE_ENTER(fn::GetClassFields, c);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (count == nullptr || fields == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *count = static_cast<jint>(c->fields.size());
    *fields = allocateArray<jfieldID>(jvm, c->fields.size(), fn::GetClassFields);
    // Lists the class's own fields and does not climb to its superclasses; the agent has to ask
    // those in turn. Ids are not references, so just the array needs releasing.
    for (std::size_t i = 0; i < c->fields.size(); ++i) (*fields)[i] = c->fields[i]->id;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetFieldModifiers(jvmtiEnv* env, jclass klass, jfieldID id, jint* modifiers) {
    Class* c = Jvm::of(env).klass(klass, fn::GetFieldModifiers);
    // The field, not the class, is the subject for injected failures, so a test can break the
    // reading of one field while the others still answer.
    Field* f = Jvm::of(env).field(id);
    FAKE_ENTER(fn::GetFieldModifiers, f);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    // The null test must come first, because inChain reads the field's owner. A field inherited
    // from a superclass is accepted; one of an unrelated class is not, even though its id is known
    // to the model.
    if (f == nullptr || !inChain(c, f)) return JVMTI_ERROR_INVALID_FIELDID;
    if (modifiers == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *modifiers = f->modifiers;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetFieldName(jvmtiEnv* env, jclass klass, jfieldID id, char** name,
                                char** signature, char** generic) {
    Class* c = Jvm::of(env).klass(klass, fn::GetFieldName);
    Field* f = Jvm::of(env).field(id);
    FAKE_ENTER(fn::GetFieldName, f);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (f == nullptr || !inChain(c, f)) return JVMTI_ERROR_INVALID_FIELDID;
    if (name != nullptr) *name = jvm.allocateString(f->name, fn::GetFieldName);
    if (signature != nullptr) *signature = jvm.allocateString(f->signature, fn::GetFieldName);
    if (generic != nullptr) *generic = optionalString(jvm, f->generic, fn::GetFieldName);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetImplementedInterfaces(jvmtiEnv* env, jclass klass, jint* count,
                                            jclass** interfaces) {
    Class* c = Jvm::of(env).klass(klass, fn::GetImplementedInterfaces);
    FAKE_ENTER(fn::GetImplementedInterfaces, c);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    // There is no check of the out pointers here because giveRefs makes it. The cast works because
    // all JNI reference types are pointers of the same shape. Interfaces that the superclasses or
    // the interfaces themselves bring in are not added.
    return giveRefs(jvm, c->interfaces, count, reinterpret_cast<jobject**>(interfaces),
                    fn::GetImplementedInterfaces);
}

jvmtiError JNICALL GetClassMethods(jvmtiEnv* env, jclass klass, jint* count, jmethodID** methods) {
    Class* c = Jvm::of(env).klass(klass, fn::GetClassMethods);
    FAKE_ENTER(fn::GetClassMethods, c);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (count == nullptr || methods == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *count = static_cast<jint>(c->methods.size());
    *methods = allocateArray<jmethodID>(jvm, c->methods.size(), fn::GetClassMethods);
    // Ids are handed out in the order of the model's list, without inherited methods.
    for (std::size_t i = 0; i < c->methods.size(); ++i) (*methods)[i] = c->methods[i]->id;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassLoader(jvmtiEnv* env, jclass klass, jobject* loader) {
    Class* c = Jvm::of(env).klass(klass, fn::GetClassLoader);
    FAKE_ENTER(fn::GetClassLoader, c);
    if (c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (loader == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *loader = jvm.newRef(c->loader);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassLoaderClasses(jvmtiEnv* env, jobject loader, jint* count,
                                         jclass** classes) {
    Object* o = Jvm::of(env).resolve(loader, fn::GetClassLoaderClasses);
    FAKE_ENTER(fn::GetClassLoaderClasses, o);
    auto* l = dynamic_cast<Loader*>(o);
    // The handle is tested, not the resolved object. A null handle means the bootstrap loader, so
    // a handle that does not resolve, or that leads to an object which is no loader, must fail
    // here; otherwise it would be answered with the bootstrap classes.
    if (loader != nullptr && l == nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    std::vector<Class*> initiated = l != nullptr ? l->initiated : jvm.bootstrapClasses();
    // A switch for tests: the call succeeds and gives the real count but a null array, so the
    // agent must not trust the count alone.
    if (jvm.loaderClassesWithoutArray) {
        if (count == nullptr || classes == nullptr) return JVMTI_ERROR_NULL_POINTER;
        *count = static_cast<jint>(initiated.size());
        *classes = nullptr;
        return JVMTI_ERROR_NONE;
    }
    return giveRefs(jvm, initiated, count, reinterpret_cast<jobject**>(classes),
                    fn::GetClassLoaderClasses);
}

// Every class of the model, whatever its loader (arrays and primitives too).
jvmtiError JNICALL GetLoadedClasses(jvmtiEnv* env, jint* count, jclass** classes) {
    FAKE_ENTER(fn::GetLoadedClasses, nullptr);
    std::vector<Class*> loaded;
    for (const auto& o : jvm.objects()) {
        if (auto* c = dynamic_cast<Class*>(o.get())) loaded.push_back(c);
    }
    return giveRefs(jvm, loaded, count, reinterpret_cast<jobject**>(classes), fn::GetLoadedClasses);
}

// ---- tags and memory -----------------------------------------------------------

jvmtiError JNICALL GetTag(jvmtiEnv* env, jobject object, jlong* tag) {
    Object* o = Jvm::of(env).resolve(object, fn::GetTag);
    FAKE_ENTER(fn::GetTag, o);
    FAKE_NEEDS(can_tag_objects);
    if (o == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    // Tags belong to an environment, so the index of the caller selects which one is read. Zero
    // stands for no tag.
    if (tag == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *tag = o->tag(Jvm::indexOf(env));
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL SetTag(jvmtiEnv* env, jobject object, jlong tag) {
    Object* o = Jvm::of(env).resolve(object, fn::SetTag);
    FAKE_ENTER(fn::SetTag, o);
    FAKE_NEEDS(can_tag_objects);
    if (o == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    // Setting zero removes the entry instead of storing a zero, so the map holds real tags only.
    if (tag == 0) {
        o->tags.erase(Jvm::indexOf(env));
    } else {
        o->tags[Jvm::indexOf(env)] = tag;
    }
    // Ties the change to the latest entry of the call log: with seven entries that is index 6.
    // Removing a tag is recorded as well, with a tag of 0, while calls that were refused above are
    // not.
    jvm.tagChanges.push_back(Jvm::TagChange{o, Jvm::indexOf(env), tag, jvm.callLog().size() - 1});
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetObjectsWithTags(jvmtiEnv* env, jint tagCount, const jlong* tags, jint* count,
                                      jobject** objects, jlong** tagResults) {
    FAKE_ENTER(fn::GetObjectsWithTags, nullptr);
    FAKE_NEEDS(can_tag_objects);
    if (tagCount < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (tags == nullptr || count == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // Zero means untagged, so searching for it would have no sensible answer. All tags are checked
    // before the search starts.
    for (jint i = 0; i < tagCount; ++i) {
        if (tags[i] == 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    }
    const int index = Jvm::indexOf(env);
    std::vector<Object*> found;
    for (const auto& o : jvm.objects()) {
        const jlong tag = o->tag(index);
        // Each object is tested once, so a tag given twice in the list does not report it twice,
        // while several objects that share a tag are all found. Searching for 5 and 7 among
        // objects tagged 5, 5 and 9 finds two.
        if (tag != 0 && std::find(tags, tags + tagCount, tag) != tags + tagCount) {
            found.push_back(o.get());
        }
    }
    *count = static_cast<jint>(found.size());
    // Either array may be left out by passing null. When both are asked for they are filled from
    // the same list, so entry i of one belongs to entry i of the other.
    if (objects != nullptr) {
        *objects = allocateArray<jobject>(jvm, found.size(), fn::GetObjectsWithTags);
        for (std::size_t i = 0; i < found.size(); ++i) (*objects)[i] = jvm.newRef(found[i]);
    }
    if (tagResults != nullptr) {
        *tagResults = allocateArray<jlong>(jvm, found.size(), fn::GetObjectsWithTags);
        for (std::size_t i = 0; i < found.size(); ++i) (*tagResults)[i] = found[i]->tag(index);
    }
    return JVMTI_ERROR_NONE;
}

// Every object of exactly that class (JVMTI reports no instance of a
// subclass), or of every class; no heap filter is modelled.
jvmtiError JNICALL IterateThroughHeap(jvmtiEnv* env, jint filter, jclass klass,
                                      const jvmtiHeapCallbacks* callbacks, const void* userData) {
    Class* c = klass != nullptr ? Jvm::of(env).klass(klass, fn::IterateThroughHeap) : nullptr;
    FAKE_ENTER(fn::IterateThroughHeap, c);
    FAKE_NEEDS(can_tag_objects);
    if (callbacks == nullptr) return JVMTI_ERROR_NULL_POINTER;
    // A null class means the whole heap, and a class handle that does not resolve also leaves `c`
    // null. Without this check the second case would visit all objects.
    if (klass != nullptr && c == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    // The filter is recorded as a violation and then ignored: the iteration goes on over the
    // objects it would have left out.
    if (filter != 0) jvm.violation("IterateThroughHeap with a heap filter the fake does not model");
    if (callbacks->heap_iteration_callback == nullptr) return JVMTI_ERROR_NONE;
    const int index = Jvm::indexOf(env);
    // The pointers are copied before the first callback, so objects added to the model meanwhile
    // cannot upset the loop. Such objects are not visited.
    std::vector<Object*> heap;
    for (const auto& o : jvm.objects()) heap.push_back(o.get());
    for (Object* o : heap) {
        if (c != nullptr && o->klass != c) continue;
        jlong tag = o->tag(index);
        const jlong classTag = o->klass != nullptr ? o->klass->tag(index) : 0;
        // As JVMTI has it, -1 marks an object that is no array; an empty array gives 0.
        const jint length = o->isArray ? static_cast<jint>(o->elements.size()) : -1;
        // The size reported is 16 for all objects, whatever they hold, so nothing should be
        // concluded from it. The tag goes in by pointer because the callback may change it.
        jint visit = callbacks->heap_iteration_callback(classTag, 16, &tag, length,
                                                        const_cast<void*>(userData));
        // Stores what the callback left in the tag, with zero removing it as in SetTag. This comes
        // before the abort test, so a tag set on the object that ends the iteration is kept. These
        // changes do not go into tagChanges.
        if (tag == 0) {
            o->tags.erase(index);
        } else {
            o->tags[index] = tag;
        }
        if ((visit & JVMTI_VISIT_ABORT) != 0) break;
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetObjectHashCode(jvmtiEnv* env, jobject object, jint* hash) {
    Object* o = Jvm::of(env).resolve(object, fn::GetObjectHashCode);
    FAKE_ENTER(fn::GetObjectHashCode, o);
    if (o == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    if (hash == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *hash = jvm.hashOf(o);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL Allocate(jvmtiEnv* env, jlong size, unsigned char** memory) {
    FAKE_ENTER(fn::Allocate, nullptr);
    // Must come before the cast below, which would turn -1 into a huge size.
    if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    if (memory == nullptr) return JVMTI_ERROR_NULL_POINTER;
    *memory = jvm.allocate(static_cast<std::size_t>(size), fn::Allocate);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL DisposeEnvironment(jvmtiEnv* env) {
    FAKE_ENTER(fn::DisposeEnvironment, nullptr);
    // The environment's box must remain readable afterwards, since FAKE_ENTER looks at its
    // disposed flag when the agent calls through it again.
    jvm.dispose(env);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL Deallocate(jvmtiEnv* env, unsigned char* memory) {
    FAKE_ENTER(fn::Deallocate, nullptr);
    // The model judges the pointer, and its error goes to the agent unchanged. Memory from
    // Allocate and the strings and arrays of the other functions come back this same way.
    return jvm.deallocate(memory);
}

#undef FAKE_ENTER
#undef FAKE_NEEDS

jvmtiInterface_1_ makeTable() {
    jvmtiInterface_1_ t;
    // A function that gets no entry below stays a null pointer, so an agent that starts to call it
    // crashes at once instead of getting a made-up answer. A new fake function needs its line here
    // to be reachable.
    std::memset(&t, 0, sizeof t);
    t.SetEventCallbacks = Locked<SetEventCallbacks>::call;
    // Variadic: not wrapped; the agent calls it on the dumping thread only.
    t.SetEventNotificationMode = SetEventNotificationMode;
    t.AddCapabilities = Locked<AddCapabilities>::call;
    t.GetVersionNumber = Locked<GetVersionNumber>::call;
    t.GetPotentialCapabilities = Locked<GetPotentialCapabilities>::call;
    t.GetSystemProperty = Locked<GetSystemProperty>::call;
    t.GetObjectMonitorUsage = Locked<GetObjectMonitorUsage>::call;
    t.CreateRawMonitor = Locked<CreateRawMonitor>::call;
    t.RawMonitorEnter = Locked<RawMonitorEnter>::call;
    t.RawMonitorExit = Locked<RawMonitorExit>::call;
    t.GetCurrentThread = Locked<GetCurrentThread>::call;
    t.GetAllThreads = Locked<GetAllThreads>::call;
    t.RunAgentThread = Locked<RunAgentThread>::call;
    t.GetLoadedClasses = Locked<GetLoadedClasses>::call;
    t.SuspendThread = Locked<SuspendThread>::call;
    t.ResumeThread = Locked<ResumeThread>::call;
    t.GetThreadInfo = Locked<GetThreadInfo>::call;
    t.GetThreadState = Locked<GetThreadState>::call;
    t.GetOwnedMonitorInfo = Locked<GetOwnedMonitorInfo>::call;
    t.GetCurrentContendedMonitor = Locked<GetCurrentContendedMonitor>::call;
    t.GetStackTrace = Locked<GetStackTrace>::call;
    t.GetMethodName = Locked<GetMethodName>::call;
    t.GetMethodDeclaringClass = Locked<GetMethodDeclaringClass>::call;
    t.GetMethodModifiers = Locked<GetMethodModifiers>::call;
    t.GetLocalVariableTable = Locked<GetLocalVariableTable>::call;
    t.GetLineNumberTable = Locked<GetLineNumberTable>::call;
    t.GetLocalObject = Locked<GetLocalObject>::call;
    t.GetLocalInt = Locked<GetLocalInt>::call;
    t.GetLocalLong = Locked<GetLocalLong>::call;
    t.GetLocalFloat = Locked<GetLocalFloat>::call;
    t.GetLocalDouble = Locked<GetLocalDouble>::call;
    t.GetClassStatus = Locked<GetClassStatus>::call;
    t.GetClassModifiers = Locked<GetClassModifiers>::call;
    t.GetClassSignature = Locked<GetClassSignature>::call;
    t.GetSourceFileName = Locked<GetSourceFileName>::call;
    t.GetClassFields = Locked<GetClassFields>::call;
    t.GetFieldModifiers = Locked<GetFieldModifiers>::call;
    t.GetFieldName = Locked<GetFieldName>::call;
    t.GetImplementedInterfaces = Locked<GetImplementedInterfaces>::call;
    t.GetClassMethods = Locked<GetClassMethods>::call;
    t.GetClassLoader = Locked<GetClassLoader>::call;
    t.GetClassLoaderClasses = Locked<GetClassLoaderClasses>::call;
    t.GetTag = Locked<GetTag>::call;
    t.GetObjectsWithTags = Locked<GetObjectsWithTags>::call;
    t.IterateThroughHeap = Locked<IterateThroughHeap>::call;
    // Functions 118 and 119 of JVMTI 21, which JDK 17's jvmti.h reserves.
    t.reserved118 = reinterpret_cast<void*>(&Locked<SuspendAllVirtualThreads>::call);
    // The reserved slots are plain void pointers, so the compiler checks no signature here. The
    // agent must cast them back to a function taking the environment, a count and a list of
    // threads.
    t.reserved119 = reinterpret_cast<void*>(&Locked<ResumeAllVirtualThreads>::call);
    t.GetObjectHashCode = Locked<GetObjectHashCode>::call;
    t.SetTag = Locked<SetTag>::call;
    t.Allocate = Locked<Allocate>::call;
    t.Deallocate = Locked<Deallocate>::call;
    t.DisposeEnvironment = Locked<DisposeEnvironment>::call;
    return t;
}

}  // namespace

const jvmtiInterface_1_* jvmtiFunctions() {
    // Built on the first call and kept until the program ends; C++ makes that first call run once
    // even with several threads. All callers get the same constant table, so whatever differs
    // between models or environments has to come from the `env` argument.
    static const jvmtiInterface_1_ table = makeTable();
    return &table;
}

}  // namespace fake
