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
//   steps, so a patch anywhere costs a memory write. Only a 64-bit process
//   has the address space for it.
// - Windowed: only the last bytes appended are held, in a window of memory
//   that is written out with a positioned write when it is full. A patch that
//   lands behind the window goes to a cache of blocks of the file: a block
//   is read in when first patched and written back when another block needs
//   its place, and at close. The slots a dump patches move forward through
//   the file with its breadth-first walk, so each block is read and written
//   about once. Nothing of the file is ever mapped: the address space used
//   is the window plus the cache (16 MB by default), whatever the size of
//   the dump: a 32-bit process, whose address space beside the JVM's heap
//   holds no big mapping, writes dumps of any size.
// - Shared: mapped like Mapped, but into address space reserved up front, so
//   that the mapping never moves and several threads write at once. Each
//   takes blocks of the file for its records (a Lane) and patches slots
//   anywhere in what is reserved; the rest of a block that its lane leaves
//   unused stays zeros, which read as null records. Appends at the end (the
//   records that are not a lane's) are made by one thread at a time: the one
//   that holds endLock(), or the only one that writes.
//   A lane's blocks begin on a page. A lane that holds object records may
//   reserve a record's bytes and have them written later, once, with a
//   positioned write (writeOut); any other lane holds its block in a buffer
//   written out when the block is complete (flush). Either way those pages
//   of the file are never mapped, so that they are not in the resident set
//   while the walk goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Platform.h"

namespace peldor {

// What is said of a symbolic link found under a dump's name.
constexpr const char* SYMBOLIC_LINK_REFUSED = "is a symbolic link, not followed";

enum class FileMode { Mapped, Windowed, Shared };

struct DumpFileOptions {
    // Windowed by default: it needs no address space for the file, and
    // measured faster than the mapping for a 64-bit process too (a mapped
    // page costs a fault where a positioned write copies).
    FileMode mode = FileMode::Windowed;
    // Windowed only: the bytes the window holds, and the cache's blocks and
    // their size (both powers of two). With no blocks, each patch behind the
    // window is written at once with a positioned write of its own.
    std::size_t windowBytes = 8u << 20;
    std::size_t cacheBlocks = 128;
    std::size_t blockBytes = 64u << 10;
    // Shared only: the address space set aside for the file, and the size of
    // the blocks a lane takes.
    std::uint64_t reservedBytes = std::uint64_t(1) << 40;
    std::size_t laneBlockBytes = 64u << 10;
};

// The part of a Shared file one writer appends to: the rest of its block.
struct Lane {
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    std::uint64_t start = 0;  // of the block
    // Object records, whose bytes may be written later (writeOut).
    bool objects = false;
    // Every other record: the block's bytes, written out with a positioned
    // write when the lane leaves it (or is flushed), so that its pages are
    // never mapped. Null: written through the mapping. The lane's owner
    // frees it (freeMemory).
    std::uint8_t* buffer = nullptr;
};

class DumpFile {
  public:
    // Creates `name`, which must not exist; null with `failure` (and for
    // OTHER `error`) set when that fails.
    static DumpFile* create(const char* name, std::string& error, platform::CreateFailure& failure,
                            const DumpFileOptions& options = DumpFileOptions());
    // The same, with every failure told in `error`.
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

    // Shared: `length` bytes for one record in `lane`, which takes a new
    // block when its own has no room; returns their offset. Safe from
    // several threads, each with its lane.
    std::int64_t reserve(Lane& lane, std::size_t length) {
        if (length <= lane.end - lane.next) {
            const std::uint64_t at = lane.next;
            lane.next += length;
            return static_cast<std::int64_t>(at);
        }
        return reserveBlock(lane, length);
    }
    // Gives back the lane's last `length` bytes reserved, unwritten: they
    // stay zeros (null records) when the lane cannot take them back.
    void unreserve(Lane& lane, std::int64_t offset, std::size_t length) {
        if (static_cast<std::uint64_t>(offset) + length == lane.next) lane.next -= length;
    }
    // Writes bytes reserved by a lane.
    void writeAt(std::int64_t offset, const void* data, std::size_t length) {
        std::memcpy(window_ + offset, data, length);
    }
    // Where the bytes a lane reserved at `offset` are put: its buffer, or
    // the mapping.
    std::uint8_t* placeOf(const Lane& lane, std::int64_t offset) {
        if (lane.buffer != nullptr && inBlock(lane, offset)) {
            return lane.buffer + (static_cast<std::uint64_t>(offset) - lane.start);
        }
        return window_ + offset;
    }
    // Writes out what a buffered lane holds so far; the lane keeps its
    // block. False (the error kept) when the write failed.
    bool flush(Lane& lane);
    // Shared: writes bytes reserved earlier with a positioned write, past
    // the mapping; false (the error said and kept) when that failed.
    bool writeOut(std::int64_t offset, const void* data, std::size_t length);
    // True when `offset` lies in the lane's block (not in room of its own).
    static bool inBlock(const Lane& lane, std::int64_t offset) {
        const auto at = static_cast<std::uint64_t>(offset);
        return at >= lane.start && at < lane.end;
    }
    // The lane takes no more records into its block.
    void leave(Lane& lane);
    bool shared() const { return mode_ == FileMode::Shared; }
    // Mapped or Shared: the pages before `offset` may leave the resident set
    // (they stay in the file); patches there fault them back in.
    void releaseBefore(std::int64_t offset);
    // Held by whoever appends at the end while lanes take blocks.
    std::recursive_mutex& endLock() { return endLock_; }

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
    // After close: the size the file was left with.
    std::uint64_t closedSize() const { return closedSize_; }
    const std::string& name() const { return name_; }

  private:
    // A block of the file in the cache: bytes [start, start + valid) are
    // those of the file, [dirtyFrom, dirtyTo) differ from it.
    struct Block {
        std::uint64_t start;
        std::size_t valid;
        std::size_t dirtyFrom;
        std::size_t dirtyTo;
        bool used;
    };

    DumpFile(platform::MappedFile* file, const char* name, const DumpFileOptions& options);
    void appendSlow(const void* data, std::size_t length);
    bool reserve(std::uint64_t needed);
    std::int64_t reserveBlock(Lane& lane, std::size_t length);
    bool flushWindow();
    void patchBehind(std::uint64_t at, const std::uint8_t* bytes, std::size_t length);
    bool writeBack(Block& block, std::uint8_t* data);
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
    // Windowed: the bytes of the file written out so far, and the cache.
    std::size_t windowBytes_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t closedSize_ = 0;
    std::size_t blockCount_ = 0;
    std::size_t blockBytes_ = 0;
    unsigned blockShift_ = 0;
    Block* blocks_ = nullptr;
    std::uint8_t* cache_ = nullptr;
    bool failed_ = false;
    std::string error_;
    std::atomic<bool> errorSaid_{false};
    // Shared: the bytes mapped, for patches from any thread, and the lock.
    std::atomic<std::uint64_t> mapped_{0};
    std::size_t laneBlockBytes_ = 0;
    std::recursive_mutex endLock_;
};

}  // namespace peldor
