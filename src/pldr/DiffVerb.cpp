// pldr diff --content: whether two dumps hold the same content, wherever in
// their files the records stand; pldr diff --growth: what grew between two
// dumps of one JVM, by class.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "Json.h"
#include "Verbs.h"
#include "pldr/Diff.h"
#include "pldr/Graph.h"
#include "pldr/Growth.h"
#include "pldr/Text.h"

namespace pldrcli {

namespace {

// ---- --growth ---------------------------------------------------------------

std::string utc(int64_t seconds) {
    auto t = static_cast<time_t>(seconds);
    struct tm tmv;
    char buf[32] = "?";
    if (gmtime_r(&t, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return std::string(buf) + " UTC";
}

std::string signedText(int64_t v) {
    return (v > 0 ? "+" : "") + std::to_string(v);
}

// One row of the table: count, bytes and retained in each dump with their
// changes, the new instances, the class.
void printRow(const uint64_t (&count)[2], const uint64_t (&bytes)[2], const uint64_t (&retained)[2],
              uint64_t added, const std::string& name) {
    auto change = [](const uint64_t(&v)[2]) {
        return signedText(static_cast<int64_t>(v[1]) - static_cast<int64_t>(v[0]));
    };
    std::printf("%9llu %9llu %9s %12llu %12llu %12s %12llu %12llu %12s %9llu  %s\n",
                static_cast<unsigned long long>(count[0]),
                static_cast<unsigned long long>(count[1]), change(count).c_str(),
                static_cast<unsigned long long>(bytes[0]),
                static_cast<unsigned long long>(bytes[1]), change(bytes).c_str(),
                static_cast<unsigned long long>(retained[0]),
                static_cast<unsigned long long>(retained[1]), change(retained).c_str(),
                static_cast<unsigned long long>(added), pldr::validUtf8(name).c_str());
}

// The shortest path from a root to `target` in the second dump, one step a line.
std::vector<std::string> pathLines(const pldr::Dump& d, const pldr::Graph& g, uint64_t target) {
    std::vector<std::string> lines;
    for (uint64_t slot : pldr::shortestPath(d, g, target)) {
        int64_t to;
        std::memcpy(&to, d.data() + slot, 8);
        pldr::Expected<pldr::Referrer> r = pldr::referrerOf(d, g, slot);
        lines.push_back(
            (r ? pldr::describeReferrer(d, *r) : "<error: " + r.error().message() + ">") + " -> " +
            pldr::formatRecordRef(d, static_cast<uint64_t>(d.resolved(to))));
    }
    return lines;
}

void jsonSide(JsonOut& out, const char* key, const uint64_t (&v)[2]) {
    out.key(key);
    out.beginObject();
    out.key("first");
    out.unum(v[0]);
    out.key("second");
    out.unum(v[1]);
    out.key("change");
    out.num(static_cast<int64_t>(v[1]) - static_cast<int64_t>(v[0]));
    out.endObject();
}

int runGrowth(const Verb& verb, const Args& a) {
    uint64_t top = 20, sample = 2, paths = 3;
    if (!numberOption(a, "top", top)) return usageError(verb, "--top takes a number");
    if (!numberOption(a, "sample", sample)) return usageError(verb, "--sample takes a number");
    if (!numberOption(a, "paths", paths)) return usageError(verb, "--paths takes a number");
    const std::string by = a.get("sort", "bytes");
    pldr::GrowthOrder order = pldr::GrowthOrder::Bytes;
    if (by == "retained")
        order = pldr::GrowthOrder::Retained;
    else if (by == "count")
        order = pldr::GrowthOrder::Count;
    else if (by != "bytes")
        return usageError(verb, "--sort takes bytes, retained or count, not \"" + by + "\"");
    std::optional<pldr::Dump> first = openDump(a.positional[0]);
    if (!first) return 2;
    std::optional<pldr::Dump> second = openDump(a.positional[1]);
    if (!second) return 2;
    pldr::Expected<pldr::GrowthComparison> c =
        pldr::compareGrowth(*first, *second, static_cast<size_t>(sample), order);
    if (!c) {
        std::fprintf(stderr, "pldr diff: %s\n", c.error().message().c_str());
        return 2;
    }
    const size_t shown = top == 0 ? c->classes.size()
                                  : std::min<size_t>(c->classes.size(), static_cast<size_t>(top));
    const size_t withPaths = std::min<size_t>(shown, static_cast<size_t>(paths));
    std::optional<pldr::Graph> graph;
    for (size_t i = 0; i < withPaths && sample > 0; ++i)
        if (!c->classes[i].sample.empty()) {
            graph.emplace(pldr::Graph::build(*second));
            break;
        }
    const pldr::DumpTotals(&t)[2] = c->totals;
    const bool older = second->header().created < first->header().created;

    if (a.format == "json") {
        JsonOut out;
        out.beginObject();
        const pldr::Dump* dumps[2] = {&*first, &*second};
        for (int s = 0; s < 2; ++s) {
            out.key(s == 0 ? "first" : "second");
            out.beginObject();
            out.key("file");
            out.str(a.positional[static_cast<size_t>(s)]);
            out.key("created");
            out.num(dumps[s]->header().created);
            out.key("objects");
            out.unum(t[s].count);
            out.key("bytes");
            out.unum(t[s].bytes);
            out.key("retained");
            out.unum(t[s].retained);
            out.key("arraysWithoutElements");
            out.unum(t[s].arraysWithoutContents);
            out.endObject();
        }
        out.key("sameJvm");
        out.boolean(c->sameJvm());
        out.key("methodsCompared");
        out.unum(c->methodsCompared);
        out.key("methodsDiffering");
        out.unum(c->methodsDiffering);
        out.key("sort");
        out.str(by);
        out.key("paired");
        out.unum(c->paired);
        out.key("new");
        out.unum(c->added);
        out.key("classes");
        out.beginArray();
        for (size_t i = 0; i < shown; ++i) {
            const pldr::ClassGrowth& g = c->classes[i];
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
            if (i < withPaths && graph) {
                for (uint64_t off : g.sample) {
                    out.beginObject();
                    out.key("offset");
                    out.unum(off);
                    out.key("object");
                    out.str(pldr::formatRecordRef(*second, off));
                    out.key("path");
                    out.beginArray();
                    for (const std::string& step : pathLines(*second, *graph, off)) out.str(step);
                    out.endArray();
                    out.endObject();
                }
            }
            out.endArray();
            out.endObject();
        }
        out.endArray();
        out.endObject();
        return 0;
    }

    printLine("growth from " + a.positional[0] + " (" + utc(first->header().created) + ") to " +
              a.positional[1] + " (" + utc(second->header().created) + "), biggest change in " +
              by + " first");
    if (!c->sameJvm())
        printLine(
            "note: the dumps come from different JVM runs: " + std::to_string(c->methodsDiffering) +
            " of " + std::to_string(c->methodsCompared) +
            " methods of the classes both hold have other identifiers");
    if (older) printLine("note: the second dump was written before the first");
    std::printf("%9s %9s %9s %12s %12s %12s %12s %12s %12s %9s  %s\n", "count A", "count B",
                "change", "bytes A", "bytes B", "change", "retained A", "retained B", "change",
                "new", "class");
    for (size_t i = 0; i < shown; ++i) {
        const pldr::ClassGrowth& g = c->classes[i];
        printRow(g.count, g.bytes, g.retained, g.added, g.name);
    }
    const uint64_t count[2] = {t[0].count, t[1].count}, bytes[2] = {t[0].bytes, t[1].bytes},
                   retained[2] = {t[0].retained, t[1].retained};
    printRow(count, bytes, retained, c->added,
             "(" + std::to_string(c->classes.size()) + " classes, retained by the roots)");
    for (int s = 0; s < 2; ++s) {
        const std::string line = sizeUnknownLine(t[s].arraysWithoutContents);
        if (!line.empty()) std::printf("%s %s", s == 0 ? "A:" : "B:", line.c_str());
    }
    if (!graph) return 0;
    for (size_t i = 0; i < withPaths; ++i) {
        const pldr::ClassGrowth& g = c->classes[i];
        if (g.sample.empty()) continue;
        printLine("");
        printLine("new " + pldr::validUtf8(g.name) + " (" + std::to_string(g.added) +
                  " in B), the shortest path from a root to " +
                  (g.sample.size() == 1 ? std::string("the first")
                                        : "the first " + std::to_string(g.sample.size())) +
                  ":");
        for (uint64_t off : g.sample) {
            printLine("  " + pldr::formatRecordRef(*second, off));
            std::vector<std::string> steps = pathLines(*second, *graph, off);
            if (steps.empty()) printLine("    no root reaches it");
            for (const std::string& step : steps) printLine("    " + step);
        }
    }
    return 0;
}

// ---- --content --------------------------------------------------------------

int run(const Verb& verb, const Args& a) {
    if (a.positional.size() != 2) return usageError(verb, "diff takes two FILEs");
    if (a.has("content") == a.has("growth"))
        return usageError(verb, "diff takes one of --content and --growth");
    if (a.has("growth")) return runGrowth(verb, a);
    if (a.format != "text") return usageError(verb, "--content writes text only");
    uint64_t keep = 20;
    if (!numberOption(a, "max", keep)) return usageError(verb, "--max takes a number");
    std::optional<pldr::Dump> first = openDump(a.positional[0]);
    if (!first) return 2;
    std::optional<pldr::Dump> second = openDump(a.positional[1]);
    if (!second) return 2;
    pldr::Expected<pldr::ContentComparison> c =
        pldr::compareContent(*first, *second, static_cast<size_t>(keep));
    if (!c) {
        std::fprintf(stderr, "pldr diff: %s\n", c.error().message().c_str());
        return 2;
    }
    for (const pldr::ContentDifference& d : c->differences) {
        printLine(pldr::validUtf8(d.where) + ": " + pldr::validUtf8(d.what));
    }
    if (c->differenceCount > c->differences.size()) {
        printLine("... " + std::to_string(c->differenceCount - c->differences.size()) +
                  " more differences");
    }
    const std::string counts =
        std::to_string(c->threads) + " threads, " + std::to_string(c->objects) + " objects, " +
        std::to_string(c->classes) + " classes, " + std::to_string(c->loaders) + " loaders";
    if (c->same()) {
        printLine("same content: " + counts);
        return 0;
    }
    printLine(std::to_string(c->differenceCount) + " differences (compared " + counts + ")");
    return 1;
}

}  // namespace

const Verb kDiffVerb = {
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
