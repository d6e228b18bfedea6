#include "dumpDirectory.h"

#include <cstdlib>

#include "platform.h"

namespace peldor {

namespace {

// System.getProperty(key), or empty when it is not set or cannot be read. It
// runs Java code: only before the other threads are suspended.
std::string systemProperty(JNIEnv* jni, const char* key) {
    std::string result;
    jclass systemClass = jni->FindClass("java/lang/System");
    jmethodID getProperty = systemClass != nullptr
                                ? jni->GetStaticMethodID(systemClass, "getProperty",
                                                         "(Ljava/lang/String;)Ljava/lang/String;")
                                : nullptr;
    jstring name = getProperty != nullptr ? jni->NewStringUTF(key) : nullptr;
    auto value =
        name != nullptr
            ? static_cast<jstring>(jni->CallStaticObjectMethod(systemClass, getProperty, name))
            : nullptr;
    if (value != nullptr && !jni->ExceptionCheck()) {
        const char* text = jni->GetStringUTFChars(value, nullptr);
        if (text != nullptr) {
            result = text;
            jni->ReleaseStringUTFChars(value, text);
        }
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (value != nullptr) jni->DeleteLocalRef(value);
    if (name != nullptr) jni->DeleteLocalRef(name);
    if (systemClass != nullptr) jni->DeleteLocalRef(systemClass);
    return result;
}

std::string inDirectory(const std::string& directory, const char* name) {
    if (directory.empty()) return name;
    const char last = directory.back();
    if (last == '/' || last == platform::PATH_SEPARATOR) return directory + name;
    return directory + platform::PATH_SEPARATOR + name;
}

}  // namespace

std::string dumpDirectorySetting(JNIEnv* jni) {
    std::string directory = systemProperty(jni, "peldor.dir");
    if (!directory.empty()) return directory;
    const char* environment = std::getenv("PELDOR_DIR");
    return environment != nullptr ? environment : "";
}

bool usableDumpDirectory(const std::string& directory, std::string& absolute, std::string& reason) {
    if (!platform::absolutePath(directory, absolute)) {
        absolute = directory;
        reason = "the current directory is gone";
        return false;
    }
    return platform::checkDirectory(absolute.c_str(), reason);
}

std::string dumpPath(const std::string& directory, const char* name) {
    return inDirectory(directory, name);
}

std::string absoluteDumpPath(const std::string& directory, const char* name) {
    std::string path;
    if (!platform::absolutePath(inDirectory(directory, name), path)) return name;
    return path;
}

}  // namespace peldor
