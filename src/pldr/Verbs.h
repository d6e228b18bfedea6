// The verbs of pldr, each defined in a file of its own.
#pragma once

#include "Cli.h"

namespace pldrcli {

extern const Verb VERIFY_VERB;     // VerifyVerb.cpp
extern const Verb SUMMARY_VERB;    // HistogramVerb.cpp
extern const Verb HISTOGRAM_VERB;  // HistogramVerb.cpp
extern const Verb THREADS_VERB;    // ThreadsVerb.cpp
extern const Verb LOCKS_VERB;      // LocksVerb.cpp
extern const Verb SHOW_VERB;       // ShowVerb.cpp
extern const Verb INSTANCES_VERB;  // NavigateVerb.cpp
extern const Verb REFS_VERB;       // NavigateVerb.cpp
extern const Verb PATH_VERB;       // NavigateVerb.cpp
extern const Verb HPROF_VERB;      // HprofVerb.cpp
extern const Verb REDACT_VERB;     // RedactVerb.cpp
extern const Verb RETAINED_VERB;   // RetainedVerb.cpp
extern const Verb DIFF_VERB;       // DiffVerb.cpp

}  // namespace pldrcli
