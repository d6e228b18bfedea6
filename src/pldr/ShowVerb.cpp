// pldr show: one record, fields named and values resolved.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "Json.h"
#include "Threads.h"
#include "Verbs.h"
#include "pldr/Graph.h"
#include "pldr/Text.h"

namespace pldrcli {
namespace {

using namespace pldr;

std::string hex(int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(v));
    return buf;
}

std::string classRef(const Dump& d, int64_t off) {
    if (off == 0) return "none";
    if (off < 0) return "<bad offset " + std::to_string(off) + ">";
    Expected<const Class*> c = d.classAt(static_cast<uint64_t>(off));
    if (!c) return "<error: " + c.error().message() + ">";
    return (*c)->javaName() + " @" + std::to_string(off);
}

std::string objectRef(const Dump& d, int64_t off) {
    if (off == 0) return "<no record>";
    if (off < 0) return "<bad offset " + std::to_string(off) + ">";
    return formatObjectRef(d, static_cast<uint64_t>(off));
}

// A record that cannot be read: in the text, or as "error" in the JSON object.
int fail(const Error& e, JsonOut* json) {
    if (json) {
        json->key("error");
        json->str(e.message());
    } else {
        printLine("<error: " + e.message() + ">");
    }
    return 1;
}

void jsonError(JsonOut& out, const Error& e) {
    out.key("error");
    out.str(e.message());
}

// ---- objects and arrays -----------------------------------------------------

constexpr const char* kElementsNotInDump =
    "elements not in the dump: an array held through an Object-typed reference (written "
    "under peldor.arrays=all)";

int showObject(const Dump& d, uint64_t off, JsonOut* json) {
    Expected<Object> o = d.object(off);
    if (!o) return fail(o.error(), json);
    Expected<std::vector<FieldValue>> fields = o->fields();
    Expected<const Class*> c = o->klass();
    bool isString = c && (*c)->signature == "Ljava/lang/String;";
    if (json) {
        json->key("record");
        json->str("object");
        json->key("offset");
        json->unum(off);
        json->key("class");
        if (c)
            json->str((*c)->javaName());
        else
            json->null();
        json->key("classOffset");
        json->offset(o->classOffset);
        json->key("slots");
        json->unum(o->slotCount);
        json->key("fields");
        json->beginArray();
        if (fields)
            for (const FieldValue& f : *fields) {
                json->beginObject();
                json->key("name");
                json->str(f.field->name);
                json->key("type");
                json->str(javaTypeName(f.field->signature));
                json->key("declaringClass");
                json->str(f.declaringClass->javaName());
                json->key("value");
                writeValue(*json, d, f.value);
                json->endObject();
            }
        json->endArray();
        if (d.arrayWithoutContents(off)) {
            json->key("withoutElements");
            json->boolean(true);
        }
        if (!fields) jsonError(*json, fields.error());
        if (isString) {
            Expected<std::string> s = d.stringValue(off);
            if (s) {
                json->key("text");
                json->str(*s);
            }
        }
        return fields ? 0 : 1;
    }
    printLine("object @" + std::to_string(off) + " " + classRef(d, o->classOffset) + ", " +
              std::to_string(o->slotCount) + " slots");
    if (!fields) {
        printLine("  <error: " + fields.error().message() + ">");
        for (uint32_t k = 0; k < o->slotCount; ++k)
            printLine("  slot " + std::to_string(k) + " = " + std::to_string(o->slot(k)));
        return 1;
    }
    for (const FieldValue& f : *fields)
        printLine("  " + javaTypeName(f.field->signature) + " " + validUtf8(f.field->name) + " = " +
                  formatValue(d, f.value));
    if (d.arrayWithoutContents(off)) printLine("  " + std::string(kElementsNotInDump));
    if (isString) {
        Expected<std::string> s = d.stringValue(off);
        printLine("  text = " + (s ? quoteString(*s) : "<error: " + s.error().message() + ">"));
    }
    return 0;
}

// The object record an array record stands beside, when the dump carries
// the elements of arrays reached as objects that way; 0 otherwise.
uint64_t objectRecordOf(const Dump& d, uint64_t arrayOffset) {
    if (!d.carriesArrays() || arrayOffset < HEADER_SIZE + 13) return 0;
    return d.contentsOf(arrayOffset - 13) == arrayOffset ? arrayOffset - 13 : 0;
}

int showArray(const Dump& d, uint64_t off, uint64_t limit, JsonOut* json) {
    Expected<Array> a = d.array(off);
    if (!a) return fail(a.error(), json);
    Expected<std::string> sig = a->signature();
    uint64_t shown = limit ? std::min<uint64_t>(limit, a->length) : a->length;
    const uint64_t objectRecord = objectRecordOf(d, off);
    if (json) {
        json->key("record");
        json->str("array");
        json->key("offset");
        json->unum(off);
        json->key("objectOffset");
        json->offset(static_cast<int64_t>(objectRecord));
        json->key("class");
        if (sig)
            json->str(javaTypeName(*sig));
        else
            json->null();
        json->key("length");
        json->unum(a->length);
        json->key("elements");
        json->beginArray();
        for (uint32_t i = 0; i < shown; ++i) {
            Expected<Value> v = a->element(i);
            if (v)
                writeValue(*json, d, *v);
            else
                json->null();
        }
        json->endArray();
        json->key("more");
        json->unum(a->length - shown);
        return 0;
    }
    printLine("array @" + std::to_string(off) + " " +
              (sig ? javaTypeName(*sig) : std::string("?")) + " length " +
              std::to_string(a->length) +
              (a->isObjectArray() ? ", class " + classRef(d, a->classOffset) : std::string()));
    for (uint32_t i = 0; i < shown; ++i) {
        Expected<Value> v = a->element(i);
        std::string text =
            !v ? "<error: " + v.error().message() + ">"
               : (a->isObjectArray() && v->kind == ValueKind::NoRecord ? "null"
                                                                       : formatValue(d, *v));
        printLine("  [" + std::to_string(i) + "] = " + text);
    }
    if (shown < a->length) printLine("  ... " + std::to_string(a->length - shown) + " more");
    return 0;
}

// ---- classes and loaders ----------------------------------------------------

void jsonField(JsonOut& j, const FieldInfo& f) {
    j.key("name");
    j.str(f.name);
    j.key("signature");
    j.str(f.signature);
    j.key("modifiers");
    j.num(f.modifiers);
    j.key("id");
    j.num(f.id);
}

int showClass(const Dump& d, uint64_t off, JsonOut* json) {
    Expected<const Class*> ec = d.classAt(off);
    if (!ec) return fail(ec.error(), json);
    const Class& c = **ec;
    if (json) {
        JsonOut& j = *json;
        j.key("record");
        j.str("class");
        j.key("offset");
        j.unum(off);
        j.key("name");
        j.str(c.javaName());
        j.key("signature");
        j.str(c.signature);
        j.key("modifiers");
        j.num(c.modifiers);
        j.key("source");
        if (c.sourceFile != "NoSource")
            j.str(c.sourceFile);
        else
            j.null();
        j.key("generic");
        j.str(c.generic);
        j.key("superclass");
        j.offset(c.superclass);
        j.key("interfaces");
        j.beginArray();
        for (int64_t i : c.interfaces) j.num(i);
        j.endArray();
        j.key("loader");
        j.offset(c.loader);
        j.key("instanceFields");
        j.beginArray();
        for (const FieldInfo& f : c.instanceFields) {
            j.beginObject();
            jsonField(j, f);
            j.endObject();
        }
        j.endArray();
        j.key("staticFields");
        j.beginArray();
        for (size_t i = 0; i < c.staticFields.size(); ++i) {
            j.beginObject();
            jsonField(j, c.staticFields[i]);
            j.key("value");
            Expected<Value> v = d.value(c.staticValues[i]);
            if (v)
                writeValue(j, d, *v);
            else
                j.null();
            j.endObject();
        }
        j.endArray();
        j.key("methods");
        j.beginArray();
        for (const MethodInfo& m : c.methods) {
            j.beginObject();
            j.key("name");
            j.str(m.name);
            j.key("signature");
            j.str(m.signature);
            j.key("modifiers");
            j.num(m.modifiers);
            j.key("id");
            j.num(m.id);
            j.key("locals");
            j.beginArray();
            for (const LocalVariableInfo& v : c.locals(m)) {
                j.beginObject();
                j.key("name");
                j.str(v.name);
                j.key("signature");
                j.str(v.signature);
                j.key("slot");
                j.num(v.slot);
                j.key("start");
                j.num(v.start);
                j.key("length");
                j.num(v.length);
                j.endObject();
            }
            j.endArray();
            j.key("lines");
            j.beginArray();
            for (const LineNumberInfo& l : c.lines(m)) {
                j.beginObject();
                j.key("line");
                j.num(l.line);
                j.key("start");
                j.num(l.start);
                j.endObject();
            }
            j.endArray();
            j.endObject();
        }
        j.endArray();
        return 0;
    }
    printLine("class @" + std::to_string(off) + " " + c.javaName());
    printLine("  signature: " + validUtf8(c.signature));
    printLine("  modifiers: " + hex(c.modifiers));
    printLine("  source: " + validUtf8(c.sourceFile));
    printLine("  generic: " + validUtf8(c.generic));
    printLine("  superclass: " + classRef(d, c.superclass));
    for (int64_t i : c.interfaces) printLine("  interface: " + classRef(d, i));
    std::string loader = c.loader == 0 ? "none" : "@" + std::to_string(c.loader);
    if (c.loader > 0) {
        Expected<ClassLoader> l = d.loader(static_cast<uint64_t>(c.loader));
        if (l) loader += l->objectOffset ? " " + objectRef(d, l->objectOffset) : " (bootstrap)";
    }
    printLine("  loader: " + loader);
    printLine("  instance fields: " + std::to_string(c.instanceFields.size()));
    for (const FieldInfo& f : c.instanceFields)
        printLine("    " + javaTypeName(f.signature) + " " + validUtf8(f.name) + " (modifiers " +
                  hex(f.modifiers) + ", id " + std::to_string(f.id) + ")");
    printLine("  static fields: " + std::to_string(c.staticFields.size()));
    for (size_t i = 0; i < c.staticFields.size(); ++i) {
        const FieldInfo& f = c.staticFields[i];
        Expected<Value> v = d.value(c.staticValues[i]);
        printLine("    static " + javaTypeName(f.signature) + " " + validUtf8(f.name) + " = " +
                  (v ? formatValue(d, *v) : "<error: " + v.error().message() + ">"));
    }
    printLine("  methods: " + std::to_string(c.methods.size()));
    for (const MethodInfo& m : c.methods) {
        printLine("    " + validUtf8(m.name) + validUtf8(m.signature) + " (modifiers " +
                  hex(m.modifiers) + ", id " + std::to_string(m.id) + ", " +
                  std::to_string(m.localCount) + " locals, " + std::to_string(m.lineCount) +
                  " lines)");
        for (const LocalVariableInfo& v : c.locals(m))
            printLine("      local " + validUtf8(v.name) + " " + validUtf8(v.signature) + " slot " +
                      std::to_string(v.slot) + " from " + std::to_string(v.start) + " length " +
                      std::to_string(v.length));
        for (const LineNumberInfo& l : c.lines(m))
            printLine("      line " + std::to_string(l.line) + " at " + std::to_string(l.start));
    }
    return 0;
}

int showLoader(const Dump& d, uint64_t off, JsonOut* json) {
    Expected<ClassLoader> l = d.loader(off);
    if (!l) return fail(l.error(), json);
    if (json) {
        json->key("record");
        json->str("loader");
        json->key("offset");
        json->unum(off);
        json->key("object");
        json->offset(l->objectOffset);
        json->key("classes");
        json->beginArray();
        for (uint32_t i = 0; i < l->classCount; ++i) json->offset(l->classOffset(i));
        json->endArray();
        return 0;
    }
    printLine("class loader @" + std::to_string(off) + " " +
              (l->objectOffset ? objectRef(d, l->objectOffset) : std::string("(bootstrap)")) +
              ", " + std::to_string(l->classCount) + " classes");
    for (uint32_t i = 0; i < l->classCount; ++i) printLine("  " + classRef(d, l->classOffset(i)));
    return 0;
}

// ---- threads and frames -----------------------------------------------------

int showThreadList(const Dump& d, JsonOut* json) {
    Expected<uint32_t> n = d.threadCount();
    if (!n) return fail(n.error(), json);
    if (json) {
        json->key("record");
        json->str("thread list");
        json->key("offset");
        json->unum(THREAD_LIST_OFFSET);
        json->key("threads");
        json->beginArray();
        for (uint32_t i = 0; i < *n; ++i) json->num(*d.threadSlot(i));
        json->endArray();
        return 0;
    }
    printLine("thread list @32, " + std::to_string(*n) + " threads");
    for (uint32_t i = 0; i < *n; ++i) printLine("  @" + std::to_string(*d.threadSlot(i)));
    return 0;
}

int showThread(const Dump& d, const Graph* graph, uint64_t off, JsonOut* json) {
    Expected<Thread> t = d.thread(off);
    if (!t) return fail(t.error(), json);
    ThreadLocks locks = locksOfThread(d, *t, graph);
    if (json) {
        json->key("record");
        json->str("thread");
        json->key("thread");
        writeThreadJson(*json, d, locks, ThreadForm{});
        return 0;
    }
    printThreadText(d, locks, ThreadForm{});
    return 0;
}

int showFrame(const Dump& d, uint64_t off, JsonOut* json) {
    Expected<Frame> f = d.frame(off);
    if (!f) return fail(f.error(), json);
    if (json) {
        json->key("record");
        json->str("frame");
        json->key("methodId");
        json->num(f->methodId);
        json->key("location");
        json->num(f->location);
        json->key("frame");
        writeFrameJson(*json, d, *f, nullptr, true);
        return 0;
    }
    printLine(
        "frame @" + std::to_string(off) + " method " + std::to_string(f->methodId) + " " +
        frameLine(*f) +
        (f->localsTag == TAG_LOCALS ? " location " + std::to_string(f->location) : std::string()));
    printFrameLocals(d, *f, "  ");
    return 0;
}

int showRecord(const Dump& d, const Graph* graph, uint64_t off, uint64_t limit, JsonOut* json) {
    Expected<uint8_t> tag = d.tagAt(off);
    if (!tag) return fail(tag.error(), json);
    if (off == THREAD_LIST_OFFSET) return showThreadList(d, json);
    switch (*tag) {
        case TAG_OBJECT:
            return showObject(d, off, json);
        case TAG_CLASS:
            return showClass(d, off, json);
        case TAG_CLASS_LOADER:
            return showLoader(d, off, json);
        case TAG_THREAD:
            return showThread(d, graph, off, json);
        case TAG_FRAME:
            return showFrame(d, off, json);
        default:
            break;
    }
    if (isPrimitiveArrayTag(*tag) || *tag == TAG_OBJECT_ARRAY)
        return showArray(d, off, limit, json);
    Expected<Value> v = d.value(static_cast<int64_t>(off));
    if (!v) return fail(v.error(), json);
    if (json) {
        json->key("record");
        json->str("value");
        json->key("offset");
        json->unum(off);
        json->key("value");
        writeValue(*json, d, *v);
        return 0;
    }
    const char* name = tagName(*tag);
    printLine(std::string(name ? name : "?") + " @" + std::to_string(off) + " = " +
              formatValue(d, *v));
    return 0;
}

int run(const Verb& verb, const Args& a) {
    uint64_t limit = 100;
    if (!numberOption(a, "limit", limit)) return usageError(verb, "--limit takes a number");
    if (a.positional.size() != 2) return usageError(verb, "show takes FILE and OFFSET or CLASS");
    uint64_t off = 0;
    const std::string& what = a.positional[1];
    bool byName = !what.empty() && !(what[0] >= '0' && what[0] <= '9');
    if (!byName && !parseNumber(what, off))
        return usageError(verb, "OFFSET must be a number, not \"" + what + "\"");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    std::optional<Graph> graph;
    if (byName) {
        // A class name, "java.lang.String" or "Ljava/lang/String;", "int[]" or "[I".
        std::string sig = what;
        if ((sig[0] != 'L' || sig.back() != ';') && sig[0] != '[') {
            for (const Class* c : d->classes())
                if (c->javaName() == what) {
                    sig = std::string(c->signature);
                    break;
                }
        }
        Expected<const Class*> c = d->classBySignature(sig);
        if (!c) {
            std::fprintf(stderr, "pldr show: no class named %s in %s\n", what.c_str(),
                         a.positional[0].c_str());
            return 1;
        }
        off = (*c)->offset;
    } else {
        // Only a record start names a record: anything else would read the
        // bytes of a slot or a count as a tag.
        graph.emplace(Graph::build(*d, GraphOptions{false}));
        const Graph& g = *graph;
        // The object record of an array reached as an object: the array
        // record beside it holds the elements and stands for it.
        const uint64_t contents = g.isRecord(off) ? 0 : d->contentsOf(off);
        if (contents != 0 && g.isRecord(contents)) {
            if (a.format == "json") {
                JsonOut out;
                out.beginObject();
                int rc = showArray(*d, contents, limit, &out);
                out.endObject();
                return rc;
            }
            Expected<Object> o = d->object(off);
            printLine("object @" + std::to_string(off) + " " +
                      classRef(*d, o ? o->classOffset : 0) +
                      ", 0 slots, its elements in the array record @" + std::to_string(contents));
            return showArray(*d, contents, limit, nullptr);
        }
        if (!g.isRecord(off)) {
            std::optional<uint64_t> holder = g.recordHolding(off);
            if (holder) {
                std::fprintf(stderr,
                             "pldr show: offset %llu is inside the record %s, which starts at "
                             "%llu\n",
                             static_cast<unsigned long long>(off),
                             formatRecordRef(*d, *holder).c_str(),
                             static_cast<unsigned long long>(*holder));
                return 1;
            }
            std::fprintf(stderr,
                         "pldr show: no record reached from the thread list starts at offset "
                         "%llu\n",
                         static_cast<unsigned long long>(off));
            return 1;
        }
    }
    if (a.format == "json") {
        JsonOut out;
        out.beginObject();
        int rc = showRecord(*d, graph ? &*graph : nullptr, off, limit, &out);
        out.endObject();
        return rc;
    }
    return showRecord(*d, graph ? &*graph : nullptr, off, limit, nullptr);
}

}  // namespace

const Verb kShowVerb = {
    "show",
    "one record, fields named and values resolved",
    "usage: pldr show [--limit=N] [--format=text|json] FILE OFFSET|CLASS\n"
    "\n"
    "Prints the record that starts at OFFSET (decimal or 0x hexadecimal), or the\n"
    "class record of CLASS (java.lang.String, int[], or a signature:\n"
    "Ljava/lang/String;): an object with its fields (\"  TYPE NAME = VALUE\"), an\n"
    "array with its elements (at most N, -l, default 100, 0 for all), a class with\n"
    "its fields, static values and methods, a thread as in `pldr threads`, a frame\n"
    "with its locals, a class loader with its classes, or a primitive value.\n"
    "An array held through an Object-typed reference has an object record of its\n"
    "class with 0 slots; where the dump carries its elements (peldor.arrays=all)\n"
    "the array record beside it is shown for either offset, and otherwise the\n"
    "object says that the elements are not in the dump.\n"
    "An OFFSET inside a record, or where no record reached from the thread list\n"
    "starts, is reported as such on standard error, with exit status 1.\n"
    "Values print as in `pldr threads`; the fields of the record itself are raw.\n"
    "\n"
    "JSON (--format=json): one object, {\"record\": KIND, ...} by kind:\n"
    "  \"object\": \"offset\", \"class\", \"classOffset\", \"slots\", \"fields\": [{\"name\", "
    "\"type\",\n"
    "            \"declaringClass\", \"value\": VALUE}], \"text\" (java.lang.String only),\n"
    "            \"withoutElements\": true (an array whose elements the dump lacks)\n"
    "  \"array\":  \"offset\", \"objectOffset\" (the object record it stands beside, or "
    "null),\n"
    "            \"class\", \"length\", \"elements\": [VALUE], \"more\": N not shown\n"
    "  \"class\":  \"offset\", \"name\", \"signature\", \"modifiers\", \"source\", "
    "\"generic\", \"superclass\",\n"
    "            \"interfaces\", \"loader\", \"instanceFields\": [{\"name\", \"signature\", "
    "\"modifiers\",\n"
    "            \"id\"}], \"staticFields\": [the same and \"value\": VALUE], \"methods\": "
    "[{\"name\",\n"
    "            \"signature\", \"modifiers\", \"id\", \"locals\": [{\"name\", "
    "\"signature\", \"slot\",\n"
    "            \"start\", \"length\"}], \"lines\": [{\"line\", \"start\"}]}]\n"
    "  \"loader\": \"offset\", \"object\", \"classes\": [OFFSET|null]\n"
    "  \"thread\": \"thread\": THREAD;  \"frame\": \"methodId\", \"location\", \"frame\": "
    "FRAME\n"
    "  \"thread list\": \"offset\", \"threads\": [OFFSET];  \"value\": \"offset\", "
    "\"value\": VALUE\n"
    "THREAD, FRAME and VALUE as in `pldr help threads`.\n",
    {{"limit", 'l', true}},
    {"text", "json"},
    run,
};

}  // namespace pldrcli
