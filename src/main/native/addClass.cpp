#include "writers.h"
namespace peldor {
void patchClassLoader(JClassLoader*) {}
}  // namespace peldor
