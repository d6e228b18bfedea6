// VisualVM's heap library, driven headlessly by tests/jvm/oracle/HeapOracle.java:
// running it on the JDK under test and reading its lines.
#pragma once

#include <string>
#include <vector>

#include "JvmProcess.h"

namespace peldortest {

// HeapOracle with these arguments. When the library was not found at
// configure time the test fails and says which Debian package brings it.
CommandResult runHeapOracle(const std::vector<std::string>& args);

// One line of its output: the fields between tabs, with \\ \t \n unescaped.
std::vector<std::string> splitOracleLine(const std::string& line);

}  // namespace peldortest
