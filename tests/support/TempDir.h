// Temporary folders for tests, and a working directory changed for a while.
#pragma once

#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder, named `prefix` and a
// random number, removed with what it holds when the object goes (unless
// keep() was called: a failed test leaves its files for reading).
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "peldor-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

// Makes `path` the current directory until the object goes.
class ChangeDir {
  public:
    explicit ChangeDir(const std::string& path);
    ~ChangeDir();
    ChangeDir(const ChangeDir&) = delete;
    ChangeDir& operator=(const ChangeDir&) = delete;

  private:
    std::string saved_;
};

}  // namespace testsupport
