// The forms of a thread that `pldr threads` and `pldr show` print.
#pragma once

#include <string>

#include "Json.h"
#include "pldr/Dump.h"
#include "pldr/Graph.h"
#include "pldr/Locks.h"
#include "pldr/Retained.h"

namespace pldrcli {

struct ThreadForm {
    bool locals = true;
    // With retained sizes (`pldr threads --retained`), each frame ends with
    // the line of its local that retains most.
    const pldr::Retained* retained = nullptr;
};

// "biggest retained: NAME = VALUE, N bytes retained" for the frame's object
// or array local that retains most; empty when the frame has none.
std::string biggestRetainedLocal(const pldr::Dump& dump, const pldr::Retained& retained,
                                 const pldr::Frame& frame);

// "at pkg.Class.method(Source.java:12)", (Native Method), (Source.java), (Unknown Source).
// "at pkg.Class.method(Source.java:LINE)". `jvmNames`: a hidden class named as
// the JVM's thread dumps name it (pkg.Main$$Lambda/0x10, where the dump's
// signature has a '.' before the suffix).
std::string frameLine(const pldr::Frame& frame, bool jvmNames = false);
// "- locked java.lang.Object@1234", "- parking to wait for java.util...Sync@1234".
std::string lockLineText(const pldr::Dump& dump, const pldr::LockLine& line);
// The header line: "\"NAME\" tid=T prio=P daemon=B state=STATE (DETAILS) object=... record=R".
std::string threadHeader(const pldr::Dump& dump, const pldr::ThreadLocks& t);

void printThreadText(const pldr::Dump& dump, const pldr::ThreadLocks& t, const ThreadForm& form);
void printFrameLocals(const pldr::Dump& dump, const pldr::Frame& frame, const char* indent);
void writeThreadJson(JsonOut& out, const pldr::Dump& dump, const pldr::ThreadLocks& t,
                     const ThreadForm& form);
void writeFrameJson(JsonOut& out, const pldr::Dump& dump, const pldr::Frame& frame,
                    const std::vector<pldr::LockLine>* locks, bool locals);
void writeLockJson(JsonOut& out, const pldr::Dump& dump, const pldr::LockLine& line);

// The lock lines of one thread, for `pldr show` of a thread record; the
// ownable synchronizers it holds need the graph of the whole dump.
pldr::ThreadLocks locksOfThread(const pldr::Dump& dump, const pldr::Thread& thread,
                                const pldr::Graph* graph);

}  // namespace pldrcli
