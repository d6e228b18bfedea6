// The dump file's vocabulary: the tag byte that opens every record and value
// record, the slot placeholder, and the file header.
#pragma once

#include <cstdint>

namespace peldor {

enum Tag : std::uint8_t {
    TAG_NULL = 0,
    TAG_BYTE = 1,
    TAG_CHAR = 2,
    TAG_DOUBLE = 3,
    TAG_FLOAT = 4,
    TAG_INT = 5,
    TAG_LONG = 6,
    TAG_OBJECT = 7,
    TAG_SHORT = 8,
    TAG_BOOLEAN = 9,
    // An array record's tag is 10 plus its element type's tag.
    TAG_BYTE_ARRAY = 11,
    TAG_CHAR_ARRAY = 12,
    TAG_DOUBLE_ARRAY = 13,
    TAG_FLOAT_ARRAY = 14,
    TAG_INT_ARRAY = 15,
    TAG_LONG_ARRAY = 16,
    TAG_OBJECT_ARRAY = 17,
    TAG_SHORT_ARRAY = 18,
    TAG_BOOLEAN_ARRAY = 19,
    TAG_METHOD = 20,
    TAG_THREAD = 22,
    TAG_FRAME = 23,
    TAG_CLASS_LOADER = 26,
    TAG_LOADER_REF = 27,
    TAG_NO_LOCATION = 28,
    TAG_CLASS = 29,
    TAG_INSTANCE_FIELDS = 30,
    TAG_STATIC_FIELDS = 31,
    TAG_LOCALS = 33,
    TAG_NO_LOCALS = 34,
    TAG_SUPERCLASS = 35,
    TAG_INTERFACES = 36,
};

// Placeholder of a slot that is patched later; never a real offset.
constexpr std::int64_t UNWRITTEN_REF = 0x7FFFFFFFFFFFFFFF;

constexpr std::int32_t HEADER_VERSION = 1;
constexpr char HEADER_MAGIC[12] = {'P', 'E', 'L', 'D', 'O', 'R', ' ', 'V', '0', '.', '0', '1'};
constexpr std::int64_t HEADER_SIZE = 32;

constexpr std::int32_t ACC_STATIC = 0x0008;

}  // namespace peldor
