// The open dump file: an append-and-patch writer. Records are appended at the
// end, and `append` gives the offset where the bytes went; a slot is written
// as a placeholder and patched later at its offset. There is no movable
// position: a patch never disturbs where the next record goes. When the file
// cannot grow (a full disk), the write prints "Error writing dump file NAME:
// REASON" and abandons the dump (DumpAbandoned); the error stays with the
// file.
//
// Two ways to hold the file, with the same bytes in the end:
// - Mapped: the whole file is mapped into memory and the mapping grown in
//   steps, so a patch anywhere costs a memory write. For a 64-bit process.
// - Windowed: only the last bytes appended are held, in a window of memory
//   that is written out with a positioned write when it is full. A patch that
//   lands behind the window is kept in a table of patched cells; when the
//   table is full, and when the file is closed, its cells are sorted by
//   offset, merged and written, each run of adjacent patched bytes with one
//   positioned write. Nothing of the file is ever mapped: the address space
//   used is the window plus the table (about 14 MB by default), whatever the
//   size of the dump. For a 32-bit process, whose address space beside the
//   JVM's heap holds no big mapping.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform.h"

namespace peldor {

enum class FileMode { Mapped, Windowed };

struct DumpFileOptions {
    // The mode that suits the process: a mapping where the address space is
    // ample.
    FileMode mode = sizeof(void*) >= 8 ? FileMode::Mapped : FileMode::Windowed;
    // Windowed only: the bytes the window holds, and the patched 8-byte cells
    // the table holds (24 bytes each). With no cells, each patch behind the
    // window is written at once with a positioned write of its own.
    std::size_t windowBytes = 8u << 20;
    std::size_t patchCells = 1u << 18;
};

class DumpFile {
  public:
    // Creates or truncates `name`; null with `error` set when that fails.
    static DumpFile* create(const char* name, std::string& error,
                            const DumpFileOptions& options = DumpFileOptions());
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile();

    // Appends `length` bytes; returns the offset of the first.
    std::int64_t append(const void* data, std::size_t length) {
        const std::uint64_t at = size_;
        if (length <= limit_ - at) {
            std::memcpy(window_ + (at - windowStart_), data, length);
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

    // Writes what is still held, cuts the file to its size and closes it;
    // false when any write failed or the file could not be completed
    // (error() says why).
    bool close();
    const std::string& name() const { return name_; }

  private:
    // One patched 8-byte cell of the file: the bytes of `mask` are patched.
    // `order` is the patch's place in the table, so that where patches meet
    // the later one wins after sorting.
    struct PatchCell {
        std::uint64_t cell;
        std::uint8_t bytes[8];
        std::uint32_t order;
        std::uint8_t mask;
    };

    DumpFile(platform::MappedFile* file, const char* name, const DumpFileOptions& options);
    void appendSlow(const void* data, std::size_t length);
    bool reserve(std::uint64_t needed);
    bool flushWindow();
    void patchBehind(std::uint64_t at, const std::uint8_t* bytes, std::size_t length);
    bool applyPatches();
    [[noreturn]] void abandonWrite();

    platform::MappedFile* file_;
    std::string name_;
    FileMode mode_;
    // What append writes into: bytes [windowStart_, limit_) of the file are
    // held at window_. Mapped, the window is the whole mapping.
    std::uint8_t* window_ = nullptr;
    std::uint64_t windowStart_ = 0;
    std::uint64_t limit_ = 0;
    std::uint64_t size_ = 0;
    // Windowed: the bytes of the file written out so far, and the table.
    std::size_t windowBytes_ = 0;
    std::uint64_t written_ = 0;
    PatchCell* patches_ = nullptr;
    std::size_t patchCapacity_ = 0;
    std::size_t patchCount_ = 0;
    std::uint8_t* run_ = nullptr;
    bool failed_ = false;
    std::string error_;
};

}  // namespace peldor
