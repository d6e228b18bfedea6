// Catching descriptors 1 and 2 with dup/dup2, under POSIX and MinGW alike.
#include "ConsoleCapture.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

// A file that goes when it is closed. The Windows C runtime makes its
// tmpfile()s under the same few names in every process, so that test
// programs run side by side take each other's: there, one of our own name.
std::FILE* scratchFile() {
#ifdef _WIN32
    static std::atomic<unsigned> made{0};
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("peldor-console-" + std::to_string(_getpid()) + "-" + std::to_string(made++));
    return std::fopen(path.string().c_str(), "w+bD");
#else
    return std::tmpfile();
#endif
}

std::string takeText(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

}  // namespace

ConsoleCapture::ConsoleCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = scratchFile();
    err_ = scratchFile();
    if (out_ == nullptr || err_ == nullptr) {
        throw std::runtime_error("no temporary file for the console");
    }
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(fileno(out_), 1);
    dup2(fileno(err_), 2);
}

const Console& ConsoleCapture::finish() {
    if (savedOut_ < 0) return console;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
    console.out = takeText(out_);
    console.err = takeText(err_);
    return console;
}

}  // namespace testsupport
