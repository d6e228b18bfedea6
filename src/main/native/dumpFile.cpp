#include "dumpFile.h"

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
}  // namespace

DumpFile* DumpFile::create(const char* name, std::string& error) {
    platform::CreateFailure failure = platform::CreateFailure::NONE;
    DumpFile* file = create(name, error, failure);
    if (failure == platform::CreateFailure::EXISTS) error = "File exists";
    if (failure == platform::CreateFailure::SYMBOLIC_LINK) error = SYMBOLIC_LINK_REFUSED;
    return file;
}

DumpFile* DumpFile::create(const char* name, std::string& error, platform::CreateFailure& failure) {
    platform::MappedFile* file = platform::createMappedFile(name, error, failure);
    if (file == nullptr) return nullptr;
    auto* dump = new (std::nothrow) DumpFile(file, name);
    if (dump == nullptr) {
        std::string ignored;
        platform::closeMappedFile(file, 0, ignored);
        platform::removeFile(name);
        failure = platform::CreateFailure::OTHER;
        error = "out of memory";
    }
    return dump;
}

DumpFile::~DumpFile() {
    if (file_ != nullptr) close();
}

bool DumpFile::reserve(std::uint64_t needed) {
    if (needed <= capacity_) return true;
    if (failed_) return false;
    std::uint64_t capacity = capacity_ == 0 ? INITIAL_CAPACITY : capacity_;
    while (capacity < needed) capacity += capacity < GROWTH_STEP ? capacity : GROWTH_STEP;
    std::uint8_t* base = platform::growMappedFile(file_, capacity, error_);
    if (base == nullptr) {
        failed_ = true;
        return false;
    }
    base_ = base;
    capacity_ = capacity;
    if (size_ > 2 * GROWTH_STEP) platform::releaseMappedPages(file_, 0, size_ - GROWTH_STEP);
    return true;
}

void DumpFile::appendSlow(const void* data, std::size_t length) {
    if (!reserve(size_ + length)) {
        // Nothing after a lost write could be trusted: the dump ends here.
        abandonDump("Error writing dump file %s: %s \n", name_.c_str(), error_.c_str());
    }
    std::memcpy(base_ + size_, data, length);
    size_ += length;
}

void DumpFile::patch(std::int64_t offset, const void* data, std::size_t length) {
    const auto at = static_cast<std::uint64_t>(offset);
    // A patch lands on bytes already appended; anything else is a writer's
    // fault, and writing there would lose data.
    PELDOR_ASSERT(offset >= 0 && at + length <= size_, "src/main/native/dumpFile.cpp");
    std::memcpy(base_ + at, data, length);
}

bool DumpFile::close() {
    if (file_ == nullptr) return !failed_;
    std::string error;
    bool ok = platform::closeMappedFile(file_, size_, error);
    file_ = nullptr;
    base_ = nullptr;
    capacity_ = 0;
    if (!ok && !failed_) {
        failed_ = true;
        error_ = error;
    }
    return !failed_;
}

}  // namespace peldor
