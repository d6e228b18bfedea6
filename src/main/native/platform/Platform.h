// The little the agent needs from the operating system: the dump's output
// file, written either through a mapping grown on demand (appending a record
// and patching a slot far behind the end are both plain memory writes) or
// with positioned writes from a window kept in memory, for a process whose
// address space cannot hold the whole file.
#pragma once

#include <cstdint>
#include <string>

namespace peldor::platform {

struct MappedFile;

// Why a file could not be created.
enum class CreateFailure {
    NONE,
    EXISTS,         // something stands under the name: never overwritten
    SYMBOLIC_LINK,  // a symbolic link stands under the name: never followed
    OTHER,          // `error` says why
};

// Creates the file, which must not exist yet; null with the failure (and for
// OTHER a reason) when that cannot be done.
MappedFile* createMappedFile(const char* name, std::string& error, CreateFailure& failure);
// Removes a file made by createMappedFile and closed since.
void removeFile(const char* name);
// Makes the file and its mapping at least `capacity` bytes long, with the disk
// space reserved. Returns the (possibly moved) mapping, null on failure; the
// old mapping stays valid then.
std::uint8_t* growMappedFile(MappedFile* file, std::uint64_t capacity, std::string& error);
// Reserves `bytes` of address space for the file's mapping before it is
// mapped: from then on growMappedFile maps each new part in place, so that
// the mapping never moves while other threads write through it. False where
// that cannot be had (the file is then mapped as before).
bool reserveMappingSpace(MappedFile* file, std::uint64_t bytes);
// Writes `length` bytes at `offset`, extending the file when they reach past
// its end; false with a reason when not all of them could be written (a full
// disk). For a file that is not mapped.
bool writeFileAt(MappedFile* file, std::uint64_t offset, const void* data, std::size_t length,
                 std::string& error);
// Reads `length` bytes at `offset` into `data`; false with a reason when the
// file does not hold them. For a file that is not mapped.
bool readFileAt(MappedFile* file, std::uint64_t offset, void* data, std::size_t length,
                std::string& error);
// Lets the pages of [from, to) leave the process's resident set; their
// contents stay in the file (the system's file cache). A later write to them
// brings them back. May do nothing.
void releaseMappedPages(MappedFile* file, std::uint64_t from, std::uint64_t to);
// Zero-filled memory straight from the system, given back to it by
// unmapMemory: the big tables of a dump leave nothing behind in the C
// library's heap. Null on failure. `touched`: the pages are to be written
// soon and everywhere (a hash table): made present at once, where the system
// can, rather than faulted in one by one by several threads, each fault on
// a page read before stopping every thread of the process (a TLB flush).
// `hugePages`: backed by huge pages where the system has them, so that a big
// table probed at random misses the TLB less; aligned to one, and made
// present only after they were asked for.
void* mapMemory(std::size_t size, bool touched = false, bool hugePages = false);
void unmapMemory(void* memory, std::size_t size);
// Unmaps, cuts the file to `size` bytes and closes it; frees `file`.
bool closeMappedFile(MappedFile* file, std::uint64_t size, std::string& error);

// Paths of the dump directory.
#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif
// `path` made absolute against the current directory (not resolving
// symbolic links); false when the current directory is gone.
bool absolutePath(const std::string& path, std::string& absolute);
// Whether files can be created in `path`; false with the reason when not.
bool checkDirectory(const char* path, std::string& reason);

// The file the agent's console lines go to when asked: opened for appending,
// created readable and writable by its owner alone. Null with a reason when
// it cannot be opened.
struct LogFile;
LogFile* openLogFile(const char* path, std::string& error);
// Appends the bytes in one write, so that lines of several writers stay whole.
void appendToLog(LogFile* file, const char* data, std::size_t length);
void closeLogFile(LogFile* file);

// True when another copy of the agent's library (another file) is loaded in
// this process and says, through its function exported as `symbol` (ours is
// `own`), that it has taken the JVM: the agent runs once per process.
bool otherAgentCopyActive(const char* symbol, int (*own)());

}  // namespace peldor::platform
