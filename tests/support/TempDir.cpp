// Temporary folders through std::filesystem, so that the Windows test
// programs under wine make them the same way.
#include "TempDir.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = base / (prefix + std::to_string(random()));
        // Returns false when the folder already exists, and another number is tried; other errors
        // throw at once.
        if (std::filesystem::create_directory(path)) {
            path_ = path.generic_string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder under " + base.string());
}

TempDir::~TempDir() {
    if (kept_) return;
    // With an error code remove_all does not throw on filesystem errors, as a destructor must not.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ChangeDir::ChangeDir(const std::string& path) {
    // Saved before the change. A ChangeDir declared after its TempDir is destroyed first, so the
    // process has left the folder when it is removed.
    saved_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

ChangeDir::~ChangeDir() {
    std::error_code failed;
    std::filesystem::current_path(saved_, failed);
    if (failed) std::fprintf(stderr, "cannot go back to %s\n", saved_.c_str());
}

}  // namespace testsupport
