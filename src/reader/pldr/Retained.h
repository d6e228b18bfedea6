// Retained sizes: the dominator tree of a dump's object graph.
//
//   pldr::Expected<pldr::Retained> r = pldr::computeRetained(dump);
//   uint32_t n = r->nodeOf(offset);                     // 0: no node there
//   r->retained[n], r->shallow[n], r->offsets[n], r->idom[n]
//
// The graph: one node per object record, array record and class record,
// plus a root node above them all. Edges go from an object to what its
// reference fields hold (except the `referent` of a java.lang.ref.Reference,
// which does not keep its referent alive), from an object array to its
// elements, and from a class to what its static reference fields hold. The
// root node leads to every thread object, every object or array held by a
// live local, every owned or awaited monitor, every class, and every class
// loader object: what the dump holds as its roots (a class loader keeps its
// classes, and the loaders are roots themselves, so every class is).
//
// An object's retained size is the sum of the shallow sizes (ShallowSize.h)
// of the objects it dominates, itself included: what would be freed with it.
// Dominators are computed with Lengauer and Tarjan's algorithm (the simple
// version, with path compression), O(E log N) time; memory peaks at about
// 60 bytes per node and 4 per edge, and the result keeps 29 per node. Records that the root node
// does not reach (for instance objects held only by weak references) get no dominator and a
// retained size of 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pldr/Dump.h"

namespace pldr {

enum class RootKind : uint8_t { ThreadObject, Local, Monitor, StaticField, Loader };

struct RetainedRoot {
    RootKind kind = RootKind::ThreadObject;
    uint32_t node = 0;         // what the root holds
    uint32_t thread = 0;       // thread index in the thread list (threads, locals, monitors)
    uint32_t frame = 0;        // frame depth (locals)
    uint64_t frameOffset = 0;  // frame record (locals)
    uint64_t classOffset = 0;  // class record (static fields)
    std::string name;          // local or static field name
};

struct Retained {
    // Node 0 is the root node; nodes 1..N are the records in file order.
    std::vector<uint64_t> offsets;   // record offset of each node (0 for the root node)
    std::vector<uint32_t> idom;      // immediate dominator (0: the root node, or unreached)
    std::vector<uint64_t> shallow;   // shallow size
    std::vector<uint64_t> retained;  // retained size (0 when unreached)
    std::vector<uint8_t> reached;    // 1 when the root node reaches the node
    std::vector<RetainedRoot> roots;
    uint64_t edges = 0;
    uint64_t unreached = 0;  // records the root node does not reach
    // Arrays reached through references of a type that is not an array type
    // whose elements the dump does not hold: counted at the size of an empty
    // array, and what they hold is not in the graph.
    uint64_t arraysWithoutContents = 0;

    // The node of the record at this offset, 0 when no node starts there.
    uint32_t nodeOf(uint64_t offset) const;
    size_t size() const { return offsets.size(); }
};

Expected<Retained> computeRetained(const Dump& dump);

}  // namespace pldr

namespace pldr {

// Retained sizes per class, as heap analysers sum them: the retained sizes
// of the class's instances (arrays: of the array type) that no other
// instance of the same class dominates, so that nothing is counted twice.
struct ClassRetained {
    std::string name;      // "java.util.HashMap", "int[]"
    uint64_t count = 0;    // instances reached
    uint64_t shallow = 0;  // their shallow sizes
    uint64_t retained = 0;
};
std::vector<ClassRetained> retainedByClass(const Dump& dump, const Retained& r);

}  // namespace pldr
