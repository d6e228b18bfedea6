#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/Platform.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it
#endif

namespace peldor::platform {

struct MappedFile {
    int fd = -1;
    std::uint8_t* base = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t reserved = 0;  // address space held from base on, 0: none
};

MappedFile* createMappedFile(const char* name, std::string& error, CreateFailure& failure) {
    // Created exclusively: an earlier dump (of an earlier run, maybe the one
    // of the incident) is never truncated, and a symbolic link planted under
    // the name is never followed (O_EXCL does not follow it; O_NOFOLLOW says
    // so on systems where it matters).
    // A dump holds every string of the heap: it is the owner's alone (0600),
    // whatever the umask, which can only take bits away; fchmod also gives
    // back the owner's read and write that a umask such as 0277 would take.
    failure = CreateFailure::NONE;
    int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        const int code = errno;
        ::close(fd);
        ::unlink(name);
        failure = CreateFailure::OTHER;
        error = std::strerror(code);
        return nullptr;
    }
    if (fd < 0) {
        const int code = errno;
        struct stat st {};
        if ((code == EEXIST || code == ELOOP) && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
            failure = CreateFailure::SYMBOLIC_LINK;
        } else if (code == EEXIST) {
            failure = CreateFailure::EXISTS;
        } else {
            failure = CreateFailure::OTHER;
            error = std::strerror(code);
        }
        return nullptr;
    }
    auto* file = new (std::nothrow) MappedFile;
    if (file == nullptr) {
        ::close(fd);
        ::unlink(name);
        failure = CreateFailure::OTHER;
        error = "out of memory";
        return nullptr;
    }
    file->fd = fd;
    return file;
}

std::uint8_t* growMappedFile(MappedFile* file, std::uint64_t capacity, std::string& error) {
    if (capacity <= file->capacity) return file->base;
    // Reserve the blocks now: a page of a mapping that the disk cannot hold
    // would fault later, in the middle of a write.
    int rc = ::posix_fallocate(file->fd, 0, static_cast<off_t>(capacity));
    if (rc != 0) {
        error = std::strerror(rc);
        return nullptr;
    }
    void* base;
    if (file->reserved != 0) {
        if (capacity > file->reserved) {
            error = "the dump outgrew the address space reserved for it";
            return nullptr;
        }
        // The new part replaces its share of the reservation.
        base =
            ::mmap(file->base + file->capacity, capacity - file->capacity, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, file->fd, static_cast<off_t>(file->capacity));
        if (base != MAP_FAILED) base = file->base;
    } else if (file->base == nullptr) {
        base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
    } else {
        base = ::mremap(file->base, file->capacity, capacity, MREMAP_MAYMOVE);
    }
    if (base == MAP_FAILED) {
        error = std::strerror(errno);
        return nullptr;
    }
    file->base = static_cast<std::uint8_t*>(base);
    file->capacity = capacity;
    return file->base;
}

bool reserveMappingSpace(MappedFile* file, std::uint64_t bytes) {
    if (file->base != nullptr || file->reserved != 0 || bytes > SIZE_MAX) return false;
    void* base = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    file->base = static_cast<std::uint8_t*>(base);
    file->reserved = bytes;
    return true;
}

bool writeFileAt(MappedFile* file, std::uint64_t offset, const void* data, std::size_t length,
                 std::string& error) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::pwrite(file->fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            error = std::strerror(ENOSPC);
            return false;
        }
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readFileAt(MappedFile* file, std::uint64_t offset, void* data, std::size_t length,
                std::string& error) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::pread(file->fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            error = "the file ends early";
            return false;
        }
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void releaseMappedPages(MappedFile* file, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    from = (from + page - 1) / page * page;
    to = to / page * page;
    // A reserved mapping never moves and is only written below what is
    // mapped: the reservation is the bound, read without a lock.
    const std::uint64_t bound = file->reserved != 0 ? file->reserved : file->capacity;
    if (file->base == nullptr || to <= from || to > bound) return;
    // On a shared file mapping this drops only the page table entries: dirty
    // pages stay in the page cache and are written to the file as usual.
    ::madvise(file->base + from, to - from, MADV_DONTNEED);
}

void* mapMemory(std::size_t size, bool touched, bool hugePages) {
    constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
    if (!hugePages || size < HUGE_PAGE) {
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | (touched ? MAP_POPULATE : 0), -1, 0);
        return memory == MAP_FAILED ? nullptr : memory;
    }
    // A huge page more than asked for, cut down to an aligned start: the
    // system backs only aligned huge pages.
    void* span = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == MAP_FAILED) return nullptr;
    const auto spanStart = reinterpret_cast<std::uintptr_t>(span);
    const std::uintptr_t spanEnd = spanStart + size + HUGE_PAGE;
    const std::uintptr_t start = (spanStart + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t end = (start + size + page - 1) & ~(page - 1);
    if (start > spanStart) ::munmap(span, start - spanStart);
    if (spanEnd > end) ::munmap(reinterpret_cast<void*>(end), spanEnd - end);
    auto* memory = reinterpret_cast<void*>(start);
    // Asked for before a page is present: MAP_POPULATE would make them small.
    ::madvise(memory, size, MADV_HUGEPAGE);
    if (touched && ::madvise(memory, size, MADV_POPULATE_WRITE) != 0) {
        // Before Linux 5.14: a write to each page.
        for (std::uintptr_t p = start; p < end; p += page) *reinterpret_cast<volatile char*>(p) = 0;
    }
    return memory;
}

void unmapMemory(void* memory, std::size_t size) {
    if (memory != nullptr) ::munmap(memory, size);
}

bool closeMappedFile(MappedFile* file, std::uint64_t size, std::string& error) {
    bool ok = true;
    const std::uint64_t mapped = file->reserved != 0 ? file->reserved : file->capacity;
    if (file->base != nullptr && ::munmap(file->base, mapped) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (::ftruncate(file->fd, static_cast<off_t>(size)) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (::close(file->fd) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    delete file;
    return ok;
}

void removeFile(const char* name) {
    ::unlink(name);
}

bool absolutePath(const std::string& path, std::string& absolute) {
    if (!path.empty() && path[0] == '/') {
        absolute = path;
        return true;
    }
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return false;
    absolute = buffer;
    if (!path.empty()) {
        if (absolute.back() != '/') absolute += '/';
        absolute += path;
    }
    return true;
}

bool checkDirectory(const char* path, std::string& reason) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = "not a directory";
        return false;
    }
    // Search and write permission, and a file system that takes writes.
    if (::access(path, W_OK | X_OK) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

struct LogFile {
    int fd = -1;
};

LogFile* openLogFile(const char* path, std::string& error) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    auto* file = new (std::nothrow) LogFile;
    if (file == nullptr) {
        ::close(fd);
        error = "out of memory";
        return nullptr;
    }
    file->fd = fd;
    return file;
}

void appendToLog(LogFile* file, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(file->fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // A line that cannot be written (a full disk) is lost, never waited for.
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void closeLogFile(LogFile* file) {
    if (file == nullptr) return;
    ::close(file->fd);
    delete file;
}

namespace {

int collectObjectName(struct dl_phdr_info* info, std::size_t /*size*/, void* names) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        try {
            static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
        } catch (...) {
        }
    }
    return 0;
}

}  // namespace

bool otherAgentCopyActive(const char* symbol, int (*own)()) {
    // The names first: dlopen takes the loader's lock, which the iteration holds.
    std::vector<std::string> names;
    ::dl_iterate_phdr(&collectObjectName, &names);
    for (const std::string& name : names) {
        void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) continue;
        auto active = reinterpret_cast<int (*)()>(::dlsym(handle, symbol));
        const bool other = active != nullptr && active != own && active() != 0;
        ::dlclose(handle);
        if (other) return true;
    }
    return false;
}

}  // namespace peldor::platform
