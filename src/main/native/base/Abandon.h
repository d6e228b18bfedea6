// Fatal conditions of a dump. The agent never ends the JVM: a writer that
// meets a condition it cannot recover from prints its message and throws
// DumpAbandoned, which unwinds through the agent's own frames only, up to the
// dump request handler. The handler then closes the incomplete file, releases
// every tag and record, resumes the threads and leaves the JVM running.
#pragma once

namespace peldor {

struct DumpAbandoned {};
// A wait of the dump's (for its walkers) passed its bound without progress.
struct DumpStalled : DumpAbandoned {};

// Prints the message on standard output (or standard error) and abandons.
[[noreturn]] void abandonDump(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void abandonDumpOnStderr(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] void assertionFailed(const char* text, const char* file, int line);

}  // namespace peldor

// An assertion that stays active in every build and abandons the dump.
#define PELDOR_ASSERT(condition, file) \
    ((condition) ? (void)0 : ::peldor::assertionFailed(#condition, file, __LINE__))
