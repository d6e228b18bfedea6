/*
 * Stores class record pointers in chunks of 16384 that are allocated on first use and freed
 * together.
 */
#include "dump/ClassTable.h"

#include "base/Memory.h"

namespace peldor {

ClassTable::~ClassTable() {
    clear();
}

bool ClassTable::push_back(JClass* record) {
    const std::size_t index = size_;
    // Index 16384 falls in chunk 1, slot 0; past chunk 1023 the record is refused.
    if ((index >> BITS) >= CHUNKS) return false;
    JClass**& chunk = chunks_[index >> BITS];
    if (chunk == nullptr) {
        chunk = static_cast<JClass**>(allocZeroed(CHUNK, sizeof(JClass*)));
        if (chunk == nullptr) return false;
    }
    chunk[index & (CHUNK - 1)] = record;
    ++size_;
    return true;
}

void ClassTable::clear() {
    for (JClass**& chunk : chunks_) {
        freeMemory(chunk);
        chunk = nullptr;
    }
    size_ = 0;
}

}  // namespace peldor
