// A dump converted to an HPROF heap dump ("JAVA PROFILE 1.0.2", 8-byte
// identifiers), the format that heap analysers read.
//
//   pldr::Expected<pldr::HprofStats> s = pldr::writeHprof(dump, "out.hprof");
//
// Identifiers are file offsets of the dump: an object's or array's
// identifier is the offset of its record, a class's that of its class record
// and a stack frame's that of its frame record, so that `pldr show ID` shows
// what the analyser names. Names (STRING records) and the classes of
// primitive arrays that have no class record in the dump get identifiers
// above the dump's size.
//
// The conversion streams: the records are read in file order, twice (once
// for the classes and threads, once for the objects), and what it keeps in
// memory grows with the number of classes, threads and frames, not with the
// objects. What HPROF cannot carry is listed in `pldr help hprof` and
// counted in HprofStats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pldr/Dump.h"

namespace pldr {

struct HprofStats {
    uint64_t classes = 0;            // CLASS DUMPs from class records
    uint64_t syntheticClasses = 0;   // primitive array classes the dump has no record of
    uint64_t instances = 0;          // INSTANCE DUMPs
    uint64_t objectArrays = 0;       // OBJ ARRAY DUMPs
    uint64_t primitiveArrays = 0;    // PRIM ARRAY DUMPs
    uint64_t elementlessArrays = 0;  // arrays held in a non-array field: no elements in the dump
    uint64_t threads = 0;
    uint64_t frames = 0;
    uint64_t roots = 0;
    uint64_t primitiveLocals = 0;  // live primitive locals, which HPROF has no place for
    uint64_t strings = 0;
    uint64_t bytes = 0;  // size of the HPROF file
};

// Writes the HPROF file at `path` (replacing it). On failure the file may be
// partly written; the error names the dump offset, or the output's problem.
Expected<HprofStats> writeHprof(const Dump& dump, const std::string& path);
// The same into an open file, which stays open; `name` is the file's name
// in messages.
Expected<HprofStats> writeHprof(const Dump& dump, std::FILE* file, const std::string& name);

}  // namespace pldr
