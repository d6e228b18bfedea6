/*
 * Sends printf-style messages to standard output, standard error or a log file. The free functions
 * look up the console on each call, the loaded agent's or a default one that stays on standard
 * output, and that console's target picks the stream or file. read() chooses the target and opens
 * the file; reset() closes it and goes back to standard output.
 */
#include "base/Console.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/Agent.h"
#include "platform/Platform.h"

namespace peldor {

namespace {

void toStream(std::FILE* stream, const char* format, va_list args) {
    std::vfprintf(stream, format, args);
    std::fflush(stream);
}

// Before a load (and in the tests of what needs none) lines go to standard
// output.
const Console& console() {
    static const Console* const standard = new Console;  // lines may come during exit
    // Read once, so that the null test and the use below see the same pointer.
    const Agent* agent = theAgent;
    return agent != nullptr ? agent->console : *standard;
}

}  // namespace

Console::~Console() {
    reset();
}

// One message, formatted here and appended in one write.
void Console::toLog(const char* format, va_list args) const {
    platform::LogFile* const logFile = logFile_;
    char line[1024];
    va_list again;
    // The first vsnprintf uses up args; a second pass over a long message needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    // n leaves out the terminating zero: 1023 characters still fit in line, 1024 take the longer
    // path.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line) {
        platform::appendToLog(logFile, line, static_cast<std::size_t>(n));
    } else if (n > 0) {
        try {
            std::string longer(static_cast<std::size_t>(n) + 1, '\0');
            std::vsnprintf(&longer[0], longer.size(), format, again);
            platform::appendToLog(logFile, longer.data(), static_cast<std::size_t>(n));
        } catch (...) {
            // No memory: the first part of it.
            platform::appendToLog(logFile, line, sizeof line - 1);
        }
    }
    va_end(again);
}

void Console::sayV(const char* format, va_list args) const {
    switch (target_) {
        case Target::STANDARD:
            toStream(stdout, format, args);
            break;
        case Target::STANDARD_ERROR:
            toStream(stderr, format, args);
            break;
        case Target::FILE:
            toLog(format, args);
            break;
    }
}

void Console::sayErrorV(const char* format, va_list args) const {
    // Errors share the file with the other lines; with either stream as target they go to standard
    // error.
    if (target_ == Target::FILE) {
        toLog(format, args);
    } else {
        toStream(stderr, format, args);
    }
}

void sayV(const char* format, va_list args) {
    console().sayV(format, args);
}

void sayErrorV(const char* format, va_list args) {
    console().sayErrorV(format, args);
}

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayV(format, args);
    va_end(args);
}

void sayError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayErrorV(format, args);
    va_end(args);
}

void Console::read(const char* property, const char* environment) {
    reset();
    // An empty property counts as unset, so "" with environment "stderr" gives standard error.
    const char* value = property != nullptr && *property != '\0' ? property : environment;
    if (value == nullptr || *value == '\0' || std::strcmp(value, "stdout") == 0) return;
    if (std::strcmp(value, "stderr") == 0) {
        target_ = Target::STANDARD_ERROR;
        return;
    }
    std::string error;
    logFile_ = platform::openLogFile(value, error);
    if (logFile_ == nullptr) {
        say("Cannot open log file %s: %s, the agent's lines go to standard output \n", value,
            error.c_str());
        return;
    }
    // Set only once the file is open: FILE implies a non-null logFile_.
    target_ = Target::FILE;
}

void Console::reset() {
    target_ = Target::STANDARD;
    platform::closeLogFile(logFile_);
    // Cleared so that a later reset, such as the destructor's, does not close the same file twice.
    logFile_ = nullptr;
}

}  // namespace peldor
