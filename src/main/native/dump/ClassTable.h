// The class records of a dump by index (JClass::index), for the object
// records that name their class by it.
#pragma once

#include <cstddef>

#include "dump/Records.h"

namespace peldor {

// Records are added under the class lock while other walkers read: the
// table never moves what it holds.
class ClassTable {
  public:
    ClassTable() = default;
    ClassTable(const ClassTable&) = delete;
    ClassTable& operator=(const ClassTable&) = delete;
    ~ClassTable();
    std::size_t size() const { return size_; }
    JClass* operator[](std::size_t index) const {
        return chunks_[index >> BITS][index & (CHUNK - 1)];
    }
    // False when memory cannot be had.
    bool push_back(JClass* record);
    void clear();

  private:
    static constexpr std::size_t BITS = 14;
    static constexpr std::size_t CHUNK = std::size_t(1) << BITS;
    static constexpr std::size_t CHUNKS = 1024;  // 16 M classes
    JClass** chunks_[CHUNKS] = {};
    std::size_t size_ = 0;
};

}  // namespace peldor
