// The open dump file: an append-and-patch writer. Records are appended at the
// end, and `append` gives the offset where the bytes went; a slot is written
// as a placeholder and patched later at its offset. There is no movable
// position: a patch never disturbs where the next record goes. The file is
// mapped into memory, so a patch anywhere costs a memory write, not a system
// call. When the file cannot grow (a full disk), the write prints "Error
// writing dump file NAME: REASON" and abandons the dump (DumpAbandoned); the
// error stays with the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform.h"

namespace peldor {

// What is said of a symbolic link found under a dump's name.
constexpr const char* SYMBOLIC_LINK_REFUSED = "is a symbolic link, not followed";

class DumpFile {
  public:
    // Creates `name`, which must not exist; null with `failure` (and for
    // OTHER `error`) set when that fails.
    static DumpFile* create(const char* name, std::string& error, platform::CreateFailure& failure);
    // The same, with every failure told in `error`.
    static DumpFile* create(const char* name, std::string& error);
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile();

    // Appends `length` bytes; returns the offset of the first.
    std::int64_t append(const void* data, std::size_t length) {
        const std::uint64_t at = size_;
        if (at + length <= capacity_) {
            std::memcpy(base_ + at, data, length);
            size_ = at + length;
        } else {
            appendSlow(data, length);
        }
        return static_cast<std::int64_t>(at);
    }

    // The offset the next append goes to: the file's size.
    std::int64_t end() const { return static_cast<std::int64_t>(size_); }

    // Overwrites bytes already written; the end stays where it is.
    void patch(std::int64_t offset, const void* data, std::size_t length);
    void patchLong(std::int64_t offset, std::int64_t value) { patch(offset, &value, sizeof value); }
    void patchInt(std::int64_t offset, std::int32_t value) { patch(offset, &value, sizeof value); }

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

    // Cuts the file to its size and closes it; false when any write failed
    // or the file could not be completed (error() says why).
    bool close();
    const std::string& name() const { return name_; }

  private:
    DumpFile(platform::MappedFile* file, const char* name) : file_(file), name_(name) {}
    void appendSlow(const void* data, std::size_t length);
    bool reserve(std::uint64_t needed);

    platform::MappedFile* file_;
    std::string name_;
    std::uint8_t* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t size_ = 0;
    bool failed_ = false;
    std::string error_;
};

}  // namespace peldor
