#include "writers.h"
namespace peldor {
int writeThreads() {
    return 1;
}
}  // namespace peldor
