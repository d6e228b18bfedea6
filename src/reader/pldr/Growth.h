// What grew between two dumps of one JVM, by class: instances, their shallow
// sizes and their retained sizes in each dump, and which instances of the
// second dump are new.
//
// A record's offset is its place in one file, and the file gives an object
// no other identity (no address, no hash). So an instance of the second dump
// is new when no instance of the first stands in its place: the two dumps
// are walked side by side from the roots both hold (classes by signature,
// with their static fields; threads by name, their frames from the bottom
// of the stack while the methods agree, locals by slot; class loader
// objects), and what a paired record refers to through the same field or
// the same array index is paired when it is of the same class. An object
// that moved (a map's entry after a rehash, an element after a removal)
// counts as new, and the one it left as gone; the counts and sizes do not
// depend on the pairing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pldr/Dump.h"
#include "pldr/Retained.h"

namespace pldr {

struct ClassGrowth {
    std::string name;               // "java.util.HashMap", "byte[]"
    uint64_t count[2] = {0, 0};     // instances reached in the first and in the second dump
    uint64_t bytes[2] = {0, 0};     // their shallow sizes (ShallowSize.h)
    uint64_t retained[2] = {0, 0};  // retained by the class (ClassRetained)
    uint64_t added = 0;             // instances of the second dump paired with none of the first
    std::vector<uint64_t> sample;   // the first of them in the second file, record offsets

    int64_t countChange() const { return change(count); }
    int64_t bytesChange() const { return change(bytes); }
    int64_t retainedChange() const { return change(retained); }

  private:
    static int64_t change(const uint64_t (&v)[2]) {
        return static_cast<int64_t>(v[1]) - static_cast<int64_t>(v[0]);
    }
};

enum class GrowthOrder { Bytes, Retained, Count };

struct DumpTotals {
    uint64_t count = 0;     // objects and arrays reached
    uint64_t bytes = 0;     // their shallow sizes
    uint64_t retained = 0;  // retained by the roots
    uint64_t arraysWithoutContents = 0;
};

struct GrowthComparison {
    // Every class either dump has instances of, the biggest growth first in
    // the order asked for, then by name.
    std::vector<ClassGrowth> classes;
    DumpTotals totals[2];
    uint64_t paired = 0;  // instances of the second dump paired with one of the first
    uint64_t added = 0;   // and not
    // jmethodIDs, which stay the same for a JVM's whole run, of the methods
    // of the classes both dumps hold (same signature, name and descriptor).
    uint64_t methodsCompared = 0;
    uint64_t methodsDiffering = 0;
    bool sameJvm() const { return methodsDiffering == 0; }
};

// Compares `first` and `second`; keeps up to `sample` new instances per class.
// Fails only when a dump's object graph cannot be read.
Expected<GrowthComparison> compareGrowth(const Dump& first, const Dump& second, size_t sample,
                                         GrowthOrder order = GrowthOrder::Bytes);
// The same with each dump's dominator tree computed beforehand (computeRetained
// of Retained.h), so that a caller can tell which dump could not be read.
GrowthComparison compareGrowth(const Dump& first, Retained firstRetained, const Dump& second,
                               Retained secondRetained, size_t sample,
                               GrowthOrder order = GrowthOrder::Bytes);

}  // namespace pldr
