/*
 * Reads a property as text, through System.getProperty or through JVMTI, and turns such text into
 * a number. The functions report success by their result and write the output parameter only then.
 * A default the caller put there therefore survives a false result.
 */
#include "jvm/Properties.h"

#include <cstdlib>

#include "base/Agent.h"

namespace peldor {

bool systemProperty(JNIEnv* jni, JavaClasses& classes, const char* name, std::string& value) {
    bool found = false;
    jclass systemClass = classes.get(jni, JavaClass::SYSTEM);
    jmethodID getProperty = systemClass != nullptr
                                ? jni->GetStaticMethodID(systemClass, "getProperty",
                                                         "(Ljava/lang/String;)Ljava/lang/String;")
                                : nullptr;
    jstring key = getProperty != nullptr ? jni->NewStringUTF(name) : nullptr;
    auto text =
        key != nullptr
            ? static_cast<jstring>(jni->CallStaticObjectMethod(systemClass, getProperty, key))
            : nullptr;
    if (text != nullptr && !jni->ExceptionCheck()) {
        const char* chars = jni->GetStringUTFChars(text, nullptr);
        if (chars != nullptr) {
            value = chars;
            found = true;
            jni->ReleaseStringUTFChars(text, chars);
        }
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (text != nullptr) jni->DeleteLocalRef(text);
    if (key != nullptr) jni->DeleteLocalRef(key);
    return found;
}

bool jvmProperty(jvmtiEnv* jvmti, const char* name, std::string& value) {
    char* text = nullptr;
    if (jvmti == nullptr || jvmti->GetSystemProperty(name, &text) != JVMTI_ERROR_NONE ||
        text == nullptr) {
        return false;
    }
    bool found = false;
    // The copy may fail for lack of memory; caught here, it counts as not found and the JVMTI
    // string is still deallocated.
    try {
        value = text;
        found = true;
    } catch (...) {
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
    return found;
}

bool numberIn(const std::string& text, long least, long most, long& value) {
    // Without this, empty text would pass as 0, since strtol would stop right at the terminator.
    if (text.empty()) return false;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // With "12k" the parse stops at the k, so the text is refused. A number too big for long comes
    // back as LONG_MAX, which the range check refuses whenever most is lower.
    if (*end != '\0' || n < least || n > most) return false;
    value = n;
    return true;
}

}  // namespace peldor
