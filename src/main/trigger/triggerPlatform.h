// What the trigger library needs from the operating system.
#pragma once

#include <cstdint>

namespace vornvmapi::platform {

// The identifier of the calling process.
std::int32_t currentProcessId();

// Raises the event by which the JVM of this process is asked for a data dump:
// the console Ctrl-Break event on Windows (to every process of the console,
// the caller included), SIGQUIT to this process alone on Linux. Returns at
// once; the JVM handles the event on a thread of its own. Failures are not
// reported.
void raiseDumpEvent();

}  // namespace vornvmapi::platform
