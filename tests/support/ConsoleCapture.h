// What a piece of code printed on standard output and standard error, caught
// at the file descriptors (1 and 2), so that what a library or an agent
// loaded into the test writes with printf or write(2) is caught too.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

namespace testsupport {

// What was printed during one call, per stream, and what the call returned.
struct Console {
    std::string out;
    std::string err;
    int result = 0;
};

// Redirects descriptors 1 and 2 into temporary files from its making until
// finish() (or its end), which puts them back and collects the text.
class ConsoleCapture {
  public:
    ConsoleCapture();
    ~ConsoleCapture() { finish(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    const Console& finish();
    Console console;

  private:
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// What `action` printed; its result, when it gives an int, in `result`.
template <typename Action>
Console capture(Action&& action) {
    ConsoleCapture capturing;
    if constexpr (std::is_convertible_v<decltype(action()), int>) {
        const int result = static_cast<int>(action());
        capturing.finish();
        capturing.console.result = result;
    } else {
        action();
    }
    return capturing.finish();
}

}  // namespace testsupport
