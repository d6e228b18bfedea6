// Verbs that live in files of their own: main.cpp hands them their arguments
// (everything after the verb) and shows their help.
#pragma once

#include <string>
#include <vector>

#include "pldr/Dump.h"
#include "pldr/Retained.h"

namespace pldrcli {

struct ExtraVerb {
    const char* name;
    const char* help;  // `pldr help VERB`
    int (*run)(const std::vector<std::string>& args);
};

const std::vector<ExtraVerb>& extraVerbs();
const ExtraVerb* findExtraVerb(const std::string& name);

// Shared by the verbs of these files: "--name=value" options and positionals.
struct VerbArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    bool help = false;
    std::string bad;  // the first unknown or malformed option
    const std::string* option(const std::string& name) const;
};
VerbArgs parseVerbArgs(const std::vector<std::string>& args, const std::vector<std::string>& known,
                       const std::vector<std::string>& flags = {});
bool parseCount(const std::string& s, unsigned long long& out);

// `pldr threads --retained`: the line naming the frame's local that retains
// most, "biggest retained: NAME = VALUE, N bytes retained"; empty when the
// frame has no object local.
std::string biggestRetainedLocal(const pldr::Dump& dump, const pldr::Retained& retained,
                                 const pldr::Frame& frame);

int hprofVerb(const std::vector<std::string>& args);
int retainedVerb(const std::vector<std::string>& args);
extern const char* const kHprofHelp;
extern const char* const kRetainedHelp;

}  // namespace pldrcli
