// Helpers of the unit tests: those every test shares (what the agent
// prints, temporary working folders, a file's bytes) from tests/support, and
// what only the unit tests need.
#pragma once

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

#include "ConsoleCapture.h"
#include "Files.h"
#include "TempDir.h"

namespace unittest {

using testsupport::ChangeDir;
using testsupport::readBytes;
using testsupport::TempDir;

// Everything written to standard output while `action` runs. The agent
// flushes after every message, so nothing stays in a buffer.
template <typename Action>
std::string captureStdout(Action&& action) {
    testsupport::ConsoleCapture capturing;
    action();
    return capturing.finish().out;
}

#ifdef _WIN32
// The system's text for an error code, without its closing full stop and
// line end, as the agent prints a reason.
inline std::string systemMessage(unsigned long code) {
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    return std::string(text, n);
}
#endif

inline bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace unittest
