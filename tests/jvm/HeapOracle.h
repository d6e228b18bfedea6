// VisualVM's heap library, driven headlessly by tests/jvm/oracle/HeapOracle.java:
// running it on the JDK under test and reading its lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "JvmProcess.h"

namespace peldortest {

// HeapOracle with these arguments. When the library was not found at
// configure time the test fails and says which Debian package brings it.
CommandResult runHeapOracle(const std::vector<std::string>& args);

// One line of its output: the fields between tabs, with \\ \t \n unescaped.
std::vector<std::string> splitOracleLine(const std::string& line);

// ---- HeapOracle --graph: what is reachable in a heap dump the JVM wrote ----

struct GraphField {
    uint64_t declaring = 0;  // class ID; 0 for a static field
    std::string name, type, value;
};

struct GraphObject {
    uint64_t cls = 0;
    char kind = 'o';  // 'o' instance, 'a' object array, 'p' primitive array
    int64_t length = 0;
    std::vector<GraphField> fields;
    std::vector<uint64_t> elements;  // object arrays
    std::string values;              // primitive arrays: the values joined by ','
};

struct GraphClass {
    std::string name;  // canonical (see canonicalName)
    uint64_t loader = 0, superclass = 0;
    std::vector<std::string> fields;  // "name type", instance fields declared here
    std::vector<GraphField> statics;
};

struct GraphFrame {
    std::string text;  // "java.lang.Object.wait:-2"
};

struct GraphThread {
    std::vector<GraphFrame> frames;
    std::map<int64_t, std::vector<uint64_t>> held;  // by frame: what the frame holds
};

struct HeapGraph {
    std::unordered_map<uint64_t, GraphClass> classes;
    std::unordered_map<std::string, std::vector<uint64_t>> classesByName;
    std::unordered_map<uint64_t, GraphObject> objects;
    std::map<uint64_t, GraphThread> threads;  // by thread object
};

// "Foo+0x..." (a hidden class in the heap dump), "Foo.0x..." (its JVMTI
// signature) and "Foo/0x..." (Class.getName()) as one name.
std::string canonicalName(std::string name);

// Runs HeapOracle --graph on a heap dump file and reads what it prints; a
// failure of the library or an unknown line fails the test.
bool readHeapGraph(const std::string& path, HeapGraph& graph);

}  // namespace peldortest
