// A verb's whole output, text and JSON, byte for byte against a file kept
// beside the tests (tests/reader/golden/NAME.txt): standard output, the exit
// status and standard error, as the user sees them. A change of the output
// shows as a difference; an intended one is written anew with
// PLDR_WRITE_GOLDEN=1 and read in the diff before it is committed.
#pragma once

#include <string>
#include <vector>

namespace dumptest {

struct Golden {
    std::string name;               // the file under golden/, without ".txt"
    std::vector<std::string> args;  // "DUMP" stands for the dump's path, "DUMP2" for the second's
};

// Runs pldr for each case on the dump at `path` (and `second`) and compares.
void expectGolden(const std::vector<Golden>& cases, const std::string& path,
                  const std::string& second = "");
// Each case in text and, as NAME.json, in JSON.
std::vector<Golden> inBothFormats(const std::vector<Golden>& cases);

}  // namespace dumptest
