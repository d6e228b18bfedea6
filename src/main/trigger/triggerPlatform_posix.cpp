#include <signal.h>
#include <unistd.h>

#include "triggerPlatform.h"

namespace vornvmapi::platform {

std::int32_t currentProcessId() {
    return static_cast<std::int32_t>(::getpid());
}

// A Linux JVM turns SIGQUIT into a data dump request. Linux has no console
// group: the signal goes to this process only, never to its process group,
// where it would also end the partners of a shell pipeline.
void raiseDumpEvent() {
    ::kill(::getpid(), SIGQUIT);
}

}  // namespace vornvmapi::platform
