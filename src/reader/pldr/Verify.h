// The walk over a whole dump: `pldr verify`, the index and the histogram.
//
// The walk starts at the thread list and follows every offset it meets:
// threads, their objects, monitors and frames, the frames' classes and live
// locals, every object's class and field values, every class's superclass,
// interfaces, static values and loader, and every loader's object and
// classes. Each record is visited once (a bitmap over the file marks records
// already taken), work waits in an explicit queue, so neither deep object
// graphs nor cycles in the file can exhaust the stack or hang the walk.
//
// While walking it checks the rules of the layouts: tags and bounds of every
// record, that no slot still holds UNWRITTEN_REF, slot counts against the
// class chain, the type of every value against the signature of its field or
// local, that a referenced object's class fits the declared type where that
// can be known, and the order the writer keeps: a value record (a primitive
// value, a null, an array) stands after the record whose slot holds it, an
// array's elements and a class's ancestors before it. One exception is made
// on purpose: the JVM keeps a class's initialisation lock, an int[], in
// `java.lang.Class.componentType`, so that one field may hold an object
// record of class `[I`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pldr/Dump.h"

namespace pldr {

struct Counts {
    uint64_t threads = 0;
    uint64_t frames = 0;
    uint64_t classes = 0;
    uint64_t loaders = 0;
    uint64_t objects = 0;
    uint64_t arrays = 0;  // primitive and object array records
    uint64_t values = 0;  // primitive value records and TAG_NULL bytes reached
};

struct Diagnostic {
    uint64_t offset = 0;
    std::string message;  // without the offset
    std::string text() const { return "offset " + std::to_string(offset) + ": " + message; }
};

// One line of the histogram: the objects and arrays of one type name
// ("java.lang.String", "int[]"). Primitive arrays have no class record; an
// array reached through a non-array field is an object record of the array
// class and counts under the same name.
struct HistogramEntry {
    std::string name;         // Java name: "java.lang.String", "int[]"
    int64_t classOffset = 0;  // a class record of that name, 0 for primitive arrays
    uint64_t count = 0;       // records reached
    uint64_t bytes = 0;       // their size in the file
};

struct Index {
    Counts counts;
    uint64_t errors = 0;
    // Slots that still hold UNWRITTEN_REF: a dump cut short has them. Then
    // writtenEnd is where writing stopped (the file's zero tail starts).
    uint64_t unpatchedSlots = 0;
    uint64_t writtenEnd = 0;
    // Arrays reached through references of a type that is not an array type
    // whose elements the dump does not hold (written without
    // peldor.arrays=all): their sizes are unknown.
    uint64_t arraysWithoutContents = 0;
    bool incomplete() const { return unpatchedSlots != 0; }
    std::vector<uint64_t> classes;          // class record offsets, ascending
    std::vector<uint64_t> loaders;          // loader record offsets, ascending
    std::vector<HistogramEntry> histogram;  // in no particular order
};

struct VerifyOptions {
    // Called for every problem found, in the order found.
    std::function<void(const Diagnostic&)> report;
    // How many diagnostics to keep in VerifyResult::diagnostics.
    size_t keep = 1000;
};

struct VerifyResult {
    Index index;
    std::vector<Diagnostic> diagnostics;  // the first `keep` problems
    bool clean() const { return index.errors == 0; }
};

VerifyResult verify(const Dump& dump, const VerifyOptions& options = {});

}  // namespace pldr
