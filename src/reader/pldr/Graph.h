// The records of a dump and the references between them.
//
//   pldr::Graph g = pldr::Graph::build(dump);            // one walk from the thread list
//   for (uint64_t off : g.records()) ...                   // every record reached, ascending
//   std::optional<uint64_t> r = g.recordHolding(1234);     // the record a byte belongs to
//   for (uint64_t slot : g.incoming(off)) {                // the slots that hold `off`
//       pldr::Expected<pldr::Referrer> who = pldr::referrerOf(dump, g, slot);
//   }
//   auto chain = pldr::shortestPath(dump, g, off);         // from a root to the record
//
// The walk visits every record reachable from the thread list once (a bitmap
// over the file marks the records taken, work waits in a queue), like the
// walk of `pldr verify`, but checks nothing beyond what parsing a record
// needs: a record that cannot be parsed is left out, with its references.
//
// The records reached are kept as one bit per byte of the file (an eighth of
// the file's size). The incoming-reference index keeps one (target, slot)
// pair of 16 bytes per reference to an object, array, thread, frame, class or
// loader record, sorted by target; references to primitive
// value records and the class of every object and frame are not indexed
// (an object refers to its class, but "who refers to this class" means its
// static holders and loaders, not its instances).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pldr/Dump.h"

namespace pldr {

struct GraphOptions {
    bool incoming = true;  // build the incoming-reference index
};

class Graph {
  public:
    static Graph build(const Dump& dump, const GraphOptions& options = {});

    // Every record reached, ascending: the thread list (offset 32), threads,
    // frames, objects, arrays, classes, loaders and value records.
    class RecordRange {
      public:
        class iterator {
          public:
            uint64_t operator*() const { return pos_; }
            iterator& operator++() {
                pos_ = range_->next(pos_ + 1);
                return *this;
            }
            bool operator!=(const iterator& o) const { return pos_ != o.pos_; }

          private:
            friend class RecordRange;
            iterator(const RecordRange* r, uint64_t pos) : range_(r), pos_(pos) {}
            const RecordRange* range_;
            uint64_t pos_;
        };
        iterator begin() const { return iterator(this, next(0)); }
        iterator end() const { return iterator(this, marks_->size() * 64); }

      private:
        friend class Graph;
        explicit RecordRange(const std::vector<uint64_t>* marks) : marks_(marks) {}
        uint64_t next(uint64_t from) const;  // the first record at or after `from`
        const std::vector<uint64_t>* marks_;
    };
    RecordRange records() const { return RecordRange(&marks_); }
    uint64_t recordCount() const { return recordCount_; }
    bool isRecord(uint64_t offset) const;
    // The start of the record reached that holds the byte at `offset`, when
    // one does (the record itself when `offset` is a record start).
    std::optional<uint64_t> recordHolding(uint64_t offset) const;

    // The file offsets of the slots that hold `target`, ascending (empty
    // without the index).
    std::vector<uint64_t> incoming(uint64_t target) const;
    uint64_t referenceCount() const { return edges_.size(); }
    // Bytes held by the record list and the index.
    uint64_t memoryBytes() const;

    // The slot at file offset `slot` holds `target`.
    struct Edge {
        uint64_t target;
        uint64_t slot;
    };

  private:
    const Dump* dump_ = nullptr;
    std::vector<uint64_t> marks_;  // one bit per byte of the file: a record starts there
    uint64_t recordCount_ = 0;
    std::vector<Edge> edges_;  // sorted by target, then slot
};

// One past the last byte of the record at `offset`, by its tag.
Expected<uint64_t> recordEnd(const Dump& dump, uint64_t offset);

// What a slot is: the record holding it and the slot's role there.
struct Referrer {
    enum Kind : uint8_t {
        ThreadListSlot,    // index: the thread's position in the list
        ThreadObject,      // record: the thread record
        OwnedMonitor,      // index: position in the owned monitor slots
        ContendedMonitor,  // the monitor the thread waits to enter (or waits on)
        ThreadFrame,       // index: the frame's depth
        Local,             // record: the frame; index: the live entry; name: the local
        ObjectField,       // record: the object; index: the slot; name: the field
        ArrayElement,      // record: the array; index: the element
        StaticField,       // record: the class; index: the static field; name: the field
        ClassLoaderRef,    // record: the class; its loader record
        LoaderObject,      // record: the loader; its loader object
        LoaderClass,       // record: the loader; index: the class slot
        Other,             // any other slot (superclass, interfaces, an object's class)
    };
    Kind kind = Other;
    uint64_t record = 0;
    uint64_t slot = 0;
    uint64_t index = 0;
    std::string name;
    // For a local: the thread record and the frame's depth in it (0 when not known).
    uint64_t thread = 0;
    uint32_t depth = 0;

    // A root of the dump: locals, static fields, thread objects, monitors, loaders.
    bool isRoot() const;
};

Expected<Referrer> referrerOf(const Dump& dump, const Graph& graph, uint64_t slot);

// The words for a referrer: "field next of foo.Main@1234", "local args of
// foo.Main.main (frame 0 of thread \"main\")", "static foo.Main.COUNT".
std::string describeReferrer(const Dump& dump, const Referrer& r);

// The shortest chain of references from a root to `target`: the slots in
// order, the first held by a root record (a frame, a class, a thread, a
// loader), each next one held by the record the previous one points at, the
// last one pointing at `target`. Empty when nothing refers to `target`.
std::vector<uint64_t> shortestPath(const Dump& dump, const Graph& graph, uint64_t target);

}  // namespace pldr
