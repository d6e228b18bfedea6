// Memory that JVMTI hands out, given back with Deallocate when its holder goes
// out of scope, also when a dump is abandoned half way.
#pragma once

#include <jvmti.h>

#include "agent.h"

namespace peldor {

inline void deallocate(const void* memory) {
    if (memory != nullptr) {
        jvmti->Deallocate(static_cast<unsigned char*>(const_cast<void*>(memory)));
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

}  // namespace peldor
