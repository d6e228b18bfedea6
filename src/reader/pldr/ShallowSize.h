// The one estimate of an object's size in the heap, shared by `pldr hprof`
// (the instance size of every HPROF class) and `pldr retained` (shallow and
// retained sizes).
//
// The dump does not say how big the JVM's objects were. The estimate is that
// of a 64-bit JVM without compressed references: a 16-byte object header, 8
// bytes per reference, the primitive widths of Java (long and double 8, int
// and float 4, char and short 2, byte and boolean 1); an array has a 20-byte
// header (the header and the 4-byte length) and is rounded up to a multiple
// of 8. An instance is its header plus its fields (its own and every
// superclass's), not rounded up, as HPROF states instance sizes: HPROF
// readers take java.lang.Object's instance size as the header and size
// arrays themselves, with the rule above.
#pragma once

#include <cstdint>
#include <string_view>

#include "pldr/Format.h"

namespace pldr {

constexpr uint64_t OBJECT_HEADER_BYTES = 16;
constexpr uint64_t ARRAY_HEADER_BYTES = 20;
constexpr uint64_t REFERENCE_BYTES = 8;
constexpr uint64_t OBJECT_ALIGNMENT = 8;

// The bytes of one field or element of this type signature ("I", "Ljava/lang/String;", "[I").
inline uint64_t fieldBytes(std::string_view signature) {
    if (signature.empty()) return 0;
    if (signature[0] == 'L' || signature[0] == '[') return REFERENCE_BYTES;
    return primitiveWidth(primitiveTag(signature[0]));
}

// An instance whose class chain has fields of `fieldBytesTotal` bytes together.
inline uint64_t instanceSize(uint64_t fieldBytesTotal) {
    return OBJECT_HEADER_BYTES + fieldBytesTotal;
}

// An array of `length` elements of `elementBytes` each.
inline uint64_t arraySize(uint64_t elementBytes, uint64_t length) {
    uint64_t raw = ARRAY_HEADER_BYTES + elementBytes * length;
    return (raw + OBJECT_ALIGNMENT - 1) / OBJECT_ALIGNMENT * OBJECT_ALIGNMENT;
}

// The element width of an array record's tag (references for TAG_OBJECT_ARRAY).
inline uint64_t arrayElementBytes(uint8_t arrayTag) {
    if (arrayTag == TAG_OBJECT_ARRAY) return REFERENCE_BYTES;
    return primitiveWidth(static_cast<uint8_t>(arrayTag - 10));
}

}  // namespace pldr
