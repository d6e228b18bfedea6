#include "dumpFile.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "abandon.h"

namespace peldor {

namespace {
constexpr std::uint64_t INITIAL_CAPACITY = 4u << 20;
// Past twice this size the mapping grows in steps of it, and at each step the pages
// written so far, but for the last step's, leave the resident set: a dump of a
// big heap then costs the JVM no more resident memory than a window of the
// file. Slots patched later in those pages bring them back from the cache.
constexpr std::uint64_t GROWTH_STEP = 4u << 20;
// The longest run of patched bytes written at once.
constexpr std::size_t RUN_BYTES = 64u << 10;
}  // namespace

DumpFile* DumpFile::create(const char* name, std::string& error, const DumpFileOptions& options) {
    platform::MappedFile* file = platform::createMappedFile(name, error);
    if (file == nullptr) return nullptr;
    auto* dump = new (std::nothrow) DumpFile(file, name, options);
    if (dump != nullptr && dump->mode_ == FileMode::Windowed &&
        (dump->window_ == nullptr || dump->run_ == nullptr ||
         (dump->patchCapacity_ > 0 && dump->patches_ == nullptr))) {
        delete dump;  // closes the file
        error = "out of memory";
        return nullptr;
    }
    if (dump == nullptr) {
        std::string ignored;
        platform::closeMappedFile(file, 0, ignored);
        error = "out of memory";
    }
    return dump;
}

DumpFile::DumpFile(platform::MappedFile* file, const char* name, const DumpFileOptions& options)
    : file_(file), name_(name), mode_(options.mode) {
    if (mode_ != FileMode::Windowed) return;
    windowBytes_ = std::max<std::size_t>(options.windowBytes, 16);
    window_ = static_cast<std::uint8_t*>(std::malloc(windowBytes_));
    limit_ = windowBytes_;
    patchCapacity_ = options.patchCells;
    if (patchCapacity_ > 0) {
        patches_ = static_cast<PatchCell*>(std::malloc(patchCapacity_ * sizeof(PatchCell)));
    }
    run_ = static_cast<std::uint8_t*>(std::malloc(RUN_BYTES));
}

DumpFile::~DumpFile() {
    if (file_ != nullptr) close();
    if (mode_ == FileMode::Windowed) {
        std::free(window_);
        std::free(patches_);
        std::free(run_);
    }
}

void DumpFile::abandonWrite() {
    // Nothing after a lost write could be trusted: the dump ends here.
    abandonDump("Error writing dump file %s: %s \n", name_.c_str(), error_.c_str());
}

bool DumpFile::reserve(std::uint64_t needed) {
    if (needed <= limit_) return true;
    if (failed_) return false;
    std::uint64_t capacity = limit_ == 0 ? INITIAL_CAPACITY : limit_;
    while (capacity < needed) capacity += capacity < GROWTH_STEP ? capacity : GROWTH_STEP;
    std::uint8_t* base = platform::growMappedFile(file_, capacity, error_);
    if (base == nullptr) {
        failed_ = true;
        return false;
    }
    window_ = base;
    limit_ = capacity;
    if (size_ > 2 * GROWTH_STEP) platform::releaseMappedPages(file_, 0, size_ - GROWTH_STEP);
    return true;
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
    if (mode_ == FileMode::Mapped) {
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
    }
}

void DumpFile::patch(std::int64_t offset, const void* data, std::size_t length) {
    const auto at = static_cast<std::uint64_t>(offset);
    // A patch lands on bytes already appended; anything else is a writer's
    // fault, and writing there would lose data.
    PELDOR_ASSERT(offset >= 0 && at <= size_ && length <= size_ - at,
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
    if (patchCapacity_ == 0) {
        if (!platform::writeFileAt(file_, at, bytes, length, error_)) {
            failed_ = true;
            abandonWrite();
        }
        return;
    }
    while (length > 0) {
        if (patchCount_ == patchCapacity_ && !applyPatches()) abandonWrite();
        const unsigned first = static_cast<unsigned>(at & 7);
        const std::size_t n = std::min<std::size_t>(8 - first, length);
        PatchCell& cell = patches_[patchCount_];
        cell.cell = at - first;
        cell.order = static_cast<std::uint32_t>(patchCount_);
        cell.mask = static_cast<std::uint8_t>(((1u << n) - 1) << first);
        std::memcpy(cell.bytes + first, bytes, n);
        ++patchCount_;
        at += n;
        bytes += n;
        length -= n;
    }
}

bool DumpFile::applyPatches() {
    if (failed_) return false;
    std::sort(patches_, patches_ + patchCount_, [](const PatchCell& a, const PatchCell& b) {
        return a.cell != b.cell ? a.cell < b.cell : a.order < b.order;
    });
    std::uint64_t runStart = 0;
    std::size_t runLength = 0;
    auto writeRun = [&] {
        if (runLength > 0 && !platform::writeFileAt(file_, runStart, run_, runLength, error_)) {
            failed_ = true;
            return false;
        }
        runLength = 0;
        return true;
    };
    for (std::size_t i = 0; i < patchCount_;) {
        // The cell's patches in the order they were made: the last one wins.
        const std::uint64_t cell = patches_[i].cell;
        std::uint8_t bytes[8];
        unsigned mask = 0;
        for (; i < patchCount_ && patches_[i].cell == cell; ++i) {
            for (unsigned b = 0; b < 8; ++b) {
                if ((patches_[i].mask >> b) & 1u) bytes[b] = patches_[i].bytes[b];
            }
            mask |= patches_[i].mask;
        }
        // Each stretch of patched bytes joins the run when it follows it.
        for (unsigned b = 0; b < 8;) {
            if (((mask >> b) & 1u) == 0) {
                ++b;
                continue;
            }
            unsigned e = b;
            while (e < 8 && ((mask >> e) & 1u) != 0) ++e;
            const std::uint64_t start = cell + b;
            const std::size_t n = e - b;
            if (runLength == 0 || start != runStart + runLength || runLength + n > RUN_BYTES) {
                if (!writeRun()) return false;
                runStart = start;
            }
            std::memcpy(run_ + runLength, bytes + b, n);
            runLength += n;
            b = e;
        }
    }
    if (!writeRun()) return false;
    patchCount_ = 0;
    return true;
}

bool DumpFile::close() {
    if (file_ == nullptr) return !failed_;
    std::uint64_t size = size_;
    if (mode_ == FileMode::Windowed) {
        if (!failed_ && flushWindow()) applyPatches();
        // After a lost write only what was written before it stays.
        if (failed_) size = written_;
    }
    std::string error;
    bool ok = platform::closeMappedFile(file_, size, error);
    file_ = nullptr;
    if (mode_ == FileMode::Mapped) window_ = nullptr;
    limit_ = windowStart_ = size_;
    if (!ok && !failed_) {
        failed_ = true;
        error_ = error;
    }
    return !failed_;
}

}  // namespace peldor
