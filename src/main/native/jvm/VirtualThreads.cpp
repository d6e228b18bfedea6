#include "jvm/VirtualThreads.h"

#include <cstring>

#include "base/Agent.h"
#include "base/Console.h"
#include "jvm/Jdk21.h"
#include "jvm/JniReferences.h"
#include "jvm/JvmtiMemory.h"

namespace peldor {

namespace {

constexpr const char* VIRTUAL_THREAD_SIGNATURE = "Ljava/lang/VirtualThread;";
// The tag the heap iteration gives every virtual thread in the dump's own
// environment; no other tag is set there.
constexpr jlong LISTED = 1;

// JNI's IsVirtualThread, where the environment has it.
jdk21::IsVirtualThreadFunction isVirtualThreadOf(JNIEnv* jni) {
    return jni->GetVersion() >= jdk21::JNI_VERSION_21 ? jdk21::isVirtualThread(jni) : nullptr;
}

// java.lang.VirtualThread, a local reference, or null while the class is not
// loaded (then no virtual thread exists). Looked up among the classes of the
// bootstrap loader, which defines it: no class is loaded or initialised for
// it, and no Java code runs.
jclass virtualThreadClass(jvmtiEnv* jvmti, JNIEnv* jni) {
    jint count = 0;
    JvmtiArray<jclass> classes(jvmti);
    if (jvmti->GetClassLoaderClasses(nullptr, &count, classes.out()) != JVMTI_ERROR_NONE ||
        !classes) {
        return nullptr;
    }
    keepLocals(jni, count);
    jclass found = nullptr;
    for (jint i = 0; i < count; ++i) {
        jclass klass = classes[i];
        if (klass == nullptr) continue;
        if (found == nullptr) {
            JvmtiString signature(jvmti);
            if (jvmti->GetClassSignature(klass, signature.out(), nullptr) == JVMTI_ERROR_NONE &&
                signature && std::strcmp(signature.get(), VIRTUAL_THREAD_SIGNATURE) == 0) {
                found = klass;
                continue;
            }
        }
        jni->DeleteLocalRef(klass);
    }
    return found;
}

jint JNICALL tagInstance(jlong /*classTag*/, jlong /*size*/, jlong* tag, jint /*length*/,
                         void* counter) {
    *tag = LISTED;
    ++*static_cast<long*>(counter);
    return JVMTI_VISIT_OBJECTS;
}

// A JVMTI environment of the dump's own, for tags no other part of the agent
// sees: disposed of, with every tag it holds, when it goes out of scope.
class OwnEnvironment {
  public:
    explicit OwnEnvironment(JavaVM* vm) {
        if (vm->GetEnv(reinterpret_cast<void**>(&env_), PELDOR_JVMTI_VERSION) != JNI_OK) {
            env_ = nullptr;
            return;
        }
        jvmtiCapabilities capabilities;
        std::memset(&capabilities, 0, sizeof capabilities);
        capabilities.can_tag_objects = 1;
        if (env_->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) dispose();
    }
    ~OwnEnvironment() { dispose(); }
    OwnEnvironment(const OwnEnvironment&) = delete;
    OwnEnvironment& operator=(const OwnEnvironment&) = delete;

    jvmtiEnv* get() const { return env_; }

  private:
    void dispose() {
        if (env_ != nullptr) env_->DisposeEnvironment();
        env_ = nullptr;
    }
    jvmtiEnv* env_ = nullptr;
};

}  // namespace

bool jvmOffersVirtualThreads(jvmtiEnv* jvmti) {
    jint version = 0;
    if (jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) return false;
    if ((version & JVMTI_VERSION_MASK_INTERFACE_TYPE) != JVMTI_VERSION_INTERFACE_JVMTI ||
        (version & JVMTI_VERSION_MASK_MAJOR) <
            (jdk21::JVMTI_VERSION_21 & JVMTI_VERSION_MASK_MAJOR)) {
        return false;
    }
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    if (jvmti->GetPotentialCapabilities(&potential) != JVMTI_ERROR_NONE) return false;
    return jdk21::hasVirtualThreadCapability(potential);
}

void VirtualThreads::suspend(Agent& agent, JNIEnv* jni, jthread current) {
    if (!agent.virtualThreadsSupported) return;
    jvmtiEnv* const jvmti = agent.jvmti;
    jdk21::SuspendAllVirtualThreadsFunction suspendAll = jdk21::suspendAllVirtualThreads(jvmti);
    if (suspendAll == nullptr || jdk21::resumeAllVirtualThreads(jvmti) == nullptr) return;
    LocalFrame frame(jni, 64);
    jclass klass = virtualThreadClass(jvmti, jni);
    if (klass == nullptr) return;
    // A class not initialised has no instance, and none can be made while
    // the platform threads stand still: no virtual thread exists, and the
    // heap (whose iteration takes the longer the bigger it is) is not read.
    jint status = 0;
    if (jvmti->GetClassStatus(klass, &status) == JVMTI_ERROR_NONE &&
        (status & (JVMTI_CLASS_STATUS_INITIALIZED | JVMTI_CLASS_STATUS_ERROR)) == 0) {
        return;
    }

    // The JVM delivers a dump request on a platform thread of its own;
    // should the dumping thread be virtual all the same, it runs on.
    jthread except[1] = {nullptr};
    jint exceptCount = 0;
    jdk21::IsVirtualThreadFunction isVirtual = isVirtualThreadOf(jni);
    if (isVirtual != nullptr && current != nullptr && isVirtual(jni, current)) {
        except[exceptCount++] = current;
    }
    jvmtiError err = suspendAll(jvmti, exceptCount, except);
    // From here on the teardown resumes them, whatever happens next.
    allSuspended_ = err == JVMTI_ERROR_NONE;
    if (!allSuspended_) {
        say("Virtual threads are suspended one by one (SuspendAllVirtualThreads: error %d) \n",
            static_cast<int>(err));
    }
    list(agent, jni, klass, current);

    int running = 0;
    for (VirtualThread& v : listed_) {
        if (v.readable) continue;
        jvmtiError suspended = jvmti->SuspendThread(v.thread);
        v.readable = suspended == JVMTI_ERROR_NONE || suspended == JVMTI_ERROR_THREAD_SUSPENDED;
        v.suspendedOnItsOwn = suspended == JVMTI_ERROR_NONE;
        running += v.readable ? 0 : 1;
    }
    if (running > 0) {
        say("%d virtual threads could not be suspended: written without their stacks \n", running);
    }
}

void VirtualThreads::list(Agent& agent, JNIEnv* jni, jclass klass, jthread current) {
    jvmtiEnv* const jvmti = agent.jvmti;
    OwnEnvironment own(agent.vm);
    if (own.get() == nullptr) {
        say("Virtual threads are not listed: no JVMTI environment for the heap iteration \n");
        return;
    }
    long tagged = 0;
    jvmtiHeapCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_iteration_callback = &tagInstance;
    jvmtiError err = own.get()->IterateThroughHeap(0, klass, &callbacks, &tagged);
    if (err != JVMTI_ERROR_NONE) {
        say("Virtual threads are not listed: IterateThroughHeap error %d \n",
            static_cast<int>(err));
        return;
    }
    if (tagged == 0) return;
    jlong tag = LISTED;
    jint count = 0;
    // Handed out by the dump's own environment, given back through it.
    JvmtiArray<jobject> objects(own.get());
    err = own.get()->GetObjectsWithTags(1, &tag, &count, objects.out(), nullptr);
    if (err != JVMTI_ERROR_NONE || objects.get() == nullptr) {
        say("Virtual threads are not listed: GetObjectsWithTags error %d \n",
            static_cast<int>(err));
        return;
    }
    keepLocals(jni, count);
    jdk21::IsVirtualThreadFunction isVirtual = isVirtualThreadOf(jni);
    // Reserved up front: no reference is held that a failing growth would lose.
    listed_.reserve(listed_.size() + static_cast<std::size_t>(count));
    for (jint i = 0; i < count; ++i) {
        jobject thread = objects.get()[i];
        if (thread == nullptr) continue;
        jint state = 0;
        // Not started yet, or ended: not a thread of the dump.
        const bool alive = (isVirtual == nullptr || isVirtual(jni, thread)) &&
                           jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE &&
                           (state & JVMTI_THREAD_STATE_ALIVE) != 0;
        if (alive) {
            // The dumping thread reads its own stack; it is never suspended.
            const bool readable = (state & JVMTI_THREAD_STATE_SUSPENDED) != 0 ||
                                  (current != nullptr && jni->IsSameObject(thread, current));
            jthread held = jni->NewGlobalRef(thread);
            if (held != nullptr) {
                listed_.push_back(VirtualThread{held, readable, false});
            } else if (jni->ExceptionCheck()) {
                jni->ExceptionClear();
            }
        }
        jni->DeleteLocalRef(thread);
    }
}

void VirtualThreads::resume(Agent& agent, JNIEnv* jni) {
    jvmtiEnv* const jvmti = agent.jvmti;
    const bool wereAllSuspended = allSuspended_;
    bool resumedAll = false;
    if (allSuspended_) {
        jthread none[1] = {nullptr};
        jvmtiError err = jdk21::resumeAllVirtualThreads(jvmti)(jvmti, 0, none);
        resumedAll = err == JVMTI_ERROR_NONE;
        if (!resumedAll) {
            say("Virtual threads are resumed one by one (ResumeAllVirtualThreads: error %d) \n",
                static_cast<int>(err));
        }
        allSuspended_ = false;
    }
    for (const VirtualThread& v : listed_) {
        // Should they not go together, every one listed goes on its own
        // (resuming the dumping thread fails harmlessly).
        if (!resumedAll && (v.suspendedOnItsOwn || (wereAllSuspended && v.readable))) {
            jvmti->ResumeThread(v.thread);
        }
        jni->DeleteGlobalRef(v.thread);
    }
    listed_.clear();
}

}  // namespace peldor
