// pldr: reads dump files. Run `pldr help` for the verbs and their output.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "Verbs.h"

#ifndef PLDR_VERSION
// Stands in when the build does not define the version, so that --version still compiles and
// prints something.
#define PLDR_VERSION "?"
#endif

namespace {

using pldrcli::Verb;

// The verbs in the order `pldr help` lists them.
const Verb* const VERBS[] = {
    &pldrcli::VERIFY_VERB,    &pldrcli::SUMMARY_VERB,   &pldrcli::THREADS_VERB,
    &pldrcli::LOCKS_VERB,     &pldrcli::HISTOGRAM_VERB, &pldrcli::SHOW_VERB,
    &pldrcli::INSTANCES_VERB, &pldrcli::REFS_VERB,      &pldrcli::PATH_VERB,
    &pldrcli::HPROF_VERB,     &pldrcli::REDACT_VERB,    &pldrcli::RETAINED_VERB,
    &pldrcli::DIFF_VERB,
};

// Searches the same table that usage() prints, so a verb added there is both listed and runnable.
// The match is exact and case matters.
const Verb* findVerb(const std::string& name) {
    for (const Verb* v : VERBS)
        if (name == v->name) return v;
    return nullptr;
}

std::string usage() {
    std::string s =
        "usage: pldr VERB [OPTIONS] FILE [ARGS]\n"
        "       pldr help [VERB] | --help | --version\n"
        "\n"
        "Verbs:\n";
    for (const Verb* v : VERBS) {
        std::string line = "  " + std::string(v->name);
        // Pads the name so that the synopses line up at column 13, with at least one space after a
        // long name: "  verify" grows from 8 to 13 characters, while a line of 13 would become 14.
        line.resize(std::max<size_t>(line.size() + 1, 13), ' ');
        s += line + v->synopsis + "\n";
    }
    s += "  help [VERB]  this text, or the usage, output and JSON schema of one verb\n"
         "\n"
         "Every verb takes --help (-h). Long options take their value as --opt=VALUE or\n"
         "--opt VALUE; -f is --format. Offsets are decimal (or 0x hexadecimal).\n"
         "Exit status: 0 done (verify: the dump is clean), 1 the dump is invalid or the\n"
         "record asked for is not there, 2 the file cannot be read as a dump, or the\n"
         "command line is wrong (with the verb's usage on standard error).\n";
    return s;
}

int usageError(const std::string& message) {
    // Errors go to standard error with the full verb list, while help that was asked for goes to
    // standard output with status 0.
    std::fprintf(stderr, "pldr: %s\n%s", message.c_str(), usage().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageError("no verb given");
    std::string verb = argv[1];
    if (verb == "--version" || verb == "-V" || verb == "version") {
        std::printf("pldr %s\n", PLDR_VERSION);
        return 0;
    }
    if (verb == "help" || verb == "--help" || verb == "-h") {
        if (argc > 2) {
            const Verb* v = findVerb(argv[2]);
            if (!v) return usageError("unknown verb \"" + std::string(argv[2]) + "\"");
            std::fputs(v->help, stdout);
        } else {
            std::fputs(usage().c_str(), stdout);
        }
        return 0;
    }
    const Verb* v = findVerb(verb);
    if (!v) return usageError("unknown verb \"" + verb + "\"");
    int exit = 0;
    // The verb itself becomes the first entry of the array passed on. When no arguments come back
    // there is nothing to run, and the status left in exit is what the process returns.
    std::optional<pldrcli::Args> args = pldrcli::parseArgs(*v, argc - 1, argv + 1, exit);
    if (!args) return exit;
    int rc = v->run(*v, *args);
    // Pushes out buffered output before the status is handed back.
    std::fflush(stdout);
    return rc;
}
