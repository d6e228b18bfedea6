// Raw access to dump files, independent of the reader library: the bytes of
// a file and its 32-byte header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peldortest {

struct RawHeader {
    std::vector<uint8_t> prefix;  // bytes 0..7
    int32_t version = 0;          // bytes 8..11, little-endian
    std::string magic;            // bytes 12..23
    int64_t created = 0;          // bytes 24..31, little-endian
};

// The whole file; nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> readBytes(const std::string& path);
// The header of a file of at least 32 bytes.
std::optional<RawHeader> readHeader(const std::string& path);

}  // namespace peldortest
