/*
 * Resolves a JavaClass value to a global class reference and caches it. get() sweeps the loaded
 * classes through find() for the value's group, then tries FindClass for one still missing, and
 * answers later calls from classes_. The enum value indexes NAMES, classes_ and looked_ alike, so
 * the table must keep the enum's order. release() empties the cache and the search markers, so the
 * next get() starts anew.
 */
#include "jvm/JavaClasses.h"

#include <cstring>

#include "jvm/JniReferences.h"
#include "jvm/JvmtiMemory.h"

namespace peldor {

namespace {

struct Name {
    const char* signature;  // as JVMTI gives it
    const char* binary;     // as FindClass takes it
};
constexpr Name NAMES[] = {
    {"Ljava/lang/Object;", "java/lang/Object"},
    {"Ljava/lang/Thread;", "java/lang/Thread"},
    {"Ljava/lang/ThreadGroup;", "java/lang/ThreadGroup"},
    {"Ljava/lang/Runtime;", "java/lang/Runtime"},
    {"Ljava/lang/System;", "java/lang/System"},
    {"Ljava/lang/management/ManagementFactory;", "java/lang/management/ManagementFactory"}};
static_assert(sizeof NAMES / sizeof NAMES[0] == static_cast<int>(JavaClass::COUNT),
              "a name for every class");

}  // namespace

// Looks for the first `wanted` classes of the list among the loaded ones.
void JavaClasses::find(JNIEnv* jni, int wanted) {
    // Set before the search, so a failed sweep is not repeated; get() turns to FindClass instead.
    searchedUpTo_ = wanted;
    int found = 0;
    // Classes kept from an earlier sweep count as found: with five held, a sweep for six starts at
    // 5 and stops at its first new match.
    for (int n = 0; n < wanted; ++n) found += classes_[n] != nullptr ? 1 : 0;
    {
        LocalFrame frame(jni, 64);
        jint count = 0;
        JvmtiArray<jclass> classes(jvmti_);
        if (jvmti_->GetLoadedClasses(&count, classes.out()) == JVMTI_ERROR_NONE && classes) {
            keepLocals(jni, count);
            for (jint i = 0; i < count && found < wanted; ++i) {
                JvmtiString signature(jvmti_);
                if (classes[i] == nullptr ||
                    jvmti_->GetClassSignature(classes[i], signature.out(), nullptr) !=
                        JVMTI_ERROR_NONE ||
                    !signature) {
                    continue;
                }
                for (int n = 0; n < wanted; ++n) {
                    if (classes_[n] != nullptr ||
                        std::strcmp(signature.get(), NAMES[n].signature) != 0) {
                        continue;
                    }
                    classes_[n] = static_cast<jclass>(jni->NewGlobalRef(classes[i]));
                    if (jni->ExceptionCheck()) jni->ExceptionClear();
                    if (classes_[n] != nullptr) ++found;
                }
            }
            // The search may stop early, so the references are deleted in a loop of their own,
            // which also covers a frame that was not pushed.
            for (jint i = 0; i < count; ++i) {
                if (classes[i] != nullptr) jni->DeleteLocalRef(classes[i]);
            }
        }
    }
}

jclass JavaClasses::get(JNIEnv* jni, JavaClass which) {
    const int n = static_cast<int>(which);
    // java.lang.management is looked for only when it is asked for.
    if (n >= searchedUpTo_) {
        // Values 0 to 4 ask for five classes; MANAGEMENT_FACTORY, 5, asks for all six.
        find(jni, n < static_cast<int>(JavaClass::MANAGEMENT_FACTORY)
                      ? static_cast<int>(JavaClass::MANAGEMENT_FACTORY)
                      : static_cast<int>(JavaClass::COUNT));
    }
    if (classes_[n] == nullptr && !looked_[n]) {
        // Marked before the call, so a class FindClass cannot give is tried once until release().
        looked_[n] = true;
        jclass local = jni->FindClass(NAMES[n].binary);
        if (local != nullptr) {
            classes_[n] = static_cast<jclass>(jni->NewGlobalRef(local));
            jni->DeleteLocalRef(local);
        }
        if (jni->ExceptionCheck()) jni->ExceptionClear();
    }
    return classes_[n];
}

void JavaClasses::release(JNIEnv* jni) {
    for (jclass& klass : classes_) {
        if (klass != nullptr && jni != nullptr) jni->DeleteGlobalRef(klass);
        klass = nullptr;
    }
    for (bool& looked : looked_) looked = false;
    searchedUpTo_ = 0;
}

}  // namespace peldor
