// A dump read back through the reader library and checked as every test
// wants it: readable, consistent under the reader's full walk, one class
// record per class. The look-ups record a test failure that names what is
// missing and give nullopt or null, so that a test can ASSERT on them.
#pragma once

#include <pldr/Dump.h>

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// The dump at `path`; a test failure naming the file and the reader's
// message, and nullopt, when it cannot be read.
std::optional<pldr::Dump> openDump(const std::string& path);
// The same, and expectVerified.
std::optional<pldr::Dump> openVerifiedDump(const std::string& path);
// The reader's verify walk finds nothing wrong; its diagnostics otherwise.
void expectVerified(const pldr::Dump& dump);
// No class signature has two class records.
void expectOneRecordPerClass(const pldr::Dump& dump);

const pldr::Class* classNamed(const pldr::Dump& dump, std::string_view signature);
int classCount(const pldr::Dump& dump, std::string_view signature);
std::optional<pldr::Thread> threadNamed(const pldr::Dump& dump, std::string_view name);

}  // namespace testsupport
