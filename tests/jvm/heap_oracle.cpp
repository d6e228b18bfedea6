/*
 * Starts HeapOracle in a Java process on the JDK under test and splits its tab-separated lines
 * into fields, unescaping after the split so that an escaped tab stays inside its field.
 */
#include "heap_oracle.h"

#include <gtest/gtest.h>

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

std::string unescape(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end escapes nothing and is kept.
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

std::vector<std::string> splitOracleLine(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // On the last field tab is npos, and substr cuts the huge count to the rest of the line;
        // an empty line gives one empty field.
        out.push_back(unescape(line.substr(start, tab - start)));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

}  // namespace peldortest
