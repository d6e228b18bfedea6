#pragma once

namespace peldor {

// Why a dump is written. A dump on an OutOfMemoryError runs inside the JVM's
// ResourceExhausted event, with no room in the Java heap: it runs no Java
// code and allocates nothing there, not even before the suspension.
enum class DumpCause { REQUEST, OUT_OF_MEMORY };

}  // namespace peldor
