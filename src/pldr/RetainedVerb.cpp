// pldr retained: retained sizes from the dominator tree of the object graph,
// by object, root or class; and the line `pldr threads --retained` adds to a
// frame.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Render.h"
#include "Threads.h"
#include "Verbs.h"
#include "pldr/Dump.h"
#include "pldr/Retained.h"
#include "pldr/Text.h"

namespace pldrcli {

namespace {

using pldr::Retained;
using pldr::RetainedRoot;
using pldr::RootKind;

// Names an array with its length between the brackets and anything else as formatObjectRef does.
// An offset that cannot be read as a value or as an array falls through to formatObjectRef too, so
// a row is printed in any case.
std::string objectName(const pldr::Dump& d, uint64_t offset) {
    pldr::Expected<pldr::Value> v = d.value(static_cast<int64_t>(offset));
    if (v && v->kind == pldr::ValueKind::Array) {
        pldr::Expected<pldr::Array> a = d.array(offset);
        if (a) {
            pldr::Expected<std::string> sig = a->signature();
            // The last character, the closing bracket, is cut so that the length can go in front
            // of it: "byte[]" of length 16 at 4096 becomes "byte[16]@4096". The fallback "?[]"
            // ends in a bracket as well, so the same cut works for it.
            std::string t = sig ? pldr::javaTypeName(*sig) : "?[]";
            return pldr::validUtf8(t.substr(0, t.size() - 1)) + std::to_string(a->length) + "]@" +
                   std::to_string(offset);
        }
    }
    return pldr::validUtf8(pldr::formatObjectRef(d, offset));
}

// `kind` points to a string literal and needs no owner; `where` is put together for the root and
// owns its text.
struct RootText {
    const char* kind;
    std::string where;  // the root's own description, without the object
};

// Describes how a root holds its object, not the object itself, which the callers add with
// objectName. `threads` must be in the order of the dump's threads, as r.thread is an index into
// it.
RootText describeRoot(const pldr::Dump& d, const std::vector<pldr::Thread>& threads,
                      const RetainedRoot& r) {
    // The bounds test is needed because byRoot leaves the list empty when the threads cannot be
    // read; the name is then "?".
    auto threadName = [&](uint32_t t) {
        return t < threads.size() ? "\"" + pldr::validUtf8(threads[t].name) + "\""
                                  : std::string("?");
    };
    switch (r.kind) {
        case RootKind::ThreadObject:
            return {"thread object", "thread object of " + threadName(r.thread)};
        case RootKind::Monitor:
            return {"monitor", "monitor of thread " + threadName(r.thread)};
        case RootKind::Loader:
            return {"class loader", "class loader object"};
        case RootKind::StaticField: {
            pldr::Expected<const pldr::Class*> c = d.classAt(r.classOffset);
            return {"static", "static " +
                                  (c ? pldr::validUtf8((*c)->javaName()) : std::string("?")) + "." +
                                  pldr::validUtf8(r.name)};
        }
        // Locals need several steps, so this case leaves the switch. The other kinds have returned
        // by then, and what follows the switch is for locals alone.
        case RootKind::Local:
            break;
    }
    // Filled in as far as the dump allows: "?" when the frame cannot be read, "?.work" when the
    // frame is read but its class is not, and the full name otherwise.
    std::string method = "?";
    pldr::Expected<pldr::Frame> f = d.frame(r.frameOffset);
    if (f) {
        pldr::Expected<const pldr::Class*> c = f->declaringClass();
        method = (c ? (*c)->javaName() : std::string("?")) + "." + std::string(f->methodName);
    }
    return {"local", "local " + pldr::validUtf8(r.name) + " in " + pldr::validUtf8(method) +
                         ", frame " + std::to_string(r.frame) + " of thread " +
                         threadName(r.thread)};
}

// ---- the model ---------------------------------------------------------------

// The biggest retainers, in order, by what was asked for. Names are made as
// the rows are rendered: a listing of every object (--top=0) holds no more
// than their numbers.
struct Listing {
    // Both pointers are borrowed: the dump and the Retained must outlive the listing, since names
    // and sizes are looked up while it is being printed.
    const pldr::Dump* dump;
    const Retained* retained;
    uint64_t objects;  // reached, classes left out
    struct ByObject {
        std::vector<uint32_t> nodes;
    };
    struct ByRoot {
        std::vector<pldr::Thread> threads;
        std::vector<size_t> roots;  // indexes into Retained::roots
    };
    struct ByClass {
        std::vector<pldr::ClassRetained> classes;
    };
    // The alternative held here records what --by asked for. It selects the overload of printRows,
    // keyOf and writeRows, so a new listing needs all three.
    std::variant<ByObject, ByRoot, ByClass> rows;
};

// Collects the candidates as node numbers and sorts those by the sizes in `r`, which stays as it
// is.
Listing::ByObject byObject(const pldr::Dump& d, const Retained& r, uint64_t top) {
    std::vector<uint32_t> order;
    // Starts at 1 because node 0 is no object: its retained size is the total that printText gives
    // for all roots together. Class records are told by the tag byte at their offset and left out.
    for (uint32_t v = 1; v < r.size(); ++v)
        if (r.reached[v] && d.data()[r.offsets[v]] != pldr::TAG_CLASS) order.push_back(v);
    const size_t n =
        top == 0 ? order.size() : static_cast<size_t>(std::min<uint64_t>(order.size(), top));
    // Orders the first n alone, so the default 20 rows out of a million objects need no full sort.
    // partial_sort is not stable; the comparison on node numbers keeps equal sizes in the same
    // order from run to run.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                      [&](uint32_t x, uint32_t y) {
                          if (r.retained[x] != r.retained[y]) return r.retained[x] > r.retained[y];
                          return x < y;
                      });
    order.resize(n);
    return {std::move(order)};
}

// Sorts indexes into Retained::roots and not the roots themselves. An object held by three roots
// gives three rows with the same retained size.
Listing::ByRoot byRoot(const pldr::Dump& d, const Retained& r, uint64_t top) {
    Listing::ByRoot rows;
    // Threads that cannot be read do not stop the listing: the sizes are still right, and
    // describeRoot writes "?" for the names.
    pldr::Expected<std::vector<pldr::Thread>> threads = d.threads();
    if (threads) rows.threads = std::move(*threads);
    rows.roots.resize(r.roots.size());
    std::iota(rows.roots.begin(), rows.roots.end(), size_t{0});
    // Stable, so that roots with equal sizes, among them the roots of one object, keep their order
    // in Retained::roots.
    std::stable_sort(rows.roots.begin(), rows.roots.end(), [&](size_t x, size_t y) {
        return r.retained[r.roots[x].node] > r.retained[r.roots[y].node];
    });
    if (top != 0 && rows.roots.size() > top) rows.roots.resize(static_cast<size_t>(top));
    return rows;
}

// Equal sizes are ordered by name. Two classes that share a name as well, as different loaders
// allow, keep the order retainedByClass gave them.
Listing::ByClass byClass(const pldr::Dump& d, const Retained& r, uint64_t top) {
    std::vector<pldr::ClassRetained> classes = pldr::retainedByClass(d, r);
    std::stable_sort(classes.begin(), classes.end(),
                     [](const pldr::ClassRetained& x, const pldr::ClassRetained& y) {
                         if (x.retained != y.retained) return x.retained > y.retained;
                         return x.name < y.name;
                     });
    // Cut after the sort, so that the rows dropped are the smallest. 0 means no limit, and a `top`
    // above the row count changes nothing.
    if (top != 0 && classes.size() > top) classes.resize(static_cast<size_t>(top));
    return {std::move(classes)};
}

// Builds the model from what run has read and checked. `by` is already one of three words here, so
// the last branch stands for "object".
Listing listingOf(const pldr::Dump& d, const Retained& r, const std::string& by, uint64_t top) {
    Listing l{&d, &r, 0, Listing::ByObject{}};
    // Counted apart from the rows because --top cuts those. The test is the one byObject uses, so
    // with --top=0 an object listing has exactly this many rows. The condition adds 1 or 0.
    for (uint32_t v = 1; v < r.size(); ++v)
        l.objects += r.reached[v] && d.data()[r.offsets[v]] != pldr::TAG_CLASS;
    if (by == "root")
        l.rows = byRoot(d, r, top);
    else if (by == "class")
        l.rows = byClass(d, r, top);
    else
        l.rows = byObject(d, r, top);
    return l;
}

// A dump whose graph could not be computed has made run return 1 before a Listing exists, so one
// that is rendered means success.
int exitStatus(const Listing&) {
    return 0;
}

// ---- as text --------------------------------------------------------------------

void printRows(const Listing& l, const Listing::ByObject& rows) {
    const Retained& r = *l.retained;
    std::printf("%12s %12s  %s\n", "retained", "shallow", "object");
    // Names are made one at a time and dropped after the line, which keeps a listing of every
    // object small in memory.
    for (uint32_t v : rows.nodes)
        std::printf("%12llu %12llu  %s\n", static_cast<unsigned long long>(r.retained[v]),
                    static_cast<unsigned long long>(r.shallow[v]),
                    objectName(*l.dump, r.offsets[v]).c_str());
}

// There is no shallow column here: a row is about what is kept alive through a root, and several
// rows may name one object.
void printRows(const Listing& l, const Listing::ByRoot& rows) {
    const Retained& r = *l.retained;
    std::printf("%12s  %s\n", "retained", "root");
    for (size_t i : rows.roots) {
        const RetainedRoot& root = r.roots[i];
        RootText t = describeRoot(*l.dump, rows.threads, root);
        std::printf("%12llu  %s: %s\n", static_cast<unsigned long long>(r.retained[root.node]),
                    t.where.c_str(), objectName(*l.dump, r.offsets[root.node]).c_str());
    }
}

// The listing goes unused since these rows carry their own figures; the parameter stays so that
// std::visit can call the overloads alike.
void printRows(const Listing&, const Listing::ByClass& rows) {
    std::printf("%12s %12s %10s  %s\n", "retained", "shallow", "count", "class");
    for (const pldr::ClassRetained& c : rows.classes)
        std::printf("%12llu %12llu %10llu  %s\n", static_cast<unsigned long long>(c.retained),
                    static_cast<unsigned long long>(c.shallow),
                    static_cast<unsigned long long>(c.count), pldr::validUtf8(c.name).c_str());
}

// Rows first, then totals. The totals are for the whole dump and do not change with --top or --by.
void printText(const Listing& l) {
    // The overload is chosen at compile time for each alternative of the variant, so one without a
    // printRows does not compile.
    std::visit([&](const auto& rows) { printRows(l, rows); }, l.rows);
    const Retained& r = *l.retained;
    std::printf("total: %llu bytes retained by the roots, %llu objects, %llu unreached\n",
                static_cast<unsigned long long>(r.retained[0]),
                static_cast<unsigned long long>(l.objects),
                static_cast<unsigned long long>(r.unreached));
    // fputs adds no newline, so the string brings its own, and an empty one leaves no blank line.
    std::fputs(sizeUnknownLine(r.arraysWithoutContents).c_str(), stdout);
}

// ---- as JSON --------------------------------------------------------------------

const char* keyOf(const Listing::ByObject&) {
    return "objects";
}
const char* keyOf(const Listing::ByRoot&) {
    return "roots";
}
const char* keyOf(const Listing::ByClass&) {
    return "classes";
}

// The offset is written as a number of its own beside the name, so a reader of the JSON need not
// take it out of the text.
void writeRows(JsonOut& o, const Listing& l, const Listing::ByObject& rows) {
    const Retained& r = *l.retained;
    for (uint32_t v : rows.nodes) {
        o.beginObject();
        o.key("offset");
        o.unum(r.offsets[v]);
        o.key("object");
        o.str(objectName(*l.dump, r.offsets[v]));
        o.key("shallow");
        o.unum(r.shallow[v]);
        o.key("retained");
        o.unum(r.retained[v]);
        o.endObject();
    }
}

// Uses the same describeRoot and objectName as the text form, but keeps kind, root and object
// apart where the text joins them in one line.
void writeRows(JsonOut& o, const Listing& l, const Listing::ByRoot& rows) {
    const Retained& r = *l.retained;
    for (size_t i : rows.roots) {
        const RetainedRoot& root = r.roots[i];
        RootText t = describeRoot(*l.dump, rows.threads, root);
        o.beginObject();
        o.key("kind");
        o.str(t.kind);
        o.key("root");
        o.str(t.where);
        o.key("offset");
        o.unum(r.offsets[root.node]);
        o.key("object");
        o.str(objectName(*l.dump, r.offsets[root.node]));
        o.key("retained");
        o.unum(r.retained[root.node]);
        o.endObject();
    }
}

void writeRows(JsonOut& o, const Listing&, const Listing::ByClass& rows) {
    for (const pldr::ClassRetained& c : rows.classes) {
        o.beginObject();
        o.key("class");
        o.str(c.name);
        o.key("count");
        o.unum(c.count);
        o.key("shallow");
        o.unum(c.shallow);
        o.key("retained");
        o.unum(c.retained);
        o.endObject();
    }
}

// Writes one object, as render expects. The totals come first, under the same keys for all
// listings.
void writeJson(JsonOut& o, const Listing& l) {
    const Retained& r = *l.retained;
    o.beginObject();
    o.key("total");
    o.unum(r.retained[0]);
    o.key("unreached");
    o.unum(r.unreached);
    o.key("arraysWithoutElements");
    o.unum(r.arraysWithoutContents);
    // Just the rows differ: keyOf names the array and writeRows fills it, so a document has one of
    // "objects", "roots" and "classes".
    std::visit(
        [&](const auto& rows) {
            o.key(keyOf(rows));
            o.beginArray();
            writeRows(o, l, rows);
            o.endArray();
        },
        l.rows);
    o.endObject();
}

// ---- the verb ---------------------------------------------------------------------

int run(const Verb& verb, const Args& a) {
    uint64_t top = 20;
    if (!numberOption(a, "top", top)) return usageError(verb, "--top takes a number");
    // "object" is the default and may also be given by name. Checking the word here, before the
    // dump is opened, spares the user a long run that ends in a usage error.
    std::string by = a.get("by", "object");
    if (by != "object" && by != "root" && by != "class")
        return usageError(verb, "--by takes root or class, not \"" + by + "\"");
    if (a.positional.size() != 1) return usageError(verb, "retained takes one FILE");
    const std::string& path = a.positional[0];
    std::optional<pldr::Dump> d = openDump(path, pldr::OpenMode::Streaming);
    if (!d) return 2;
    // A dump that opens but whose graph cannot be computed gives exit status 1, while one that
    // does not open gave 2 above.
    pldr::Expected<Retained> r = pldr::computeRetained(*d);
    if (!r) {
        std::fprintf(stderr, "pldr retained: %s: %s\n", path.c_str(), r.error().message().c_str());
        return 1;
    }
    // The listing points into *d and *r. Both live until run returns, and rendering is finished by
    // then.
    return render(a, listingOf(*d, *r, by, top));
}

}  // namespace

// Gives the text without indent or newline, and an empty string when the locals cannot be read or
// none of them has a node in the graph; the caller has to test for that.
std::string biggestRetainedLocal(const pldr::Dump& d, const Retained& r, const pldr::Frame& f) {
    pldr::Expected<std::vector<pldr::Local>> locals = f.locals();
    if (!locals) return {};
    const pldr::Local* best = nullptr;
    uint64_t most = 0;
    for (const pldr::Local& l : *locals) {
        // Primitive values and empty slots retain nothing and have no node to look up.
        if (l.value.kind != pldr::ValueKind::Object && l.value.kind != pldr::ValueKind::Array)
            continue;
        // 0 is the node of the roots together, so here it means that the offset has no node, and
        // the local is passed over.
        uint32_t n = r.nodeOf(l.value.offset);
        // `!best` lets the first candidate in whatever its size. After that only a larger one
        // replaces it: of 40, 96 and 96 bytes the second local is reported, not the third.
        if (n && (!best || r.retained[n] > most)) {
            // Points into *locals, which is not changed before the text is made.
            best = &l;
            most = r.retained[n];
        }
    }
    if (!best) return {};
    // A local without variable information is named by its slot, such as "slot3".
    std::string name =
        best->variable ? pldr::validUtf8(best->name) : "slot" + std::to_string(best->slot);
    return "biggest retained: " + name + " = " + pldr::formatValue(d, best->value) + ", " +
           std::to_string(most) + " bytes retained";
}

// The usage text spells out the JSON keys and the row layouts, so a change in writeRows, keyOf or
// printRows has to be made here too.
const Verb RETAINED_VERB = {
    "retained",
    "retained sizes from the dominator tree, biggest first",
    "usage: pldr retained [--top=N] [--by=root|class] [--format=text|json] FILE\n"
    "\n"
    "Retained sizes from the dominator tree of the dump's object graph: what would\n"
    "be freed with an object. The graph has a node per object, array and class\n"
    "record; an object leads to what its reference fields hold (a weak, soft or\n"
    "phantom reference's referent excepted), an array to its elements, a class to\n"
    "its static values. The roots: thread objects, every live local that holds an\n"
    "object or array, owned and awaited monitors, every class (and so its static\n"
    "fields), and the class loader objects. Shallow sizes are the estimate of\n"
    "`pldr help hprof`; `pldr hprof` gives analysers the same graph and sizes.\n"
    "\n"
    "What is counted is what the file holds:\n"
    "- Objects beyond the reference depth limit (the agent's option) are not in\n"
    "  the file: the slot that held one holds a null, and nothing counts them.\n"
    "- An array held through an Object-typed reference in a dump written without\n"
    "  peldor.arrays=all has no elements in the file: it counts as an empty array\n"
    "  (24 bytes), and what its elements held is not reached through it (objects\n"
    "  held only that way are unreached). The \"size unknown\" line (and the JSON\n"
    "  field arraysWithoutElements) says how many such arrays the dump has.\n"
    "- A weak, soft or phantom reference's referent is not retained through it:\n"
    "  it counts where something holds it strongly, and an object held only that\n"
    "  way is unreached, in no retained size.\n"
    "- Sizes are the estimate of a 64-bit JVM without compressed references: a\n"
    "  JVM that compresses them (the default below 32 GB of heap) takes less; for\n"
    "  the real-JVM tests' list of 30 maps of byte arrays 3% less than this says.\n"
    "\n"
    "Output, the N biggest (default 20, 0 for all), biggest first:\n"
    "  (default)   objects and arrays:\n"
    "                  retained      shallow  object\n"
    "                       534           64  java.util.HashMap@241229\n"
    "  --by=root   the roots, each with the retained size of what it holds (an object\n"
    "              held by several roots is counted under each):\n"
    "                  retained  root\n"
    "                       534  local stock in peldor.demo.Demo.work, frame 5 of thread\n"
    "                            \"worker\": java.util.HashMap@241229\n"
    "              kinds: local, static, thread object, monitor, class loader\n"
    "  --by=class  per class: instances, their shallow sizes, and the retained sizes\n"
    "              of those instances that no other instance of the class dominates:\n"
    "                  retained      shallow      count  class\n"
    "then \"total: R bytes retained by the roots, O objects, U unreached\", and the\n"
    "\"size unknown\" line when the dump has arrays without their elements.\n"
    "Options: -t/--top N, -b/--by root|class.\n"
    "Time O(E log N) (Lengauer-Tarjan); memory about 60 bytes per object.\n"
    "\n"
    "JSON (--format=json): one object with the rows of the listing asked for,\n"
    "  {\"total\": R, \"unreached\": U, \"arraysWithoutElements\": N, and one of\n"
    "   \"objects\": [{\"offset\": OFFSET, \"object\": S, \"shallow\": N, \"retained\": N}]\n"
    "   \"roots\":   [{\"kind\": KIND, \"root\": S, \"offset\": OFFSET, \"object\": S, "
    "\"retained\": N}]\n"
    "   \"classes\": [{\"class\": S, \"count\": N, \"shallow\": N, \"retained\": N}]}\n"
    "  (by object, --by=root, --by=class); S as the text shows it, KIND a kind above.\n"
    "Texts are UTF-8; bytes of the dump that are not valid UTF-8 appear as \\xNN.\n",
    {{"top", 't', true}, {"by", 'b', true}},
    {"text", "json"},
    run,
};

}  // namespace pldrcli
