/*
 * Ends a dump early: each function writes its formatted message, flushes the stream and then
 * throws DumpAbandoned, so control never comes back to the caller and the failed case needs no
 * return value.
 */
#include "abandon.h"

#include <cstdarg>
#include <cstdio>

#include "console.h"

namespace peldor {

void abandonDump(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
    throw DumpAbandoned{};
}

void abandonDumpOnStderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
    throw DumpAbandoned{};
}

void assertionFailed(const char* text, const char* file, int line) {
    abandonDump("Assertion failed: %s, file %s, line %d\n", text, file, line);
}

}  // namespace peldor
