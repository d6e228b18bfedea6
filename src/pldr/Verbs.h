// Verbs that live in files of their own: main.cpp lists them in `pldr help`
// and hands them their arguments (everything after the verb).
#pragma once

#include <string>
#include <vector>

namespace pldrcli {

struct ExtraVerb {
    const char* name;
    const char* usageLine;  // for the verb list of `pldr help`
    const char* help;       // `pldr help VERB`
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

int hprofVerb(const std::vector<std::string>& args);
int retainedVerb(const std::vector<std::string>& args);
extern const char* const kHprofHelp;
extern const char* const kRetainedHelp;

}  // namespace pldrcli
