// pldr: reads dump files. Run `pldr help` for the verbs and their output.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pldr/Dump.h"
#include "pldr/Text.h"
#include "pldr/Verify.h"

namespace {

using namespace pldr;

const char* const kUsage =
    "usage: pldr VERB [OPTIONS] FILE [ARGS]\n"
    "\n"
    "Verbs:\n"
    "  verify FILE            check every record reachable from the thread list\n"
    "  summary FILE           creation time, size, counts, the biggest classes\n"
    "  threads FILE           every thread with its frames and live locals\n"
    "  histogram FILE         objects and arrays per class\n"
    "  show FILE OFFSET|CLASS one record, fields named and values resolved\n"
    "  help [VERB]            this text, or the text of one verb\n"
    "\n"
    "Every verb takes --help. Offsets are decimal (or 0x hexadecimal).\n"
    "Exit status: 0 done (verify: the dump is clean), 1 the dump is invalid,\n"
    "2 the file cannot be read as a dump, or the command line is wrong.\n";

const char* const kVerifyHelp =
    "usage: pldr verify [--max-errors=N] FILE\n"
    "\n"
    "Walks everything reachable from the thread list, the classes and the loaders\n"
    "and checks the rules of the file layouts: tags and bounds of every record, no\n"
    "UNWRITTEN_REF placeholder left in a slot, slot counts against the class chain,\n"
    "every value against the signature of its field or local, the class of a\n"
    "referenced object against the declared type where that can be known.\n"
    "\n"
    "Output: one line per problem, at most N of them (default 100, 0 for all):\n"
    "  offset 1234: slot 2 of object 1200 (field count I of Foo): expected 5 (TAG_INT) ...\n"
    "then, when problems were left out, \"... and K more errors\", and last:\n"
    "  verify: threads=T frames=F classes=C loaders=L objects=O arrays=A values=V errors=E\n"
    "Exit status: 0 clean, 1 invalid, 2 unreadable (with a message on stderr).\n";

const char* const kSummaryHelp =
    "usage: pldr summary [--top=N] FILE\n"
    "\n"
    "Output, one \"key: value\" per line:\n"
    "  file: PATH\n"
    "  size: BYTES bytes\n"
    "  created: YYYY-MM-DD HH:MM:SS UTC (SECONDS)\n"
    "  threads: T / frames: F / classes: C / loaders: L / objects: O / arrays: A / values: V\n"
    "  errors: E            (problems `pldr verify` would report)\n"
    "  top classes by instances:\n"
    "  then the N (default 10) biggest histogram lines, as in `pldr histogram`.\n";

const char* const kThreadsHelp =
    "usage: pldr threads FILE\n"
    "\n"
    "For each thread in list order, a block followed by an empty line:\n"
    "  \"NAME\" prio=P daemon=true|false state=STATE[ (DETAILS)] object=CLASS@OFFSET "
    "record=OFFSET\n"
    "    STATE is RUNNABLE, BLOCKED, WAITING, TIMED_WAITING, NEW or TERMINATED;\n"
    "    DETAILS lists sleeping, in Object.wait, parked, suspended, interrupted, in native\n"
    "  owns monitor: CLASS@OFFSET            (one line per owned monitor)\n"
    "  waiting for monitor: CLASS@OFFSET     (the contended monitor, if any)\n"
    "  at pkg.Class.method(Source.java:LINE) (one per frame, the top of the stack first;\n"
    "                                         (Native Method), (Source.java), (Unknown Source))\n"
    "      NAME = VALUE                      (one per live local, in table order)\n"
    "Values: true, -9000000000, 1.5, NaN, -0.0, 'Q', \"text\", int[3]{1, 2, 3},\n"
    "pkg.Foo@1234 (class and object record offset), null, <no record>.\n";

const char* const kHistogramHelp =
    "usage: pldr histogram [--sort=count|bytes|name] [--top=N] FILE\n"
    "\n"
    "Objects and arrays reached, per class (primitive arrays per type):\n"
    "       count        bytes  class\n"
    "          12          480  java.lang.String\n"
    "then a last line \"       total        BYTES  (K classes)\" with the sums.\n"
    "count: records reached; bytes: their size in the dump. Sorted by count\n"
    "(default; largest first), bytes (largest first) or name.\n";

const char* const kShowHelp =
    "usage: pldr show [--limit=N] FILE OFFSET|CLASS\n"
    "\n"
    "Prints the record at OFFSET (decimal or 0x hexadecimal), or the class record\n"
    "of CLASS (java.lang.String, int[], or a signature: Ljava/lang/String;): an object with its\n"
    "fields (\"  TYPE NAME = VALUE\"), an array with its elements (at most N, default\n"
    "100, 0 for all), a class with its fields, static values and methods, a thread\n"
    "as in `pldr threads`, a frame with its locals, a class loader with its classes,\n"
    "or a primitive value.\n";

int usage(const char* msg) {
    std::fprintf(stderr, "pldr: %s\n%s", msg, kUsage);
    return 2;
}

bool parseNumber(const std::string& s, uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || s[0] == '-') return false;
    out = v;
    return true;
}

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool help = false;
    std::string bad;
};

Args parseArgs(int argc, char** argv, int first, const std::vector<std::string>& known) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--help" || s == "-h") {
            a.help = true;
        } else if (s.rfind("--", 0) == 0 && s.size() > 2) {
            size_t eq = s.find('=');
            std::string key = s.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (std::find(known.begin(), known.end(), key) == known.end() ||
                eq == std::string::npos) {
                if (a.bad.empty()) a.bad = "unknown option " + s;
                continue;
            }
            a.options[key] = s.substr(eq + 1);
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

// Opens the dump or prints why not.
bool openDump(const std::string& path, std::optional<Dump>& out) {
    Expected<Dump> d = Dump::open(path);
    if (!d) {
        std::fprintf(stderr, "pldr: %s: %s\n", path.c_str(),
                     d.error().offset ? d.error().message().c_str() : d.error().what.c_str());
        return false;
    }
    out.emplace(std::move(*d));
    return true;
}

void printLine(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

std::string objectRef(const Dump& d, int64_t off) {
    if (off == 0) return "<no record>";
    if (off < 0) return "<bad offset " + std::to_string(off) + ">";
    return formatObjectRef(d, static_cast<uint64_t>(off));
}

std::string counts(const Counts& c) {
    return "threads=" + std::to_string(c.threads) + " frames=" + std::to_string(c.frames) +
           " classes=" + std::to_string(c.classes) + " loaders=" + std::to_string(c.loaders) +
           " objects=" + std::to_string(c.objects) + " arrays=" + std::to_string(c.arrays) +
           " values=" + std::to_string(c.values);
}

// ---- verify ---------------------------------------------------------------

int cmdVerify(const Args& a) {
    uint64_t maxErrors = 100;
    if (a.options.count("max-errors") && !parseNumber(a.options.at("max-errors"), maxErrors))
        return usage("--max-errors takes a number");
    if (a.positional.size() != 1) return usage("verify takes one FILE");
    std::optional<Dump> d;
    if (!openDump(a.positional[0], d)) return 2;
    uint64_t printed = 0;
    VerifyOptions opt;
    opt.keep = 0;
    opt.report = [&](const Diagnostic& dg) {
        if (maxErrors == 0 || printed < maxErrors) {
            printLine(dg.text());
            ++printed;
        }
    };
    VerifyResult r = verify(*d, opt);
    if (r.index.errors > printed)
        printLine("... and " + std::to_string(r.index.errors - printed) + " more errors");
    printLine("verify: " + counts(r.index.counts) + " errors=" + std::to_string(r.index.errors));
    return r.clean() ? 0 : 1;
}

// ---- histogram ------------------------------------------------------------

std::vector<HistogramEntry> sortedHistogram(const Index& ix, const std::string& sort) {
    std::vector<HistogramEntry> h = ix.histogram;
    if (sort == "name") {
        std::sort(h.begin(), h.end(), [](const HistogramEntry& x, const HistogramEntry& y) {
            return x.name != y.name ? x.name < y.name : x.classOffset < y.classOffset;
        });
    } else if (sort == "bytes") {
        std::sort(h.begin(), h.end(), [](const HistogramEntry& x, const HistogramEntry& y) {
            if (x.bytes != y.bytes) return x.bytes > y.bytes;
            return x.name != y.name ? x.name < y.name : x.classOffset < y.classOffset;
        });
    } else {
        std::sort(h.begin(), h.end(), [](const HistogramEntry& x, const HistogramEntry& y) {
            if (x.count != y.count) return x.count > y.count;
            return x.name != y.name ? x.name < y.name : x.classOffset < y.classOffset;
        });
    }
    return h;
}

void printHistogram(const std::vector<HistogramEntry>& h, uint64_t top, bool total) {
    std::printf("%10s %12s  %s\n", "count", "bytes", "class");
    uint64_t n = 0, bytes = 0;
    for (const HistogramEntry& e : h) {
        n += e.count;
        bytes += e.bytes;
    }
    size_t shown = top ? std::min<size_t>(h.size(), top) : h.size();
    for (size_t i = 0; i < shown; ++i)
        std::printf("%10llu %12llu  %s\n", static_cast<unsigned long long>(h[i].count),
                    static_cast<unsigned long long>(h[i].bytes), h[i].name.c_str());
    if (total)
        std::printf("%10llu %12llu  (%zu classes)\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(bytes), h.size());
}

int cmdHistogram(const Args& a) {
    std::string sort = a.options.count("sort") ? a.options.at("sort") : "count";
    if (sort != "count" && sort != "name" && sort != "bytes")
        return usage("--sort takes count, bytes or name");
    uint64_t top = 0;
    if (a.options.count("top") && !parseNumber(a.options.at("top"), top))
        return usage("--top takes a number");
    if (a.positional.size() != 1) return usage("histogram takes one FILE");
    std::optional<Dump> d;
    if (!openDump(a.positional[0], d)) return 2;
    const Index& ix = d->index();
    printHistogram(sortedHistogram(ix, sort), top, true);
    return 0;
}

// ---- summary --------------------------------------------------------------

int cmdSummary(const Args& a) {
    uint64_t top = 10;
    if (a.options.count("top") && !parseNumber(a.options.at("top"), top))
        return usage("--top takes a number");
    if (a.positional.size() != 1) return usage("summary takes one FILE");
    std::optional<Dump> d;
    if (!openDump(a.positional[0], d)) return 2;
    const Index& ix = d->index();
    std::printf("file: %s\n", a.positional[0].c_str());
    std::printf("size: %llu bytes\n", static_cast<unsigned long long>(d->size()));
    auto t = static_cast<time_t>(d->header().created);
    struct tm tmv;
    char buf[64] = "?";
    if (gmtime_r(&t, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    std::printf("created: %s UTC (%lld)\n", buf, static_cast<long long>(d->header().created));
    const Counts& c = ix.counts;
    std::printf(
        "threads: %llu\nframes: %llu\nclasses: %llu\nloaders: %llu\nobjects: %llu\n"
        "arrays: %llu\nvalues: %llu\nerrors: %llu\n",
        static_cast<unsigned long long>(c.threads), static_cast<unsigned long long>(c.frames),
        static_cast<unsigned long long>(c.classes), static_cast<unsigned long long>(c.loaders),
        static_cast<unsigned long long>(c.objects), static_cast<unsigned long long>(c.arrays),
        static_cast<unsigned long long>(c.values), static_cast<unsigned long long>(ix.errors));
    if (ix.incomplete()) {
        std::printf("incomplete: writing stopped at offset %llu, %llu slots never patched\n",
                    static_cast<unsigned long long>(ix.writtenEnd),
                    static_cast<unsigned long long>(ix.unpatchedSlots));
    }
    std::printf("top classes by instances:\n");
    printHistogram(sortedHistogram(ix, "count"), top, false);
    return ix.errors ? 1 : 0;
}

// ---- threads --------------------------------------------------------------

std::string frameLine(const Dump& d, const Frame& f) {
    std::string cls = "?", source;
    Expected<const Class*> c = f.declaringClass();
    if (c) {
        cls = (*c)->javaName();
        if ((*c)->sourceFile != "NoSource") source = std::string((*c)->sourceFile);
    }
    std::string where;
    if (f.isNative()) {
        where = "Native Method";
    } else {
        Expected<int32_t> line = f.line();
        int32_t ln = line ? *line : -1;
        if (source.empty())
            where = "Unknown Source";
        else if (ln >= 0)
            where = source + ":" + std::to_string(ln);
        else
            where = source;
    }
    (void)d;
    return "at " + cls + "." + std::string(f.methodName) + "(" + where + ")";
}

void printLocals(const Dump& d, const Frame& f, const char* indent) {
    Expected<std::vector<Local>> locals = f.locals();
    if (!locals) {
        printLine(std::string(indent) + "<error: " + locals.error().message() + ">");
        return;
    }
    for (const Local& l : *locals) {
        std::string name = l.variable ? std::string(l.name) : "slot" + std::to_string(l.slot);
        printLine(std::string(indent) + name + " = " + formatValue(d, l.value));
    }
}

void printThread(const Dump& d, const Thread& t) {
    std::string head = "\"" + std::string(t.name) + "\" prio=" + std::to_string(t.priority) +
                       " daemon=" + (t.isDaemon() ? "true" : "false") +
                       " state=" + threadStateName(t.state);
    std::string details = threadStateDetails(t.state);
    if (!details.empty()) head += " (" + details + ")";
    head += " object=" + objectRef(d, t.objectOffset) + " record=" + std::to_string(t.offset);
    printLine(head);
    for (int64_t m : t.ownedMonitors()) printLine("  owns monitor: " + objectRef(d, m));
    if (t.contendedMonitor) printLine("  waiting for monitor: " + objectRef(d, t.contendedMonitor));
    Expected<std::vector<Frame>> frames = t.frames();
    if (!frames) {
        printLine("  <error: " + frames.error().message() + ">");
        return;
    }
    for (const Frame& f : *frames) {
        printLine("  " + frameLine(d, f));
        printLocals(d, f, "      ");
    }
}

int cmdThreads(const Args& a) {
    if (a.positional.size() != 1) return usage("threads takes one FILE");
    std::optional<Dump> d;
    if (!openDump(a.positional[0], d)) return 2;
    Expected<std::vector<Thread>> threads = d->threads();
    if (!threads) {
        printLine("<error: " + threads.error().message() + ">");
        return 1;
    }
    for (const Thread& t : *threads) {
        printThread(*d, t);
        printLine("");
    }
    return 0;
}

// ---- show -----------------------------------------------------------------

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

int showObject(const Dump& d, uint64_t off) {
    Expected<Object> o = d.object(off);
    if (!o) {
        printLine("<error: " + o.error().message() + ">");
        return 1;
    }
    printLine("object @" + std::to_string(off) + " " + classRef(d, o->classOffset) + ", " +
              std::to_string(o->slotCount) + " slots");
    Expected<std::vector<FieldValue>> fields = o->fields();
    if (!fields) {
        printLine("  <error: " + fields.error().message() + ">");
        for (uint32_t k = 0; k < o->slotCount; ++k)
            printLine("  slot " + std::to_string(k) + " = " + std::to_string(o->slot(k)));
        return 1;
    }
    for (const FieldValue& f : *fields)
        printLine("  " + javaTypeName(f.field->signature) + " " + std::string(f.field->name) +
                  " = " + formatValue(d, f.value));
    Expected<const Class*> c = o->klass();
    if (c && (*c)->signature == "Ljava/lang/String;") {
        Expected<std::string> s = d.stringValue(off);
        printLine("  text = " + (s ? quoteString(*s) : "<error: " + s.error().message() + ">"));
    }
    return 0;
}

int showArray(const Dump& d, uint64_t off, uint64_t limit) {
    Expected<Array> a = d.array(off);
    if (!a) {
        printLine("<error: " + a.error().message() + ">");
        return 1;
    }
    Expected<std::string> sig = a->signature();
    printLine("array @" + std::to_string(off) + " " +
              (sig ? javaTypeName(*sig) : std::string("?")) + " length " +
              std::to_string(a->length) +
              (a->isObjectArray() ? ", class " + classRef(d, a->classOffset) : std::string()));
    uint64_t shown = limit ? std::min<uint64_t>(limit, a->length) : a->length;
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

int showClass(const Dump& d, uint64_t off) {
    Expected<const Class*> ec = d.classAt(off);
    if (!ec) {
        printLine("<error: " + ec.error().message() + ">");
        return 1;
    }
    const Class& c = **ec;
    printLine("class @" + std::to_string(off) + " " + c.javaName());
    printLine("  signature: " + std::string(c.signature));
    printLine("  modifiers: " + hex(c.modifiers));
    printLine("  source: " + std::string(c.sourceFile));
    printLine("  generic: " + std::string(c.generic));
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
        printLine("    " + javaTypeName(f.signature) + " " + std::string(f.name) + " (modifiers " +
                  hex(f.modifiers) + ", id " + std::to_string(f.id) + ")");
    printLine("  static fields: " + std::to_string(c.staticFields.size()));
    for (size_t i = 0; i < c.staticFields.size(); ++i) {
        const FieldInfo& f = c.staticFields[i];
        Expected<Value> v = d.value(c.staticValues[i]);
        printLine("    static " + javaTypeName(f.signature) + " " + std::string(f.name) + " = " +
                  (v ? formatValue(d, *v) : "<error: " + v.error().message() + ">"));
    }
    printLine("  methods: " + std::to_string(c.methods.size()));
    for (const MethodInfo& m : c.methods) {
        printLine("    " + std::string(m.name) + std::string(m.signature) + " (modifiers " +
                  hex(m.modifiers) + ", id " + std::to_string(m.id) + ", " +
                  std::to_string(m.localCount) + " locals, " + std::to_string(m.lineCount) +
                  " lines)");
        for (const LocalVariableInfo& v : c.locals(m))
            printLine("      local " + std::string(v.name) + " " + std::string(v.signature) +
                      " slot " + std::to_string(v.slot) + " from " + std::to_string(v.start) +
                      " length " + std::to_string(v.length));
        for (const LineNumberInfo& l : c.lines(m))
            printLine("      line " + std::to_string(l.line) + " at " + std::to_string(l.start));
    }
    return 0;
}

int showLoader(const Dump& d, uint64_t off) {
    Expected<ClassLoader> l = d.loader(off);
    if (!l) {
        printLine("<error: " + l.error().message() + ">");
        return 1;
    }
    printLine("class loader @" + std::to_string(off) + " " +
              (l->objectOffset ? objectRef(d, l->objectOffset) : std::string("(bootstrap)")) +
              ", " + std::to_string(l->classCount) + " classes");
    for (uint32_t i = 0; i < l->classCount; ++i) printLine("  " + classRef(d, l->classOffset(i)));
    return 0;
}

int cmdShow(const Args& a) {
    uint64_t limit = 100;
    if (a.options.count("limit") && !parseNumber(a.options.at("limit"), limit))
        return usage("--limit takes a number");
    if (a.positional.size() != 2) return usage("show takes FILE and OFFSET");
    uint64_t off = 0;
    const std::string& what = a.positional[1];
    bool byName = !what.empty() && !(what[0] >= '0' && what[0] <= '9');
    if (!byName && !parseNumber(what, off)) return usage("OFFSET must be a number");
    std::optional<Dump> d;
    if (!openDump(a.positional[0], d)) return 2;
    if (byName) {
        // A class name, "java.lang.String" or "Ljava/lang/String;", "int[]" or "[I".
        std::string sig = what;
        if (sig[0] != 'L' || sig.back() != ';') {
            if (sig[0] != '[') {
                for (const Class* c : d->classes())
                    if (c->javaName() == what) {
                        sig = std::string(c->signature);
                        break;
                    }
            }
        }
        Expected<const Class*> c = d->classBySignature(sig);
        if (!c) {
            std::fprintf(stderr, "pldr show: no class named %s in %s\n", what.c_str(),
                         a.positional[0].c_str());
            return 1;
        }
        off = (*c)->offset;
    }
    Expected<uint8_t> tag = d->tagAt(off);
    if (!tag) {
        printLine("<error: " + tag.error().message() + ">");
        return 1;
    }
    switch (*tag) {
        case TAG_OBJECT:
            return showObject(*d, off);
        case TAG_CLASS:
            return showClass(*d, off);
        case TAG_CLASS_LOADER:
            return showLoader(*d, off);
        case TAG_THREAD: {
            if (off == THREAD_LIST_OFFSET) {
                Expected<uint32_t> n = d->threadCount();
                if (!n) {
                    printLine("<error: " + n.error().message() + ">");
                    return 1;
                }
                printLine("thread list @32, " + std::to_string(*n) + " threads");
                for (uint32_t i = 0; i < *n; ++i)
                    printLine("  @" + std::to_string(*d->threadSlot(i)));
                return 0;
            }
            Expected<Thread> t = d->thread(off);
            if (!t) {
                printLine("<error: " + t.error().message() + ">");
                return 1;
            }
            printThread(*d, *t);
            return 0;
        }
        case TAG_FRAME: {
            Expected<Frame> f = d->frame(off);
            if (!f) {
                printLine("<error: " + f.error().message() + ">");
                return 1;
            }
            printLine("frame @" + std::to_string(off) + " method " + std::to_string(f->methodId) +
                      " " + frameLine(*d, *f) +
                      (f->localsTag == TAG_LOCALS ? " location " + std::to_string(f->location)
                                                  : std::string()));
            printLocals(*d, *f, "  ");
            return 0;
        }
        default:
            break;
    }
    if (isPrimitiveArrayTag(*tag) || *tag == TAG_OBJECT_ARRAY) return showArray(*d, off, limit);
    Expected<Value> v = d->value(static_cast<int64_t>(off));
    if (!v) {
        printLine("<error: " + v.error().message() + ">");
        return 1;
    }
    const char* name = tagName(*tag);
    printLine(std::string(name ? name : "?") + " @" + std::to_string(off) + " = " +
              formatValue(*d, *v));
    return 0;
}

struct Verb {
    const char* name;
    const char* help;
    std::vector<std::string> options;
    int (*run)(const Args&);
};

const std::vector<Verb>& verbs() {
    static const std::vector<Verb> v = {
        {"verify", kVerifyHelp, {"max-errors"}, cmdVerify},
        {"summary", kSummaryHelp, {"top"}, cmdSummary},
        {"threads", kThreadsHelp, {}, cmdThreads},
        {"histogram", kHistogramHelp, {"sort", "top"}, cmdHistogram},
        {"show", kShowHelp, {"limit"}, cmdShow},
    };
    return v;
}

const Verb* findVerb(const std::string& name) {
    for (const Verb& v : verbs())
        if (name == v.name) return &v;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("no verb given");
    std::string verb = argv[1];
    if (verb == "help" || verb == "--help" || verb == "-h") {
        if (argc > 2) {
            const Verb* v = findVerb(argv[2]);
            if (!v) return usage(("unknown verb \"" + std::string(argv[2]) + "\"").c_str());
            std::fputs(v->help, stdout);
        } else {
            std::fputs(kUsage, stdout);
        }
        return 0;
    }
    const Verb* v = findVerb(verb);
    if (!v) return usage(("unknown verb \"" + verb + "\"").c_str());
    Args a = parseArgs(argc, argv, 2, v->options);
    if (a.help) {
        std::fputs(v->help, stdout);
        return 0;
    }
    if (!a.bad.empty()) {
        std::fprintf(stderr, "pldr %s: %s\n%s", v->name, a.bad.c_str(), v->help);
        return 2;
    }
    int rc = v->run(a);
    std::fflush(stdout);
    return rc;
}
