// What every pldr verb shares: its description, its options parsed with
// getopt_long, usage errors, opening the dump, and output lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pldr/Dump.h"

namespace pldrcli {

struct OptionSpec {
    const char* name;  // the long form: "format" for --format
    char shortName;    // 0 when none
    bool takesValue;   // --name=VALUE or --name VALUE (-x VALUE)
};

struct Args;

struct Verb {
    const char* name;
    const char* synopsis;  // the line of `pldr help`
    const char* help;      // `pldr help VERB`: usage first, then output and JSON schema
    std::vector<OptionSpec> options;
    std::vector<const char*> formats;  // values --format takes; empty: no --format
    int (*run)(const Verb&, const Args&);
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // long option name -> value ("" for a flag)
    // Every value of an option given more than once, in order (--keep A --keep B).
    std::map<std::string, std::vector<std::string>> all;
    std::string format = "text";

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = {}) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

// Parses the arguments after the verb. On --help prints the verb's help and
// returns 0 in `exit`; on a bad command line prints the message and the
// verb's usage and returns 2 in `exit`.
std::optional<Args> parseArgs(const Verb& verb, int argc, char** argv, int& exit);

// "pldr VERB: MESSAGE", the verb's usage, and exit status 2.
int usageError(const Verb& verb, const std::string& message);

// A decimal (or 0x hexadecimal) number without sign.
bool parseNumber(const std::string& text, uint64_t& out);
// Option `name` as a number: true when absent (out unchanged) or valid.
bool numberOption(const Args& args, const char* name, uint64_t& out);

// Opens the dump or prints why not (exit status 2 for the caller). Verbs
// that pass over the file in order open it with OpenMode::Streaming.
std::optional<pldr::Dump> openDump(const std::string& path,
                                   pldr::OpenMode mode = pldr::OpenMode::Whole);

void printLine(const std::string& line);

// Shell-style pattern match of the whole text (fnmatch: * ? [...]).
bool globMatch(const std::string& pattern, const std::string& text);

// The line every figure that depends on arrays without their elements adds,
// empty when there are none.
inline std::string sizeUnknownLine(uint64_t arrays) {
    if (arrays == 0) return {};
    return "size unknown: " + std::to_string(arrays) +
           " arrays held through Object-typed references (their elements are written under "
           "peldor.arrays=all)\n";
}

}  // namespace pldrcli
