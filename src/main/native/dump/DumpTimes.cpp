/*
 * Reports the durations gathered during a dump as one console line, and prints nothing when timing
 * was off.
 */
#include "dump/DumpTimes.h"

#include "base/Console.h"

namespace peldor {

namespace {
double millis(std::chrono::steady_clock::duration spent) {
    return std::chrono::duration<double, std::milli>(spent).count();
}
}  // namespace

void DumpTimes::say() const {
    if (!on_) return;
    // The pause: from the first suspension to the last resumption.
    std::chrono::steady_clock::duration pause{};
    // Relies on the order of the enum: a part placed between SUSPEND and RESUME counts towards the
    // pause.
    for (int part = SUSPEND; part <= RESUME; ++part) pause += spent_[part];
    // Qualified because the member function hides the console's say. Class time arrives in
    // nanoseconds, so 2500000 prints as 2.5.
    peldor::say(
        "Dump times in ms: file %.1f, prepare %.1f, suspend %.1f, threads %.1f, walk %.1f, "
        "loaders %.1f, close %.1f, release %.1f, resume %.1f, after %.1f; pause %.1f, class "
        "records %.1f \n",
        millis(spent_[SETTINGS_AND_FILE]), millis(spent_[PREPARE]), millis(spent_[SUSPEND]),
        millis(spent_[THREADS]), millis(spent_[WALK]), millis(spent_[LOADERS]),
        millis(spent_[CLOSE]), millis(spent_[RELEASE]), millis(spent_[RESUME]),
        millis(spent_[AFTER]), millis(pause),
        static_cast<double>(classNanos_.load(std::memory_order_relaxed)) / 1e6);
}

}  // namespace peldor
