// Content comparison of two dumps: whether they hold the same threads,
// frames, locals, objects, values, classes and loaders, wherever in the file
// each record stands. Records are paired by walking both dumps the same way
// from the same roots (the thread list in order, then every class and
// loader): the first time a reference is met in both, its two records are
// paired, and every later meeting must find the same pair. Arrays have no
// identity and are compared element by element where they are met.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pldr/Dump.h"

namespace pldr {

struct ContentDifference {
    std::string where;  // "thread \"main\" frame 2 local count", "object @A/@B field next", ...
    std::string what;   // what differs, with both sides
};

struct ContentComparison {
    std::vector<ContentDifference> differences;  // the first `keep` found
    uint64_t differenceCount = 0;                // all found
    uint64_t objects = 0;                        // object records paired
    uint64_t classes = 0;
    uint64_t loaders = 0;
    uint64_t threads = 0;
    bool same() const { return differenceCount == 0; }
};

// Compares the content of `a` and `b`. Fails only when a dump cannot be read
// as far as the comparison needs (its thread list, say).
Expected<ContentComparison> compareContent(const Dump& a, const Dump& b, size_t keep = 20);

}  // namespace pldr
