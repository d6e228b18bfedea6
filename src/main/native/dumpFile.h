// The open dump file. One object owns the file; writers append at the current
// position and patch slots by seeking back. The file is mapped into memory, so
// a patch anywhere costs a memory write, not a system call. When the file
// cannot grow (a full disk), the write prints "Error writing dump file NAME:
// REASON" and abandons the dump (DumpAbandoned); the error stays with the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform.h"

namespace peldor {

class DumpFile {
  public:
    // Creates or truncates `name`; null with `error` set when that fails.
    static DumpFile* create(const char* name, std::string& error);
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile();

    void write(const void* data, std::size_t length) {
        if (position_ + length <= capacity_) {
            std::memcpy(base_ + position_, data, length);
            position_ += length;
            if (position_ > size_) size_ = position_;
        } else {
            writeSlow(data, length);
        }
    }

    std::int64_t tell() const { return static_cast<std::int64_t>(position_); }
    void seek(std::int64_t position) { position_ = static_cast<std::uint64_t>(position); }
    void seekEnd() { position_ = size_; }
    std::int64_t size() const { return static_cast<std::int64_t>(size_); }

    // Writes an 8-byte value at `position` and leaves the current position alone.
    void patchLong(std::int64_t position, std::int64_t value);

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

    // Cuts the file to its size and closes it; false when any write failed
    // or the file could not be completed (error() says why).
    bool close();
    const std::string& name() const { return name_; }

  private:
    DumpFile(platform::MappedFile* file, const char* name) : file_(file), name_(name) {}
    void writeSlow(const void* data, std::size_t length);
    bool reserve(std::uint64_t needed);

    platform::MappedFile* file_;
    std::string name_;
    std::uint8_t* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace peldor
