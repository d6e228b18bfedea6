// The eight primitive types as the value encoder meets them, and the
// elements of a primitive array as JNI hands them out.
#pragma once

#include <jni.h>

#include "file/DumpFormat.h"

namespace peldor {

// The eight primitive types: descriptor letter, JNI type, the Name in the JNI
// function names (Get<Name>Field, Get<Name>ArrayElements, ...) and value tag.
#define PELDOR_PRIMITIVE_TYPES(X)       \
    X('B', jbyte, Byte, TAG_BYTE)       \
    X('C', jchar, Char, TAG_CHAR)       \
    X('D', jdouble, Double, TAG_DOUBLE) \
    X('F', jfloat, Float, TAG_FLOAT)    \
    X('I', jint, Int, TAG_INT)          \
    X('J', jlong, Long, TAG_LONG)       \
    X('S', jshort, Short, TAG_SHORT)    \
    X('Z', jboolean, Boolean, TAG_BOOLEAN)

struct PrimitiveType {
    Tag tag;
    int width;
};

inline bool primitiveType(char type, PrimitiveType& out) {
    switch (type) {
#define PELDOR_CASE(letter, T, Name, tag)         \
    case letter:                                  \
        out = {tag, static_cast<int>(sizeof(T))}; \
        return true;
        PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
        default:
            return false;
    }
}

// The elements of a primitive array, fetched once and released without
// copy-back (JNI_ABORT) when they go out of scope, also when a write abandons
// the dump.
class PrimitiveElements {
  public:
    PrimitiveElements(JNIEnv* jni, jarray array, char type)
        : jni_(jni), array_(array), type_(type) {
        switch (type_) {
#define PELDOR_CASE(letter, T, Name, tag)                                                   \
    case letter:                                                                            \
        elements_ = jni_->Get##Name##ArrayElements(static_cast<T##Array>(array_), nullptr); \
        break;
            PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
        }
    }
    ~PrimitiveElements() {
        if (elements_ == nullptr) return;
        switch (type_) {
#define PELDOR_CASE(letter, T, Name, tag)                                          \
    case letter:                                                                   \
        jni_->Release##Name##ArrayElements(static_cast<T##Array>(array_),          \
                                           static_cast<T*>(elements_), JNI_ABORT); \
        break;
            PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
        }
    }
    PrimitiveElements(const PrimitiveElements&) = delete;
    PrimitiveElements& operator=(const PrimitiveElements&) = delete;

    const void* get() const {
        return elements_;
    }

  private:
    JNIEnv* jni_;
    jarray array_;
    char type_;
    void* elements_ = nullptr;
};

}  // namespace peldor
