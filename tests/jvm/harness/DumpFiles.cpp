/*
 * Loads a file whole and takes its fixed-size header apart by shifting single bytes, so the result
 * does not depend on the byte order of the host.
 */
#include "DumpFiles.h"

#include <fstream>
#include <iterator>

namespace peldortest {

std::optional<std::vector<uint8_t>> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::optional<RawHeader> readHeader(const std::string& path) {
    auto bytes = readBytes(path);
    // The highest index read below is 24 + 7 = 31, so this check covers every access.
    if (!bytes || bytes->size() < 32) return std::nullopt;
    const std::vector<uint8_t>& b = *bytes;
    RawHeader h;
    h.prefix.assign(b.begin(), b.begin() + 8);
    uint32_t version = 0;
    // Runs from the highest byte down: 02 01 00 00 gives 0x0102 = 258.
    for (int i = 3; i >= 0; --i) version = (version << 8) | b[8 + i];
    h.version = static_cast<int32_t>(version);
    h.magic.assign(b.begin() + 12, b.begin() + 24);
    uint64_t created = 0;
    for (int i = 7; i >= 0; --i) created = (created << 8) | b[24 + i];
    h.created = static_cast<int64_t>(created);
    return h;
}

}  // namespace peldortest
