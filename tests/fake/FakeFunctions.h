// The functions of the fake JVM's tables, by the names under which their
// calls are counted and logged, failures are injected and hooks are set.
//
// A test names a function through the constants of `fn` (fn::GetTag): a
// misspelt name does not compile. Names made at run time are checked by
// Jvm::fail, onCall and calls against isFakeFunction, and every call the
// tables make goes through Jvm::enter with one of these names, so that the
// list and the tables cannot drift apart unnoticed.
#pragma once

#include <string_view>

// X(Identifier) for a function counted under its own name; NAMED(Identifier,
// "name") for one counted under another (the two GetEnv of the invocation
// interface, told apart by the interface they ask for).
#define FAKE_JVMTI_FUNCTIONS(X)   \
    X(AddCapabilities)            \
    X(Allocate)                   \
    X(CreateRawMonitor)           \
    X(Deallocate)                 \
    X(DisposeEnvironment)         \
    X(GetAllThreads)              \
    X(GetClassFields)             \
    X(GetClassLoader)             \
    X(GetClassLoaderClasses)      \
    X(GetClassMethods)            \
    X(GetClassModifiers)          \
    X(GetClassSignature)          \
    X(GetClassStatus)             \
    X(GetCurrentContendedMonitor) \
    X(GetCurrentThread)           \
    X(GetFieldModifiers)          \
    X(GetFieldName)               \
    X(GetImplementedInterfaces)   \
    X(GetLineNumberTable)         \
    X(GetLoadedClasses)           \
    X(GetLocalDouble)             \
    X(GetLocalFloat)              \
    X(GetLocalInt)                \
    X(GetLocalLong)               \
    X(GetLocalObject)             \
    X(GetLocalVariableTable)      \
    X(GetMethodDeclaringClass)    \
    X(GetMethodModifiers)         \
    X(GetMethodName)              \
    X(GetObjectHashCode)          \
    X(GetObjectMonitorUsage)      \
    X(GetObjectsWithTags)         \
    X(GetOwnedMonitorInfo)        \
    X(GetPotentialCapabilities)   \
    X(GetSourceFileName)          \
    X(GetStackTrace)              \
    X(GetSystemProperty)          \
    X(GetTag)                     \
    X(GetThreadInfo)              \
    X(GetThreadState)             \
    X(GetVersionNumber)           \
    X(IterateThroughHeap)         \
    X(RawMonitorEnter)            \
    X(RawMonitorExit)             \
    X(ResumeAllVirtualThreads)    \
    X(ResumeThread)               \
    X(RunAgentThread)             \
    X(SetEventCallbacks)          \
    X(SetEventNotificationMode)   \
    X(SetTag)                     \
    X(SuspendAllVirtualThreads)   \
    X(SuspendThread)

#define FAKE_JNI_FUNCTIONS(X)      \
    X(CallIntMethodV)              \
    X(CallLongMethodV)             \
    X(CallObjectMethodV)           \
    X(CallStaticObjectMethodV)     \
    X(DeleteGlobalRef)             \
    X(DeleteLocalRef)              \
    X(EnsureLocalCapacity)         \
    X(ExceptionCheck)              \
    X(ExceptionClear)              \
    X(FindClass)                   \
    X(GetArrayLength)              \
    X(GetBooleanArrayElements)     \
    X(GetBooleanField)             \
    X(GetByteArrayElements)        \
    X(GetByteField)                \
    X(GetCharArrayElements)        \
    X(GetCharField)                \
    X(GetDoubleArrayElements)      \
    X(GetDoubleField)              \
    X(GetFloatArrayElements)       \
    X(GetFloatField)               \
    X(GetIntArrayElements)         \
    X(GetIntField)                 \
    X(GetLongArrayElements)        \
    X(GetLongField)                \
    X(GetMethodID)                 \
    X(GetObjectArrayElement)       \
    X(GetObjectClass)              \
    X(GetObjectField)              \
    X(GetShortArrayElements)       \
    X(GetShortField)               \
    X(GetStaticBooleanField)       \
    X(GetStaticByteField)          \
    X(GetStaticCharField)          \
    X(GetStaticDoubleField)        \
    X(GetStaticFloatField)         \
    X(GetStaticIntField)           \
    X(GetStaticLongField)          \
    X(GetStaticMethodID)           \
    X(GetStaticObjectField)        \
    X(GetStaticShortField)         \
    X(GetStringUTFChars)           \
    X(GetSuperclass)               \
    X(GetVersion)                  \
    X(IsSameObject)                \
    X(IsVirtualThread)             \
    X(NewGlobalRef)                \
    X(NewLocalRef)                 \
    X(NewObjectArray)              \
    X(NewObjectV)                  \
    X(NewStringUTF)                \
    X(PopLocalFrame)               \
    X(PushLocalFrame)              \
    X(ReleaseBooleanArrayElements) \
    X(ReleaseByteArrayElements)    \
    X(ReleaseCharArrayElements)    \
    X(ReleaseDoubleArrayElements)  \
    X(ReleaseFloatArrayElements)   \
    X(ReleaseIntArrayElements)     \
    X(ReleaseLongArrayElements)    \
    X(ReleaseShortArrayElements)   \
    X(ReleaseStringUTFChars)       \
    X(SetObjectArrayElement)

#define FAKE_INVOCATION_FUNCTIONS(X, NAMED) \
    X(AttachCurrentThreadAsDaemon)          \
    X(DetachCurrentThread)                  \
    NAMED(GetEnvJvmti, "GetEnv(JVMTI)")     \
    NAMED(GetEnvJni, "GetEnv(JNI)")

namespace fake {

namespace fn {
#define FAKE_FUNCTION_NAME(Name) inline constexpr char Name[] = #Name;
#define FAKE_FUNCTION_NAMED(Name, text) inline constexpr char Name[] = text;
FAKE_JVMTI_FUNCTIONS(FAKE_FUNCTION_NAME)
FAKE_JNI_FUNCTIONS(FAKE_FUNCTION_NAME)
FAKE_INVOCATION_FUNCTIONS(FAKE_FUNCTION_NAME, FAKE_FUNCTION_NAMED)
#undef FAKE_FUNCTION_NAME
#undef FAKE_FUNCTION_NAMED
}  // namespace fn

// Whether `name` is one of the functions above.
bool isFakeFunction(std::string_view name);

}  // namespace fake
