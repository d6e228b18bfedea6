// Console output. Every message is flushed as it is printed, so that progress
// lines reach a pipe in order and survive the process.
#pragma once

namespace peldor {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sayError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace peldor
