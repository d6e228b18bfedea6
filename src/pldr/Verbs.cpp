// The table of the verbs kept in files of their own, and their argument parsing.
#include "Verbs.h"

#include <cerrno>
#include <cstdlib>

namespace pldrcli {

const std::vector<ExtraVerb>& extraVerbs() {
    static const std::vector<ExtraVerb> v = {
        {"hprof", kHprofHelp, hprofVerb},
        {"retained", kRetainedHelp, retainedVerb},
    };
    return v;
}

// The result points into the static table, so it stays valid for the rest of the run.
const ExtraVerb* findExtraVerb(const std::string& name) {
    for (const ExtraVerb& v : extraVerbs())
        if (name == v.name) return &v;
    return nullptr;
}

// The first match wins, so the earliest of a repeated option counts. A flag that was given yields
// a pointer to an empty string and an absent one nullptr: test the pointer, not the text.
const std::string* VerbArgs::option(const std::string& name) const {
    for (const auto& o : options)
        if (o.first == name) return &o.second;
    return nullptr;
}

VerbArgs parseVerbArgs(const std::vector<std::string>& args, const std::vector<std::string>& known,
                       const std::vector<std::string>& flags) {
    VerbArgs a;
    for (const std::string& s : args) {
        if (s == "--help" || s == "-h") {
            a.help = true;
        } else if (s.rfind("--", 0) == 0 && s.size() > 2) {
            size_t eq = s.find('=');
            // For "--depth=3" eq is 7, so the key is the 5 characters from index 2, "depth".
            std::string key = s.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            bool isFlag = false, isOption = false;
            for (const std::string& f : flags) isFlag |= f == key;
            for (const std::string& k : known) isOption |= k == key;
            if (isFlag && eq == std::string::npos) {
                a.options.emplace_back(key, "");
            } else if (isOption && eq != std::string::npos) {
                a.options.emplace_back(key, s.substr(eq + 1));
            } else if (a.bad.empty()) {
                // Parsing goes on after a bad option, but only the first one is kept for the
                // message.
                a.bad = "unknown option " + s;
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

bool parseCount(const std::string& s, unsigned long long& out) {
    // strtoull accepts a leading minus and wraps the value, so "-1" would come out as the largest
    // count.
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 10);
    // Overflow sets errno, and text left after the digits, as in "12x", leaves end short of the
    // terminator.
    return errno == 0 && *end == 0;
}

}  // namespace pldrcli
