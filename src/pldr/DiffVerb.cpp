// pldr diff --content: whether two dumps hold the same content, wherever in
// their files the records stand; pldr diff --growth: what grew between two
// dumps of one JVM, by class.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "Render.h"
#include "Verbs.h"
#include "pldr/Diff.h"
#include "pldr/Graph.h"
#include "pldr/Growth.h"
#include "pldr/Retained.h"
#include "pldr/Text.h"

namespace pldrcli {

namespace {

using namespace pldr;

// ---- the models --------------------------------------------------------------

// A new instance of a class shown with its path: the record and the steps
// from a root to it in the second dump.
struct SampledInstance {
    // Where the record stands in the second dump's file.
    uint64_t offset;
    std::string object;              // "byte[300]@1475"
    std::vector<std::string> steps;  // "REFERRER -> RECORD", from the root; empty: none reaches it
};

// What runGrowth gathers and printText and writeJson present. In each pair, index 0 is the first
// dump (A) and index 1 the second (B).
struct GrowthReport {
    std::string files[2];
    // From the two file headers, in seconds since the epoch as utc() takes them.
    int64_t created[2] = {0, 0};
    std::string sort;  // bytes, retained or count
    GrowthComparison comparison;
    // At most comparison.classes.size(). `samples` must have at least this many entries, since
    // both writers index it by the row they are on.
    size_t shown = 0;  // the classes listed, the first of comparison.classes
    // Per class listed: its new instances with their paths, where asked for.
    std::vector<std::vector<SampledInstance>> samples;
};

// Gives the content comparison a type of its own, so that printText and exitStatus can be
// overloaded on it beside GrowthReport. There is no writeJson for it, hence runContent's refusal
// of other formats.
struct ContentReport {
    ContentComparison comparison;
};

// ---- building them ------------------------------------------------------------

// The shortest path from a root to `target` in the second dump, one step a line.
std::vector<std::string> pathLines(const Dump& d, const Graph& g, uint64_t target) {
    std::vector<std::string> lines;
    // Each slot is the place in the dump's bytes of an 8-byte reference, ordered from the root to
    // the target. No slots give no lines, which the text shows as "no root reaches it".
    for (uint64_t slot : shortestPath(d, g, target)) {
        int64_t to;
        // Copied out with memcpy because a slot in the file need not be aligned for an int64_t.
        std::memcpy(&to, d.data() + slot, 8);
        Expected<Referrer> r = referrerOf(d, g, slot);
        // A referrer that cannot be read does not end the path: its error text takes its place and
        // the record the step leads to is still shown.
        lines.push_back((r ? describeReferrer(d, *r) : "<error: " + r.error().message() + ">") +
                        " -> " + formatRecordRef(d, static_cast<uint64_t>(d.resolved(to))));
    }
    return lines;
}

// The samples of the first `withPaths` classes listed; the second dump's
// incoming references are indexed only when one of them has a sample.
void samplePaths(GrowthReport& report, const Dump& second, size_t withPaths) {
    const std::vector<ClassGrowth>& classes = report.comparison.classes;
    // One entry per class listed, not only per class with paths: those past `withPaths` stay
    // empty, and the writers take that as nothing to show. The caller keeps withPaths <= shown <=
    // classes.size(), which the indexing below relies on.
    report.samples.resize(report.shown);
    std::optional<Graph> graph;
    for (size_t i = 0; i < withPaths; ++i) {
        if (classes[i].sample.empty()) continue;
        // Built at the first sample met and reused for the later ones, since indexing covers the
        // whole dump.
        if (!graph) graph.emplace(Graph::build(second));
        for (uint64_t off : classes[i].sample)
            report.samples[i].push_back(
                {off, formatRecordRef(second, off), pathLines(second, *graph, off)});
    }
}

// ---- as text --------------------------------------------------------------------

std::string utc(int64_t seconds) {
    auto t = static_cast<time_t>(seconds);
    struct tm tmv;
    // The "?" remains when gmtime_r cannot express the time, so a header with an absurd creation
    // time prints "? UTC" instead of failing.
    char buf[32] = "?";
    if (gmtime_r(&t, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return std::string(buf) + " UTC";
}

std::string signedText(int64_t v) {
    // A negative number brings its own minus and zero gets no sign: 5 gives "+5", 0 gives "0", -3
    // gives "-3".
    return (v > 0 ? "+" : "") + std::to_string(v);
}

// One row of the table: count, bytes and retained in each dump with their
// changes, the new instances, the class.
void printRow(const uint64_t (&count)[2], const uint64_t (&bytes)[2], const uint64_t (&retained)[2],
              uint64_t added, const std::string& name) {
    auto change = [](const uint64_t(&v)[2]) {
        // Both sides become signed before the subtraction, so that a class that shrank gets a
        // negative change: 10 in A and 7 in B give -3.
        return signedText(static_cast<int64_t>(v[1]) - static_cast<int64_t>(v[0]));
    };
    // The widths are those of the heading line in printText; change both together or the columns
    // no longer line up. The class name comes last because its length is open. The casts make the
    // arguments fit %llu whatever type uint64_t is on the platform.
    std::printf(
        "%9llu %9llu %9s %12llu %12llu %12s %12llu %12llu %12s %9llu  %s\n",
        static_cast<unsigned long long>(count[0]), static_cast<unsigned long long>(count[1]),
        change(count).c_str(), static_cast<unsigned long long>(bytes[0]),
        static_cast<unsigned long long>(bytes[1]), change(bytes).c_str(),
        static_cast<unsigned long long>(retained[0]), static_cast<unsigned long long>(retained[1]),
        change(retained).c_str(), static_cast<unsigned long long>(added), validUtf8(name).c_str());
}

void printText(const GrowthReport& r) {
    const GrowthComparison& c = r.comparison;
    // The sort name is the user's own word, which runGrowth has already checked, so the headline
    // always agrees with the order of the rows.
    printLine("growth from " + r.files[0] + " (" + utc(r.created[0]) + ") to " + r.files[1] + " (" +
              utc(r.created[1]) + "), biggest change in " + r.sort + " first");
    // Between different JVM runs the method identifiers say little, so this is a note and the
    // table still follows.
    if (!c.sameJvm())
        printLine("note: the dumps come from different JVM runs: " +
                  std::to_string(c.methodsDiffering) + " of " + std::to_string(c.methodsCompared) +
                  " methods of the classes both hold have other identifiers");
    // Only a remark: A stays the first file named and B the second, and the changes are not turned
    // round.
    if (r.created[1] < r.created[0])
        printLine("note: the second dump was written before the first");
    std::printf("%9s %9s %9s %12s %12s %12s %12s %12s %12s %9s  %s\n", "count A", "count B",
                "change", "bytes A", "bytes B", "change", "retained A", "retained B", "change",
                "new", "class");
    // comparison.classes is already in the order asked for, so the first `shown` entries are the
    // ones with the biggest change.
    for (size_t i = 0; i < r.shown; ++i) {
        const ClassGrowth& g = c.classes[i];
        printRow(g.count, g.bytes, g.retained, g.added, g.name);
    }
    // The totals come from the comparison and are not summed from the rows above, which --top may
    // have cut: with 300 classes and 20 rows this line still covers all 300.
    const DumpTotals(&t)[2] = c.totals;
    const uint64_t count[2] = {t[0].count, t[1].count}, bytes[2] = {t[0].bytes, t[1].bytes},
                   retained[2] = {t[0].retained, t[1].retained};
    printRow(count, bytes, retained, c.added,
             "(" + std::to_string(c.classes.size()) + " classes, retained by the roots)");
    for (int s = 0; s < 2; ++s) {
        const std::string line = sizeUnknownLine(t[s].arraysWithoutContents);
        // printf and not printLine, because sizeUnknownLine ends its text with a newline already.
        if (!line.empty()) std::printf("%s %s", s == 0 ? "A:" : "B:", line.c_str());
    }
    for (size_t i = 0; i < r.shown; ++i) {
        const std::vector<SampledInstance>& sampled = r.samples[i];
        // Empty for classes past the first --paths ones and for those without a sampled new
        // instance; neither gets a heading.
        if (sampled.empty()) continue;
        const ClassGrowth& g = c.classes[i];
        printLine("");
        // The number in brackets counts all new instances, the one at the end only those sampled:
        // 12 new with a sample of 2 reads "(12 in B) ... the first 2:".
        printLine("new " + validUtf8(g.name) + " (" + std::to_string(g.added) +
                  " in B), the shortest path from a root to " +
                  (sampled.size() == 1 ? std::string("the first")
                                       : "the first " + std::to_string(sampled.size())) +
                  ":");
        for (const SampledInstance& instance : sampled) {
            printLine("  " + instance.object);
            if (instance.steps.empty()) printLine("    no root reaches it");
            for (const std::string& step : instance.steps) printLine("    " + step);
        }
    }
}

void printText(const ContentReport& r) {
    const ContentComparison& c = r.comparison;
    for (const ContentDifference& d : c.differences)
        printLine(validUtf8(d.where) + ": " + validUtf8(d.what));
    // differenceCount goes on past the differences kept for printing: 57 found with 20 kept ends
    // in "... 37 more differences".
    if (c.differenceCount > c.differences.size())
        printLine("... " + std::to_string(c.differenceCount - c.differences.size()) +
                  " more differences");
    const std::string counts =
        std::to_string(c.threads) + " threads, " + std::to_string(c.objects) + " objects, " +
        std::to_string(c.classes) + " classes, " + std::to_string(c.loaders) + " loaders";
    // The counts are printed in both cases, so that a reader can tell how much a verdict of "same
    // content" rests on.
    if (c.same())
        printLine("same content: " + counts);
    else
        printLine(std::to_string(c.differenceCount) + " differences (compared " + counts + ")");
}

// ---- as JSON --------------------------------------------------------------------

void jsonSide(JsonOut& out, const char* key, const uint64_t (&v)[2]) {
    out.key(key);
    out.beginObject();
    out.key("first");
    out.unum(v[0]);
    out.key("second");
    out.unum(v[1]);
    out.key("change");
    // num and not unum: the change is the one figure of the three that can be negative.
    out.num(static_cast<int64_t>(v[1]) - static_cast<int64_t>(v[0]));
    out.endObject();
}

// Writes one object: both dumps' totals, what the pairing found, then the classes listed. The key
// names and their nesting are described in DIFF_VERB's help, which has to change along with them.
void writeJson(JsonOut& out, const GrowthReport& r) {
    const GrowthComparison& c = r.comparison;
    out.beginObject();
    for (int s = 0; s < 2; ++s) {
        const DumpTotals& t = c.totals[s];
        out.key(s == 0 ? "first" : "second");
        out.beginObject();
        out.key("file");
        out.str(r.files[s]);
        out.key("created");
        out.num(r.created[s]);
        out.key("objects");
        out.unum(t.count);
        out.key("bytes");
        out.unum(t.bytes);
        out.key("retained");
        out.unum(t.retained);
        out.key("arraysWithoutElements");
        out.unum(t.arraysWithoutContents);
        out.endObject();
    }
    out.key("sameJvm");
    // What the text puts in a note is a field here, written whether or not the runs differ, so a
    // consumer need not test for its presence.
    out.boolean(c.sameJvm());
    out.key("methodsCompared");
    out.unum(c.methodsCompared);
    out.key("methodsDiffering");
    out.unum(c.methodsDiffering);
    out.key("sort");
    out.str(r.sort);
    out.key("paired");
    out.unum(c.paired);
    out.key("new");
    // The new instances over all classes; the "new" inside a class entry below counts that class
    // alone.
    out.unum(c.added);
    out.key("classes");
    out.beginArray();
    for (size_t i = 0; i < r.shown; ++i) {
        const ClassGrowth& g = c.classes[i];
        out.beginObject();
        out.key("class");
        out.str(g.name);
        jsonSide(out, "count", g.count);
        jsonSide(out, "bytes", g.bytes);
        jsonSide(out, "retained", g.retained);
        out.key("new");
        out.unum(g.added);
        out.key("sample");
        out.beginArray();
        // The array is opened and closed even without samples, so each class entry has a "sample"
        // key. A sample that no root reaches likewise has an empty "path".
        for (const SampledInstance& instance : r.samples[i]) {
            out.beginObject();
            out.key("offset");
            out.unum(instance.offset);
            out.key("object");
            out.str(instance.object);
            out.key("path");
            out.beginArray();
            for (const std::string& step : instance.steps) out.str(step);
            out.endArray();
            out.endObject();
        }
        out.endArray();
        out.endObject();
    }
    out.endArray();
    out.endObject();
}

int exitStatus(const GrowthReport&) {
    // Growth is a finding and not a failure, so a report that could be made ends with 0 whatever
    // it shows.
    return 0;
}

int exitStatus(const ContentReport& r) {
    // 1 tells a script that the dumps differ; 2 is kept for command lines and dumps that cannot be
    // used.
    return r.comparison.same() ? 0 : 1;
}

// ---- the verb ---------------------------------------------------------------------

// A dump the comparison cannot read, named with what and where.
int unreadable(const std::string& file, const Error& e) {
    // The status is returned so that a caller can report and leave in one statement.
    std::fprintf(stderr, "pldr diff: %s: %s\n", file.c_str(), e.message().c_str());
    return 2;
}

int runGrowth(const Verb& verb, const Args& a) {
    // The defaults for options left out: numberOption returns true for an absent option and does
    // not touch its variable. The help text repeats these numbers.
    uint64_t top = 20, sample = 2, paths = 3;
    if (!numberOption(a, "top", top)) return usageError(verb, "--top takes a number");
    if (!numberOption(a, "sample", sample)) return usageError(verb, "--sample takes a number");
    if (!numberOption(a, "paths", paths)) return usageError(verb, "--paths takes a number");
    const std::string by = a.get("sort", "bytes");
    // The options are all checked before a dump is opened, so that a typing mistake is reported at
    // once and not after two large files have been processed.
    GrowthOrder order = GrowthOrder::Bytes;
    if (by == "retained")
        order = GrowthOrder::Retained;
    else if (by == "count")
        order = GrowthOrder::Count;
    else if (by != "bytes")
        return usageError(verb, "--sort takes bytes, retained or count, not \"" + by + "\"");
    std::optional<Dump> first = openDump(a.positional[0]);
    // openDump has already printed the reason.
    if (!first) return 2;
    std::optional<Dump> second = openDump(a.positional[1]);
    if (!second) return 2;
    // Both are computed before either is checked; when both fail, only the first file is named.
    Expected<Retained> retained[2] = {computeRetained(*first), computeRetained(*second)};
    for (int s = 0; s < 2; ++s)
        if (!retained[s])
            return unreadable(a.positional[static_cast<size_t>(s)], retained[s].error());
    GrowthReport report;
    report.files[0] = a.positional[0];
    report.files[1] = a.positional[1];
    report.created[0] = first->header().created;
    report.created[1] = second->header().created;
    report.sort = by;
    // The comparison takes over both retained results, which must not be used after this call. The
    // dumps are only lent: the second is read again for the paths below.
    report.comparison = compareGrowth(*first, std::move(*retained[0]), *second,
                                      std::move(*retained[1]), static_cast<size_t>(sample), order);
    const size_t classes = report.comparison.classes.size();
    // 0 stands for all classes. With 35 classes, --top=20 lists 20, --top=0 lists 35 and --top=100
    // also lists 35.
    report.shown = top == 0 ? classes : std::min<size_t>(classes, static_cast<size_t>(top));
    // Paths are limited to the classes listed: --top=2 with --paths=3 yields paths for 2. This
    // bound is what samplePaths needs to stay within its vectors.
    samplePaths(report, *second, std::min<size_t>(report.shown, static_cast<size_t>(paths)));
    return render(a, report);
}

int runContent(const Verb& verb, const Args& a) {
    // parseArgs lets json through because the verb lists it for --growth, so it has to be turned
    // down here.
    if (a.format != "text") return usageError(verb, "--content writes text only");
    uint64_t keep = 20;
    if (!numberOption(a, "max", keep)) return usageError(verb, "--max takes a number");
    std::optional<Dump> first = openDump(a.positional[0]);
    if (!first) return 2;
    std::optional<Dump> second = openDump(a.positional[1]);
    if (!second) return 2;
    // The comparison starts at the thread lists: a dump whose list cannot be
    // read is named before it starts.
    const Dump* dumps[2] = {&*first, &*second};
    // Reading the lists up front ties an error to its file; an error from compareContent below is
    // printed without a file name.
    for (size_t s = 0; s < 2; ++s) {
        Expected<std::vector<Thread>> threads = dumps[s]->threads();
        if (!threads) return unreadable(a.positional[s], threads.error());
    }
    Expected<ContentComparison> c = compareContent(*first, *second, static_cast<size_t>(keep));
    if (!c) {
        std::fprintf(stderr, "pldr diff: %s\n", c.error().message().c_str());
        return 2;
    }
    // Needs no choice of format, since anything but text was refused above.
    return renderText(ContentReport{std::move(*c)});
}

int run(const Verb& verb, const Args& a) {
    if (a.positional.size() != 2) return usageError(verb, "diff takes two FILEs");
    // Equal when both are given and when neither is, so this one test leaves exactly one mode for
    // the line below.
    if (a.has("content") == a.has("growth"))
        return usageError(verb, "diff takes one of --content and --growth");
    return a.has("growth") ? runGrowth(verb, a) : runContent(verb, a);
}

}  // namespace

// The values stand in the order of Verb's fields. The help's lines before its first empty line are
// what usageOf prints after a usage error, so that empty line must stay right below the usage.
// Each option name must match the string the run functions look up, because an unmatched lookup
// just reads as "not given". help and format are missing from the options because parseArgs adds
// them, format only because the list of formats is not empty.
const Verb DIFF_VERB = {
    "diff",
    "whether two dumps hold the same content (--content), what grew (--growth)",
    "usage: pldr diff --content [--max=N] FILE1 FILE2\n"
    "       pldr diff --growth [--top=N] [--sort=bytes|retained|count] [--sample=K]\n"
    "                 [--paths=P] [--format=text|json] FILE1 FILE2\n"
    "\n"
    "--content compares what two dumps hold, not where it stands in their files:\n"
    "the same threads in the same order with the same states, monitors and frames,\n"
    "the same live locals with the same values, and behind every reference an\n"
    "object of the same class with the same field values, arrays with the same\n"
    "elements, the same classes (fields, methods, local variable and line tables,\n"
    "static values) and loaders. Records are paired where the two walks from the\n"
    "threads, classes and loaders first meet them; a reference that leads to\n"
    "another pair later is a difference. Method and field identifiers are compared\n"
    "too, so the two dumps must come from the same JVM run.\n"
    "Output: the first N differences (default 20), one a line,\n"
    "  WHERE: WHAT\n"
    "then \"same content: T threads, O objects, C classes, L loaders\" (exit 0), or\n"
    "\"D differences (compared ...)\" (exit 1). Option: -m/--max N.\n"
    "\n"
    "--growth tells what grew from FILE1 (A) to FILE2 (B), two dumps of one JVM,\n"
    "by class: the instances reached (count), their shallow sizes (bytes, the\n"
    "estimate of `pldr help hprof`) and their retained sizes by class (as\n"
    "`pldr retained --by=class` gives them) in A and in B, each with its change,\n"
    "and how many instances of B are new. The classes with the biggest change in\n"
    "bytes come first (--sort=retained or count for those), the first N shown\n"
    "(-t/--top, default 20, 0 for all), then a row of the totals (retained: by\n"
    "the roots). For the first P classes (--paths, default 3) it prints the\n"
    "shortest path from a root to each of the first K new instances (--sample,\n"
    "default 2, 0 for none) of the class in B, as `pldr path` does.\n"
    "\n"
    "Which instances are new: the file gives an object no identity that lasts\n"
    "from one dump to the next (no address, no hash; an offset is a place in one\n"
    "file). An instance of B is new when the walk that pairs the two dumps finds\n"
    "no instance of A in its place. The walk starts at the roots both dumps hold:\n"
    "classes by signature with their static fields and loader objects, threads\n"
    "by name with their thread objects, the frames from the bottom of each stack\n"
    "up while both run the same method, and their locals by slot; from a pair it\n"
    "pairs what the two records hold in the same field, or at the same array\n"
    "index, when it is of the same class. An object that moved (a map's entry\n"
    "after a rehash, a list's element after a removal) counts as new; counts,\n"
    "bytes and retained sizes do not depend on the pairing.\n"
    "\n"
    "A jmethodID stays the same for a JVM's whole run and differs between runs:\n"
    "when the methods of the classes both dumps hold have other identifiers, a\n"
    "\"note: the dumps come from different JVM runs\" line says how many. A dump\n"
    "without the elements of arrays held through Object-typed references adds\n"
    "its \"size unknown\" line (A: or B:), as `pldr histogram` does.\n"
    "\n"
    "Text:\n"
    "  growth from A (TIME) to B (TIME), biggest change in bytes first\n"
    "    count A   count B    change      bytes A      bytes B       change   retained A"
    "   retained B       change       new  class\n"
    "  then a row per class, the totals' row, and per class with paths:\n"
    "  new CLASS (N in B), the shortest path from a root to the first K:\n"
    "    OBJECT\n"
    "      REFERRER -> RECORD   (one line per step, as `pldr path` prints them)\n"
    "\n"
    "JSON (--format=json, --growth only):\n"
    "  {\"first\": DUMP, \"second\": DUMP, \"sameJvm\": B, \"methodsCompared\": N,\n"
    "   \"methodsDiffering\": N, \"sort\": S, \"paired\": N, \"new\": N,\n"
    "   \"classes\": [{\"class\": S, \"count\": CHANGE, \"bytes\": CHANGE, \"retained\": "
    "CHANGE,\n"
    "                \"new\": N, \"sample\": [{\"offset\": N, \"object\": S, \"path\": [S]}]}]}\n"
    "  (\"sample\" empty past the first P classes), the first N classes as in the text;\n"
    "  DUMP:   {\"file\", \"created\", \"objects\", \"bytes\", \"retained\", "
    "\"arraysWithoutElements\"}\n"
    "  CHANGE: {\"first\": N, \"second\": N, \"change\": N}\n"
    "Exit status 0, or 2 when a dump cannot be read.\n",
    {{"content", 0, false},
     {"growth", 0, false},
     {"max", 'm', true},
     {"top", 't', true},
     {"sort", 0, true},
     {"sample", 0, true},
     {"paths", 0, true}},
    {"text", "json"},
    run,
};

}  // namespace pldrcli
