#include "file/DumpFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/Abandon.h"
#include "base/Console.h"
#include "base/Memory.h"

namespace peldor {

namespace {
constexpr std::uint64_t INITIAL_CAPACITY = 4u << 20;
// Past twice this size the mapping grows in steps of it, and at each step the pages
// written so far, but for the last step's, leave the resident set: a dump of a
// big heap then costs the JVM no more resident memory than a window of the
// file. Slots patched later in those pages bring them back from the cache.
constexpr std::uint64_t GROWTH_STEP = 4u << 20;
constexpr std::uint64_t SHARED_GROWTH_STEP = 64u << 20;
constexpr std::uint64_t PAGE = 4096;
bool powerOfTwo(std::size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}
// Where an empty append copies to before the file is mapped.
std::uint8_t noMapping[1];
}  // namespace

DumpFile* DumpFile::create(const char* name, std::string& error, const DumpFileOptions& options) {
    platform::CreateFailure failure = platform::CreateFailure::NONE;
    DumpFile* file = create(name, error, failure, options);
    if (failure == platform::CreateFailure::EXISTS) error = "File exists";
    if (failure == platform::CreateFailure::SYMBOLIC_LINK) error = SYMBOLIC_LINK_REFUSED;
    return file;
}

DumpFile* DumpFile::create(const char* name, std::string& error, platform::CreateFailure& failure,
                           const DumpFileOptions& options) {
    platform::MappedFile* file = platform::createMappedFile(name, error, failure);
    if (file == nullptr) return nullptr;
    DumpFileOptions chosen = options;
    // Without address space to set aside, one writer at a time.
    if (chosen.mode == FileMode::Shared &&
        !platform::reserveMappingSpace(file, chosen.reservedBytes)) {
        chosen.mode = FileMode::Windowed;
    }
    auto* dump = new (std::nothrow) DumpFile(file, name, chosen);
    if (dump != nullptr && dump->mode_ == FileMode::Windowed &&
        (dump->window_ == nullptr ||
         (dump->blockCount_ > 0 && (dump->blocks_ == nullptr || dump->cache_ == nullptr)))) {
        delete dump;  // closes the file
        error = "out of memory";
        return nullptr;
    }
    if (dump == nullptr) {
        std::string ignored;
        platform::closeMappedFile(file, 0, ignored);
        platform::removeFile(name);
        failure = platform::CreateFailure::OTHER;
        error = "out of memory";
    }
    return dump;
}

DumpFile::DumpFile(platform::MappedFile* file, const char* name, const DumpFileOptions& options)
    : file_(file), name_(name), mode_(options.mode) {
    if (mode_ != FileMode::Windowed) {
        window_ = noMapping;
        laneBlockBytes_ = std::max<std::size_t>(options.laneBlockBytes, 64);
        return;
    }
    windowBytes_ = std::max<std::size_t>(options.windowBytes, 16);
    window_ = static_cast<std::uint8_t*>(std::malloc(windowBytes_));
    limit_ = windowBytes_;
    if (options.cacheBlocks == 0 || !powerOfTwo(options.cacheBlocks) ||
        !powerOfTwo(options.blockBytes) || options.blockBytes < 8) {
        return;  // each patch written at once
    }
    blockCount_ = options.cacheBlocks;
    blockBytes_ = options.blockBytes;
    while ((std::size_t{1} << blockShift_) < blockBytes_) ++blockShift_;
    // A cache larger than the address space is not asked for at all.
    if (blockCount_ > SIZE_MAX / blockBytes_) return;
    blocks_ = static_cast<Block*>(std::calloc(blockCount_, sizeof(Block)));
    cache_ = static_cast<std::uint8_t*>(std::malloc(blockCount_ * blockBytes_));
}

DumpFile::~DumpFile() {
    if (file_ != nullptr) close();
    if (mode_ == FileMode::Windowed) {
        std::free(window_);
        std::free(blocks_);
        std::free(cache_);
    }
}

void DumpFile::abandonWrite() {
    // Nothing after a lost write could be trusted: the dump ends here. The
    // reason is said once, however many writers meet the failed file.
    if (errorSaid_.exchange(true)) throw DumpAbandoned{};
    abandonDump("Error writing dump file %s: %s \n", name_.c_str(), error_.c_str());
}

bool DumpFile::reserve(std::uint64_t needed) {
    if (needed <= limit_) return true;
    if (failed_) return false;
    std::uint64_t capacity = limit_ == 0 ? INITIAL_CAPACITY : limit_;
    // Shared, every step is taken under the lock that all lanes wait on.
    const std::uint64_t step = mode_ == FileMode::Shared ? SHARED_GROWTH_STEP : GROWTH_STEP;
    while (capacity < needed) capacity += capacity < step ? capacity : step;
    std::uint8_t* base = platform::growMappedFile(file_, capacity, error_);
    if (base == nullptr) {
        failed_ = true;
        return false;
    }
    window_ = base;
    limit_ = capacity;
    mapped_.store(capacity, std::memory_order_release);
    // Shared, the walk says which pages it is done with (releaseBefore).
    if (mode_ != FileMode::Shared && size_ > 2 * GROWTH_STEP) {
        platform::releaseMappedPages(file_, 0, size_ - GROWTH_STEP);
    }
    return true;
}

void DumpFile::releaseBefore(std::int64_t offset) {
    std::lock_guard<std::recursive_mutex> hold(endLock_);
    if (file_ != nullptr && mode_ != FileMode::Windowed && offset > 0) {
        platform::releaseMappedPages(file_, 0, static_cast<std::uint64_t>(offset));
    }
}

std::int64_t DumpFile::reserveBlock(Lane& lane, std::size_t length) {
    std::lock_guard<std::recursive_mutex> hold(endLock_);
    if (file_ == nullptr || mode_ != FileMode::Shared) {
        failed_ = true;
        error_ = file_ == nullptr ? "the file is closed" : "the file has no lanes";
        abandonWrite();
    }
    // A record bigger than a block gets room of its own; the lane keeps its
    // block for the records after it.
    const bool own = length > laneBlockBytes_ / 4;
    const std::uint64_t bytes = own ? length : laneBlockBytes_;
    // A block begins on a page, so that its pages are its own; the bytes
    // skipped stay zeros.
    const std::uint64_t at = own ? size_ : (size_ + PAGE - 1) / PAGE * PAGE;
    if (!reserve(at + bytes)) abandonWrite();
    size_ = at + bytes;
    if (own) return static_cast<std::int64_t>(at);
    leave(lane);
    lane.start = at;
    lane.next = at + length;
    lane.end = at + bytes;
    if (!lane.objects && lane.buffer == nullptr) {
        // Without one the lane writes through the mapping.
        lane.buffer = static_cast<std::uint8_t*>(allocZeroed(laneBlockBytes_, 1));
    }
    return static_cast<std::int64_t>(at);
}

bool DumpFile::flush(Lane& lane) {
    if (lane.buffer == nullptr || lane.end == 0 || lane.next <= lane.start) return true;
    return writeOut(static_cast<std::int64_t>(lane.start), lane.buffer,
                    static_cast<std::size_t>(lane.next - lane.start));
}

bool DumpFile::writeOut(std::int64_t offset, const void* data, std::size_t length) {
    std::string error;
    if (platform::writeFileAt(file_, static_cast<std::uint64_t>(offset), data, length, error)) {
        return true;
    }
    // The first lost write is said, as any writer's would be.
    std::lock_guard<std::recursive_mutex> hold(endLock_);
    if (!failed_) {
        error_ = error;
        failed_ = true;
    }
    if (!errorSaid_.exchange(true)) {
        say("Error writing dump file %s: %s \n", name_.c_str(), error_.c_str());
    }
    return false;
}

void DumpFile::leave(Lane& lane) {
    if (lane.end == 0) return;
    if (!lane.objects && lane.buffer != nullptr) {
        // The block is complete: out it goes, and the buffer takes the next.
        if (!flush(lane)) throw DumpAbandoned{};  // said already
        std::memset(lane.buffer, 0, static_cast<std::size_t>(lane.end - lane.start));
    } else if (!lane.objects) {
        // Written through the mapping: every record of a value lane is
        // complete as it is reserved, and its pages may go.
        platform::releaseMappedPages(file_, lane.start, lane.end);
    }
    lane.next = lane.end = lane.start = 0;
}

bool DumpFile::flushWindow() {
    if (failed_) return false;
    if (size_ > windowStart_ &&
        !platform::writeFileAt(file_, windowStart_, window_,
                               static_cast<std::size_t>(size_ - windowStart_), error_)) {
        failed_ = true;
        return false;
    }
    written_ = size_;
    windowStart_ = size_;
    limit_ = size_ + windowBytes_;
    return true;
}

void DumpFile::appendSlow(const void* data, std::size_t length) {
    if (file_ == nullptr) {
        // Closed under a dump still writing (the agent unloaded).
        failed_ = true;
        error_ = "the file is closed";
        abandonWrite();
    }
    if (mode_ != FileMode::Windowed) {
        if (!reserve(size_ + length)) abandonWrite();
        std::memcpy(window_ + size_, data, length);
        size_ += length;
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (;;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - size_, length));
        std::memcpy(window_ + (size_ - windowStart_), bytes, n);
        size_ += n;
        bytes += n;
        length -= n;
        if (length == 0) return;
        if (!flushWindow()) abandonWrite();
        if (length >= windowBytes_) {
            // A long run of bytes (a big array's elements) goes to the file
            // as it is, without a copy through the window.
            if (!platform::writeFileAt(file_, size_, bytes, length, error_)) {
                failed_ = true;
                abandonWrite();
            }
            size_ += length;
            written_ = windowStart_ = size_;
            limit_ = size_ + windowBytes_;
            return;
        }
    }
}

void DumpFile::patch(std::int64_t offset, const void* data, std::size_t length) {
    const auto at = static_cast<std::uint64_t>(offset);
    // A patch lands on bytes already appended; anything else is a writer's
    // fault, and writing there would lose data.
    // Shared, other threads move the end: the bound is what is mapped.
    const std::uint64_t bound =
        mode_ == FileMode::Shared ? mapped_.load(std::memory_order_acquire) : size_;
    PELDOR_ASSERT(offset >= 0 && at <= bound && length <= bound - at,
                  "src/main/native/dumpFile.cpp");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (at >= windowStart_) {
        std::memcpy(window_ + (at - windowStart_), bytes, length);
        return;
    }
    // Windowed: the part behind the window was written out already.
    const std::size_t behind =
        static_cast<std::size_t>(std::min<std::uint64_t>(windowStart_ - at, length));
    if (behind < length) std::memcpy(window_, bytes + behind, length - behind);
    patchBehind(at, bytes, behind);
}

void DumpFile::patchBehind(std::uint64_t at, const std::uint8_t* bytes, std::size_t length) {
    // After a lost write the file is incomplete whatever is patched; after
    // close nothing is written.
    if (failed_ || file_ == nullptr) return;
    if (blockCount_ == 0) {
        if (!platform::writeFileAt(file_, at, bytes, length, error_)) {
            failed_ = true;
            abandonWrite();
        }
        return;
    }
    while (length > 0) {
        const std::uint64_t number = at >> blockShift_;
        const std::size_t index = static_cast<std::size_t>(number & (blockCount_ - 1));
        Block& block = blocks_[index];
        std::uint8_t* data = cache_ + index * blockBytes_;
        const std::uint64_t start = number << blockShift_;
        if (!block.used || block.start != start) {
            if (block.used && !writeBack(block, data)) abandonWrite();
            block.start = start;
            block.valid = 0;
            block.dirtyFrom = blockBytes_;
            block.dirtyTo = 0;
            block.used = true;
        }
        const auto from = static_cast<std::size_t>(at - start);
        const std::size_t n = std::min(blockBytes_ - from, length);
        if (from + n > block.valid) {
            // Read what the block holds of the file so far: the window's
            // bytes were written out up to windowStart_, and the patch ends
            // before it.
            const std::size_t valid = static_cast<std::size_t>(
                std::min<std::uint64_t>(blockBytes_, windowStart_ - start));
            if (!platform::readFileAt(file_, start + block.valid, data + block.valid,
                                      valid - block.valid, error_)) {
                failed_ = true;
                abandonWrite();
            }
            block.valid = valid;
        }
        std::memcpy(data + from, bytes, n);
        block.dirtyFrom = std::min(block.dirtyFrom, from);
        block.dirtyTo = std::max(block.dirtyTo, from + n);
        at += n;
        bytes += n;
        length -= n;
    }
}

bool DumpFile::writeBack(Block& block, std::uint8_t* data) {
    if (failed_) return false;
    if (block.dirtyTo > block.dirtyFrom &&
        !platform::writeFileAt(file_, block.start + block.dirtyFrom, data + block.dirtyFrom,
                               block.dirtyTo - block.dirtyFrom, error_)) {
        failed_ = true;
        return false;
    }
    block.dirtyFrom = blockBytes_;
    block.dirtyTo = 0;
    return true;
}

bool DumpFile::close() {
    if (file_ == nullptr) return !failed_;
    std::uint64_t size = size_;
    if (mode_ == FileMode::Windowed) {
        if (!failed_ && flushWindow()) {
            for (std::size_t i = 0; blocks_ != nullptr && i < blockCount_ && !failed_; ++i) {
                if (blocks_[i].used) writeBack(blocks_[i], cache_ + i * blockBytes_);
            }
        }
        // After a lost write only what was written before it stays.
        if (failed_) size = written_;
    }
    std::string error;
    bool ok = platform::closeMappedFile(file_, size, error);
    closedSize_ = size;
    file_ = nullptr;
    if (mode_ != FileMode::Windowed) window_ = noMapping;
    limit_ = windowStart_ = size_;
    if (!ok && !failed_) {
        failed_ = true;
        error_ = error;
    }
    return !failed_;
}

}  // namespace peldor
