/*
 * Formats a fatal condition's message from its variable arguments, hands it to the console, then
 * throws; failed assertions go through abandonDump too.
 */
#include "base/Abandon.h"

#include <cstdarg>

#include "base/Console.h"

namespace peldor {

void abandonDump(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayV(format, args);
    // Has to come before the throw, since no statement after that runs.
    va_end(args);
    throw DumpAbandoned{};
}

void abandonDumpOnStderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayErrorV(format, args);
    va_end(args);
    throw DumpAbandoned{};
}

void assertionFailed(const char* text, const char* file, int line) {
    abandonDump("Assertion failed: %s, file %s, line %d\n", text, file, line);
}

}  // namespace peldor
