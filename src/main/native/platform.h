// The little the agent needs from the operating system: an output file that is
// mapped into memory and grown on demand, so that appending a record and
// patching a slot far behind the end are both plain memory writes.
#pragma once

#include <cstdint>
#include <string>

namespace peldor::platform {

struct MappedFile;

// Creates (or truncates) the file; null with a reason on failure.
MappedFile* createMappedFile(const char* name, std::string& error);
// Makes the file and its mapping at least `capacity` bytes long, with the disk
// space reserved. Returns the (possibly moved) mapping, null on failure; the
// old mapping stays valid then.
std::uint8_t* growMappedFile(MappedFile* file, std::uint64_t capacity, std::string& error);
// Lets the pages of [from, to) leave the process's resident set; their
// contents stay in the file (the system's file cache). A later write to them
// brings them back. May do nothing.
void releaseMappedPages(MappedFile* file, std::uint64_t from, std::uint64_t to);
// Zero-filled memory straight from the system, given back to it by
// unmapMemory: the big tables of a dump leave nothing behind in the C
// library's heap. Null on failure.
void* mapMemory(std::size_t size);
void unmapMemory(void* memory, std::size_t size);

// Asks for huge pages behind [memory, memory + size), where the system has
// them: a big table probed at random then misses the TLB less. May do nothing.
void adviseHugePages(void* memory, std::size_t size);
// Unmaps, cuts the file to `size` bytes and closes it; frees `file`.
bool closeMappedFile(MappedFile* file, std::uint64_t size, std::string& error);

}  // namespace peldor::platform
