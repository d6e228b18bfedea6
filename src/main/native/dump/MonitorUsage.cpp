/*
 * Finds out which thread owns or waits for which monitor by asking about objects instead of
 * threads. Before the suspension, collectCandidates asks the JVM's ThreadMXBean which locks are in
 * play and leaves their identity hashes in hashes_. After the walk, read turns those hashes into
 * record numbers, asks JVMTI about each object and files the answers by thread index in owned_ and
 * contended_, where owned and contended look them up. A failure costs monitors, not the dump: what
 * cannot be had is left out.
 */
#include "dump/MonitorUsage.h"

#include <algorithm>
#include <new>

#include "base/Agent.h"
#include "base/Console.h"
#include "dump/Dump.h"
#include "jvm/JniReferences.h"
#include "jvm/JvmtiMemory.h"

namespace peldor {

namespace {

// Clears a pending Java exception and says whether there was one. JNI allows few calls while an
// exception is pending, so it has to run before the next ordinary call.
bool failed(JNIEnv* jni) {
    if (!jni->ExceptionCheck()) return false;
    jni->ExceptionClear();
    return true;
}

// `method` of the object's own class, called; null on any failure.
jobject callObject(JNIEnv* jni, jobject object, const char* method, const char* signature) {
    // The result is a local reference that the caller deletes.
    if (object == nullptr) return nullptr;
    jclass klass = jni->GetObjectClass(object);
    jmethodID id = klass != nullptr ? jni->GetMethodID(klass, method, signature) : nullptr;
    if (klass != nullptr) jni->DeleteLocalRef(klass);
    // A method that is not found leaves a NoSuchMethodError pending; failed is called here only to
    // clear it.
    if (id == nullptr) {
        failed(jni);
        return nullptr;
    }
    jobject result = jni->CallObjectMethod(object, id);
    if (failed(jni)) {
        if (result != nullptr) jni->DeleteLocalRef(result);
        return nullptr;
    }
    return result;
}

// java.lang.management.LockInfo.getIdentityHashCode of a lock.
bool identityHashOf(JNIEnv* jni, jobject lock, jint& hash) {
    jclass klass = jni->GetObjectClass(lock);
    jmethodID id =
        klass != nullptr ? jni->GetMethodID(klass, "getIdentityHashCode", "()I") : nullptr;
    if (klass != nullptr) jni->DeleteLocalRef(klass);
    if (id == nullptr) {
        failed(jni);
        return false;
    }
    // `hash` is written even when the call threw, so callers may use it only after true.
    hash = jni->CallIntMethod(lock, id);
    return !failed(jni);
}

// The index of `thread` among `threads`, -1 when it is none of them.
jint indexOf(JNIEnv* jni, jthread thread, const jthread* threads, jint count) {
    // References are compared with IsSameObject because two references to one thread can have
    // different values. The scan is linear, once per owner and per waiter.
    if (thread == nullptr) return -1;
    for (jint i = 0; i < count; ++i) {
        if (threads[i] != nullptr && jni->IsSameObject(threads[i], thread)) return i;
    }
    return -1;
}

// Deletes the references in the list, not the list itself, which is JVMTI memory and is
// deallocated separately.
void dropAll(JNIEnv* jni, jthread* threads, jint count) {
    for (jint i = 0; i < count; ++i) {
        if (threads != nullptr && threads[i] != nullptr) jni->DeleteLocalRef(threads[i]);
    }
}

}  // namespace

// Starts from an empty list, so that every early return leaves no candidates and read then makes
// no JVMTI call for monitors.
void MonitorUsage::collectCandidates(JNIEnv* jni, JavaClasses& classes) {
    hashes_.clear();
    jclass factory = classes.get(jni, JavaClass::MANAGEMENT_FACTORY);
    if (factory == nullptr) return;
    LocalFrame frame(jni, 64);
    jmethodID getBean =
        jni->GetStaticMethodID(factory, "getThreadMXBean", "()Ljava/lang/management/ThreadMXBean;");
    jobject bean = getBean != nullptr ? jni->CallStaticObjectMethod(factory, getBean) : nullptr;
    // Also clears what a failed GetStaticMethodID left pending, in which case bean is null
    // already.
    if (failed(jni)) bean = nullptr;
    // Every thread with the monitors it holds; the stacks are not wanted, but
    // the call that leaves them out leaves out the monitors too.
    jobject infos = nullptr;
    if (bean != nullptr) {
        jclass beanClass = jni->GetObjectClass(bean);
        jmethodID dumpAll = beanClass != nullptr
                                ? jni->GetMethodID(beanClass, "dumpAllThreads",
                                                   "(ZZ)[Ljava/lang/management/ThreadInfo;")
                                : nullptr;
        // The first flag asks for locked monitors. The second, switched off, would add ownable
        // synchronizers such as ReentrantLock, which are not object monitors.
        if (dumpAll != nullptr) infos = jni->CallObjectMethod(bean, dumpAll, JNI_TRUE, JNI_FALSE);
        if (failed(jni)) infos = nullptr;
    }
    if (infos == nullptr) return;
    const auto array = static_cast<jobjectArray>(infos);
    const jsize count = jni->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
        jobject info = jni->GetObjectArrayElement(array, i);
        if (failed(jni) || info == nullptr) continue;
        jint hash = 0;
        // A thread parked on a java.util.concurrent synchronizer reports that object here, though
        // it is no monitor wait. Its hash is added all the same: read takes only what JVMTI says
        // of the object's own monitor.
        jobject lock = callObject(jni, info, "getLockInfo", "()Ljava/lang/management/LockInfo;");
        if (lock != nullptr) {
            if (identityHashOf(jni, lock, hash)) add(hash);
            jni->DeleteLocalRef(lock);
        }
        jobject held =
            callObject(jni, info, "getLockedMonitors", "()[Ljava/lang/management/MonitorInfo;");
        if (held != nullptr) {
            const auto monitors = static_cast<jobjectArray>(held);
            const jsize n = jni->GetArrayLength(monitors);
            for (jsize k = 0; k < n; ++k) {
                jobject monitor = jni->GetObjectArrayElement(monitors, k);
                if (failed(jni) || monitor == nullptr) continue;
                if (identityHashOf(jni, monitor, hash)) add(hash);
                jni->DeleteLocalRef(monitor);
            }
            jni->DeleteLocalRef(held);
        }
        // Deleted in each round, as are the lock and the monitors, so that the number of local
        // references does not grow with the number of threads.
        jni->DeleteLocalRef(info);
    }
    // One monitor turns up for its holder and again for each thread blocked on it: with one holder
    // and two waiters a hash 7 comes in as 7, 7, 7 and stays once. Otherwise read would look it up
    // three times.
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
}

void MonitorUsage::add(jint hash) {
    try {
        hashes_.push_back(hash);
    } catch (const std::bad_alloc&) {
        // No memory: one candidate less.
    }
}

// A hash is only a hint: if two records share hash 7, both objects are asked, and only the one
// whose monitor is really in use adds anything to the results.
void MonitorUsage::read(Walker& walker, const jthread* threads, jint count) {
    Dump& dump = walker.dump;
    JNIEnv* jni = walker.jni;
    jvmtiEnv* const jvmti = dump.agent().jvmti;
    std::vector<std::uint32_t> numbers;
    try {
        // One entry per thread, at the same index as in `threads`; owned and contended take that
        // index.
        owned_.assign(static_cast<std::size_t>(count), {});
        contended_.assign(static_cast<std::size_t>(count), 0);
        for (jint hash : hashes_) dump.identity().numbersWithHash(hash, numbers);
    } catch (const std::bad_alloc&) {
        // Without memory for them the threads are written without monitors.
        owned_.clear();
        // With both lists empty, the range checks in owned and contended answer "none" for every
        // index.
        contended_.clear();
        return;
    }
    std::size_t calls = 0;
    for (std::uint32_t number : numbers) {
        // Only real JVMTI calls count towards the limit, failed ones included; records without an
        // object to ask do not.
        if (calls == MOST_MONITOR_USAGE_CALLS) {
            say("The monitors of %llu more objects are not read \n",
                static_cast<unsigned long long>(numbers.size() - calls));
            break;
        }
        jobject object = dump.identity().objectOf(jni, number);
        if (object == nullptr) continue;
        ++calls;
        jvmtiMonitorUsage usage{};
        const jvmtiError err = jvmti->GetObjectMonitorUsage(object, &usage);
        jni->DeleteLocalRef(object);
        // After an error nothing in `usage` is filled in, so there is nothing to read or to free.
        if (err != JVMTI_ERROR_NONE) continue;
        // -1 when nobody owns the monitor or when the owner is not among the dump's threads; the
        // waiters are still looked at.
        const jint owner = indexOf(jni, usage.owner, threads, count);
        if (owner >= 0) {
            try {
                owned_[static_cast<std::size_t>(owner)].push_back(number);
            } catch (const std::bad_alloc&) {
            }
        }
        // Waiting to enter (or, notified, to enter again) and waiting in
        // Object.wait: the thread's state tells which.
        for (jthread* list : {usage.waiters, usage.notify_waiters}) {
            const jint n = list == usage.waiters ? usage.waiter_count : usage.notify_waiter_count;
            for (jint k = 0; list != nullptr && k < n; ++k) {
                const jint waiter = indexOf(jni, list[k], threads, count);
                // The first monitor found for a thread stays; 0 means none so far, as no record
                // has number 0.
                if (waiter >= 0 && contended_[static_cast<std::size_t>(waiter)] == 0) {
                    contended_[static_cast<std::size_t>(waiter)] = number;
                }
            }
        }
        // JVMTI hands out the owner and every waiter as local references. They are deleted per
        // object, since thousands of objects may be asked, and before the arrays that contain them
        // are deallocated.
        if (usage.owner != nullptr) jni->DeleteLocalRef(usage.owner);
        dropAll(jni, usage.waiters, usage.waiter_count);
        dropAll(jni, usage.notify_waiters, usage.notify_waiter_count);
        deallocate(jvmti, usage.waiters);
        deallocate(jvmti, usage.notify_waiters);
    }
}

// The reference returned stays good until the next read or release; `none` is static so that it
// can be returned by reference as well.
const std::vector<std::uint32_t>& MonitorUsage::owned(jint index) const {
    static const std::vector<std::uint32_t> none;
    if (index < 0 || static_cast<std::size_t>(index) >= owned_.size()) return none;
    return owned_[static_cast<std::size_t>(index)];
}

std::uint32_t MonitorUsage::contended(jint index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= contended_.size()) return 0;
    return contended_[static_cast<std::size_t>(index)];
}

void MonitorUsage::release() {
    hashes_.clear();
    owned_.clear();
    contended_.clear();
}

}  // namespace peldor
