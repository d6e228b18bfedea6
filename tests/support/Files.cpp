/*
 * Moves whole files between disk and memory in binary mode, so that Windows translates no line
 * endings and sizes stay exact. The other writers end in the pointer-and-size writeBytes, which
 * reports failures.
 */
#include "Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace testsupport {

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that did not open gives an iterator equal to the end one, hence an empty result.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    // A failed open shows here too.
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    writeBytes(path, bytes.data(), bytes.size());
}

void writeText(const std::string& path, const std::string& text) {
    writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace testsupport
