// The verbs of pldr, each defined in a file of its own.
#pragma once

#include "Cli.h"

namespace pldrcli {

extern const Verb kVerifyVerb;     // VerifyVerb.cpp
extern const Verb kSummaryVerb;    // HistogramVerb.cpp
extern const Verb kHistogramVerb;  // HistogramVerb.cpp
extern const Verb kThreadsVerb;    // ThreadsVerb.cpp
extern const Verb kLocksVerb;      // LocksVerb.cpp
extern const Verb kShowVerb;       // ShowVerb.cpp
extern const Verb kInstancesVerb;  // NavigateVerb.cpp
extern const Verb kRefsVerb;       // NavigateVerb.cpp
extern const Verb kPathVerb;       // NavigateVerb.cpp
extern const Verb kHprofVerb;      // HprofVerb.cpp
extern const Verb kRedactVerb;     // RedactVerb.cpp
extern const Verb kRetainedVerb;   // RetainedVerb.cpp
extern const Verb kDiffVerb;       // DiffVerb.cpp

}  // namespace pldrcli
