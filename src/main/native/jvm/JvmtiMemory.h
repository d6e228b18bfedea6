// Memory that JVMTI hands out, given back with Deallocate when its holder goes
// out of scope, also when a dump is abandoned half way. Each holder knows the
// environment that handed its memory out: the one it gives it back to.
#pragma once

#include <jvmti.h>

namespace peldor {

inline void deallocate(jvmtiEnv* jvmti, const void* memory) {
    if (memory != nullptr) {
        jvmti->Deallocate(static_cast<unsigned char*>(const_cast<void*>(memory)));
    }
}

template <typename T>
class JvmtiArray {
  public:
    // For memory that `jvmti` hands out.
    explicit JvmtiArray(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    JvmtiArray(const JvmtiArray&) = delete;
    JvmtiArray& operator=(const JvmtiArray&) = delete;
    ~JvmtiArray() { reset(); }

    T** out() {
        reset();
        return &data_;
    }
    T* get() const { return data_; }
    T& operator[](jint i) const { return data_[i]; }
    explicit operator bool() const { return data_ != nullptr; }
    // Gives up ownership; the caller deallocates.
    T* release() {
        T* data = data_;
        data_ = nullptr;
        return data;
    }
    void reset() {
        deallocate(jvmti_, data_);
        data_ = nullptr;
    }

  private:
    jvmtiEnv* const jvmti_;
    T* data_ = nullptr;
};

using JvmtiString = JvmtiArray<char>;

// A method's local variable table: gives back the three strings of every
// entry and then the table.
class LocalVariableTable {
  public:
    explicit LocalVariableTable(jvmtiEnv* jvmti) : entries(jvmti), jvmti_(jvmti) {}
    LocalVariableTable(const LocalVariableTable&) = delete;
    LocalVariableTable& operator=(const LocalVariableTable&) = delete;
    ~LocalVariableTable() {
        for (jint i = 0; i < count; ++i) {
            deallocate(jvmti_, entries[i].generic_signature);
            deallocate(jvmti_, entries[i].name);
            deallocate(jvmti_, entries[i].signature);
        }
    }
    // GetLocalVariableTable; on failure the table is empty.
    bool fetch(jmethodID method) {
        if (jvmti_->GetLocalVariableTable(method, &count, entries.out()) == JVMTI_ERROR_NONE) {
            return true;
        }
        count = 0;
        return false;
    }

    jint count = 0;
    JvmtiArray<jvmtiLocalVariableEntry> entries;

  private:
    jvmtiEnv* const jvmti_;
};

}  // namespace peldor
