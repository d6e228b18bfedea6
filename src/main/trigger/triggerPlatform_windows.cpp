#include <windows.h>

#include "triggerPlatform.h"

namespace vornvmapi::platform {

std::int32_t currentProcessId() {
    return static_cast<std::int32_t>(GetCurrentProcessId());
}

// Process group 0: every process attached to this process's console.
void raiseDumpEvent() {
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
}

}  // namespace vornvmapi::platform
