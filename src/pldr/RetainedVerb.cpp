// `pldr retained FILE`.
#include <cstdio>

#include "Verbs.h"

namespace pldrcli {

const char* const kRetainedHelp = "usage: pldr retained FILE\n";

int retainedVerb(const std::vector<std::string>&) {
    return 2;
}

}  // namespace pldrcli
