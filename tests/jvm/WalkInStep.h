// Our dump and the JVM's own heap dump of the same JVM, walked in step.
//
// The two files share no identifiers (ours are file offsets, the JVM's are
// addresses), so both graphs are walked together from the roots they share:
// every class's static fields by class and field name, the class loaders,
// the thread objects by thread name and id, and what their frames hold.
// Everything the walk reaches is compared: an object's class, every primitive
// field, that a reference leads to the same object wherever it is met (a
// one-to-one pairing), array classes, lengths and elements, each class's
// superclass and declared fields, and every thread's frames.
//
// Not a difference: an array reached through a reference whose declared type
// is not an array type (an Object field, an Object[] element) has no elements
// in our dump; it is compared by class, and counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HeapOracle.h"
#include "pldr/Dump.h"

namespace peldortest {

// One difference: where (a class and field, an array element, a thread's
// frame), what our dump holds and what the JVM's holds. References are named
// by their target's class, so that the same difference in another pair of
// dumps has the same text.
struct Difference {
    std::string where, ours, jvm, root;
    std::string key() const { return where + "\t" + ours + "\t" + jvm; }
};

struct WalkCounts {
    uint64_t classes = 0, statics = 0, objects = 0, fields = 0, arrays = 0, elements = 0,
             classObjects = 0, threads = 0, frames = 0, held = 0, elementless = 0;
};

struct WalkResult {
    std::vector<Difference> differences;
    std::vector<std::string> doubledClasses;  // a class with two records in our dump
    WalkCounts counts;
};

WalkResult walkInStep(const pldr::Dump& dump, const HeapGraph& graph);

}  // namespace peldortest
