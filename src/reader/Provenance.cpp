/*
 * Tells whether a dump has line tables but neither a local variable table in a class nor a live
 * value in a frame it could read.
 */
#include "pldr/Provenance.h"

namespace pldr {

bool attachedWithoutLocals(const Dump& dump) {
    bool lines = false;
    for (const Class* c : dump.classes()) {
        if (!c->localTable.empty()) return false;
        lines = lines || !c->lineTable.empty();
    }
    if (!lines) return false;
    Expected<std::vector<Thread>> threads = dump.threads();
    if (!threads) return false;
    for (const Thread& t : *threads) {
        Expected<std::vector<Frame>> frames = t.frames();
        // One thread with unreadable frames does not decide the answer.
        if (!frames) continue;
        for (const Frame& f : *frames) {
            if (f.liveCount != 0) return false;
        }
    }
    return true;
}

}  // namespace pldr
