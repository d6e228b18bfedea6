// Forced into the 32-bit Windows test programs: what they use of POSIX that
// MinGW lacks, and a tmpfile that several programs can call at once. Not part
// of any deliverable.
#pragma once

#ifdef __cplusplus
#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no COM headers, whose `interface` macro the fake's names meet
#endif
#include <windows.h>

#include <cstdio>

// The C runtime's tmpfile makes its files in the root of the current drive
// under names that two processes may both pick (under wine the second one
// then gets null): these come from GetTempFileName, unique, in the user's
// temporary folder, and go when closed.
namespace std {
inline FILE* peldor_tmpfile() {
    char folder[MAX_PATH];
    char name[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof folder, folder);
    if (n == 0 || n >= sizeof folder) return nullptr;
    if (GetTempFileNameA(folder, "pld", 0, name) == 0) return nullptr;
    return fopen(name, "w+bD");
}
}  // namespace std
#define tmpfile peldor_tmpfile

// Makes a fresh folder from a name that ends in XXXXXX, as POSIX does.
inline char* mkdtemp(char* pattern) {
    const size_t length = strlen(pattern);
    if (length < 6) return nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char candidate[1024];
        if (length >= sizeof candidate) return nullptr;
        strcpy(candidate, pattern);
        if (_mktemp_s(candidate, length + 1) != 0) return nullptr;
        if (_mkdir(candidate) == 0) {
            strcpy(pattern, candidate);
            return pattern;
        }
    }
    return nullptr;
}
#endif
