// The little the agent needs from the operating system: an output file that is
// mapped into memory and grown on demand, so that appending a record and
// patching a slot far behind the end are both plain memory writes.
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
// Lets the pages of [from, to) leave the process's resident set; their
// contents stay in the file (the system's file cache). A later write to them
// brings them back. May do nothing.
void releaseMappedPages(MappedFile* file, std::uint64_t from, std::uint64_t to);
// Asks for huge pages behind [memory, memory + size), where the system has
// them: a big table probed at random then misses the TLB less. May do nothing.
void adviseHugePages(void* memory, std::size_t size);
// Unmaps, cuts the file to `size` bytes and closes it; frees `file`.
bool closeMappedFile(MappedFile* file, std::uint64_t size, std::string& error);

}  // namespace peldor::platform
