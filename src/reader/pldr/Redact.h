// A copy of a dump that can be shared: what the heap held is gone, its shape
// stays.
//
//   pldr::RedactOptions o;                  // o.keep = {"com.acme.*"};
//   pldr::Expected<pldr::RedactStats> s = pldr::redact(dump, o, file, "out.pldr");
//
// Every char[] and byte[] element is replaced by a filler, '*' (a byte[]
// that holds a UTF-16 String's text gets '*' as UTF-16, so that the text
// reads "****" and keeps its length): the text of every java.lang.String
// with it, and its hash (`hash`, `hashIsZero`), which would give short texts
// away, is zeroed. Every other primitive value (of fields, statics and
// locals, and the elements of other primitive arrays) is zeroed, unless
// keepPrimitives. A String's `coder` stays: it says how its text is held,
// not what it is.
//
// What stays: every record where it was and as long as it was, every offset,
// class, field, method, local and thread name, source file, array length,
// thread state and monitor. So every verb works on the copy and it verifies
// as clean as the original.
//
// `keep` holds globs of Java names (as `pldr instances` takes them): a class
// ("com.acme.*", "java.lang.String", "char[]") or a field ("com.acme.Order.id",
// "*.orderId"). What matches keeps its values: an object of a matching class,
// or a field whose declaring class or whose "Class.field" matches, keeps its
// primitive values and, one reference away, the text of a String, the elements
// of a primitive array and the value of a boxed primitive it refers to; a
// class's static fields likewise; a frame of a matching class its locals; a
// matching array its elements (an object array: what its elements refer to,
// one reference away).
//
// The records are read in file order, twice; memory grows with the UTF-16
// strings and what is kept, not with the dump. A dump whose records cannot be
// read to the end (the error says where) gives no copy at all: a part that
// cannot be read cannot be redacted either.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pldr/Dump.h"

namespace pldr {

struct RedactOptions {
    bool keepPrimitives = false;
    std::vector<std::string> keep;
};

struct RedactStats {
    uint64_t strings = 0;          // java.lang.String objects whose text was replaced
    uint64_t textArrays = 0;       // char[] and byte[] filled
    uint64_t textElements = 0;     // their elements
    uint64_t values = 0;           // primitive value records zeroed
    uint64_t primitiveArrays = 0;  // other primitive arrays zeroed
    uint64_t kept = 0;             // values and arrays left as they were (keep)
    uint64_t bytes = 0;            // of the copy: those of the dump
};

Expected<RedactStats> redact(const Dump& dump, const RedactOptions& options, std::FILE* out,
                             const std::string& name);

}  // namespace pldr
