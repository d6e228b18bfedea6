// Console output. Every message is flushed as it is printed, so that progress
// lines reach a pipe in order and survive the process. By default progress
// lines go to standard output and class loader failures to standard error;
// the setting peldor.log / PELDOR_LOG sends them all to standard error
// ("stderr") or appends them to a file (any other value: its path).
#pragma once

#include <cstdarg>

namespace peldor {

namespace platform {
struct LogFile;
}

// Where the lines go: the loaded agent's (Agent::console), standard output
// before a load.
class Console {
  public:
    Console() = default;
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // At load, before the first line. `property` is the JVM's system
    // property peldor.log, `environment` PELDOR_LOG (null or empty: not
    // set); the property wins. A file that cannot be opened is said on
    // standard output, which then keeps the lines.
    void read(const char* property, const char* environment);
    // Back to the default, a log file closed (a load that is refused).
    void reset();

    void sayV(const char* format, va_list args) const __attribute__((format(printf, 2, 0)));
    void sayErrorV(const char* format, va_list args) const __attribute__((format(printf, 2, 0)));

  private:
    enum class Target { STANDARD, STANDARD_ERROR, FILE };
    void toLog(const char* format, va_list args) const __attribute__((format(printf, 2, 0)));
    Target target_ = Target::STANDARD;
    platform::LogFile* logFile_ = nullptr;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sayError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sayV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void sayErrorV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace peldor
