// The few POSIX mapping calls the dump reader makes, for the 32-bit Windows
// test programs only: a read-only view of a whole file. Not part of any
// deliverable.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

#define PROT_READ 1
#define MAP_PRIVATE 2
#define MAP_POPULATE 0
#define MAP_FAILED (reinterpret_cast<void*>(-1))
#define MADV_WILLNEED 0
#define MADV_DONTNEED 4

inline void* mmap(void*, std::size_t length, int, int, int fd, long long offset) {
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                               static_cast<DWORD>(offset & 0xFFFFFFFF), length);
    CloseHandle(mapping);  // the view keeps the mapping
    if (view == nullptr) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return view;
}

inline int munmap(void* address, std::size_t) {
    return UnmapViewOfFile(address) ? 0 : -1;
}

inline int madvise(void*, std::size_t, int) {
    return 0;
}
