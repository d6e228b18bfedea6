// The JVMTI and JNI functions of JDK 21 and later that the agent uses for
// virtual threads, reached by their documented positions in the function
// tables.
//
// Why not by name: the agent is built against JDK 17's jvmti.h and jni.h,
// where these functions do not exist. JDK 17's JVMTI table has "reserved"
// entries at their numbers, and its JNI table ends right before
// IsVirtualThread; the capability can_support_virtual_threads is an unnamed
// padding bit there. The positions are fixed by the JVMTI and JNI
// specifications, so one library runs on JDK 17 as before and uses the
// functions on a JVM that reports JVMTI 21 or later (checked with
// GetVersionNumber) and JNI 21 or later (GetVersion) before any of them is
// touched; on an older JVM the JNI table is shorter and must not be read past
// its end.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstring>

namespace peldor {
namespace jdk21 {

// JVMTI 21 is interface 0x30000000 with major version 21.
constexpr jint JVMTI_VERSION_21 = 0x30150000;
constexpr jint JNI_VERSION_21 = 0x00150000;

// Function numbers of the JVMTI specification (counted from 1).
constexpr int JVMTI_SUSPEND_ALL_VIRTUAL_THREADS = 118;
constexpr int JVMTI_RESUME_ALL_VIRTUAL_THREADS = 119;
// Index in the JNI function table (the first reserved entry is 0).
constexpr int JNI_IS_VIRTUAL_THREAD = 234;
// The bit of can_support_virtual_threads in jvmtiCapabilities, counted from
// the first capability (can_tag_objects, bit 0): it follows
// can_generate_sampled_object_alloc_events, bit 43.
constexpr int CAN_SUPPORT_VIRTUAL_THREADS_BIT = 44;

// Neighbours present in JDK 17's headers and in later ones pin the layout the
// positions above are counted in.
static_assert(offsetof(jvmtiInterface_1_, GetVersionNumber) == (88 - 1) * sizeof(void*),
              "JVMTI function numbers are table positions");
static_assert(offsetof(jvmtiInterface_1_, SetJNIFunctionTable) == (120 - 1) * sizeof(void*),
              "JVMTI functions 118 and 119 stand before SetJNIFunctionTable");
static_assert(offsetof(JNINativeInterface_, GetModule) ==
                  (JNI_IS_VIRTUAL_THREAD - 1) * sizeof(void*),
              "IsVirtualThread follows GetModule");

using SuspendAllVirtualThreadsFunction = jvmtiError(JNICALL*)(jvmtiEnv* env, jint exceptCount,
                                                              const jthread* exceptList);
using ResumeAllVirtualThreadsFunction = SuspendAllVirtualThreadsFunction;
using IsVirtualThreadFunction = jboolean(JNICALL*)(JNIEnv* env, jobject object);

// The entry at a position of a function table, copied out of the table's
// bytes; null where the JVM has none.
template <typename Function>
Function tableEntry(const void* table, int index) {
    Function function = nullptr;
    std::memcpy(&function,
                static_cast<const char*>(table) + static_cast<std::size_t>(index) * sizeof(void*),
                sizeof function);
    return function;
}

// Only for a JVM that reported JVMTI 21 or later.
inline SuspendAllVirtualThreadsFunction suspendAllVirtualThreads(jvmtiEnv* env) {
    return tableEntry<SuspendAllVirtualThreadsFunction>(env->functions,
                                                        JVMTI_SUSPEND_ALL_VIRTUAL_THREADS - 1);
}
inline ResumeAllVirtualThreadsFunction resumeAllVirtualThreads(jvmtiEnv* env) {
    return tableEntry<ResumeAllVirtualThreadsFunction>(env->functions,
                                                       JVMTI_RESUME_ALL_VIRTUAL_THREADS - 1);
}
// Only for a JNI environment that reported JNI 21 or later.
inline IsVirtualThreadFunction isVirtualThread(JNIEnv* env) {
    return tableEntry<IsVirtualThreadFunction>(env->functions, JNI_IS_VIRTUAL_THREAD);
}

inline bool hasVirtualThreadCapability(const jvmtiCapabilities& capabilities) {
    unsigned char bytes[sizeof capabilities];
    std::memcpy(bytes, &capabilities, sizeof bytes);
    return (bytes[CAN_SUPPORT_VIRTUAL_THREADS_BIT / 8] &
            (1u << (CAN_SUPPORT_VIRTUAL_THREADS_BIT % 8))) != 0;
}

inline void addVirtualThreadCapability(jvmtiCapabilities& capabilities) {
    unsigned char bytes[sizeof capabilities];
    std::memcpy(bytes, &capabilities, sizeof bytes);
    bytes[CAN_SUPPORT_VIRTUAL_THREADS_BIT / 8] |=
        static_cast<unsigned char>(1u << (CAN_SUPPORT_VIRTUAL_THREADS_BIT % 8));
    std::memcpy(&capabilities, bytes, sizeof bytes);
}

}  // namespace jdk21
}  // namespace peldor
