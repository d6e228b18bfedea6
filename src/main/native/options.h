#pragma once

#include <jni.h>

namespace peldor {

// Reads "FRAMES,DEPTH" the way strtok and atoi do, sets frameDepth and
// referenceDepth and prints which limits were set. A negative limit is said
// and not taken: that limit is 0 (none).
void readOptions(const char* options);
// Reads PELDOR_THREADS (null or empty: the default) and sets walkerThreads;
// a value that is no number from 1 to 64 is said and the default kept.
void readWalkerThreads(const char* value);

}  // namespace peldor
