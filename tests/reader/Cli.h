// Runs the real pldr binary for tests of its console output and exit status.
#pragma once

#include <string>
#include <vector>

namespace dumptest {

struct PldrRun {
    int code = -1;
    std::string out;
    std::string err;
};

PldrRun runPldr(const std::vector<std::string>& args);
std::vector<std::string> splitLines(const std::string& text);

}  // namespace dumptest
