// pldr instances, refs and path: from a class to its objects, from a record
// to what refers to it, and from a root to a record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Render.h"
#include "Verbs.h"
#include "pldr/Graph.h"
#include "pldr/Text.h"

namespace pldrcli {
namespace {

using namespace pldr;

// Maps a referrer kind to the text written as "kind" in the JSON. The help of the refs verb lists
// the same strings, so a new or renamed kind has to change in both places. The switch has no
// default label, which lets a compiler warn about an enumerator left out, and a value that matches
// no case still ends at "other".
const char* kindName(Referrer::Kind k) {
    switch (k) {
        case Referrer::ThreadListSlot:
            return "thread list";
        case Referrer::ThreadObject:
            return "thread object";
        case Referrer::OwnedMonitor:
            return "owned monitor";
        case Referrer::ContendedMonitor:
            return "contended monitor";
        case Referrer::ThreadFrame:
            return "frame";
        case Referrer::Local:
            return "local";
        case Referrer::ObjectField:
            return "field";
        case Referrer::ArrayElement:
            return "element";
        case Referrer::StaticField:
            return "static";
        case Referrer::ClassLoaderRef:
            return "class loader";
        case Referrer::LoaderObject:
            return "loader object";
        case Referrer::LoaderClass:
            return "loader class";
        case Referrer::Other:
            break;
    }
    return "other";
}

// Writes one referrer as the REF object that the refs help describes. The writers of References
// and Path share it, so a key added here shows up in the output of both verbs. The caller passes a
// referrer already unwrapped from its Expected.
void jsonReferrer(JsonOut& out, const Dump& d, const Referrer& r) {
    out.beginObject();
    out.key("kind");
    out.str(kindName(r.kind));
    out.key("record");
    out.unum(r.record);
    out.key("slot");
    out.unum(r.slot);
    out.key("index");
    out.unum(r.index);
    out.key("name");
    // An empty name becomes null, so a reader of the JSON can tell a slot without a name by type
    // instead of comparing with "".
    if (r.name.empty())
        out.null();
    else
        out.str(r.name);
    out.key("thread");
    // Goes through offset() with a signed value, unlike record and slot, because the help
    // documents this key as an offset or null.
    out.offset(static_cast<int64_t>(r.thread));
    // The depth key is left out for the other kinds, not written as zero, since frame 0 is a real
    // depth.
    if (r.kind == Referrer::Local || r.kind == Referrer::ThreadFrame) {
        out.key("depth");
        out.unum(r.depth);
    }
    out.key("root");
    out.boolean(r.isRoot());
    out.key("text");
    out.str(describeReferrer(d, r));
    out.endObject();
}

// ---- the models ------------------------------------------------------------

// The instances of the classes a pattern matches, in the order of the file.
struct Instances {
    std::string pattern;
    std::string file;
    std::vector<Value> shown;  // the first --limit of them
    // Counts the matches beyond the limit too, so it can exceed shown.size(); the printers compare
    // the two to report what was cut.
    uint64_t count = 0;
    // No class matches the pattern: an error (the text says so on standard
    // error, the JSON lists nothing).
    bool noClass = false;
    // Borrowed from the verb's run function, whose local Dump must outlive the rendering. The
    // values in shown hold offsets that are formatted against it.
    const Dump* dump = nullptr;
};

// What refers to a record.
struct References {
    const Dump* dump;
    uint64_t target;
    // Holds Expected so that a slot whose referrer could not be worked out keeps its place in the
    // list and prints as an error line.
    std::vector<Expected<Referrer>> shown;  // the first --limit of them
    uint64_t count;
};

// One link of the chain: the slot that holds the reference, and the record it leads to. In a
// chain, the record of one step is the one that holds the slot of the next.
struct PathStep {
    Expected<Referrer> from;
    uint64_t to;
};

// The shortest way from a root to a record; no steps when none reaches it.
struct Path {
    const Dump* dump;
    uint64_t target;
    std::vector<PathStep> steps;
};

// Each of the three models has an exitStatus, a printText and a writeJson overloaded on its type,
// and the run functions end by handing their model to render(). A new model needs the same three.
int exitStatus(const Instances& m) {
    return m.noClass ? 1 : 0;
}

// Zero references is a valid answer, so refs succeeds with an empty list, whereas path treats an
// empty chain as status 1.
int exitStatus(const References&) {
    return 0;
}

int exitStatus(const Path& p) {
    return p.steps.empty() ? 1 : 0;
}

// Puts a failed referrer's message inline, so that one unreadable slot does not stop the rest of
// the list from printing.
std::string referrerText(const Dump& d, const Expected<Referrer>& r) {
    return r ? describeReferrer(d, *r) : "<error: " + r.error().message() + ">";
}

void printText(const Instances& m) {
    // Standard output stays empty in this case, and the message goes to standard error. The JSON
    // writer has no such branch and gives an empty list with a count of 0.
    if (m.noClass) {
        std::fprintf(stderr, "pldr instances: no class matches %s in %s\n", m.pattern.c_str(),
                     m.file.c_str());
        return;
    }
    for (const Value& v : m.shown)
        printLine(std::to_string(v.offset) + "  " + formatValue(*m.dump, v));
    // The part about shown appears when the limit cut something: 5 matches with a limit of 2 end
    // in "5 instances, 2 shown", while 2 matches with the same limit end in "2 instances".
    printLine(std::to_string(m.count) + (m.count == 1 ? " instance" : " instances") +
              (m.shown.size() < m.count ? ", " + std::to_string(m.shown.size()) + " shown"
                                        : std::string()));
}

void writeJson(JsonOut& out, const Instances& m) {
    out.beginObject();
    out.key("class");
    out.str(m.pattern);
    out.key("instances");
    out.beginArray();
    for (const Value& v : m.shown) writeValue(out, *m.dump, v);
    out.endArray();
    out.key("count");
    out.unum(m.count);
    out.key("shown");
    out.unum(m.shown.size());
    out.endObject();
}

void printText(const References& m) {
    const Dump& d = *m.dump;
    // The colon announces a list, so it is dropped when there is none: "0 references to RECORD",
    // but "1 reference to RECORD:".
    printLine(std::to_string(m.count) + (m.count == 1 ? " reference" : " references") + " to " +
              formatRecordRef(d, m.target) + (m.count == 0 ? "" : ":"));
    for (const Expected<Referrer>& r : m.shown) printLine("  " + referrerText(d, r));
    // With 10 references and a limit of 3, the last line reads "... 7 more".
    if (m.shown.size() < m.count)
        printLine("  ... " + std::to_string(m.count - m.shown.size()) + " more");
}

void writeJson(JsonOut& out, const References& m) {
    out.beginObject();
    out.key("target");
    out.unum(m.target);
    out.key("targetText");
    out.str(formatRecordRef(*m.dump, m.target));
    out.key("references");
    out.beginArray();
    for (const Expected<Referrer>& r : m.shown) {
        if (r) jsonReferrer(out, *m.dump, *r);
    }
    out.endArray();
    out.key("count");
    out.unum(m.count);
    out.endObject();
}

void printText(const Path& m) {
    const Dump& d = *m.dump;
    if (m.steps.empty()) {
        printLine("no root reaches " + formatRecordRef(d, m.target));
        return;
    }
    for (const PathStep& step : m.steps)
        printLine(referrerText(d, step.from) + " -> " + formatRecordRef(d, step.to));
}

void writeJson(JsonOut& out, const Path& m) {
    out.beginObject();
    out.key("target");
    out.unum(m.target);
    out.key("targetText");
    out.str(formatRecordRef(*m.dump, m.target));
    out.key("steps");
    out.beginArray();
    for (const PathStep& step : m.steps) {
        out.beginObject();
        out.key("from");
        // A step whose referrer failed keeps its entry with a null "from", so the number of steps
        // and their targets still describe the whole chain.
        if (step.from)
            jsonReferrer(out, *m.dump, *step.from);
        else
            out.null();
        out.key("to");
        out.unum(step.to);
        out.key("toText");
        out.str(formatRecordRef(*m.dump, step.to));
        out.endObject();
    }
    out.endArray();
    out.endObject();
}

// Parses OFFSET and checks that a record reached starts there; prints why
// not and returns false otherwise.
bool recordOperand(const Verb& verb, const Dump& d, const Graph& g, const std::string& text,
                   uint64_t& off, int& exit) {
    // off is set by this parse, and exit is written just on the paths that return false, so the
    // caller must read exit only after a failure.
    if (!parseNumber(text, off)) {
        exit = usageError(verb, "OFFSET must be a number, not \"" + text + "\"");
        return false;
    }
    if (g.isRecord(off)) {
        uint8_t tag = d.data()[off];
        // The thread list is recognised by its offset, so the byte there is not judged as a tag.
        // Null and primitive value records are reached by the walk but have no incoming slots
        // indexed; without this refusal they would be reported as having zero references.
        if (off != THREAD_LIST_OFFSET && (tag == TAG_NULL || isPrimitiveValueTag(tag))) {
            std::fprintf(stderr,
                         "pldr %s: offset %llu is a %s value record; only references to "
                         "objects, arrays, threads, frames, classes and loaders are indexed\n",
                         verb.name, static_cast<unsigned long long>(off), tagName(tag));
            exit = 1;
            return false;
        }
        return true;
    }
    // Tells an offset in the middle of a record from one the walk did not reach, and in the first
    // case names the start the user probably wants.
    std::optional<uint64_t> holder = g.recordHolding(off);
    if (holder)
        std::fprintf(stderr, "pldr %s: offset %llu is inside the record %s, which starts at %llu\n",
                     verb.name, static_cast<unsigned long long>(off),
                     formatRecordRef(d, *holder).c_str(), static_cast<unsigned long long>(*holder));
    else
        std::fprintf(stderr,
                     "pldr %s: no record reached from the thread list starts at offset %llu\n",
                     verb.name, static_cast<unsigned long long>(off));
    exit = 1;
    return false;
}

// ---- instances --------------------------------------------------------------

bool whereMatches(const Dump& d, uint64_t off, const std::string& field, const std::string& want) {
    // An object that cannot be read, or that has no such field, counts as not matching instead of
    // ending the listing. This matters because a glob can select classes of which just some
    // declare the field.
    Expected<Object> o = d.object(off);
    if (!o) return false;
    Expected<Value> v = o->field(field);
    if (!v) return false;
    FormatOptions plain;
    plain.readable = false;
    // The value is compared in both printed forms, with readable formatting on and off, so the
    // user can type either.
    if (formatValue(d, *v) == want || formatValue(d, *v, plain) == want) return true;
    if (v->kind == ValueKind::Object) {
        // Lets a string match by its bare text: x matches without the quotes that the formatted
        // value carries.
        Expected<std::string> s = d.stringValue(v->offset);
        if (s && *s == want) return true;
    }
    if (v->kind == ValueKind::Object || v->kind == ValueKind::Array) {
        uint64_t n = 0;
        // An array reached as an object answers to its object record's offset
        // as well as to the array record's beside it.
        if (parseNumber(want, n) &&
            (n == v->offset || (v->kind == ValueKind::Array && d.contentsOf(n) == v->offset)))
            return true;
    }
    // Reached when no other form matched, so the word null finds a null field however the
    // formatter writes it.
    return v->isNull() && want == "null";
}

int runInstances(const Verb& verb, const Args& a) {
    // 0 means no limit, both as the starting value and when the user passes it.
    uint64_t limit = 0;
    if (!numberOption(a, "limit", limit)) return usageError(verb, "--limit takes a number");
    std::string field, want;
    if (a.has("where")) {
        std::string w = a.get("where");
        // Splits at the first equals sign, so name=a=b looks for "a=b" in field name, and name=
        // looks for an empty value. An equals sign in front is refused, because an empty field
        // name means further down that no filter was given.
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0)
            return usageError(verb, "--where takes FIELD=VALUE, not \"" + w + "\"");
        field = w.substr(0, eq);
        want = w.substr(eq + 1);
    }
    if (a.positional.size() != 2) return usageError(verb, "instances takes FILE and CLASS");
    const std::string& pattern = a.positional[1];
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    // This verb uses nothing but the graph's list of records; refs and path, which follow incoming
    // slots, build theirs with the default options.
    Graph g = Graph::build(*d, GraphOptions{false});
    auto matches = [&pattern](const std::string& javaName, std::string_view signature) {
        // The exact comparisons come first so that a name such as int[] matches itself, whatever
        // the glob matcher makes of its brackets. Globs are tried on the Java name and not on the
        // signature.
        return javaName == pattern || signature == pattern || globMatch(pattern, javaName);
    };
    // Matching classes are gathered in a pass of their own, so an object is recognised even if its
    // record comes before that of its class. The second pass then needs a set lookup per object
    // instead of a pattern match.
    std::set<uint64_t> classes;
    for (uint64_t off : g.records()) {
        if (off == THREAD_LIST_OFFSET || d->data()[off] != TAG_CLASS) continue;
        Expected<const Class*> c = d->classAt(off);
        if (c && matches((*c)->javaName(), (*c)->signature)) classes.insert(off);
    }
    Instances found;
    found.pattern = pattern;
    for (uint64_t off : g.records()) {
        if (off == THREAD_LIST_OFFSET) continue;
        uint8_t tag = d->data()[off];
        Value v;
        v.offset = off;
        v.tag = tag;
        if (tag == TAG_OBJECT) {
            Expected<Object> o = d->object(off);
            // The class offset is signed, so zero and negative values are rejected before the
            // cast, which would turn a negative one into a huge offset.
            if (!o || o->classOffset <= 0 || !classes.count(static_cast<uint64_t>(o->classOffset)))
                continue;
            if (!field.empty() && !whereMatches(*d, off, field, want)) continue;
            v.kind = ValueKind::Object;
        } else if (tag == TAG_OBJECT_ARRAY) {
            // Object arrays are matched through their class record like objects, but they have no
            // named fields, so a --where filter drops them.
            Expected<Array> arr = d->array(off);
            if (!arr || arr->classOffset <= 0 ||
                !classes.count(static_cast<uint64_t>(arr->classOffset)) || !field.empty())
                continue;
            v.kind = ValueKind::Array;
        } else if (isPrimitiveArrayTag(tag)) {
            // Primitive arrays are matched by a signature built from the tag, not by a class
            // record. The letters must stay in the order of the array tags: TAG_BYTE_ARRAY itself
            // gives "[B", and the tag 4 above it gives "[I".
            std::string sig = "[" + std::string(1, "BCDFIJLSZ"[tag - TAG_BYTE_ARRAY]);
            if (!matches(javaTypeName(sig), sig) || !field.empty()) continue;
            v.kind = ValueKind::Array;
        } else {
            continue;
        }
        // Counted before the limit is applied, so the total stays exact when the list is cut.
        ++found.count;
        if (!limit || found.shown.size() < limit) found.shown.push_back(v);
    }
    found.dump = &*d;
    found.file = a.positional[0];
    // An empty class set is not enough to report an error: int[] can match arrays here without any
    // class record having matched.
    found.noClass = classes.empty() && found.count == 0;
    return render(a, found);
}

// ---- refs -------------------------------------------------------------------

int runRefs(const Verb& verb, const Args& a) {
    uint64_t limit = 0;
    if (!numberOption(a, "limit", limit)) return usageError(verb, "--limit takes a number");
    if (a.positional.size() != 2) return usageError(verb, "refs takes FILE and OFFSET");
    // Parsed once before the dump is opened, so a mistyped offset is a usage error straight away.
    // The value is dropped, as recordOperand parses the text again.
    uint64_t probe = 0;
    if (!parseNumber(a.positional[1], probe))
        return usageError(verb, "OFFSET must be a number, not \"" + a.positional[1] + "\"");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    Graph g = Graph::build(*d);
    uint64_t off = 0;
    int exit = 0;
    if (!recordOperand(verb, *d, g, a.positional[1], off, exit)) return exit;
    std::vector<uint64_t> slots = g.incoming(off);
    const uint64_t shown = limit ? std::min<uint64_t>(limit, slots.size()) : slots.size();
    References refs{&*d, off, {}, slots.size()};
    // Referrers are worked out just for the slots to be shown, while the count passed above covers
    // the full list.
    for (uint64_t i = 0; i < shown; ++i) refs.shown.push_back(referrerOf(*d, g, slots[i]));
    return render(a, refs);
}

// ---- path -------------------------------------------------------------------

int runPath(const Verb& verb, const Args& a) {
    if (a.positional.size() != 2) return usageError(verb, "path takes FILE and OFFSET");
    uint64_t probe = 0;
    if (!parseNumber(a.positional[1], probe))
        return usageError(verb, "OFFSET must be a number, not \"" + a.positional[1] + "\"");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    Graph g = Graph::build(*d);
    uint64_t off = 0;
    int exit = 0;
    if (!recordOperand(verb, *d, g, a.positional[1], off, exit)) return exit;
    Path path{&*d, off, {}};
    // An empty result leaves path.steps empty, which the printers and exitStatus read as no root
    // reaching the record.
    for (uint64_t slot : shortestPath(*d, g, off)) {
        // What a step leads to: an array reached as an object by its array record.
        int64_t to;
        // Copied byte by byte because a slot can lie at any alignment in the dump, where reading
        // through an int64_t pointer would be undefined.
        std::memcpy(&to, d->data() + slot, 8);
        path.steps.push_back(
            PathStep{referrerOf(*d, g, slot), static_cast<uint64_t>(d->resolved(to))});
    }
    return render(a, path);
}

}  // namespace

// Ties the command's name, summary and help to its options, formats and run function. The option
// names must match the strings runInstances looks up, "where" and "limit".
const Verb INSTANCES_VERB = {
    "instances",
    "the objects of a class",
    "usage: pldr instances [--where=FIELD=VALUE] [--limit=N] [--format=text|json] FILE CLASS\n"
    "\n"
    "Lists the objects and arrays reached whose class is CLASS: a Java name\n"
    "(java.util.HashMap, int[]), a signature (Ljava/util/HashMap;), or a glob over\n"
    "Java names (java.util.*Map). -w/--where keeps the objects whose field FIELD\n"
    "holds VALUE: as the value prints (42, true, 'x', null, an enum's Type.NAME),\n"
    "the text of a string (without quotes), or the offset of an object or array\n"
    "(an array held through an Object-typed reference, written with its elements,\n"
    "by its object record's offset or by its array record's).\n"
    "-l/--limit N shows the first N (0, the default, for all).\n"
    "\n"
    "Text: one line per instance, \"OFFSET  VALUE\" with the value as `pldr threads`\n"
    "prints it, then \"N instances[, K shown]\". Exit status 1 when no class matches\n"
    "(the text says so on standard error, the JSON lists no instances).\n"
    "\n"
    "JSON (--format=json): {\"class\": CLASS, \"instances\": [VALUE], \"count\": N, "
    "\"shown\": K}\n"
    "with VALUE as in `pldr help threads`.\n",
    {{"where", 'w', true}, {"limit", 'l', true}},
    {"text", "json"},
    runInstances,
};

// The REF layout in this help describes what jsonReferrer writes, and the path help points here
// for it, so the three change together.
const Verb REFS_VERB = {
    "refs",
    "what refers to a record",
    "usage: pldr refs [--limit=N] [--format=text|json] FILE OFFSET\n"
    "\n"
    "Lists every slot that holds the offset of the record at OFFSET: object fields,\n"
    "array elements, static fields, locals (by thread, frame and name), thread\n"
    "objects, monitors, frames of threads, loaders and their classes. The index is\n"
    "built in one walk over the dump; references to primitive value records are\n"
    "not indexed, nor an object's reference to its class.\n"
    "\n"
    "Text: \"N references to RECORD:\" then one line per reference:\n"
    "  field next of foo.Main@1234\n"
    "  element 3 of java.lang.Object[10]@2345\n"
    "  static foo.Main.INSTANCE\n"
    "  local self of foo.Main.run (frame 1 of thread \"main\")\n"
    "  thread object of thread \"main\" / monitor owned by thread \"main\" /\n"
    "  monitor thread \"main\" waits for / frame 0 of thread \"main\" /\n"
    "  object of class loader@3456 / class slot 2 of class loader@3456 /\n"
    "  loader of class foo.Main@4567 / slot 0 of the thread list\n"
    "-l/--limit N shows the first N.\n"
    "\n"
    "JSON (--format=json): {\"target\": OFFSET, \"targetText\": S, \"references\": [REF],\n"
    "                       \"count\": N}\n"
    "  REF = {\"kind\": \"field\"|\"element\"|\"static\"|\"local\"|\"thread object\"|\n"
    "         \"owned monitor\"|\"contended monitor\"|\"frame\"|\"thread list\"|\"loader "
    "object\"|\n"
    "         \"loader class\"|\"class loader\"|\"other\", \"record\": OFFSET of the referring "
    "record,\n"
    "         \"slot\": OFFSET of the slot, \"index\": N, \"name\": S|null, \"thread\": "
    "OFFSET|null,\n"
    "         \"depth\": N (locals, frames), \"root\": B, \"text\": S as above}\n",
    {{"limit", 'l', true}},
    {"text", "json"},
    runRefs,
};

// The option list is empty because a chain is printed whole; runPath reads no limit.
const Verb PATH_VERB = {
    "path",
    "the shortest chain of references from a root to a record",
    "usage: pldr path [--format=text|json] FILE OFFSET\n"
    "\n"
    "Prints the shortest chain of references that leads from a root to the record\n"
    "at OFFSET. Roots are the locals of frames, static fields, thread objects,\n"
    "monitors (owned or waited for), and loaders' objects and classes.\n"
    "\n"
    "Text: one line per step, the root first: \"REFERENCE -> RECORD\", with REFERENCE\n"
    "as in `pldr refs`:\n"
    "  static foo.Main.CACHE -> java.util.HashMap(size=2)@1234\n"
    "  field table of java.util.HashMap(size=2)@1234 -> java.util.HashMap$Node[16]@2345\n"
    "  element 3 of java.util.HashMap$Node[16]@2345 -> java.util.HashMap$Node@3456\n"
    "\"no root reaches RECORD\" and exit status 1 when there is no chain.\n"
    "\n"
    "JSON (--format=json): {\"target\": OFFSET, \"targetText\": S,\n"
    "  \"steps\": [{\"from\": REF (as in `pldr help refs`), \"to\": OFFSET, \"toText\": S}]}\n",
    {},
    {"text", "json"},
    runPath,
};

}  // namespace pldrcli
