/*
 * Runs the Java program HeapOracle on a JVM heap dump and turns the text it prints into a
 * HeapGraph. readHeapGraph starts the child JVM through runHeapOracle, then parseGraph takes the
 * output line by line: splitOracleLine cuts a line at its tabs, and the first field says what the
 * rest describes. Records are joined by numeric id, and instance fields belong to the object line
 * before them, so the order of lines matters.
 */
#include "HeapOracle.h"

#include <gtest/gtest.h>

#include <sstream>

namespace peldortest {

CommandResult runHeapOracle(const std::vector<std::string>& args) {
    std::string jar = PELDOR_HEAP_JAR;
    if (jar.empty()) {
        ADD_FAILURE() << "VisualVM's heap library was not found at configure time: "
                         "install the Debian package visualvm (scripts/install-deps.sh)";
        return {};
    }
    std::vector<std::string> argv{Jdk::current().java(), "-Xmx2g", "-cp",
                                  jar + ":" + PELDOR_ORACLE_CLASSES, "HeapOracle"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
}

namespace {

// A backslash escapes the character after it: t gives a tab, n a newline, and anything else stands
// for itself, so a doubled backslash gives one. A lone backslash at the end is kept.
std::string unescape(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            o += c == 't' ? '\t' : c == 'n' ? '\n' : c;
        } else {
            o += s[i];
        }
    }
    return o;
}

}  // namespace

// Cuts first and unescapes each piece after, so an escaped tab inside a value does not split it.
// An empty line gives one empty field, so f[0] exists for every caller.
std::vector<std::string> splitOracleLine(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(unescape(line.substr(start, tab - start)));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// Hidden classes are "Foo+0x..." in the heap dump, "Foo.0x..." in a JVMTI
// signature and "Foo/0x..." in Class.getName(): one form for all three.
std::string canonicalName(std::string name) {
    for (char& c : name)
        if (c == '+' || c == '/') c = '.';
    return name;
}

namespace {

bool parseGraph(const std::string& text, HeapGraph& g) {
    std::istringstream in(text);
    // The object that following "field" lines add to. An array line clears it, so a field straight
    // after an array is reported as unexpected.
    GraphObject* last = nullptr;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = splitOracleLine(line);
        auto u = [&f](size_t i) { return std::stoull(f.at(i)); };
        auto n = [&f](size_t i) { return std::stoll(f.at(i)); };
        const std::string& kind = f[0];
        if (kind == "field" && last) {
            last->fields.push_back({u(2), f.at(3), f.at(4), f.at(5)});
        } else if (kind == "object") {
            last = &g.objects[u(1)];
            last->cls = u(2);
        } else if (kind == "array" || kind == "parray") {
            GraphObject& o = g.objects[u(1)];
            o.cls = u(2);
            o.kind = kind == "array" ? 'a' : 'p';
            o.length = n(3);
            const std::string& list = f.size() > 4 ? f[4] : std::string();
            if (o.kind == 'p') {
                // Primitive values stay as text; only reference arrays are split into ids,
                // "12,0,7" giving 12, 0 and 7.
                o.values = list;
            } else if (!list.empty()) {
                for (size_t at = 0;;) {
                    size_t comma = list.find(',', at);
                    o.elements.push_back(std::stoull(list.substr(at, comma - at)));
                    if (comma == std::string::npos) break;
                    at = comma + 1;
                }
            }
            last = nullptr;
        } else if (kind == "class") {
            GraphClass& c = g.classes[u(1)];
            c.name = canonicalName(f.at(2));
            c.loader = u(3);
            c.superclass = u(4);
            // A list, since classes of different loaders can share a name.
            g.classesByName[c.name].push_back(u(1));
        } else if (kind == "classfield") {
            g.classes[u(1)].fields.push_back(f.at(2) + " " + f.at(3));
        } else if (kind == "static") {
            // The dumper adds "<resolved_references>", "<init_lock>" and the like.
            if (f.at(2).empty() || f[2][0] == '<') continue;
            g.classes[u(1)].statics.push_back({0, f.at(2), f.at(3), f.at(4)});
        } else if (kind == "thread") {
            // Indexing alone creates the entry, so a thread without frames still counts.
            g.threads[u(1)];
        } else if (kind == "frame") {
            g.threads[u(1)].frames.push_back(
                {canonicalName(f.at(3)) + "." + f.at(4) + ":" + f.at(5)});
        } else if (kind == "local") {
            g.threads[u(1)].held[n(2)].push_back(u(3));
        } else {
            ADD_FAILURE() << "unexpected line from the heap library: " << line.substr(0, 200);
            return false;
        }
    }
    return true;
}

}  // namespace

// Lines are added to what graph already holds, so pass an empty one. After false it may be partly
// filled.
bool readHeapGraph(const std::string& path, HeapGraph& graph) {
    CommandResult r = runHeapOracle({"--graph", path});
    if (r.status != 0) {
        ADD_FAILURE() << "the heap library could not read " << path << ":\n"
                      << r.output.substr(0, 4000);
        return false;
    }
    return parseGraph(r.output, graph);
}

}  // namespace peldortest
