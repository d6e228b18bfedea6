#pragma once

#include <jni.h>

namespace peldor {

// Reads "FRAMES,DEPTH" the way strtok and atoi do, sets frameDepth and
// referenceDepth and prints which limits were set.
void readOptions(const char* options);

}  // namespace peldor
