// pldr summary and pldr histogram: what the walk of the whole dump counted.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Render.h"
#include "Verbs.h"
#include "pldr/Provenance.h"
#include "pldr/Text.h"
#include "pldr/Verify.h"

namespace pldrcli {
namespace {

using namespace pldr;

// Turns the class histogram and the counters in a dump's Index into two reports, each as text or
// JSON. A verb checks its options and its one FILE, opens the dump, copies what the report needs
// into a plain model (Histogram or Summary) and passes that to render. The printText, writeJson
// and exitStatus overloads read only the model, never the dump. Summary contains a Histogram, so
// both reports share the row printers and the rule for how many rows to show.
std::vector<HistogramEntry> sortedHistogram(const Index& ix, const std::string& sort) {
    std::vector<HistogramEntry> h = ix.histogram;
    // Two loaders can define classes of the same name, so classOffset decides between equal names.
    // std::sort is not stable: without this last key their order would be unspecified.
    auto byName = [](const HistogramEntry& x, const HistogramEntry& y) {
        return x.name != y.name ? x.name < y.name : x.classOffset < y.classOffset;
    };
    if (sort == "name") {
        std::sort(h.begin(), h.end(), byName);
    } else if (sort == "bytes") {
        // Largest first, ties by name: entries of 96, 480 and 480 bytes come out as the two of 480
        // in name order, then the one of 96.
        std::sort(h.begin(), h.end(), [&](const HistogramEntry& x, const HistogramEntry& y) {
            return x.bytes != y.bytes ? x.bytes > y.bytes : byName(x, y);
        });
    } else {
        // Any word other than name and bytes ends up here, so the caller has to reject unknown
        // words first, as runHistogram does.
        std::sort(h.begin(), h.end(), [&](const HistogramEntry& x, const HistogramEntry& y) {
            return x.count != y.count ? x.count > y.count : byName(x, y);
        });
    }
    return h;
}

// ---- the models --------------------------------------------------------------

struct Histogram {
    // Holds the full list even when top is set. The printers cut it, because the totals need the
    // rows that are not shown.
    std::vector<HistogramEntry> entries;  // in the order asked for
    uint64_t top = 0;                     // 0: all
    uint64_t arraysWithoutElements = 0;
};

// A snapshot of plain values, filled once by summaryOf, so that text and JSON report the same
// numbers.
struct Summary {
    std::string file;
    uint64_t size = 0;
    // Seconds since 1970 in UTC, as gmtime_r takes them; signed, so earlier times can be held too.
    int64_t created = 0;
    std::string createdUtc;  // "?" when the time cannot be told
    Counts counts;
    // Also decides the exit status: anything but 0 makes the verb return 1.
    uint64_t errors = 0;
    bool attachedWithoutLocals = false;
    bool incomplete = false;
    // This and unpatchedSlots are reported only when incomplete is set.
    uint64_t writtenEnd = 0;
    uint64_t unpatchedSlots = 0;
    uint64_t arraysWithoutElements = 0;
    Histogram topClasses;  // by instances
};

// The braces fill the fields in the order they are declared. top and arraysWithoutElements have
// the same type, so swapping those two in the struct would still compile and mix up the values.
Histogram histogramOf(const Index& ix, const std::string& sort, uint64_t top) {
    return Histogram{sortedHistogram(ix, sort), top, ix.arraysWithoutContents};
}

// Copies out of the index and the header; top is only passed on and limits nothing but the class
// rows.
Summary summaryOf(const Dump& d, const std::string& file, uint64_t top) {
    const Index& ix = d.index();
    Summary s;
    s.file = file;
    s.size = d.size();
    s.created = d.header().created;
    auto t = static_cast<time_t>(s.created);
    struct tm tmv;
    char buf[64] = "?";
    // gmtime_r returns null when the year does not fit struct tm, and buf then keeps its "?". A
    // created of 0 gives "1970-01-01 00:00:00". Even the longest year an int can hold leaves the
    // text far below 64 bytes.
    if (gmtime_r(&t, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    s.createdUtc = buf;
    s.counts = ix.counts;
    s.errors = ix.errors;
    s.attachedWithoutLocals = attachedWithoutLocals(d);
    s.incomplete = ix.incomplete();
    s.writtenEnd = ix.writtenEnd;
    s.unpatchedSlots = ix.unpatchedSlots;
    s.arraysWithoutElements = ix.arraysWithoutContents;
    // The sort word is fixed here because the text output announces these rows as the top classes
    // by instances.
    s.topClasses = histogramOf(ix, "count", top);
    return s;
}

// The number of rows to print, never more than there are: with 3 entries, top 10 gives 3, top 2
// gives 2 and top 0 gives 3.
size_t shownOf(const Histogram& h) {
    return h.top ? std::min<size_t>(h.entries.size(), h.top) : h.entries.size();
}

// Sums the hidden rows as well: counts of 12, 5 and 1 with --top=1 still total 18.
uint64_t totalCount(const Histogram& h) {
    uint64_t n = 0;
    for (const HistogramEntry& e : h.entries) n += e.count;
    return n;
}

// Covers the whole list like totalCount, so it can be larger than the sum of the rows printed.
uint64_t totalBytes(const Histogram& h) {
    uint64_t bytes = 0;
    for (const HistogramEntry& e : h.entries) bytes += e.bytes;
    return bytes;
}

// ---- as text ----------------------------------------------------------------

void printRows(const Histogram& h) {
    // The widths 10 and 12 are repeated in the row format below and in the total line; change them
    // together or the columns no longer line up.
    std::printf("%10s %12s  %s\n", "count", "bytes", "class");
    // The names go through validUtf8 here because printf writes bytes as they are; in JSON,
    // JsonOut::str does the same job.
    for (size_t i = 0; i < shownOf(h); ++i)
        std::printf("%10llu %12llu  %s\n", static_cast<unsigned long long>(h.entries[i].count),
                    static_cast<unsigned long long>(h.entries[i].bytes),
                    validUtf8(h.entries[i].name).c_str());
}

void printText(const Histogram& h) {
    printRows(h);
    // The number of classes is that of the full list, to match the two sums beside it.
    std::printf("%10llu %12llu  (%zu classes)\n", static_cast<unsigned long long>(totalCount(h)),
                static_cast<unsigned long long>(totalBytes(h)), h.entries.size());
    // fputs adds no line end, so the text is printed exactly as sizeUnknownLine returns it.
    std::fputs(sizeUnknownLine(h.arraysWithoutElements).c_str(), stdout);
}

void printText(const Summary& s) {
    const Counts& c = s.counts;
    std::printf("file: %s\n", s.file.c_str());
    std::printf("size: %llu bytes\n", static_cast<unsigned long long>(s.size));
    std::printf("created: %s UTC (%lld)\n", s.createdUtc.c_str(),
                static_cast<long long>(s.created));
    std::printf(
        "threads: %llu\nframes: %llu\nclasses: %llu\nloaders: %llu\nobjects: %llu\n"
        "arrays: %llu\nvalues: %llu\nerrors: %llu\n",
        static_cast<unsigned long long>(c.threads), static_cast<unsigned long long>(c.frames),
        static_cast<unsigned long long>(c.classes), static_cast<unsigned long long>(c.loaders),
        static_cast<unsigned long long>(c.objects), static_cast<unsigned long long>(c.arrays),
        static_cast<unsigned long long>(c.values), static_cast<unsigned long long>(s.errors));
    if (s.attachedWithoutLocals) std::printf("%s\n", ATTACHED_NOTE);
    // The offset and the slot count mean something only for a dump whose writing stopped early, so
    // a complete one gets no line.
    if (s.incomplete) {
        std::printf("incomplete: writing stopped at offset %llu, %llu slots never patched\n",
                    static_cast<unsigned long long>(s.writtenEnd),
                    static_cast<unsigned long long>(s.unpatchedSlots));
    }
    std::fputs(sizeUnknownLine(s.arraysWithoutElements).c_str(), stdout);
    std::printf("top classes by instances:\n");
    // Rows only: the total line belongs to printText for a Histogram and is not printed here.
    printRows(s.topClasses);
}

// ---- as JSON ----------------------------------------------------------------

void writeRows(JsonOut& out, const Histogram& h) {
    // Writes a bare array as a value, so inside an object the caller must write the key first, as
    // both writeJson overloads do.
    out.beginArray();
    for (size_t i = 0; i < shownOf(h); ++i) {
        const HistogramEntry& e = h.entries[i];
        out.beginObject();
        out.key("class");
        out.str(e.name);
        out.key("classOffset");
        // A row without a class record, such as that of a primitive array type, has offset 0 and
        // comes out as null.
        out.offset(e.classOffset);
        out.key("count");
        out.unum(e.count);
        out.key("bytes");
        out.unum(e.bytes);
        out.endObject();
    }
    out.endArray();
}

void writeJson(JsonOut& out, const Histogram& h) {
    out.beginObject();
    out.key("classes");
    writeRows(out, h);
    // The sums and the class count cover the full list, while the "classes" array above may have
    // been cut by --top.
    out.key("total");
    out.beginObject();
    out.key("count");
    out.unum(totalCount(h));
    out.key("bytes");
    out.unum(totalBytes(h));
    out.key("classes");
    out.unum(h.entries.size());
    out.endObject();
    out.key("arraysWithoutElements");
    out.unum(h.arraysWithoutElements);
    out.endObject();
}

void writeJson(JsonOut& out, const Summary& s) {
    const Counts& c = s.counts;
    out.beginObject();
    out.key("file");
    out.str(s.file);
    out.key("size");
    out.unum(s.size);
    out.key("created");
    out.num(s.created);
    out.key("createdUtc");
    out.str(s.createdUtc);
    // Pairs of JSON key and value, written in this order. errors comes from the Summary itself,
    // the others from its Counts.
    const std::pair<const char*, uint64_t> fields[] = {
        {"threads", c.threads}, {"frames", c.frames},   {"classes", c.classes},
        {"loaders", c.loaders}, {"objects", c.objects}, {"arrays", c.arrays},
        {"values", c.values},   {"errors", s.errors},
    };
    for (const auto& [name, value] : fields) {
        out.key(name);
        out.unum(value);
    }
    out.key("attachedWithoutLocals");
    out.boolean(s.attachedWithoutLocals);
    out.key("incomplete");
    // The key is already written and needs a value, so a complete dump gets null. Readers can test
    // this one key instead of looking for the inner two.
    if (s.incomplete) {
        out.beginObject();
        out.key("writtenEnd");
        out.unum(s.writtenEnd);
        out.key("unpatchedSlots");
        out.unum(s.unpatchedSlots);
        out.endObject();
    } else {
        out.null();
    }
    out.key("arraysWithoutElements");
    out.unum(s.arraysWithoutElements);
    out.key("topClasses");
    writeRows(out, s.topClasses);
    out.endObject();
}

// A histogram has no failing outcome of its own; errors in the dump do not show in this verb's
// status.
int exitStatus(const Histogram&) {
    return 0;
}

// Returns 1 rather than the number of errors, because a process status keeps only 8 bits: 256
// errors would read as 0, a success.
int exitStatus(const Summary& s) {
    return s.errors ? 1 : 0;
}

// ---- the verbs --------------------------------------------------------------

int runHistogram(const Verb& verb, const Args& a) {
    // The options and the argument count are checked before the dump is opened, so a mistyped
    // command fails without reading a possibly large file.
    std::string sort = a.get("sort", "count");
    if (sort != "count" && sort != "name" && sort != "bytes")
        return usageError(verb, "--sort takes count, bytes or name");
    // 0 is what shownOf takes as no limit, so a plain histogram lists every class.
    uint64_t top = 0;
    if (!numberOption(a, "top", top)) return usageError(verb, "--top takes a number");
    if (a.positional.size() != 1) return usageError(verb, "histogram takes one FILE");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    // The model holds copies of the entries, so nothing in it refers back to the index.
    return render(a, histogramOf(d->index(), sort, top));
}

int runSummary(const Verb& verb, const Args& a) {
    // Without --top ten classes are shown; --top=0 shows the full list.
    uint64_t top = 10;
    if (!numberOption(a, "top", top)) return usageError(verb, "--top takes a number");
    if (a.positional.size() != 1) return usageError(verb, "summary takes one FILE");
    std::optional<Dump> d = openDump(a.positional[0]);
    // Status 2 is for a dump that cannot be opened, apart from status 1, which exitStatus gives
    // for a dump that opened but has errors.
    if (!d) return 2;
    return render(a, summaryOf(*d, a.positional[0], top));
}

}  // namespace

// Ties the command name to its help, its options, its formats and runSummary. Scripts depend on
// the keys and line forms in the help text, so change it together with printText and writeJson for
// Summary.
const Verb SUMMARY_VERB = {
    "summary",
    "creation time, size, counts, the biggest classes",
    "usage: pldr summary [--top=N] [--format=text|json] FILE\n"
    "\n"
    "Output, one \"key: value\" per line:\n"
    "  file: PATH\n"
    "  size: BYTES bytes\n"
    "  created: YYYY-MM-DD HH:MM:SS UTC (SECONDS)\n"
    "  threads: T / frames: F / classes: C / loaders: L / objects: O / arrays: A / values: V\n"
    "  errors: E            (problems `pldr verify` would report)\n"
    "  attached to a running JVM: no local variables\n"
    "                       (when no method has a local variable table and no frame\n"
    "                        a local, while methods have line tables: what the agent\n"
    "                        writes when loaded into a running JVM)\n"
    "  top classes by instances:\n"
    "  then the N (default 10, -t) biggest histogram lines, as in `pldr histogram`.\n"
    "Exit status 1 when the dump has errors.\n"
    "\n"
    "JSON (--format=json): one object\n"
    "  {\"file\": PATH, \"size\": BYTES, \"created\": SECONDS, \"createdUtc\": \"YYYY-MM-DD "
    "HH:MM:SS\",\n"
    "   \"threads\": T, \"frames\": F, \"classes\": C, \"loaders\": L, \"objects\": O,\n"
    "   \"arrays\": A, \"values\": V, \"errors\": E, \"attachedWithoutLocals\": B,\n"
    "   \"topClasses\": [{\"class\": NAME, \"classOffset\": OFFSET|null, \"count\": N, "
    "\"bytes\": B}]}\n",
    {{"top", 't', true}},
    {"text", "json"},
    runSummary,
};

// The sort words in the help must stay the ones runHistogram accepts and sortedHistogram tells
// apart. The option names here are the ones runHistogram asks for, "sort" and "top".
const Verb HISTOGRAM_VERB = {
    "histogram",
    "objects and arrays per class",
    "usage: pldr histogram [--sort=count|bytes|name] [--top=N] [--format=text|json] FILE\n"
    "\n"
    "Objects and arrays reached, per class (primitive arrays per type):\n"
    "       count        bytes  class\n"
    "          12          480  java.lang.String\n"
    "then a last line \"       total        BYTES  (K classes)\" with the sums, and on a\n"
    "dump written without peldor.arrays=all a line \"size unknown: N arrays held through\n"
    "Object-typed references ...\": their bytes are those of their object records.\n"
    "count: records reached; bytes: their size in the dump (an array reached as an\n"
    "object with its array record). Sorted (-s) by count\n"
    "(default; largest first), bytes (largest first) or name; -t N shows the first N.\n"
    "\n"
    "JSON (--format=json): one object\n"
    "  {\"classes\": [{\"class\": NAME, \"classOffset\": OFFSET|null (primitive arrays),\n"
    "                \"count\": N, \"bytes\": B}],\n"
    "   \"total\": {\"count\": N, \"bytes\": B, \"classes\": K},\n"
    "   \"arraysWithoutElements\": N}\n",
    {{"sort", 's', true}, {"top", 't', true}},
    {"text", "json"},
    runHistogram,
};

}  // namespace pldrcli
