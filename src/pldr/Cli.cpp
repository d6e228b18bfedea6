// Command-line parsing for the verbs (see Cli.h).
#include "Cli.h"

#include <fnmatch.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pldrcli {

namespace {

// The usage lines at the top of a verb's help, up to the first empty line.
std::string usageOf(const Verb& verb) {
    std::string help = verb.help;
    // The cut keeps the first of the two newlines, so that the sentence usageError prints next
    // starts on its own line; a help without an empty line is returned whole.
    size_t end = help.find("\n\n");
    return end == std::string::npos ? help : help.substr(0, end + 1);
}

}  // namespace

int usageError(const Verb& verb, const std::string& message) {
    std::string usage = usageOf(verb);
    std::fprintf(stderr, "pldr %s: %s\n%sRun `pldr help %s` for more.\n", verb.name,
                 message.c_str(), usage.c_str(), verb.name);
    return 2;
}

std::optional<Args> parseArgs(const Verb& verb, int argc, char** argv, int& exit) {
    // The verb's options come first, then help and format. Option i gets the getopt value 256 + i,
    // above any character, so long and short matches cannot collide: with two verb options, --help
    // returns 258 and -h returns 'h'.
    std::vector<OptionSpec> specs = verb.options;
    specs.push_back({"help", 'h', false});
    if (!verb.formats.empty()) specs.push_back({"format", 'f', true});
    std::vector<option> longs;
    std::string shorts = ":";  // a missing value reported as ':'
    for (size_t i = 0; i < specs.size(); ++i) {
        longs.push_back(option{specs[i].name, specs[i].takesValue ? required_argument : no_argument,
                               nullptr, static_cast<int>(256 + i)});
        if (specs[i].shortName) {
            shorts += specs[i].shortName;
            if (specs[i].takesValue) shorts += ':';
        }
    }
    longs.push_back(option{nullptr, 0, nullptr, 0});

    Args args;
    // argv[0] is the verb; getopt_long permutes the rest so that options may follow operands.
    optind = 0;
    // getopt_long prints nothing itself; its errors are worded below and go out through
    // usageError.
    opterr = 0;
    std::string bad;
    for (;;) {
        int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        int k = -1;
        if (c >= 256) {
            k = c - 256;
        } else if (c == '?' || c == ':') {
            const char* arg = argv[optind - 1];
            // A bad short option leaves its character in optopt. For a long one optopt is 0 or at
            // least 256, so the argument just scanned is quoted whole.
            std::string text = optopt && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                      : std::string(arg ? arg : "?");
            // The first error is kept and the scan goes on, because a --help further along still
            // takes precedence.
            if (bad.empty())
                bad = c == ':' ? "option " + text + " needs a value" : "unknown option " + text;
            continue;
        } else {
            for (size_t i = 0; i < specs.size(); ++i)
                if (specs[i].shortName == c) k = static_cast<int>(i);
        }
        if (k < 0) continue;
        const OptionSpec& s = specs[static_cast<size_t>(k)];
        // A repeated option overwrites its value here, while `all` collects each one. A flag
        // stores an empty string, which is enough for has().
        args.values[s.name] = s.takesValue && optarg ? optarg : "";
        args.all[s.name].push_back(args.values[s.name]);
    }
    // By now getopt_long has moved the operands behind the options, within the caller's argv.
    for (int i = optind; i < argc; ++i) args.positional.emplace_back(argv[i]);
    if (args.has("help")) {
        std::fputs(verb.help, stdout);
        exit = 0;
        return std::nullopt;
    }
    if (!bad.empty()) {
        exit = usageError(verb, bad);
        return std::nullopt;
    }
    // Only a format given by the user is checked; the default "text" stands even for a verb that
    // lists no formats.
    if (args.has("format")) {
        args.format = args.get("format");
        bool known = false;
        for (const char* f : verb.formats) known = known || args.format == f;
        if (!known) {
            std::string list;
            for (const char* f : verb.formats) list += (list.empty() ? "" : ", ") + std::string(f);
            exit = usageError(verb, "--format takes " + list + ", not \"" + args.format + "\"");
            return std::nullopt;
        }
    }
    return args;
}

bool parseNumber(const std::string& s, uint64_t& out) {
    // strtoull would accept a sign and wrap "-1" to a huge value, so signs are refused first.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // errno reports overflow, which is why it is cleared before the call, and *end reports
    // trailing characters: "12k" fails. On failure `out` is left as it was.
    if (errno || *end) return false;
    out = v;
    return true;
}

bool numberOption(const Args& args, const char* name, uint64_t& out) {
    return !args.has(name) || parseNumber(args.get(name), out);
}

std::optional<pldr::Dump> openDump(const std::string& path, pldr::OpenMode mode) {
    pldr::Expected<pldr::Dump> d = pldr::Dump::open(path, mode);
    if (!d) {
        std::fprintf(stderr, "pldr: %s: %s\n", path.c_str(),
                     d.error().offset ? d.error().message().c_str() : d.error().what.c_str());
        return std::nullopt;
    }
    return std::move(*d);
}

void printLine(const std::string& s) {
    // Written by length, so a NUL byte inside the text does not cut the line.
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

bool globMatch(const std::string& pattern, const std::string& text) {
    // Without flags, * and ? match a slash and a leading period too.
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

}  // namespace pldrcli
