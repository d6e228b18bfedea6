// Memory that JVMTI hands out, given back with Deallocate when its holder goes
// out of scope, also when a dump is abandoned half way.
#pragma once

#include <jvmti.h>

#include "base/Agent.h"

namespace peldor {

inline void deallocate(const void* memory) {
    if (memory != nullptr) {
        theAgent->jvmti->Deallocate(static_cast<unsigned char*>(const_cast<void*>(memory)));
    }
}

template <typename T>
class JvmtiArray {
  public:
    JvmtiArray() = default;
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
        deallocate(data_);
        data_ = nullptr;
    }

  private:
    T* data_ = nullptr;
};

using JvmtiString = JvmtiArray<char>;

// A method's local variable table: gives back the three strings of every
// entry and then the table.
class LocalVariableTable {
  public:
    LocalVariableTable() = default;
    LocalVariableTable(const LocalVariableTable&) = delete;
    LocalVariableTable& operator=(const LocalVariableTable&) = delete;
    ~LocalVariableTable() {
        for (jint i = 0; i < count; ++i) {
            deallocate(entries[i].generic_signature);
            deallocate(entries[i].name);
            deallocate(entries[i].signature);
        }
    }
    // GetLocalVariableTable; on failure the table is empty.
    bool fetch(jmethodID method) {
        if (theAgent->jvmti->GetLocalVariableTable(method, &count, entries.out()) ==
            JVMTI_ERROR_NONE) {
            return true;
        }
        count = 0;
        return false;
    }

    jint count = 0;
    JvmtiArray<jvmtiLocalVariableEntry> entries;
};

}  // namespace peldor
