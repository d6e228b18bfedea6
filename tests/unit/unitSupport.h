// Helpers of the unit tests: capturing what the agent prints, temporary
// working folders and reading a file's bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace unittest {

// Everything written to file descriptor 1 while `action` runs. The agent
// flushes after every message, so nothing stays in a buffer.
template <typename Action>
std::string captureStdout(Action&& action) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile failed");
    const int saved = ::dup(1);
    ::dup2(::fileno(sink), 1);
    auto restore = [&] {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    };
    try {
        action();
    } catch (...) {
        restore();
        std::fclose(sink);
        throw;
    }
    restore();
    std::string text;
    std::rewind(sink);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) text.append(buffer, n);
    std::fclose(sink);
    return text;
}

// A fresh temporary folder, removed with what it holds when the object goes.
class TempDir {
  public:
    TempDir() {
        std::random_device seed;
        std::mt19937_64 random(seed());
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path path = base / ("peldor-unit-" + std::to_string(random()));
            if (std::filesystem::create_directory(path)) {
                path_ = path.generic_string();
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder");
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Makes `path` the current directory until the object goes.
class ChangeDir {
  public:
    explicit ChangeDir(const std::string& path) {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) == nullptr) throw std::runtime_error("getcwd failed");
        saved_ = buffer;
        if (::chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed: " + path);
    }
    ~ChangeDir() {
        if (::chdir(saved_.c_str()) != 0) std::perror("chdir back");
    }
    ChangeDir(const ChangeDir&) = delete;
    ChangeDir& operator=(const ChangeDir&) = delete;

  private:
    std::string saved_;
};

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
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
