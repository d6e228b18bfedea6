// Constants of the dump file layout, as the reader knows them.
//
// All numbers in a dump are little-endian two's complement, with no alignment
// or padding. Records refer to each other by absolute file offsets (signed
// 64-bit); 0 means "no record".
#pragma once

#include <cstdint>

namespace pldr {

enum Tag : uint8_t {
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

// The placeholder a writer leaves in a slot until it patches it.
constexpr int64_t UNWRITTEN_REF = 0x7FFFFFFFFFFFFFFF;

constexpr uint64_t HEADER_SIZE = 32;
constexpr uint64_t THREAD_LIST_OFFSET = 32;
constexpr int32_t FORMAT_VERSION = 1;
constexpr char FORMAT_MAGIC[] = "PELDOR V0.01";  // 12 characters, no terminator in the file

constexpr int32_t ACC_STATIC = 0x0008;

// JVMTI thread state bits, as stored in a thread record.
constexpr int32_t THREAD_STATE_ALIVE = 0x0001;
constexpr int32_t THREAD_STATE_TERMINATED = 0x0002;
constexpr int32_t THREAD_STATE_RUNNABLE = 0x0004;
constexpr int32_t THREAD_STATE_WAITING_INDEFINITELY = 0x0010;
constexpr int32_t THREAD_STATE_WAITING_WITH_TIMEOUT = 0x0020;
constexpr int32_t THREAD_STATE_SLEEPING = 0x0040;
constexpr int32_t THREAD_STATE_WAITING = 0x0080;
constexpr int32_t THREAD_STATE_IN_OBJECT_WAIT = 0x0100;
constexpr int32_t THREAD_STATE_PARKED = 0x0200;
constexpr int32_t THREAD_STATE_BLOCKED_ON_MONITOR_ENTER = 0x0400;
constexpr int32_t THREAD_STATE_SUSPENDED = 0x100000;
constexpr int32_t THREAD_STATE_INTERRUPTED = 0x200000;
constexpr int32_t THREAD_STATE_IN_NATIVE = 0x400000;

// Name of a tag ("TAG_INT"), or nullptr for a number no record uses.
const char* tagName(uint8_t tag);

// The value tag for a primitive type descriptor letter (B C D F I J S Z), 0 otherwise.
uint8_t primitiveTag(char descriptor);
// The width in bytes of the value of a primitive value tag (1..9 without 7), 0 otherwise.
unsigned primitiveWidth(uint8_t tag);
// True for 11..19 without 17: the record of an array of primitives.
inline bool isPrimitiveArrayTag(uint8_t tag) {
    return tag >= TAG_BYTE_ARRAY && tag <= TAG_BOOLEAN_ARRAY && tag != TAG_OBJECT_ARRAY;
}
inline bool isPrimitiveValueTag(uint8_t tag) {
    return tag >= TAG_BYTE && tag <= TAG_BOOLEAN && tag != TAG_OBJECT;
}

}  // namespace pldr
