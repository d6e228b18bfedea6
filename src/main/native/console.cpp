/*
 * Prints the agent's messages to one target held for the whole process: standard output, standard
 * error or a log file. readLogSetting picks the target from the property or the environment, and
 * each later message is routed by it. Streams are flushed after each message, while a file gets
 * each message in a single append.
 */
#include "console.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"

namespace peldor {

namespace {

enum class Target { STANDARD, STANDARD_ERROR, FILE };
// Together with logFile: FILE is set only while logFile is open.
Target target = Target::STANDARD;
platform::LogFile* logFile = nullptr;

// One message, formatted here and appended in one write.
void toLog(const char* format, va_list args) {
    char line[1024];
    va_list again;
    // A va_list can be walked only once, and a message too long for line is formatted twice.
    va_copy(again, args);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    // A result of 1024 or more means line was cut short; a negative one is a formatting error, and
    // nothing is written.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line) {
        platform::appendToLog(logFile, line, static_cast<std::size_t>(n));
    } else if (n > 0) {
        try {
            // One more than n for the terminator vsnprintf writes; the append leaves it out.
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

void toStream(std::FILE* stream, const char* format, va_list args) {
    std::vfprintf(stream, format, args);
    std::fflush(stream);
}

}  // namespace

void sayV(const char* format, va_list args) {
    switch (target) {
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

void sayErrorV(const char* format, va_list args) {
    // Only a log file takes errors and progress lines together by default; otherwise errors go to
    // standard error even when progress goes to standard output.
    if (target == Target::FILE) {
        toLog(format, args);
    } else {
        toStream(stderr, format, args);
    }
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

void readLogSetting(const char* property, const char* environment) {
    // Drops an earlier setting first, so the early returns below leave standard output as the
    // target.
    resetConsole();
    // The property wins unless null or empty: "stdout" there overrides a file path in the
    // environment.
    const char* value = property != nullptr && *property != '\0' ? property : environment;
    if (value == nullptr || *value == '\0' || std::strcmp(value, "stdout") == 0) return;
    if (std::strcmp(value, "stderr") == 0) {
        target = Target::STANDARD_ERROR;
        return;
    }
    std::string error;
    logFile = platform::openLogFile(value, error);
    if (logFile == nullptr) {
        // The target is still STANDARD here, so this line reaches standard output.
        say("Cannot open log file %s: %s, the agent's lines go to standard output \n", value,
            error.c_str());
        return;
    }
    target = Target::FILE;
}

void resetConsole() {
    target = Target::STANDARD;
    platform::closeLogFile(logFile);
    // Forgotten once closed, so a second reset does not close it again.
    logFile = nullptr;
}

}  // namespace peldor
