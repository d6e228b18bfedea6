// What a dump shows of how it was taken. The file format has no field for
// it: what is known is read from the records themselves.
#pragma once

#include "pldr/Dump.h"

namespace pldr {

// The note pldr prints for a dump that holds no local variables at all.
inline constexpr const char ATTACHED_NOTE[] = "attached to a running JVM: no local variables";

// True when the dump holds no local variable at all although it holds debug
// information: no method of any class record has a local variable table and
// no frame a live local, while some method has a line number table. An agent
// loaded into a running JVM writes dumps like this, since the JVM grants it
// no access to local variables, and every JDK whose dumps were looked at
// compiles its own classes with local variable tables. A JVM whose classes
// all lack them (a runtime image linked with --strip-debug running an
// application compiled without -g) gives the same picture.
bool attachedWithoutLocals(const Dump& dump);

}  // namespace pldr
