// The writer primitives: little-endian numbers and zero-terminated strings at
// the file's current position. Each returns 1; errors stay with the file.
#pragma once

#include <jni.h>

#include <cstdint>
#include <cstring>

#include "dumpFile.h"
#include "dumpFormat.h"

namespace peldor {

static_assert(sizeof(std::int64_t) == 8, "file offsets are 64 bits");

template <typename T>
inline void writeRaw(T value, DumpFile* file) {
    // The dump is little-endian, as are both targets.
    file->append(&value, sizeof value);
}

inline int writeByte(int value, DumpFile* file) {
    writeRaw(static_cast<std::uint8_t>(value), file);
    return 1;
}

inline int writeBoolean(jboolean value, DumpFile* file) {
    writeRaw(static_cast<std::uint8_t>(value), file);
    return 1;
}

inline int writeInt(std::int32_t value, DumpFile* file) {
    writeRaw(value, file);
    return 1;
}

inline int writeLong(std::int64_t value, DumpFile* file) {
    writeRaw(value, file);
    return 1;
}

inline int writeString(const char* text, DumpFile* file) {
    file->append(text, std::strlen(text) + 1);
    return 1;
}

// A jmethodID or jfieldID as the file stores it: a signed 64-bit number,
// sign-extended where the identifier is narrower.
template <typename Id>
inline std::int64_t idAsLong(Id id) {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(id));
}

}  // namespace peldor
