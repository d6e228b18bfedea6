// Text forms used by pldr's output, exposed for tests and other tools.
//
// Values print as Java would print them:
//   boolean       true / false
//   byte, short, int, long   decimal: -9000000000
//   float, double Java's Float/Double.toString: 1.5, 1.0E10, 1.0E-5, NaN, Infinity, -0.0
//   char          quoted: 'Q', '\n', '\'', '\u0000'
//   String        quoted text: "text" (escapes \" \\ \n \t \r \b \f and \uXXXX for other controls)
//   object        class name and record offset: java.lang.Thread@1234; with
//                 FormatOptions::readable (the default) some objects by what they hold:
//                   enum constants   Type.NAME                  java.lang.Thread$State.WAITING
//                   boxed values, atomic numbers   the value    42, 'x', true, 1.5
//                   java.lang.Class  class NAME (when its name is in the dump)  class foo.Bar
//                   collections and maps  with their size       java.util.ArrayList(size=3)@1234
//   array         type, length and the first elements: int[3]{1, 2, 3}, byte[100]{1, 2, ...}
//                 object array elements print as values (strings quoted, objects as class@offset)
//   null          null (a TAG_NULL byte: null, or a value beyond the depth limit)
//   no record     <no record> (offset 0: an object that was not written)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pldr/Dump.h"

namespace pldr {

// "Ljava/lang/String;" -> "java.lang.String", "[[I" -> "int[][]", "I" -> "int".
std::string javaTypeName(std::string_view signature);

std::string utf16ToUtf8(const uint8_t* littleEndianUnits, uint64_t count);
std::string latin1ToUtf8(const uint8_t* bytes, uint64_t count);

std::string formatDouble(double v);
std::string formatFloat(float v);
std::string quoteChar(uint16_t c);
std::string quoteString(std::string_view utf8);

// "RUNNABLE", "BLOCKED", "WAITING", "TIMED_WAITING", "NEW", "TERMINATED", as
// java.lang.Thread.State names the JVMTI state bits.
std::string threadStateName(int32_t state);
// The other bits in words, comma-separated: "suspended, in native, sleeping, ...";
// empty when none.
std::string threadStateDetails(int32_t state);

struct FormatOptions {
    unsigned arrayElements = 8;  // elements shown before "..."
    unsigned stringChars = 200;  // characters of a string shown before "..."
    bool readable = true;        // enums, boxed values, classes and collections as above
};

// Text from the dump (modified UTF-8 names, or anything a corrupt file holds)
// as valid UTF-8: the two-byte form of U+0000 and surrogate pairs written as
// two three-byte sequences become what they stand for; every byte that is
// not part of a valid sequence becomes the four characters \xNN.
std::string validUtf8(std::string_view text);

// A record by kind and offset: java.lang.Object@1234, int[3]@1234,
// class foo.Main@1234, class loader@1234, thread "main"@1234,
// frame foo.Main.main@1234, TAG_INT@1234.
std::string formatRecordRef(const Dump& dump, uint64_t offset);

// A value as described at the top of this file. Never fails: a value that
// cannot be read prints as "<error: ...>".
std::string formatValue(const Dump& dump, const Value& value, const FormatOptions& options = {});

// "java.lang.Object@1234" for an object record offset.
std::string formatObjectRef(const Dump& dump, uint64_t objectOffset);

}  // namespace pldr
