// A file's whole content, read or written in one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Empty when the file cannot be read: a test compares it with what it wants.
std::vector<std::uint8_t> readBytes(const std::string& path);
std::string readText(const std::string& path);
// Fails the test when the file cannot be written.
void writeBytes(const std::string& path, const std::uint8_t* bytes, std::size_t size);
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void writeText(const std::string& path, const std::string& text);

}  // namespace testsupport
