// `pldr retained FILE [--top=N] [--by=root|class] [--format=json]`.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "Verbs.h"
#include "pldr/Dump.h"
#include "pldr/Retained.h"
#include "pldr/Text.h"

namespace pldrcli {

const char* const kRetainedHelp =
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
    "then \"total: R bytes retained by the roots, O objects, U unreached\".\n"
    "--format=json prints one JSON object instead: {\"total\":R,\"unreached\":U,\n"
    "\"objects\"|\"roots\"|\"classes\":[...]} with the same fields as the columns.\n"
    "Time O(E log N) (Lengauer-Tarjan); memory about 60 bytes per object.\n";

namespace {

using pldr::Retained;
using pldr::RetainedRoot;
using pldr::RootKind;

std::string json(std::string_view s) {
    std::string o = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += ch;
        }
    }
    return o + "\"";
}

std::string objectName(const pldr::Dump& d, uint64_t offset) {
    pldr::Expected<pldr::Value> v = d.value(static_cast<int64_t>(offset));
    if (v && v->kind == pldr::ValueKind::Array) {
        pldr::Expected<pldr::Array> a = d.array(offset);
        if (a) {
            pldr::Expected<std::string> sig = a->signature();
            std::string t = sig ? pldr::javaTypeName(*sig) : "?[]";
            return t.substr(0, t.size() - 1) + std::to_string(a->length) + "]@" +
                   std::to_string(offset);
        }
    }
    return pldr::formatObjectRef(d, offset);
}

struct RootText {
    const char* kind;
    std::string where;  // the root's own description, without the object
};

RootText describeRoot(const pldr::Dump& d, const std::vector<pldr::Thread>& threads,
                      const RetainedRoot& r) {
    auto threadName = [&](uint32_t t) {
        return t < threads.size() ? "\"" + std::string(threads[t].name) + "\"" : std::string("?");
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
            return {"static", "static " + (c ? (*c)->javaName() : std::string("?")) + "." + r.name};
        }
        case RootKind::Local:
            break;
    }
    std::string method = "?";
    pldr::Expected<pldr::Frame> f = d.frame(r.frameOffset);
    if (f) {
        pldr::Expected<const pldr::Class*> c = f->declaringClass();
        method = (c ? (*c)->javaName() : std::string("?")) + "." + std::string(f->methodName);
    }
    return {"local", "local " + r.name + " in " + method + ", frame " + std::to_string(r.frame) +
                         " of thread " + threadName(r.thread)};
}

}  // namespace

std::string biggestRetainedLocal(const pldr::Dump& d, const Retained& r, const pldr::Frame& f) {
    pldr::Expected<std::vector<pldr::Local>> locals = f.locals();
    if (!locals) return {};
    const pldr::Local* best = nullptr;
    uint64_t most = 0;
    for (const pldr::Local& l : *locals) {
        if (l.value.kind != pldr::ValueKind::Object && l.value.kind != pldr::ValueKind::Array)
            continue;
        uint32_t n = r.nodeOf(l.value.offset);
        if (n && (!best || r.retained[n] > most)) {
            best = &l;
            most = r.retained[n];
        }
    }
    if (!best) return {};
    std::string name =
        best->variable ? std::string(best->name) : "slot" + std::to_string(best->slot);
    return "biggest retained: " + name + " = " + pldr::formatValue(d, best->value) + ", " +
           std::to_string(most) + " bytes retained";
}

int retainedVerb(const std::vector<std::string>& args) {
    VerbArgs a = parseVerbArgs(args, {"top", "by", "format"});
    if (a.help) {
        std::fputs(kRetainedHelp, stdout);
        return 0;
    }
    auto bad = [](const std::string& why) {
        std::fprintf(stderr, "pldr retained: %s\n%s", why.c_str(), kRetainedHelp);
        return 2;
    };
    if (!a.bad.empty()) return bad(a.bad);
    unsigned long long top = 20;
    if (const std::string* t = a.option("top"); t && !parseCount(*t, top))
        return bad("--top takes a number");
    std::string by = a.option("by") ? *a.option("by") : "object";
    if (by != "object" && by != "root" && by != "class") return bad("--by takes root or class");
    std::string format = a.option("format") ? *a.option("format") : "text";
    if (format != "text" && format != "json") return bad("--format takes text or json");
    if (a.positional.size() != 1) return bad("retained takes one FILE");
    const std::string& path = a.positional[0];
    pldr::Expected<pldr::Dump> d = pldr::Dump::open(path, pldr::OpenMode::Streaming);
    if (!d) {
        std::fprintf(stderr, "pldr: %s: %s\n", path.c_str(),
                     d.error().offset ? d.error().message().c_str() : d.error().what.c_str());
        return 2;
    }
    pldr::Expected<Retained> r = pldr::computeRetained(*d);
    if (!r) {
        std::fprintf(stderr, "pldr retained: %s: %s\n", path.c_str(), r.error().message().c_str());
        return 1;
    }
    const bool js = format == "json";
    auto limit = [top](size_t n) { return top == 0 ? n : std::min<size_t>(n, top); };
    std::string list = js ? "{\"total\":" + std::to_string(r->retained[0]) +
                                ",\"unreached\":" + std::to_string(r->unreached)
                          : std::string();
    if (by == "object") {
        std::vector<uint32_t> order;
        for (uint32_t v = 1; v < r->size(); ++v)
            if (r->reached[v] && d->data()[r->offsets[v]] != pldr::TAG_CLASS) order.push_back(v);
        size_t n = limit(order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
                          order.end(), [&](uint32_t x, uint32_t y) {
                              if (r->retained[x] != r->retained[y])
                                  return r->retained[x] > r->retained[y];
                              return x < y;
                          });
        if (js)
            list += ",\"objects\":[";
        else
            std::printf("%12s %12s  %s\n", "retained", "shallow", "object");
        for (size_t i = 0; i < n; ++i) {
            uint32_t v = order[i];
            std::string name = objectName(*d, r->offsets[v]);
            if (js)
                list += std::string(i ? "," : "") + "{\"offset\":" + std::to_string(r->offsets[v]) +
                        ",\"object\":" + json(name) +
                        ",\"shallow\":" + std::to_string(r->shallow[v]) +
                        ",\"retained\":" + std::to_string(r->retained[v]) + "}";
            else
                std::printf("%12llu %12llu  %s\n", static_cast<unsigned long long>(r->retained[v]),
                            static_cast<unsigned long long>(r->shallow[v]), name.c_str());
        }
    } else if (by == "root") {
        pldr::Expected<std::vector<pldr::Thread>> threads = d->threads();
        std::vector<pldr::Thread> none;
        const std::vector<pldr::Thread>& ts = threads ? *threads : none;
        std::vector<size_t> order(r->roots.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            return r->retained[r->roots[x].node] > r->retained[r->roots[y].node];
        });
        size_t n = limit(order.size());
        if (js)
            list += ",\"roots\":[";
        else
            std::printf("%12s  %s\n", "retained", "root");
        for (size_t i = 0; i < n; ++i) {
            const RetainedRoot& root = r->roots[order[i]];
            RootText t = describeRoot(*d, ts, root);
            std::string name = objectName(*d, r->offsets[root.node]);
            uint64_t ret = r->retained[root.node];
            if (js)
                list += std::string(i ? "," : "") + "{\"kind\":" + json(t.kind) +
                        ",\"root\":" + json(t.where) +
                        ",\"offset\":" + std::to_string(r->offsets[root.node]) +
                        ",\"object\":" + json(name) + ",\"retained\":" + std::to_string(ret) + "}";
            else
                std::printf("%12llu  %s: %s\n", static_cast<unsigned long long>(ret),
                            t.where.c_str(), name.c_str());
        }
    } else {
        std::vector<pldr::ClassRetained> classes = pldr::retainedByClass(*d, *r);
        std::stable_sort(classes.begin(), classes.end(),
                         [](const pldr::ClassRetained& x, const pldr::ClassRetained& y) {
                             if (x.retained != y.retained) return x.retained > y.retained;
                             return x.name < y.name;
                         });
        size_t n = limit(classes.size());
        if (js)
            list += ",\"classes\":[";
        else
            std::printf("%12s %12s %10s  %s\n", "retained", "shallow", "count", "class");
        for (size_t i = 0; i < n; ++i) {
            const pldr::ClassRetained& c = classes[i];
            if (js)
                list += std::string(i ? "," : "") + "{\"class\":" + json(c.name) +
                        ",\"count\":" + std::to_string(c.count) +
                        ",\"shallow\":" + std::to_string(c.shallow) +
                        ",\"retained\":" + std::to_string(c.retained) + "}";
            else
                std::printf("%12llu %12llu %10llu  %s\n",
                            static_cast<unsigned long long>(c.retained),
                            static_cast<unsigned long long>(c.shallow),
                            static_cast<unsigned long long>(c.count), c.name.c_str());
        }
    }
    uint64_t objects = 0;
    for (uint32_t v = 1; v < r->size(); ++v)
        objects += r->reached[v] && d->data()[r->offsets[v]] != pldr::TAG_CLASS;
    if (js) {
        std::printf("%s]}\n", list.c_str());
    } else {
        std::printf("total: %llu bytes retained by the roots, %llu objects, %llu unreached\n",
                    static_cast<unsigned long long>(r->retained[0]),
                    static_cast<unsigned long long>(objects),
                    static_cast<unsigned long long>(r->unreached));
    }
    return 0;
}

}  // namespace pldrcli
