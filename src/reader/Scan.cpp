// The records of a dump in file order.
#include "pldr/Scan.h"

#include "DumpImpl.h"

namespace pldr {

namespace {
// Records made of a tag, an 8-byte offset and a counted run of 8-byte slots:
// object records and class loader records.
bool slotRecordEnd(const uint8_t* data, uint64_t size, uint64_t at, uint64_t& end) {
    // 13 bytes come before the slots: tag (1), offset (8) and count (4). They must fit before the
    // count can be read.
    if (!detail::fits(at, 13, size)) return false;
    int32_t n = detail::loadI32(data + at + 9);
    if (n < 0) return false;
    // Widened to 64 bits before multiplying, so a huge count can't wrap. With 3 slots the length
    // is 13 + 24 = 37.
    uint64_t len = 13 + uint64_t(uint32_t(n)) * 8;
    if (!detail::fits(at, len, size)) return false;
    end = at + len;
    return true;
}
}  // namespace

// Steps to the next record and gives its span. Records lie back to back, so each end is the next
// start. False means the end or a failure, which callers tell apart with failed(). out is set only
// on success.
bool RecordScanner::next(RecordSpan& out) {
    if (failed_) return false;
    const uint8_t* data = dump_.data();
    uint64_t size = dump_.size();
    if (pos_ >= size) return false;
    // Counted from the position of the last drop, not per record.
    if (dropEvery_ && pos_ - dropped_ >= dropEvery_) {
        dump_.dropResidentPages();
        dropped_ = pos_;
    }
    uint64_t at = pos_;
    uint8_t tag = data[at];
    uint64_t end = 0;
    switch (tag) {
        case TAG_NULL:
            end = at + 1;
            break;
        case TAG_OBJECT:
        case TAG_CLASS_LOADER:
            if (!slotRecordEnd(data, size, at, end))
                return fail(
                    {at, std::string("truncated or malformed ") +
                             (tag == TAG_OBJECT ? "object record" : "class loader record")});
            break;
        case TAG_THREAD:
            // The thread list shares its tag with thread records and is told apart only by its
            // fixed offset. It is a tag, a 4-byte count and 8 bytes per thread: 4 threads take 5 +
            // 32 = 37 bytes.
            if (at == THREAD_LIST_OFFSET) {
                Expected<uint32_t> n = dump_.threadCount();
                if (!n) return fail(n.takeError());
                end = at + 5 + uint64_t{*n} * 8;
            } else {
                Expected<Thread> t = dump_.thread(at);
                if (!t) return fail(t.takeError());
                end = t->end;
            }
            break;
        case TAG_FRAME: {
            Expected<Frame> f = dump_.frame(at);
            if (!f) return fail(f.takeError());
            end = f->end;
            break;
        }
        case TAG_CLASS: {
            Expected<const Class*> c = dump_.classAt(at);
            if (!c) return fail(c.takeError());
            end = (*c)->end;
            break;
        }
        default:
            if (isPrimitiveValueTag(tag)) {
                unsigned w = primitiveWidth(tag);
                if (!detail::fits(at, 1 + w, size))
                    return fail({at, std::string("truncated: the file ends inside a ") +
                                         tagName(tag) + " value"});
                end = at + 1 + w;
            } else if (isPrimitiveArrayTag(tag) || tag == TAG_OBJECT_ARRAY) {
                Expected<Array> a = dump_.array(at);
                if (!a) return fail(a.takeError());
                end = a->end();
            } else {
                // An unknown tag ends the scan, because without a length there is no way to find
                // the next record.
                return fail({at, "no record starts with tag " + detail::describeTag(tag) +
                                     " (the records before it do not end here)"});
            }
    }
    out.offset = at;
    out.tag = tag;
    out.end = end;
    pos_ = end;
    return true;
}

}  // namespace pldr
