// Every record of a dump in file order, without following a single offset.
//
//   pldr::RecordScanner scan(dump);
//   pldr::RecordSpan r;
//   while (scan.next(r)) { ... r.offset, r.tag, r.end ... }
//   if (scan.failed()) puts(scan.error().message().c_str());
//
// A finished dump is the header followed by records laid end to end: the
// writer appends every record whole at the end of the file and only patches
// 8-byte slots inside records already written. So the records can be listed
// by reading each one's tag and length, in one pass whose memory does not
// grow with the file (class records are parsed through the Dump's cache).
// A byte where no record can start, or a record that runs past the end of
// the file (an abandoned dump), ends the scan with an error.
#pragma once

#include <cstdint>

#include "pldr/Dump.h"

namespace pldr {

struct RecordSpan {
    uint64_t offset = 0;
    uint8_t tag = 0;
    uint64_t end = 0;  // one past the record's last byte
};

class RecordScanner {
  public:
    explicit RecordScanner(const Dump& dump, uint64_t start = THREAD_LIST_OFFSET)
        : dump_(dump), pos_(start) {}
    // The next record; false at the end of the file or at the first problem.
    bool next(RecordSpan& out);
    // Every `bytes` of the scan, let the mapped pages go (Dump::dropResidentPages),
    // so that a pass over a dump opened with OpenMode::Streaming keeps only what
    // it touched lately resident. 0, the default, never.
    void dropPagesEvery(uint64_t bytes) { dropEvery_ = bytes; }
    bool failed() const { return failed_; }
    const Error& error() const { return error_; }
    uint64_t position() const { return pos_; }

  private:
    bool fail(Error e) {
        failed_ = true;
        error_ = std::move(e);
        return false;
    }
    const Dump& dump_;
    uint64_t pos_;
    uint64_t dropEvery_ = 0, dropped_ = 0;
    bool failed_ = false;
    Error error_;
};

}  // namespace pldr
