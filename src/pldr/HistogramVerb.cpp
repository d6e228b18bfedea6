// pldr summary and pldr histogram: what the walk of the whole dump counted.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Json.h"
#include "Verbs.h"
#include "pldr/Provenance.h"
#include "pldr/Text.h"
#include "pldr/Verify.h"

namespace pldrcli {
namespace {

using namespace pldr;

std::vector<HistogramEntry> sortedHistogram(const Index& ix, const std::string& sort) {
    std::vector<HistogramEntry> h = ix.histogram;
    auto byName = [](const HistogramEntry& x, const HistogramEntry& y) {
        return x.name != y.name ? x.name < y.name : x.classOffset < y.classOffset;
    };
    if (sort == "name") {
        std::sort(h.begin(), h.end(), byName);
    } else if (sort == "bytes") {
        std::sort(h.begin(), h.end(), [&](const HistogramEntry& x, const HistogramEntry& y) {
            return x.bytes != y.bytes ? x.bytes > y.bytes : byName(x, y);
        });
    } else {
        std::sort(h.begin(), h.end(), [&](const HistogramEntry& x, const HistogramEntry& y) {
            return x.count != y.count ? x.count > y.count : byName(x, y);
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
                    static_cast<unsigned long long>(h[i].bytes), validUtf8(h[i].name).c_str());
    if (total)
        std::printf("%10llu %12llu  (%zu classes)\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(bytes), h.size());
}

void jsonHistogram(JsonOut& out, const std::vector<HistogramEntry>& h, uint64_t top) {
    size_t shown = top ? std::min<size_t>(h.size(), top) : h.size();
    out.beginArray();
    for (size_t i = 0; i < shown; ++i) {
        out.beginObject();
        out.key("class");
        out.str(h[i].name);
        out.key("classOffset");
        out.offset(h[i].classOffset);
        out.key("count");
        out.unum(h[i].count);
        out.key("bytes");
        out.unum(h[i].bytes);
        out.endObject();
    }
    out.endArray();
}

int runHistogram(const Verb& verb, const Args& a) {
    std::string sort = a.get("sort", "count");
    if (sort != "count" && sort != "name" && sort != "bytes")
        return usageError(verb, "--sort takes count, bytes or name");
    uint64_t top = 0;
    if (!numberOption(a, "top", top)) return usageError(verb, "--top takes a number");
    if (a.positional.size() != 1) return usageError(verb, "histogram takes one FILE");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    std::vector<HistogramEntry> h = sortedHistogram(d->index(), sort);
    const uint64_t unknown = d->index().arraysWithoutContents;
    if (a.format != "json") {
        printHistogram(h, top, true);
        std::fputs(sizeUnknownLine(unknown).c_str(), stdout);
        return 0;
    }
    uint64_t n = 0, bytes = 0;
    for (const HistogramEntry& e : h) {
        n += e.count;
        bytes += e.bytes;
    }
    JsonOut out;
    out.beginObject();
    out.key("classes");
    jsonHistogram(out, h, top);
    out.key("total");
    out.beginObject();
    out.key("count");
    out.unum(n);
    out.key("bytes");
    out.unum(bytes);
    out.key("classes");
    out.unum(h.size());
    out.endObject();
    out.key("arraysWithoutElements");
    out.unum(unknown);
    out.endObject();
    return 0;
}

int runSummary(const Verb& verb, const Args& a) {
    uint64_t top = 10;
    if (!numberOption(a, "top", top)) return usageError(verb, "--top takes a number");
    if (a.positional.size() != 1) return usageError(verb, "summary takes one FILE");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    const Index& ix = d->index();
    auto t = static_cast<time_t>(d->header().created);
    struct tm tmv;
    char buf[64] = "?";
    if (gmtime_r(&t, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    const Counts& c = ix.counts;
    if (a.format == "json") {
        JsonOut out;
        out.beginObject();
        out.key("file");
        out.str(a.positional[0]);
        out.key("size");
        out.unum(d->size());
        out.key("created");
        out.num(d->header().created);
        out.key("createdUtc");
        out.str(buf);
        const std::pair<const char*, uint64_t> fields[] = {
            {"threads", c.threads}, {"frames", c.frames},   {"classes", c.classes},
            {"loaders", c.loaders}, {"objects", c.objects}, {"arrays", c.arrays},
            {"values", c.values},   {"errors", ix.errors},
        };
        for (const auto& [name, value] : fields) {
            out.key(name);
            out.unum(value);
        }
        out.key("attachedWithoutLocals");
        out.boolean(attachedWithoutLocals(*d));
        out.key("incomplete");
        if (ix.incomplete()) {
            out.beginObject();
            out.key("writtenEnd");
            out.unum(ix.writtenEnd);
            out.key("unpatchedSlots");
            out.unum(ix.unpatchedSlots);
            out.endObject();
        } else {
            out.null();
        }
        out.key("arraysWithoutElements");
        out.unum(ix.arraysWithoutContents);
        out.key("topClasses");
        jsonHistogram(out, sortedHistogram(ix, "count"), top);
        out.endObject();
        return ix.errors ? 1 : 0;
    }
    std::printf("file: %s\n", a.positional[0].c_str());
    std::printf("size: %llu bytes\n", static_cast<unsigned long long>(d->size()));
    std::printf("created: %s UTC (%lld)\n", buf, static_cast<long long>(d->header().created));
    std::printf(
        "threads: %llu\nframes: %llu\nclasses: %llu\nloaders: %llu\nobjects: %llu\n"
        "arrays: %llu\nvalues: %llu\nerrors: %llu\n",
        static_cast<unsigned long long>(c.threads), static_cast<unsigned long long>(c.frames),
        static_cast<unsigned long long>(c.classes), static_cast<unsigned long long>(c.loaders),
        static_cast<unsigned long long>(c.objects), static_cast<unsigned long long>(c.arrays),
        static_cast<unsigned long long>(c.values), static_cast<unsigned long long>(ix.errors));
    if (attachedWithoutLocals(*d)) std::printf("%s\n", ATTACHED_NOTE);
    if (ix.incomplete()) {
        std::printf("incomplete: writing stopped at offset %llu, %llu slots never patched\n",
                    static_cast<unsigned long long>(ix.writtenEnd),
                    static_cast<unsigned long long>(ix.unpatchedSlots));
    }
    std::fputs(sizeUnknownLine(ix.arraysWithoutContents).c_str(), stdout);
    std::printf("top classes by instances:\n");
    printHistogram(sortedHistogram(ix, "count"), top, false);
    return ix.errors ? 1 : 0;
}

}  // namespace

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
