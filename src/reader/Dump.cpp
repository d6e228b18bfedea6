// Record parsing and the views of pldr/Dump.h.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "DumpImpl.h"
#include "pldr/Text.h"

namespace pldr {

// ---- tags -----------------------------------------------------------------

const char* tagName(uint8_t tag) {
    // Gives the constant's name for a tag byte, or nullptr for a value with no case here. The
    // result points at a string literal, so nobody frees it.
    switch (tag) {
        case TAG_NULL:
            return "TAG_NULL";
        case TAG_BYTE:
            return "TAG_BYTE";
        case TAG_CHAR:
            return "TAG_CHAR";
        case TAG_DOUBLE:
            return "TAG_DOUBLE";
        case TAG_FLOAT:
            return "TAG_FLOAT";
        case TAG_INT:
            return "TAG_INT";
        case TAG_LONG:
            return "TAG_LONG";
        case TAG_OBJECT:
            return "TAG_OBJECT";
        case TAG_SHORT:
            return "TAG_SHORT";
        case TAG_BOOLEAN:
            return "TAG_BOOLEAN";
        case TAG_BYTE_ARRAY:
            return "TAG_BYTE_ARRAY";
        case TAG_CHAR_ARRAY:
            return "TAG_CHAR_ARRAY";
        case TAG_DOUBLE_ARRAY:
            return "TAG_DOUBLE_ARRAY";
        case TAG_FLOAT_ARRAY:
            return "TAG_FLOAT_ARRAY";
        case TAG_INT_ARRAY:
            return "TAG_INT_ARRAY";
        case TAG_LONG_ARRAY:
            return "TAG_LONG_ARRAY";
        case TAG_OBJECT_ARRAY:
            return "TAG_OBJECT_ARRAY";
        case TAG_SHORT_ARRAY:
            return "TAG_SHORT_ARRAY";
        case TAG_BOOLEAN_ARRAY:
            return "TAG_BOOLEAN_ARRAY";
        case TAG_METHOD:
            return "TAG_METHOD";
        case TAG_THREAD:
            return "TAG_THREAD";
        case TAG_FRAME:
            return "TAG_FRAME";
        case TAG_CLASS_LOADER:
            return "TAG_CLASS_LOADER";
        case TAG_LOADER_REF:
            return "TAG_LOADER_REF";
        case TAG_NO_LOCATION:
            return "TAG_NO_LOCATION";
        case TAG_CLASS:
            return "TAG_CLASS";
        case TAG_INSTANCE_FIELDS:
            return "TAG_INSTANCE_FIELDS";
        case TAG_STATIC_FIELDS:
            return "TAG_STATIC_FIELDS";
        case TAG_LOCALS:
            return "TAG_LOCALS";
        case TAG_NO_LOCALS:
            return "TAG_NO_LOCALS";
        case TAG_SUPERCLASS:
            return "TAG_SUPERCLASS";
        case TAG_INTERFACES:
            return "TAG_INTERFACES";
        // describeTag turns this nullptr into "no such tag". A caller that joins the name into a
        // string directly has to know beforehand that its tag is listed, as DumpImpl::value does
        // after primitiveKind has accepted the tag.
        default:
            return nullptr;
    }
}

// Takes the one-letter type code of a JVM signature. 'L' and '[' are references, not primitives,
// and end in the default with 0. contentsAt adds 10 to the result to get the tag of the matching
// array.
uint8_t primitiveTag(char descriptor) {
    switch (descriptor) {
        case 'B':
            return TAG_BYTE;
        case 'C':
            return TAG_CHAR;
        case 'D':
            return TAG_DOUBLE;
        case 'F':
            return TAG_FLOAT;
        case 'I':
            return TAG_INT;
        case 'J':
            return TAG_LONG;
        case 'S':
            return TAG_SHORT;
        case 'Z':
            return TAG_BOOLEAN;
        default:
            return 0;
    }
}

// Bytes that the payload of a primitive takes in the file, without its tag. Tags of anything else
// give 0, a width that no primitive has.
unsigned primitiveWidth(uint8_t tag) {
    switch (tag) {
        case TAG_BYTE:
        case TAG_BOOLEAN:
            return 1;
        case TAG_CHAR:
        case TAG_SHORT:
            return 2;
        case TAG_FLOAT:
        case TAG_INT:
            return 4;
        case TAG_DOUBLE:
        case TAG_LONG:
            return 8;
        default:
            return 0;
    }
}

namespace detail {

std::string describeTag(uint8_t tag) {
    const char* name = tagName(tag);
    // The number comes first so that an unknown tag can still be looked up in the file: tag 33
    // reads "33 (TAG_LOCALS)", an unlisted one gets its number and "(no such tag)".
    return std::to_string(tag) + (name ? std::string(" (") + name + ")" : " (no such tag)");
}

// ---- cursor ---------------------------------------------------------------

uint64_t TextEnds::find(const uint8_t* data, uint64_t size, uint64_t from) {
    // Finds the offset of the first 0 byte at or after from, or size if there is none. The caller
    // must pass from <= size, or the subtraction wraps. Short texts are settled by this first look
    // and leave no entry in ends_.
    uint64_t quick = std::min(QUICK_SEARCH, size - from);
    if (const void* z = std::memchr(data + from, 0, quick))
        return static_cast<uint64_t>(static_cast<const uint8_t*>(z) - data);
    // ends_ maps the start of an earlier long search to the end it found. No 0 byte lies between
    // the two, so a search that starts in that stretch has the same end. With an entry 100 ->
    // 5000, a search from 300 answers 5000 without reading on.
    auto next = ends_.upper_bound(from);
    if (next != ends_.begin()) {
        auto known = std::prev(next);
        if (from <= known->second) return known->second;
    }
    // Up to the next text already searched, whose end is then this one's.
    uint64_t stop = next != ends_.end() ? next->first : size;
    // The quick look has covered the bytes before at. If it already reached stop, or nothing is
    // found up to stop, the text joins the next known one and shares its end, or runs to the end
    // of the file.
    uint64_t at = from + quick;
    uint64_t end = next != ends_.end() ? next->second : size;
    if (at < stop) {
        if (const void* z = std::memchr(data + at, 0, stop - at))
            end = static_cast<uint64_t>(static_cast<const uint8_t*>(z) - data);
    }
    // Remembers the long search, also when it found no 0 byte and end is size. Without this, many
    // overlapping texts in a corrupt file would each scan the same bytes again.
    ends_.emplace(from, end);
    return end;
}

// Checks the bytes from start up to, but not including, end against the long records claimed so
// far, and returns an error on overlap. A record of more than BIG bytes is then stored itself.
// Shorter ones are compared with the stored ones but leave no trace.
std::optional<Error> LongRecords::claim(uint64_t start, uint64_t end, const char* what) {
    // A record is read no further than the file goes: its pages are those
    // of the file (a corrupt length must not mark or search beyond them).
    if (end > size_) end = size_;
    // Nothing is left to claim, for example because start lies at or past the end of the file. The
    // page loops below use end - 1 and need a range that is not empty.
    if (end <= start) return std::nullopt;
    const bool isLong = end - start > BIG;
    // With no long record known, a short one has nothing to collide with. This is the quick way
    // out for files made of small records.
    if (long_.empty() && !isLong) return std::nullopt;
    // The page marks spare a short record the map search: if none of its pages holds part of a
    // long record, there can be no overlap. A marked page proves nothing yet, since the two may
    // merely share it. Using end - 1 keeps a record that stops exactly at a page boundary from
    // testing the next page.
    if (!isLong) {
        bool marked = false;
        for (uint64_t p = start >> PAGE_SHIFT; p <= (end - 1) >> PAGE_SHIFT && !marked; ++p)
            marked = pageMarked(p);
        if (!marked) return std::nullopt;
    }
    // Stored ranges never overlap one another, because a range is added only after both checks
    // below. So it is enough to look at two neighbours: the last one starting at or before start,
    // and the first one starting after it.
    auto next = long_.upper_bound(start);
    if (next != long_.begin()) {
        auto before = std::prev(next);
        if (before->first == start) {
            // Reading a record twice claims the same range twice and is no error. The same start
            // with another end is one: two readings of the same bytes disagree about the record.
            if (before->second.first == end) return std::nullopt;  // the same record again
        }
        // The ends are exclusive, so a record that begins exactly where the earlier one ends
        // passes.
        if (before->first == start || before->second.first > start)
            return Error{start, std::string(what) + " at " + std::to_string(start) +
                                    " overlaps the " + before->second.second + " at " +
                                    std::to_string(before->first) + ", which ends at " +
                                    std::to_string(before->second.first)};
    }
    // The neighbour after start collides as soon as it begins before this record is over.
    if (next != long_.end() && next->first < end)
        return Error{start, std::string(what) + " at " + std::to_string(start) +
                                ", which ends at " + std::to_string(end) + ", overlaps the " +
                                next->second.second + " at " + std::to_string(next->first)};
    // Stored only now, after both neighbours have been checked, which keeps the ranges in long_
    // disjoint. The bitmap has one bit per page, 64 to a word: page 130 is bit 2 of word 2.
    if (isLong) {
        long_.emplace(start, std::make_pair(end, what));
        for (uint64_t p = start >> PAGE_SHIFT; p <= (end - 1) >> PAGE_SHIFT; ++p)
            pages_[p >> 6] |= uint64_t{1} << (p & 63);
    }
    return std::nullopt;
}

uint64_t LongRecords::nextStart(uint64_t offset, uint64_t none) const {
    // The first long record that begins strictly after offset, or the caller's value if there is
    // none. A record starting at offset itself is not counted, so a class can use the result as
    // the bound of its own parse.
    auto next = long_.upper_bound(offset);
    return next != long_.end() ? next->first : none;
}

// Reports a read of n bytes at pos_ that does not fit, and tells two cases apart. With limit 500,
// file size 1000 and position 490, a read of 20 bytes fits the file and was stopped by the limit
// alone, so the message names what lies there. A read of 600 bytes would pass the end of the file
// too and is called truncated.
void Cursor::runOut(const char* what, uint64_t n) {
    ranOut_ = true;
    if (limit_ < size_ && fits(pos_, n, size_)) {
        fail(pos_, std::string(what) + " runs into " + limitWhat_);
        return;
    }
    fail(pos_, std::string("truncated: the file ends at ") + std::to_string(size_) + " inside " +
                   what + " (" + std::to_string(n) + " bytes)");
}

// Reads a text ended by a 0 byte and returns a view into the file's bytes, valid as long as those
// are. A failure gives an empty view, which a text of length 0 gives as well, so the caller must
// ask ok() to tell them apart. After a failure this does nothing, and a parser can read a whole
// record and check once.
std::string_view Cursor::str(const char* what) {
    if (!ok_) return {};
    // Even an empty text needs one byte for its 0. Leaving here also keeps limit_ - pos_ below
    // from wrapping.
    if (pos_ >= limit_) {
        need(1, what);
        return {};
    }
    uint64_t zero;
    // The shared table searches up to the end of the file and knows nothing of this cursor's
    // limit, so its answer may lie beyond it. The plain search stops at the limit and uses size_
    // for "not found". The comparison with limit_ below covers both.
    if (ends_) {
        zero = ends_->find(data_, size_, pos_);
    } else {
        const void* end = std::memchr(data_ + pos_, 0, limit_ - pos_);
        zero = end ? static_cast<uint64_t>(static_cast<const uint8_t*>(end) - data_) : size_;
    }
    if (zero >= limit_) {
        ranOut_ = true;
        if (limit_ < size_)
            fail(pos_, std::string(what) + " runs into " + limitWhat_);
        else
            fail(pos_,
                 std::string("truncated: no 0 byte ends ") + what + " before the end of the file");
        return {};
    }
    // The 0 byte is not part of the text but is consumed with it: "main" at position 40 has length
    // 4 and leaves the cursor at 45.
    uint64_t len = zero - pos_;
    std::string_view s(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len + 1;
    return s;
}

// Reads one byte and requires it to be the expected tag. The position is taken before the read so
// that the error points at the tag itself and not at the byte after it.
bool Cursor::tag(uint8_t expected, const char* what) {
    uint64_t at = pos_;
    uint8_t t = u8(what);
    // An earlier failure ends here, so its error is not replaced by one about a tag that was never
    // read.
    if (!ok_) return false;
    if (t == expected) return true;
    fail(at, std::string("expected ") + what + ", tag " + describeTag(expected) + ", found tag " +
                 describeTag(t));
    return false;
}

// Reads a 32-bit count and refuses it before anything is sized by it. minItemSize is the fewest
// bytes an item can take: with 100 bytes left and 8 per item, 12 pass and 13 are refused. Failure
// gives 0, so a caller's reserve and loop do nothing until it looks at ok().
uint32_t Cursor::count(uint64_t minItemSize, const char* what, uint32_t most) {
    uint64_t at = pos_;
    int32_t n = i32(what);
    if (!ok_) return 0;
    if (n < 0) {
        fail(at, std::string(what) + " is negative (" + std::to_string(n) + ")");
        return 0;
    }
    // A most of 0 means no upper limit other than the bytes that are left.
    if (most && static_cast<uint32_t>(n) > most) {
        fail(at, std::string(what) + " " + std::to_string(n) + " is more than the " +
                     std::to_string(most) + " a class file can hold");
        return 0;
    }
    // A minItemSize of 0 skips this test, and with it a division by zero. For items of varying
    // length passing it is no promise that they all fit, as the texts in them may be longer than
    // the minimum.
    if (minItemSize && static_cast<uint64_t>(n) > remaining() / minItemSize) {
        fail(at, std::string(what) + " " + std::to_string(n) + " does not fit in the " +
                     std::to_string(remaining()) + " bytes " +
                     (limit_ < size_ ? "before " + limitWhat_ : std::string("left in the file")));
        return 0;
    }
    return static_cast<uint32_t>(n);
}

// ---- impl -----------------------------------------------------------------

DumpImpl::~DumpImpl() {
    // map is set only when Dump::open has mapped a file. Bytes given to Dump::fromBytes live in
    // owned, which frees itself.
    if (map) munmap(map, mapLength);
}

// Turns a reference read from the file into an offset that may be followed. slotOffset is where
// the reference is stored, so an error leads to the faulty slot and not to its target. It says
// nothing about the kind of record found there; the reader of that record checks the tag.
Expected<uint64_t> DumpImpl::target(int64_t value, uint64_t slotOffset, const char* what) const {
    // Tested before the ranges so that a reference that was not filled in is named as such.
    if (value == UNWRITTEN_REF)
        return Error{slotOffset, std::string("placeholder UNWRITTEN_REF left in ") + what};
    if (value < 0 || static_cast<uint64_t>(value) >= size)
        return Error{slotOffset, std::string(what) + " " + std::to_string(value) +
                                     " is out of range (file size " + std::to_string(size) + ")"};
    // No record begins inside the header. This refuses 0 as well, so a caller for whom 0 means
    // "none" has to test for it first, as the superclass walks do.
    if (static_cast<uint64_t>(value) < HEADER_SIZE)
        return Error{slotOffset, std::string(what) + " " + std::to_string(value) +
                                     " points into the file header"};
    return static_cast<uint64_t>(value);
}

// Reads the fields in file order and looks at the cursor once at the end: the first failure is the
// one kept, and the half-filled Thread is dropped. The frames are not followed here;
// Thread::frames does that.
Expected<Thread> DumpImpl::thread(uint64_t offset) const {
    Cursor c(data, size, offset, textEnds);
    Thread t;
    t.d_ = this;
    t.offset = offset;
    c.tag(TAG_THREAD, "a thread record");
    t.name = c.str("the thread name");
    t.objectOffset = c.i64("the thread object offset");
    t.priority = c.i32("the thread priority");
    t.daemon = c.u8("the daemon flag");
    t.state = c.i32("the thread state");
    t.ownedMonitorCount = c.count(8, "the owned monitor count");
    // Just the position of the slots is kept. Thread::ownedMonitor loads them from the file's
    // bytes on request, relying on the count and skip here to have shown that they are there.
    t.ownedSlotsOffset = c.pos();
    c.skip(uint64_t{t.ownedMonitorCount} * 8, "the owned monitor slots");
    // The position of the slot is kept beside its value, so that a bad reference can be reported
    // where it is stored.
    t.contendedSlot = c.pos();
    t.contendedMonitor = c.i64("the contended monitor slot");
    // Here the tag heads a list of frame offsets, not a frame record. An offset pointing at this
    // spot would therefore pass a test for the frame tag, a case that Thread::frames refuses.
    c.tag(TAG_FRAME, "the frame list of a thread record");
    t.frameCount = c.count(8, "the frame count");
    t.frameSlotsOffset = c.pos();
    c.skip(uint64_t{t.frameCount} * 8, "the frame slots");
    if (!c.ok()) return c.error();
    t.end = c.pos();
    // The end is known only after the whole record has been read, so the claim comes last.
    if (std::optional<Error> e = claim(offset, t.end, "thread record")) return *e;
    return t;
}

// A frame record has a fixed start, then a tag that says whether a location and live locals
// follow.
Expected<Frame> DumpImpl::frame(uint64_t offset) const {
    Cursor c(data, size, offset, textEnds);
    Frame f;
    f.d_ = this;
    f.offset = offset;
    c.tag(TAG_FRAME, "a frame record");
    f.methodId = c.i64("the method identifier");
    f.methodName = c.str("the method name");
    f.classOffset = c.i64("the declaring class offset");
    uint64_t at = c.pos();
    f.localsTag = c.u8("the locals part of a frame record");
    // Must come before the switch: after a failed read localsTag holds nothing from the file, and
    // the default branch would report a wrong tag instead of the real failure.
    if (!c.ok()) return c.error();
    switch (f.localsTag) {
        // These two kinds end with the tag itself. Location, count and entries keep their initial
        // values, so code using them has to look at localsTag first, as Frame::line and
        // Frame::locals do.
        case TAG_NO_LOCATION:
        case TAG_NO_LOCALS:
            break;
        case TAG_LOCALS:
            f.location = c.i64("the frame location");
            // An entry is 12 bytes: a 4-byte slot number, then the 8-byte offset of its value.
            // Frame::entrySlot and Frame::entryValue load them with the same layout.
            f.liveCount = c.count(12, "the live local count");
            f.entriesOffset = c.pos();
            c.skip(uint64_t{f.liveCount} * 12, "the local variable entries");
            break;
        default:
            return Error{at,
                         "expected the locals part of a frame record, tag 33 (TAG_LOCALS), "
                         "34 (TAG_NO_LOCALS) or 28 (TAG_NO_LOCATION), found tag " +
                             describeTag(f.localsTag)};
    }
    if (!c.ok()) return c.error();
    f.end = c.pos();
    if (std::optional<Error> e = claim(offset, f.end, "frame record")) return *e;
    return f;
}

namespace {
// What a class file can hold (its counts are 16-bit), and so what JVMTI can
// report of a class: methods, fields, interfaces, and the entries of a
// method's local variable and line number tables.
constexpr uint32_t CLASS_FILE_MOST = 65535;
}  // namespace

// Reads a whole class record, with its lists, into vectors. Texts stay views into the file's
// bytes. Nothing is claimed or cached here; DumpImpl::classEntry does both and is the way to get
// at a class.
Expected<Class> parseClass(const DumpImpl& d, uint64_t offset, uint64_t limit) {
    Cursor c(d.data, d.size, offset, d.textEnds);
    // The limit is where the next known long record starts. Texts and lists that would run into it
    // fail there instead of taking its bytes for their own.
    c.limitTo(limit, "the record at " + std::to_string(limit));
    Class k;
    k.offset = offset;
    // A list whose entries run past the end: the error is its count's.
    // The innermost list is blamed, once.
    auto blameCount = [&c](uint64_t countAt, const char* what, uint32_t n, const char* item,
                           uint32_t i) {
        // Rewrites just one kind of failure: running out of bytes inside a list, not yet blamed on
        // an inner list. The count takes 4 bytes, so for a count at 100 an error at 104 or before
        // belongs to the count or the very start of the list and stays as it is, while one at 500
        // is moved to 100.
        if (c.ok() || !c.ranOut() || c.blamed() || c.error().offset <= countAt + 4) return;
        Error e = c.error();
        c.blame(countAt, std::string(what) + " " + std::to_string(n) +
                             " claims more than the file holds: " + item + " " + std::to_string(i) +
                             " at offset " + std::to_string(e.offset) + ": " + e.what);
    };
    c.tag(TAG_CLASS, "a class record");
    k.modifiers = c.i32("the class modifiers");
    k.signature = c.str("the class signature");
    k.sourceFile = c.str("the source file name");
    k.generic = c.str("the class generic signature");
    // Method list: the smallest entry is tag, id, three empty strings and three counts.
    c.tag(TAG_METHOD, "the method list");
    // Taken before the count is read, since blameCount needs the place of the count itself.
    uint64_t methodsAt = c.pos();
    // The sum is 24 bytes, so with 2400 bytes left a count of 101 is refused before any memory is
    // reserved.
    uint32_t methods = c.count(1 + 8 + 3 + 4 + 4 + 4, "the method count", CLASS_FILE_MOST);
    k.methods.reserve(methods);
    // Declared outside the loop because blameCount needs it afterwards. When a failure stops the
    // loop, the increment has already run, so the entry that failed is i - 1. The other lists with
    // a blameCount call do the same.
    uint32_t i = 0;
    for (; i < methods && c.ok(); ++i) {
        MethodInfo m;
        m.offset = c.pos();
        c.tag(TAG_METHOD, "a method entry");
        m.id = c.i64("the method identifier");
        m.name = c.str("the method name");
        m.signature = c.str("the method signature");
        m.generic = c.str("the method generic signature");
        m.modifiers = c.i32("the method modifiers");
        uint64_t localsAt = c.pos();
        // Three empty texts, two 4-byte numbers and an 8-byte location make 19 bytes, the smallest
        // entry possible.
        m.localCount = c.count(3 + 4 + 4 + 8, "the local variable count", CLASS_FILE_MOST);
        // All methods of the class share one table, and each keeps the index of its first entry
        // and a count. If the first method has 3 locals and the second 2, the second starts at
        // index 3. Indices stay right when the growing vector moves its entries, which pointers
        // would not.
        m.firstLocal = static_cast<uint32_t>(k.localTable.size());
        uint32_t j = 0;
        for (; j < m.localCount && c.ok(); ++j) {
            LocalVariableInfo v;
            v.name = c.str("a local variable name");
            v.signature = c.str("a local variable signature");
            v.generic = c.str("a local variable generic signature");
            v.length = c.i32("a local variable length");
            v.slot = c.i32("a local variable slot");
            v.start = c.i64("a local variable start location");
            k.localTable.push_back(v);
        }
        // Must run before the blameCount of the method list, so that the inner count gets the
        // blame and the outer call finds it already given.
        blameCount(localsAt, "the local variable count", m.localCount, "local variable", j - 1);
        // A line entry is always 12 bytes, so the check in count covers the whole list and no
        // blameCount is needed after it.
        m.lineCount = c.count(12, "the line number count", CLASS_FILE_MOST);
        m.firstLine = static_cast<uint32_t>(k.lineTable.size());
        for (uint32_t l = 0; l < m.lineCount && c.ok(); ++l) {
            LineNumberInfo line;
            line.line = c.i32("a line number");
            line.start = c.i64("a line number start location");
            k.lineTable.push_back(line);
        }
        k.methods.push_back(m);
    }
    blameCount(methodsAt, "the method count", methods, "method", i - 1);
    // Used for both field lists, which have the same layout. The order of the file is kept, and it
    // matters: a static value is matched to its field by position alone.
    auto fields = [&c, &blameCount](std::vector<FieldInfo>& out, const char* what) {
        uint64_t at = c.pos();
        // Modifiers, identifier and three empty texts make 15 bytes at least.
        uint32_t n = c.count(4 + 8 + 3, what, CLASS_FILE_MOST);
        out.reserve(n);
        uint32_t f = 0;
        for (; f < n && c.ok(); ++f) {
            FieldInfo fi;
            fi.offset = c.pos();
            fi.modifiers = c.i32("the field modifiers");
            fi.id = c.i64("the field identifier");
            fi.name = c.str("the field name");
            fi.signature = c.str("the field signature");
            fi.generic = c.str("the field generic signature");
            out.push_back(fi);
        }
        blameCount(at, what, n, "field", f - 1);
    };
    c.tag(TAG_INSTANCE_FIELDS, "the instance field list");
    fields(k.instanceFields, "the instance field count");
    c.tag(TAG_STATIC_FIELDS, "the static field list");
    fields(k.staticFields, "the static field count");
    c.tag(TAG_SUPERCLASS, "the superclass reference");
    // Kept so that target can report a bad superclass offset where it is stored. An offset of 0
    // ends the chain.
    k.superclassSlot = c.pos();
    k.superclass = c.i64("the superclass offset");
    c.tag(TAG_INTERFACES, "the interface list");
    uint32_t interfaces = c.count(8, "the interface count", CLASS_FILE_MOST);
    // The position of the first interface slot. The offsets are copied unchecked and are validated
    // when someone follows them.
    k.interfaceSlots = c.pos();
    k.interfaces.reserve(interfaces);
    for (uint32_t n = 0; n < interfaces && c.ok(); ++n)
        k.interfaces.push_back(c.i64("an interface offset"));
    // This position is that of the tag, so the first static value lies one byte further on.
    k.staticsOffset = c.pos();
    c.tag(TAG_STATIC_FIELDS, "the static value slots");
    // The value list has no count of its own: it holds one 8-byte slot for each static field read
    // above. The test stands in for the one that count would make, and dividing avoids a product
    // that could overflow.
    if (c.ok() && k.staticFields.size() > c.remaining() / 8)
        c.fail(c.pos(), "truncated: the file ends inside the static value slots");
    k.staticValues.reserve(k.staticFields.size());
    // staticValues[n] belongs to staticFields[n].
    for (size_t n = 0; n < k.staticFields.size() && c.ok(); ++n)
        k.staticValues.push_back(c.i64("a static value slot"));
    c.tag(TAG_LOADER_REF, "the class loader reference");
    k.loaderSlot = c.pos();
    k.loader = c.i64("the class loader offset");
    if (!c.ok()) {
        // The bytes this parse went over count against the reads that fail.
        d.failedClassBytes += c.pos() > offset ? c.pos() - offset : 0;
        return c.error();
    }
    k.end = c.pos();
    return k;
}

// Reads the class at offset once and answers from the cache afterwards, failures included. The
// entries are held by pointer, so a returned ClassEntry or Class keeps its address while the cache
// grows. Fields, frames and objects rely on that when they hand out pointers to classes.
Expected<const ClassEntry*> DumpImpl::classEntry(uint64_t offset) const {
    auto it = classCache.find(offset);
    if (it != classCache.end()) {
        if (it->second->unreadable) return it->second->readError;
        return static_cast<const ClassEntry*>(it->second.get());
    }
    auto e = std::make_unique<ClassEntry>();
    Expected<Class> k = Error{};
    // An allowance for failing class records: twice the file plus 1 MiB, so 21 MiB for a file of
    // 10 MiB. Without it, a corrupt file with many references into the same bytes could make each
    // of them parse a large stretch again. Cached classes are still returned, since the lookup
    // above comes first.
    if (failedClassBytes > 2 * size + (1u << 20)) {
        k = Error{offset, "class record at " + std::to_string(offset) +
                              " not read: the class records that failed so far read more "
                              "than twice the file"};
    } else if (std::optional<Error> inside = claim(offset, offset + 1, "class record")) {
        // Claiming a single byte asks whether offset lies in a long record already known, and
        // refuses it before a parse is spent on it. This works because a class read earlier was
        // found in the cache and does not get here.
        k = std::move(*inside);
    } else {
        // Once the class is read its true extent is claimed, which also registers it if it is
        // long. An overlap turns the parsed class into an error.
        k = parseClass(*this, offset, longRecords.nextStart(offset, size));
        if (k) {
            if (std::optional<Error> overlap = claim(offset, k->end, "class record"))
                k = std::move(*overlap);
        }
    }
    if (!k) {
        // The failure is cached as an entry of its own, so a second request gets the same error
        // without another parse.
        e->unreadable = true;
        e->readError = k.takeError();
        // Copied before the entry moves into the cache, because e is empty after that.
        Error err = e->readError;
        classCache.emplace(offset, std::move(e));
        return err;
    }
    e->cls = std::move(*k);
    // Taken before the move for the same reason. The move hands over ownership, and the entry
    // itself stays where it is.
    const ClassEntry* p = e.get();
    classCache.emplace(offset, std::move(e));
    return p;
}

// The layout is tag, 8-byte class offset, 4-byte slot count, then the slots. So the class offset
// lies at offset + 1, the count at offset + 9 and the slots at offset + 13, numbers that the error
// positions and slotlessArrayClass use. There is no text in the record, hence no textEnds.
Expected<Object> DumpImpl::object(uint64_t offset) const {
    Cursor c(data, size, offset);
    Object o;
    o.d_ = this;
    o.offset = offset;
    c.tag(TAG_OBJECT, "an object record");
    o.classOffset = c.i64("the object's class offset");
    o.slotCount = c.count(8, "the slot count");
    o.slotsOffset = c.pos();
    c.skip(uint64_t{o.slotCount} * 8, "the object's slots");
    if (!c.ok()) return c.error();
    if (std::optional<Error> e = claim(offset, c.pos(), "object record")) return *e;
    return o;
}

// Takes both array layouts. An object array has an 8-byte class offset between tag and length, a
// primitive one does not.
Expected<Array> DumpImpl::array(uint64_t offset) const {
    Cursor c(data, size, offset);
    Array a;
    a.d_ = this;
    a.offset = offset;
    a.tag = c.u8("an array record");
    if (!c.ok()) return c.error();
    // Has to come before elementWidth is used, which is meaningful for array tags alone.
    if (!isPrimitiveArrayTag(a.tag) && a.tag != TAG_OBJECT_ARRAY)
        return Error{offset,
                     "expected an array record, tag 11..19, found tag " + describeTag(a.tag)};
    if (a.tag == TAG_OBJECT_ARRAY) a.classOffset = c.i64("the array's class offset");
    // The width follows from a.tag, set above. An int[] of 5 elements has its length at offset +
    // 1, its elements from offset + 5 and its end at offset + 25.
    a.length = c.count(a.elementWidth(), "the array length");
    a.elementsOffset = c.pos();
    c.skip(uint64_t{a.length} * a.elementWidth(), "the array elements");
    if (!c.ok()) return c.error();
    if (std::optional<Error> e = claim(offset, c.pos(), "array record")) return *e;
    return a;
}

// The classes are not read here. Their slots stay in the file, and ClassLoader::classOffset loads
// one at a time.
Expected<ClassLoader> DumpImpl::loader(uint64_t offset) const {
    Cursor c(data, size, offset);
    ClassLoader l;
    l.d_ = this;
    l.offset = offset;
    c.tag(TAG_CLASS_LOADER, "a class loader record");
    l.objectOffset = c.i64("the loader object offset");
    l.classCount = c.count(8, "the class count");
    l.classSlotsOffset = c.pos();
    c.skip(uint64_t{l.classCount} * 8, "the class slots");
    if (!c.ok()) return c.error();
    if (std::optional<Error> e = claim(offset, c.pos(), "class loader record")) return *e;
    return l;
}

namespace {

// The kind of a primitive value tag; false for any other tag.
bool primitiveKind(uint8_t tag, ValueKind& kind) {
    switch (tag) {
        case TAG_BOOLEAN:
            kind = ValueKind::Boolean;
            return true;
        case TAG_BYTE:
            kind = ValueKind::Byte;
            return true;
        case TAG_CHAR:
            kind = ValueKind::Char;
            return true;
        case TAG_SHORT:
            kind = ValueKind::Short;
            return true;
        case TAG_INT:
            kind = ValueKind::Int;
            return true;
        case TAG_LONG:
            kind = ValueKind::Long;
            return true;
        case TAG_FLOAT:
            kind = ValueKind::Float;
            return true;
        case TAG_DOUBLE:
            kind = ValueKind::Double;
            return true;
        default:
            // kind is left as it was, so the caller must look at the result before using it.
            return false;
    }
}

}  // namespace

// Returns the class if the record at offset is an object with no slots whose class is an array
// class, otherwise nullptr. Failures are not reported, because the question is merely whether the
// record has this form. The 13 bytes are tag, class offset and slot count.
const Class* DumpImpl::slotlessArrayClass(uint64_t offset) const {
    if (!fits(offset, 13, size) || data[offset] != TAG_OBJECT) return nullptr;
    if (loadI32(data + offset + 9) != 0) return nullptr;
    int64_t cls = loadI64(data + offset + 1);
    // The same bounds that target checks, without building an error text that would be thrown
    // away.
    if (cls < static_cast<int64_t>(HEADER_SIZE) || static_cast<uint64_t>(cls) >= size)
        return nullptr;
    Expected<const ClassEntry*> e = classEntry(static_cast<uint64_t>(cls));
    if (!e || !(*e)->cls.isArray()) return nullptr;
    return &(*e)->cls;
}

namespace {
// The array record right after a slotless object record of an array class,
// when its kind and class are the object's.
uint64_t contentsAt(const DumpImpl& d, uint64_t offset) {
    // Returns the offset of the array record, or 0 for none. 0 cannot be mistaken for a record, as
    // the header is there.
    const Class* c = d.slotlessArrayClass(offset);
    if (c == nullptr || c->signature.size() < 2) return 0;
    // An object record without slots is exactly 13 bytes long, so this is the first byte after it.
    uint64_t at = offset + 13;
    if (at >= d.size) return 0;
    uint8_t tag = d.data[at];
    char component = c->signature[1];
    // For arrays of references the tag does not tell the class, so the record must also name the
    // same class record as the object. The 13 bytes here are tag, class offset and length.
    if (component == 'L' || component == '[') {
        if (tag != TAG_OBJECT_ARRAY || !fits(at, 13, d.size)) return 0;
        return loadI64(d.data + at + 1) == static_cast<int64_t>(c->offset) ? at : 0;
    }
    // A primitive array class has a signature of two characters, such as "[I".
    if (c->signature.size() != 2 || !isPrimitiveArrayTag(tag)) return 0;
    // An array tag is the tag of its element plus 10. A letter that is no primitive gives 10, just
    // below the array tags 11..19, and so matches nothing.
    return tag == 10 + primitiveTag(component) ? at : 0;
}
}  // namespace

// Reads what a value slot refers to. Primitives are loaded completely. For objects and arrays just
// the tag is looked at, and the caller goes on with object or array on the resulting offset.
Expected<Value> DumpImpl::value(int64_t offset) const {
    Value v;
    // A slot of 0 refers to no record and gives a Value with its initial contents, not an error.
    if (offset == 0) return v;
    // There is no record to point at, so the error has offset 0. Callers that know the slot put
    // its position in instead; those in Object, Array and Frame do.
    if (offset == UNWRITTEN_REF)
        return Error{0, "placeholder UNWRITTEN_REF where a value was expected"};
    if (offset < 0 || static_cast<uint64_t>(offset) >= size)
        return Error{static_cast<uint64_t>(offset),
                     "value offset out of range (file size " + std::to_string(size) + ")"};
    auto at = static_cast<uint64_t>(offset);
    if (at < HEADER_SIZE) return Error{at, "value offset points into the file header"};
    v.offset = at;
    v.tag = data[at];
    switch (v.tag) {
        case TAG_NULL:
            v.kind = ValueKind::Null;
            return v;
        case TAG_OBJECT:
            v.kind = ValueKind::Object;
            // In a dump that carries arrays, an array may be written as a slotless object followed
            // by its contents. The value then becomes the array itself, with the offset and tag of
            // the second record, so users of Value need not know about the pair.
            if (carriesArrays) {
                uint64_t c = contentsAt(*this, at);
                if (c) {
                    v.kind = ValueKind::Array;
                    v.offset = c;
                    v.tag = data[c];
                }
            }
            return v;
        default:
            if (isPrimitiveArrayTag(v.tag) || v.tag == TAG_OBJECT_ARRAY) {
                v.kind = ValueKind::Array;
                return v;
            }
            if (!primitiveKind(v.tag, v.kind)) {
                return Error{at, "expected a value record, found tag " + describeTag(v.tag)};
            }
    }
    // The payload follows the tag byte directly, and the check includes its last byte. tagName
    // cannot be null below, because primitiveKind has accepted the tag.
    unsigned w = primitiveWidth(v.tag);
    if (!fits(at + 1, w, size))
        return Error{at,
                     std::string("truncated: the file ends inside a ") + tagName(v.tag) + " value"};
    // Fills the first w bytes of bits, the same bytes from which bitsAs copies the number out
    // again.
    std::memcpy(&v.bits, data + at + 1, w);
    return v;
}

// Counts the instance fields of a class and all its superclasses and stores the count in each
// class passed. It walks up first, then adds on the way back down. If A with 2 fields extends B
// with 3, which extends a root with none, the root gets 0, B gets 3 and A gets 5. A loop is used,
// so a long chain costs no call stack.
Expected<uint64_t> DumpImpl::chainFieldCount(const ClassEntry& start) const {
    std::vector<ClassEntry*> path;
    // The cache hands out entries as const, but the chain members record the progress of this walk
    // and are written here.
    auto* cur = const_cast<ClassEntry*>(&start);
    uint64_t base = 0;
    Error err;
    bool failed = false;
    for (;;) {
        // A class finished earlier ends the walk, so a chain shared by many classes is climbed
        // once.
        if (cur->chainState == ClassEntry::Known) {
            base = cur->chainCount;
            break;
        }
        // A known failure further up applies to all the classes below it too.
        if (cur->chainState == ClassEntry::Failed) {
            err = cur->chainError;
            failed = true;
            break;
        }
        // Pending marks exist only while this function runs, as the loop at the end replaces them
        // on the whole path. Meeting one therefore means that this walk has come back to its own
        // path. path.back() is the class whose superclass slot closes the circle, so the error
        // points there.
        if (cur->chainState == ClassEntry::Pending) {
            err = Error{path.back()->cls.superclassSlot, "the superclass chain of class " +
                                                             javaTypeName(start.cls.signature) +
                                                             " runs in a cycle"};
            failed = true;
            break;
        }
        cur->chainState = ClassEntry::Pending;
        path.push_back(cur);
        // Tested before target, which would refuse 0 as an offset into the header. base is still 0
        // here.
        if (cur->cls.superclass == 0) break;
        Expected<uint64_t> t =
            target(cur->cls.superclass, cur->cls.superclassSlot, "superclass offset");
        if (!t) {
            err = t.takeError();
            failed = true;
            break;
        }
        Expected<const ClassEntry*> s = classEntry(*t);
        if (!s) {
            err = s.takeError();
            failed = true;
            break;
        }
        cur = const_cast<ClassEntry*>(*s);
    }
    // Goes from the topmost class down to start, so base holds the total of the superclasses when
    // a class adds its own fields. Each class on the path leaves as Known or Failed; one left
    // Pending would look like a cycle to the next walk.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (failed) {
            (*it)->chainState = ClassEntry::Failed;
            (*it)->chainError = err;
        } else {
            base += (*it)->cls.instanceFields.size();
            (*it)->chainState = ClassEntry::Known;
            (*it)->chainCount = base;
        }
    }
    if (failed) return err;
    // Also right when start was Known from the beginning: the path is then empty and the stored
    // count is returned.
    return start.chainCount;
}

}  // namespace detail

// ---- Value ----------------------------------------------------------------

namespace {
template <class T>
std::optional<T> bitsAs(const Value& v, ValueKind k) {
    // No conversion between kinds takes place: asLong on an Int value gives nothing. The check
    // also ensures that the bytes copied below are those that were loaded for this type.
    if (v.kind != k) return std::nullopt;
    T out;
    std::memcpy(&out, &v.bits, sizeof out);
    return out;
}
}  // namespace

std::optional<bool> Value::asBoolean() const {
    if (kind != ValueKind::Boolean) return std::nullopt;
    // Just the lowest byte is looked at, and any value but 0 counts as true.
    return (bits & 0xFF) != 0;
}
std::optional<int8_t> Value::asByte() const {
    return bitsAs<int8_t>(*this, ValueKind::Byte);
}
std::optional<uint16_t> Value::asChar() const {
    return bitsAs<uint16_t>(*this, ValueKind::Char);
}
std::optional<int16_t> Value::asShort() const {
    return bitsAs<int16_t>(*this, ValueKind::Short);
}
std::optional<int32_t> Value::asInt() const {
    return bitsAs<int32_t>(*this, ValueKind::Int);
}
std::optional<int64_t> Value::asLong() const {
    return bitsAs<int64_t>(*this, ValueKind::Long);
}
std::optional<float> Value::asFloat() const {
    return bitsAs<float>(*this, ValueKind::Float);
}
std::optional<double> Value::asDouble() const {
    return bitsAs<double>(*this, ValueKind::Double);
}
std::optional<uint64_t> Value::objectOffset() const {
    if (kind != ValueKind::Object) return std::nullopt;
    return offset;
}
std::optional<uint64_t> Value::arrayOffset() const {
    // For an array written as object and contents, this is the offset of the contents record, not
    // the one the slot held.
    if (kind != ValueKind::Array) return std::nullopt;
    return offset;
}

// ---- Class ----------------------------------------------------------------

const MethodInfo* Class::methodById(int64_t id) const {
    // A linear search in file order. The pointer leads into this Class and lives as long as its
    // method vector does.
    for (const MethodInfo& m : methods)
        if (m.id == id) return &m;
    return nullptr;
}

const MethodInfo* Class::methodByName(std::string_view name, std::string_view sig) const {
    // An empty sig accepts any signature, so for overloaded methods the first in the list is
    // returned.
    for (const MethodInfo& m : methods)
        if (m.name == name && (sig.empty() || m.signature == sig)) return &m;
    return nullptr;
}

const FieldInfo* Class::instanceField(std::string_view name) const {
    // Looks at the fields this class declares itself. Inherited ones are found by Object::field,
    // which walks the chain.
    for (const FieldInfo& f : instanceFields)
        if (f.name == name) return &f;
    return nullptr;
}

const FieldInfo* Class::staticField(std::string_view name) const {
    for (const FieldInfo& f : staticFields)
        if (f.name == name) return &f;
    return nullptr;
}

std::string Class::javaName() const {
    return javaTypeName(signature);
}

// ---- Object ---------------------------------------------------------------

int64_t Object::slot(uint32_t k) const {
    // An index past the end gives 0, the same as an empty slot. Whoever needs the difference
    // compares with slotCount.
    return k < slotCount ? detail::loadI64(d_->data + slotsOffset + uint64_t{k} * 8) : 0;
}

Expected<const Class*> Object::klass() const {
    // The class offset is stored right after the tag byte, hence offset + 1 as the place to blame.
    Expected<uint64_t> t = d_->target(classOffset, offset + 1, "class offset");
    if (!t) return t.takeError();
    Expected<const detail::ClassEntry*> e = d_->classEntry(*t);
    if (!e) return e.takeError();
    return &(*e)->cls;
}

// Pairs each slot with its field. The slots carry no names, so the pairing rests on walking the
// fields of the class chain in slot order, and one unreadable value fails the whole call.
Expected<std::vector<FieldValue>> Object::fields() const {
    Expected<uint64_t> t = d_->target(classOffset, offset + 1, "class offset");
    if (!t) return t.takeError();
    Expected<const detail::ClassEntry*> e = d_->classEntry(*t);
    if (!e) return e.takeError();
    Expected<uint64_t> n = d_->chainFieldCount(**e);
    if (!n) return n.takeError();
    // The count must match exactly, or slots would be given to the wrong fields. It also ensures
    // that k stays below slotCount in the walk.
    if (*n != slotCount)
        return Error{offset + 9, "slot count " + std::to_string(slotCount) + " differs from the " +
                                     std::to_string(*n) + " instance fields of the chain of " +
                                     std::string((*e)->cls.signature)};
    std::vector<FieldValue> out;
    out.reserve(slotCount);
    Error err;
    bool failed = false;
    uint32_t k = 0;
    d_->forEachInstanceField(**e, [&](const Class& owner, const FieldInfo& f) {
        FieldValue fv;
        // Both pointers lead into cached classes, so they outlive this call.
        fv.declaringClass = &owner;
        fv.field = &f;
        fv.slot = slot(k);
        Expected<Value> v = d_->value(fv.slot);
        if (!v) {
            err = v.takeError();
            err.what = "slot " + std::to_string(k) + " (" + std::string(f.name) + "): " + err.what;
            // An error without a position gets that of the slot, the nearest place that can be
            // shown.
            if (err.offset == 0) err.offset = slotsOffset + uint64_t{k} * 8;
            failed = true;
            // Returning false ends the walk early; the error is carried out through err and
            // failed.
            return false;
        }
        fv.value = *v;
        out.push_back(fv);
        ++k;
        return true;
    });
    if (failed) return err;
    return out;
}

Expected<Value> Object::field(std::string_view name) const {
    Expected<uint64_t> t = d_->target(classOffset, offset + 1, "class offset");
    if (!t) return t.takeError();
    Expected<const detail::ClassEntry*> e = d_->classEntry(*t);
    if (!e) return e.takeError();
    // The number is not needed here. The call makes an unreadable or circular chain an error
    // before the walk below relies on it.
    Expected<uint64_t> n = d_->chainFieldCount(**e);
    if (!n) return n.takeError();
    uint64_t k = 0, found = UINT64_MAX;
    // k counts the fields passed and so becomes the slot number. If classes of the chain declare
    // the same name, the first in walking order wins.
    d_->forEachInstanceField(**e, [&](const Class&, const FieldInfo& f) {
        if (f.name == name) {
            found = k;
            return false;
        }
        ++k;
        return true;
    });
    if (found == UINT64_MAX)
        return Error{offset, "class " + std::string((*e)->cls.signature) +
                                 " has no instance field " + std::string(name)};
    // Less strict than fields(): the total need not match, but the slot asked for has to be there.
    if (found >= slotCount)
        return Error{offset + 9, "object has " + std::to_string(slotCount) +
                                     " slots, too few for field " + std::string(name)};
    Expected<Value> v = d_->value(slot(static_cast<uint32_t>(found)));
    if (!v) {
        Error err = v.takeError();
        if (err.offset == 0) err.offset = slotsOffset + found * 8;
        return err;
    }
    return v;
}

// ---- Array ----------------------------------------------------------------

unsigned Array::elementWidth() const {
    // Object arrays hold 8-byte offsets. For the others, taking 10 off the tag gives that of the
    // element, whose width is known.
    return tag == TAG_OBJECT_ARRAY ? 8 : primitiveWidth(static_cast<uint8_t>(tag - 10));
}

int64_t Array::elementOffset(uint32_t i) const {
    // Gives 0 for a primitive array too, as its elements are numbers and not offsets.
    if (tag != TAG_OBJECT_ARRAY || i >= length) return 0;
    return detail::loadI64(d_->data + elementsOffset + uint64_t{i} * 8);
}

Expected<Value> Array::element(uint32_t i) const {
    if (i >= length)
        return Error{offset, "index " + std::to_string(i) + " outside array of length " +
                                 std::to_string(length)};
    // Elements of an object array are references and go through DumpImpl::value, with the slot
    // filled in as position if the error has none.
    if (tag == TAG_OBJECT_ARRAY) {
        Expected<Value> v = d_->value(elementOffset(i));
        if (!v) {
            Error err = v.takeError();
            if (err.offset == 0) err.offset = elementsOffset + uint64_t{i} * 8;
            return err;
        }
        return v;
    }
    // A primitive element has no tag byte in the file, so the Value is put together here. Its
    // offset leads to the bare number, and reading it as a value record would take the number's
    // first byte for a tag.
    Value v;
    v.tag = static_cast<uint8_t>(tag - 10);
    v.offset = elementsOffset + uint64_t{i} * elementWidth();
    std::memcpy(&v.bits, d_->data + v.offset, elementWidth());
    detail::primitiveKind(v.tag, v.kind);  // an element tag is always a primitive one
    return v;
}

Expected<std::string> Array::signature() const {
    if (tag != TAG_OBJECT_ARRAY) {
        // The letters stand in the order of the array tags: TAG_BYTE_ARRAY is index 0 and
        // TAG_INT_ARRAY index 4, 'I'. The '?' holds the place of TAG_OBJECT_ARRAY, which is
        // handled below and does not get here.
        static const char letters[] = "BCDFIJ?SZ";
        return std::string("[") + letters[tag - TAG_BYTE_ARRAY];
    }
    Expected<uint64_t> t = d_->target(classOffset, offset + 1, "array class offset");
    if (!t) return t.takeError();
    Expected<const detail::ClassEntry*> e = d_->classEntry(*t);
    if (!e) return e.takeError();
    return std::string((*e)->cls.signature);
}

// ---- ClassLoader ----------------------------------------------------------

int64_t ClassLoader::classOffset(uint32_t i) const {
    return i < classCount ? detail::loadI64(d_->data + classSlotsOffset + uint64_t{i} * 8) : 0;
}

// ---- Thread ---------------------------------------------------------------

int64_t Thread::ownedMonitor(uint32_t i) const {
    return i < ownedMonitorCount ? detail::loadI64(d_->data + ownedSlotsOffset + uint64_t{i} * 8)
                                 : 0;
}

std::vector<int64_t> Thread::ownedMonitors() const {
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < ownedMonitorCount; ++i) out.push_back(ownedMonitor(i));
    return out;
}

int64_t Thread::frameOffset(uint32_t i) const {
    return i < frameCount ? detail::loadI64(d_->data + frameSlotsOffset + uint64_t{i} * 8) : 0;
}

bool Thread::isVirtual() const {
    // Every failure in this function answers false, so false means "not known to be virtual". The
    // offset is tested first because it is signed and cast afterwards.
    if (objectOffset <= 0) return false;
    Expected<Object> o = d_->object(static_cast<uint64_t>(objectOffset));
    if (!o) return false;
    Expected<const Class*> c = o->klass();
    // Up the superclass chain, a bounded number of steps: java.lang.Object
    // is a few classes above any thread class.
    for (int step = 0; c && step < 64; ++step) {
        const Class& k = **c;
        if (k.signature == "Ljava/lang/VirtualThread;" ||
            k.signature == "Ljava/lang/BaseVirtualThread;") {
            return true;
        }
        // Reaching Thread settles it, since the virtual thread classes lie below it and would have
        // been met already.
        if (k.signature == "Ljava/lang/Thread;" || k.superclass <= 0) return false;
        Expected<const detail::ClassEntry*> e = d_->classEntry(static_cast<uint64_t>(k.superclass));
        if (!e) return false;
        c = &(*e)->cls;
    }
    return false;
}

// Follows the frame slots in their order and stops at the first bad one, so the caller gets all
// frames or an error.
Expected<std::vector<Frame>> Thread::frames() const {
    std::vector<Frame> out;
    out.reserve(frameCount);
    for (uint32_t i = 0; i < frameCount; ++i) {
        uint64_t slotAt = frameSlotsOffset + uint64_t{i} * 8;
        Expected<uint64_t> t = d_->target(frameOffset(i), slotAt, "frame slot");
        if (!t) return t.takeError();
        // The frame list inside a thread record starts with the same tag as a frame record, so a
        // slot pointing there could pass as a frame.
        if (*t >= offset && *t < end)
            return Error{slotAt, "frame slot points inside its own thread record"};
        Expected<Frame> f = d_->frame(*t);
        if (!f) return f.takeError();
        out.push_back(*f);
    }
    return out;
}

// ---- Frame ----------------------------------------------------------------

int32_t Frame::entrySlot(uint32_t i) const {
    // Entries are 12 bytes apart, with the slot number first and the value offset 4 bytes in: for
    // entry 2 they lie at entriesOffset + 24 and + 28.
    return i < liveCount ? detail::loadI32(d_->data + entriesOffset + uint64_t{i} * 12) : 0;
}

int64_t Frame::entryValue(uint32_t i) const {
    return i < liveCount ? detail::loadI64(d_->data + entriesOffset + uint64_t{i} * 12 + 4) : 0;
}

Expected<const Class*> Frame::declaringClass() const {
    if (classOffset == 0) return Error{offset, "frame has no declaring class"};
    // The slot to blame comes after the tag, the 8-byte identifier, the method name and its 0
    // byte. For a method called "run" that is offset + 13.
    Expected<uint64_t> t =
        d_->target(classOffset, offset + 9 + methodName.size() + 1, "declaring class offset");
    if (!t) return t.takeError();
    Expected<const detail::ClassEntry*> e = d_->classEntry(*t);
    if (!e) return e.takeError();
    return &(*e)->cls;
}

Expected<const MethodInfo*> Frame::method() const {
    Expected<const Class*> c = declaringClass();
    if (!c) return c.takeError();
    // The identifier must be among the methods of the declaring class itself; superclasses are not
    // searched.
    const MethodInfo* m = (*c)->methodById(methodId);
    if (!m)
        return Error{offset, "method identifier " + std::to_string(methodId) +
                                 " is not in the method list of " + std::string((*c)->signature)};
    return m;
}

Expected<int32_t> Frame::line() const {
    // -1 means that no line is known, here because the frame has no location. It is also the
    // answer when no table entry starts at or before the location.
    if (localsTag != TAG_LOCALS) return -1;
    Expected<const MethodInfo*> m = method();
    if (!m) return m.takeError();
    // Not checked, because method() has just got the same class through the same call.
    Expected<const Class*> c = declaringClass();
    int32_t line = -1;
    int64_t best = INT64_MIN;
    for (const LineNumberInfo& l : (*c)->lines(**m)) {
        if (l.start <= location && l.start >= best) {
            best = l.start;
            line = l.line;
        }
    }
    return line;
}

Expected<std::vector<Local>> Frame::locals() const {
    std::vector<Local> out;
    if (localsTag != TAG_LOCALS) return out;
    const Class* cls = nullptr;
    const MethodInfo* m = nullptr;
    // Names are an extra: if the class or the method cannot be read, m stays null and the values
    // are still returned, without a variable.
    if (classOffset != 0) {
        Expected<const MethodInfo*> em = method();
        if (em) {
            m = *em;
            cls = *declaringClass();
        }
    }
    // The writer lists the live entries of the table in table order.
    std::vector<const LocalVariableInfo*> live;
    // cls is set whenever m is, so one test is enough.
    if (m)
        for (const LocalVariableInfo& v : cls->locals(*m))
            if (v.liveAt(location)) live.push_back(&v);
    out.reserve(liveCount);
    for (uint32_t i = 0; i < liveCount; ++i) {
        Local l;
        l.slot = entrySlot(i);
        l.valueOffset = entryValue(i);
        // The entry at the same position is tried first, as it is the right one when the writer
        // and this table agree. If the slot number differs, the first live variable with that slot
        // is taken, and if there is none the local stays unnamed.
        if (i < live.size() && live[i]->slot == l.slot) {
            l.variable = live[i];
        } else {
            for (const LocalVariableInfo* v : live)
                if (v->slot == l.slot) {
                    l.variable = v;
                    break;
                }
        }
        if (l.variable) {
            l.name = l.variable->name;
            l.signature = l.variable->signature;
        }
        Expected<Value> v = d_->value(l.valueOffset);
        if (!v) {
            Error err = v.takeError();
            // The value offset lies 4 bytes into the entry, after the slot number.
            if (err.offset == 0) err.offset = entriesOffset + uint64_t{i} * 12 + 4;
            return err;
        }
        l.value = *v;
        out.push_back(l);
    }
    return out;
}

// ---- Dump -----------------------------------------------------------------

namespace {
Expected<std::unique_ptr<detail::DumpImpl>> checkHeader(std::unique_ptr<detail::DumpImpl> d) {
    // Must come first, because the loads below reach up to byte 31.
    if (d->size < HEADER_SIZE)
        return Error{0, "not a dump file: " + std::to_string(d->size) +
                            " bytes, shorter than the 32-byte header"};
    Header& h = d->header;
    // Only recorded, not required: a dump with another prefix still opens.
    h.zeroPrefix = detail::loadI64(d->data) == 0;
    h.version = detail::loadI32(d->data + 8);
    // A view into the file's bytes, which belong to the same DumpImpl as the header.
    h.magic = std::string_view(reinterpret_cast<const char*>(d->data + 12), 12);
    h.created = detail::loadI64(d->data + 24);
    // The magic is tested before the version, so that a file of another kind is not reported as a
    // dump of an unsupported version.
    if (h.magic != std::string_view(FORMAT_MAGIC, 12))
        return Error{12, "not a dump file: expected \"PELDOR V0.01\" at offset 12"};
    if (h.version != FORMAT_VERSION)
        return Error{8, "unsupported dump version " + std::to_string(h.version) + " (expected 1)"};
    // Needs the size, and has to be done before any record is read, as the records are claimed
    // there. Both ways to open a dump pass through here.
    d->longRecords.init(d->size);
    return d;
}
}  // namespace

// The marker of a dump written with peldor.arrays=all, right after the
// thread list.
static void markArrays(detail::DumpImpl& d) {
    static constexpr char MARKER[] = "peldor.arrays=all";
    // Without the closing 0, which the file does not hold: 17 bytes.
    constexpr uint64_t length = sizeof MARKER - 1;
    // A file that does not match at some step simply has no marker. Errors in the thread list are
    // left for threadCount to report.
    if (!detail::fits(THREAD_LIST_OFFSET, 5, d.size)) return;
    if (d.data[THREAD_LIST_OFFSET] != TAG_THREAD) return;
    auto n = static_cast<uint32_t>(detail::loadI32(d.data + THREAD_LIST_OFFSET + 1));
    // The first byte after the list: 5 bytes for tag and count, then 8 per thread, so 21 bytes on
    // for two threads. The sum is done in 64 bits, and a negative count becomes a huge one that
    // the next test refuses.
    uint64_t at = THREAD_LIST_OFFSET + 5 + uint64_t{n} * 8;
    // The marker is an ordinary byte array record: tag, 4-byte length, then the text.
    if (!detail::fits(at, 5 + length, d.size) || d.data[at] != TAG_BYTE_ARRAY) return;
    if (detail::loadI32(d.data + at + 1) != static_cast<int32_t>(length)) return;
    // DumpImpl::value and contentsOf act on this flag, so it must be set before the first value is
    // read.
    d.carriesArrays = std::memcmp(d.data + at + 5, MARKER, length) == 0;
    if (d.carriesArrays) d.arraysMarker = at;
}

// Records point to the DumpImpl and not to the Dump. It stays at its address when a Dump is moved,
// so records read before the move remain usable, but they must not outlive the Dump that owns it.
Dump::Dump(std::unique_ptr<detail::DumpImpl> impl) : impl_(std::move(impl)) {}
Dump::Dump(Dump&&) noexcept = default;
Dump& Dump::operator=(Dump&&) noexcept = default;
Dump::~Dump() = default;

Expected<Dump> Dump::open(const std::string& path, OpenMode mode) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{0, "cannot open " + path + ": " + std::strerror(errno)};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // Saved because close may change errno.
        int e = errno;
        ::close(fd);
        return Error{0, "cannot read " + path + ": " + std::strerror(e)};
    }
    // Only for a regular file is st_size the number of bytes that can be mapped.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{0, "cannot read " + path + ": not a regular file"};
    }
    auto d = std::make_unique<detail::DumpImpl>();
    d->size = static_cast<uint64_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file takes the other branch.
    if (d->size > 0) {
        // Whole asks the kernel to read the file in at once; otherwise pages are loaded when they
        // are first touched.
        int flags = MAP_PRIVATE | (mode == OpenMode::Whole ? MAP_POPULATE : 0);
        void* p = mmap(nullptr, static_cast<size_t>(d->size), PROT_READ, flags, fd, 0);
        if (p == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            return Error{0, "cannot map " + path + ": " + std::strerror(e)};
        }
        // From here on the destructor of DumpImpl unmaps the file, also when the header turns out
        // to be wrong.
        d->map = p;
        d->mapLength = static_cast<size_t>(d->size);
        d->data = static_cast<const uint8_t*>(p);
        if (mode == OpenMode::Whole) madvise(p, d->mapLength, MADV_WILLNEED);
    } else {
        // A valid pointer for an empty file. checkHeader refuses it by its size and reads nothing
        // through it.
        d->data = reinterpret_cast<const uint8_t*>("");
    }
    ::close(fd);
    // The descriptor is closed by now; a mapping stays valid without it.
    Expected<std::unique_ptr<detail::DumpImpl>> checked = checkHeader(std::move(d));
    if (!checked) return checked.takeError();
    markArrays(**checked);
    return Dump(std::move(*checked));
}

Expected<Dump> Dump::fromBytes(const void* data, size_t size) {
    auto d = std::make_unique<detail::DumpImpl>();
    // The bytes are copied, so the caller may free its buffer afterwards. map stays null, which
    // makes the destructor and dropResidentPages skip their work.
    d->owned.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    d->owned.push_back(0);  // so that data is never null; not part of the dump
    d->data = d->owned.data();
    d->size = size;
    Expected<std::unique_ptr<detail::DumpImpl>> checked = checkHeader(std::move(d));
    if (!checked) return checked.takeError();
    markArrays(**checked);
    return Dump(std::move(*checked));
}

uint64_t Dump::size() const {
    return impl_->size;
}
bool Dump::carriesArrays() const {
    return impl_->carriesArrays;
}
bool Dump::isArraysMarker(uint64_t offset) const {
    // arraysMarker has a meaning only when the marker was found, so the flag is asked first.
    return impl_->carriesArrays && offset == impl_->arraysMarker;
}
uint64_t Dump::contentsOf(uint64_t offset) const {
    // The two records may be neighbours by chance in a dump without the marker, so they are paired
    // only if it is there.
    return impl_->carriesArrays ? detail::contentsAt(*impl_, offset) : 0;
}
bool Dump::arrayWithoutContents(uint64_t offset) const {
    // In a dump without the marker contentsOf is always 0, so this holds for each slotless object
    // of an array class.
    return impl_->slotlessArrayClass(offset) != nullptr && contentsOf(offset) == 0;
}
const uint8_t* Dump::data() const {
    return impl_->data;
}
void Dump::dropResidentPages() const {
    // The mapping is private and never written, so its pages are clean
    // copies of the file's and can be dropped at any time.
    if (impl_->map) madvise(impl_->map, impl_->mapLength, MADV_DONTNEED);
}
const Header& Dump::header() const {
    return impl_->header;
}

Expected<uint32_t> Dump::threadCount() const {
    // Reads the list head on each call. The check in count shows that all slots lie inside the
    // file, which threadSlot and readThreads rely on when they load them directly.
    detail::Cursor c(impl_->data, impl_->size, THREAD_LIST_OFFSET);
    c.tag(TAG_THREAD, "the thread list");
    uint32_t n = c.count(8, "the thread count");
    if (!c.ok()) return c.error();
    return n;
}

Expected<int64_t> Dump::threadSlot(uint32_t i) const {
    Expected<uint32_t> n = threadCount();
    if (!n) return n.takeError();
    if (i >= *n) return Error{THREAD_LIST_OFFSET, "thread index out of range"};
    // The 5 bytes are the tag and the count before the first slot.
    return detail::loadI64(impl_->data + THREAD_LIST_OFFSET + 5 + uint64_t{i} * 8);
}

Expected<std::vector<Thread>> Dump::threads() const {
    // Read once, and a failure is kept like a result. The caller gets a copy.
    if (!impl_->threads) impl_->threads = readThreads();
    return *impl_->threads;
}

// The thread records of the thread list, each slot leading to a record of
// its own and each frame slot of them to a frame record of its own: a file
// that lists one record twice would have every verb go over it again and
// again.
Expected<std::vector<Thread>> Dump::readThreads() const {
    Expected<uint32_t> n = threadCount();
    if (!n) return n.takeError();
    // The first byte after the last thread slot.
    uint64_t listEnd = THREAD_LIST_OFFSET + 5 + uint64_t{*n} * 8;
    std::vector<Thread> out;
    out.reserve(*n);
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // record offset, slot offset
    for (uint32_t i = 0; i < *n; ++i) {
        uint64_t slotAt = THREAD_LIST_OFFSET + 5 + uint64_t{i} * 8;
        Expected<uint64_t> t =
            impl_->target(detail::loadI64(impl_->data + slotAt), slotAt, "thread slot");
        if (!t) return t.takeError();
        // The list starts with the tag of a thread record, so a slot pointing at it could be read
        // as a thread.
        if (*t < listEnd) return Error{slotAt, "thread slot points into the thread list"};
        Expected<Thread> th = impl_->thread(*t);
        if (!th) return th.takeError();
        out.push_back(*th);
        seen.emplace_back(*t, slotAt);
    }
    auto firstRepeat = [](std::vector<std::pair<uint64_t, uint64_t>>& records,
                          const char* what) -> std::optional<Error> {
        // Sorting by record offset brings repeats side by side, and within one record the lower
        // slot comes first, so comparing neighbours is enough.
        std::sort(records.begin(), records.end());
        std::optional<Error> found;
        for (size_t k = 1; k < records.size(); ++k) {
            if (records[k].first != records[k - 1].first) continue;
            Error e{records[k].second, std::string(what) + " points at the record of the " + what +
                                           " at " + std::to_string(records[k - 1].second) + ", " +
                                           std::to_string(records[k].first)};
            // The sorted order is that of the records, not of the slots. Keeping the lowest slot
            // offset reports the repeat that comes first in the file.
            if (!found || e.offset < found->offset) found = e;
        }
        return found;
    };
    if (std::optional<Error> e = firstRepeat(seen, "thread slot")) return *e;
    // The list is used again for the frames, whose repeats are searched across all threads
    // together.
    seen.clear();
    for (const Thread& t : out)
        for (uint32_t i = 0; i < t.frameCount; ++i) {
            int64_t v = t.frameOffset(i);
            // Empty slots are left out, or two of them would count as a repeat. Frame offsets are
            // not validated here; Thread::frames does that when it follows them.
            if (v != 0) seen.emplace_back(static_cast<uint64_t>(v), t.frameSlotsOffset + i * 8);
        }
    if (std::optional<Error> e = firstRepeat(seen, "frame slot")) return *e;
    return out;
}

Expected<Thread> Dump::thread(uint64_t offset) const {
    return impl_->thread(offset);
}
Expected<Frame> Dump::frame(uint64_t offset) const {
    return impl_->frame(offset);
}
Expected<const Class*> Dump::classAt(uint64_t offset) const {
    // Classes come from the cache as pointers, while the other records below are parsed anew on
    // each call and returned by value.
    Expected<const detail::ClassEntry*> e = impl_->classEntry(offset);
    if (!e) return e.takeError();
    return &(*e)->cls;
}
Expected<Object> Dump::object(uint64_t offset) const {
    return impl_->object(offset);
}
Expected<Array> Dump::array(uint64_t offset) const {
    return impl_->array(offset);
}
Expected<ClassLoader> Dump::loader(uint64_t offset) const {
    return impl_->loader(offset);
}
Expected<Value> Dump::value(int64_t offset) const {
    return impl_->value(offset);
}

Expected<uint8_t> Dump::tagAt(uint64_t offset) const {
    // The only check made: the byte is returned whether or not a record starts there.
    if (offset >= impl_->size)
        return Error{offset, "offset out of range (file size " + std::to_string(impl_->size) + ")"};
    return impl_->data[offset];
}

Expected<std::vector<const Class*>> Dump::superclassChain(const Class& c) const {
    // The chain starts with c itself, by address, so c must live as long as the result.
    std::vector<const Class*> out{&c};
    std::unordered_set<uint64_t> seen{c.offset};
    const Class* cur = &c;
    while (cur->superclass != 0) {
        Expected<uint64_t> t =
            impl_->target(cur->superclass, cur->superclassSlot, "superclass offset");
        if (!t) return t.takeError();
        // A class met twice means that the chain would never end. The slot reported is the one
        // that leads back.
        if (!seen.insert(*t).second)
            return Error{cur->superclassSlot, "the superclass chain of " +
                                                  std::string(c.signature) + " runs in a cycle"};
        Expected<const Class*> s = classAt(*t);
        if (!s) return s.takeError();
        cur = *s;
        out.push_back(cur);
    }
    return out;
}

Expected<std::vector<InstanceSlot>> Dump::instanceSlots(const Class& c) const {
    // Goes through the cache entry at the same offset, as that is where the chain count is kept.
    // The owners returned are therefore cached classes, even if c is a copy.
    Expected<const detail::ClassEntry*> e = impl_->classEntry(c.offset);
    if (!e) return e.takeError();
    // Checks the whole chain before the walk, and gives the number of slots to reserve.
    Expected<uint64_t> n = impl_->chainFieldCount(**e);
    if (!n) return n.takeError();
    std::vector<InstanceSlot> out;
    out.reserve(*n);
    impl_->forEachInstanceField(**e, [&out](const Class& owner, const FieldInfo& f) {
        out.push_back({&owner, &f});
        return true;
    });
    return out;
}

// Answers true or false when the dump settles it, and nothing when a class needed for the answer
// cannot be read or is not at hand.
std::optional<bool> Dump::isSubtypeOf(const Class& c, std::string_view sig) const {
    if (c.signature == sig) return true;
    // A signature of one character, such as "I", is a primitive type and not an Object.
    if (sig == "Ljava/lang/Object;") return c.signature.size() > 1;  // every reference type
    if (c.isArray()) {
        if (sig == "Ljava/lang/Cloneable;" || sig == "Ljava/io/Serializable;") return true;
        if (sig.empty() || sig[0] != '[') return false;
        // Takes off one dimension, then as many as both still have. "[[I" against
        // "[Ljava/lang/Object;" leaves "[I" and "Ljava/lang/Object;", which is true because an
        // int[] is an Object.
        std::string_view a = c.signature.substr(1), b = sig.substr(1);
        while (!a.empty() && !b.empty() && a[0] == '[' && b[0] == '[') {
            a.remove_prefix(1);
            b.remove_prefix(1);
        }
        if (a == b) return true;
        bool aRef = !a.empty() && (a[0] == 'L' || a[0] == '[');
        bool bRef = !b.empty() && (b[0] == 'L' || b[0] == '[');
        if (!aRef || !bRef) return false;  // a primitive component matches only itself
        if (b == "Ljava/lang/Object;") return true;
        if (a[0] == '[')  // an array component is an Object, Cloneable and Serializable only
            return b == "Ljava/lang/Cloneable;" || b == "Ljava/io/Serializable;";
        return std::nullopt;  // would need the component classes
    }
    // Breadth-first over superclasses and interfaces, each class once.
    std::vector<const Class*> work{&c};
    std::unordered_set<uint64_t> seen{c.offset};
    bool unknown = false;
    // By index, because visit adds to work during the loop and may move its storage.
    for (size_t i = 0; i < work.size(); ++i) {
        const Class* k = work[i];
        if (k->signature == sig) return true;
        auto visit = [&](int64_t off) {
            if (off == 0) return;
            Expected<uint64_t> t = impl_->target(off, k->offset, "class offset");
            // Two reasons to stop with different meanings: a bad offset leaves a gap in the
            // answer, a class already seen does not.
            if (!t || !seen.insert(*t).second) {
                if (!t) unknown = true;
                return;
            }
            Expected<const Class*> s = classAt(*t);
            if (!s) {
                unknown = true;
                return;
            }
            work.push_back(*s);
        };
        visit(k->superclass);
        for (int64_t i2 : k->interfaces) visit(i2);
    }
    // A match returns true at once, whatever could not be read. Without one, false is certain only
    // if the whole hierarchy was visited.
    if (unknown) return std::nullopt;
    return false;
}

const Index& Dump::index() const {
    // The first call runs verify over the dump, so it is the costly one. Just the index is kept,
    // and later calls return the same object.
    if (!impl_->index) {
        VerifyOptions quiet;
        quiet.keep = 0;
        impl_->index = std::make_unique<Index>(verify(*this, quiet).index);
    }
    return *impl_->index;
}

std::vector<const Class*> Dump::classes() const {
    std::vector<const Class*> out;
    for (uint64_t off : index().classes) {
        Expected<const Class*> c = classAt(off);
        // Classes that cannot be read are left out, so the result may be shorter than the index.
        if (c) out.push_back(*c);
    }
    return out;
}

Expected<const Class*> Dump::classBySignature(std::string_view sig) const {
    const Index& ix = index();
    // The table is filled on the first lookup. Several loaders may define a class of the same
    // name, and this finds one of them.
    if (impl_->bySignature.empty()) {
        for (uint64_t off : ix.classes) {
            Expected<const Class*> c = classAt(off);
            if (c) impl_->bySignature.emplace((*c)->signature, off);  // first by offset wins
        }
    }
    auto it = impl_->bySignature.find(sig);
    if (it == impl_->bySignature.end())
        return Error{0, "no class record with signature " + std::string(sig)};
    // Only the offset is stored; the class itself comes from the cache, which the filling loop has
    // already passed through.
    return classAt(it->second);
}

std::vector<ClassLoader> Dump::loaders() const {
    std::vector<ClassLoader> out;
    for (uint64_t off : index().loaders) {
        Expected<ClassLoader> l = loader(off);
        if (l) out.push_back(*l);
    }
    return out;
}

// Decodes a string through its value field, in either of the two forms that Java uses: a char[],
// or a byte[] with a coder. maxChars limits the UTF-16 units or Latin-1 bytes read, not the bytes
// of the UTF-8 result.
Expected<std::string> Dump::stringValue(uint64_t objectOffset, uint64_t maxChars) const {
    Expected<Object> o = object(objectOffset);
    if (!o) return o.takeError();
    Expected<const Class*> c = o->klass();
    if (!c) return c.takeError();
    if ((*c)->signature != "Ljava/lang/String;")
        return Error{objectOffset, "expected a java.lang.String object, found " + (*c)->javaName()};
    Expected<Value> v = o->field("value");
    if (!v) return v.takeError();
    if (v->kind != ValueKind::Array)
        return Error{objectOffset, "the value field of the string is not an array"};
    Expected<Array> a = array(v->offset);
    if (!a) return a.takeError();
    const uint8_t* p = impl_->data + a->elementsOffset;
    if (a->tag == TAG_CHAR_ARRAY) return utf16ToUtf8(p, std::min<uint64_t>(a->length, maxChars));
    if (a->tag != TAG_BYTE_ARRAY)
        return Error{a->offset, "the value of a string is neither a byte[] nor a char[]"};
    // If the coder field cannot be had, 0 stays and the bytes are read as Latin-1.
    int coder = 0;
    Expected<Value> cv = o->field("coder");
    if (cv) {
        if (cv->kind != ValueKind::Byte)
            return Error{objectOffset, "the coder field of the string is not a byte"};
        coder = *cv->asByte();
    }
    if (coder == 0) return latin1ToUtf8(p, std::min<uint64_t>(a->length, maxChars));
    if (coder == 1) {
        // UTF-16 takes two bytes for each unit, so a byte[] of length 10 holds 5 of them, and an
        // odd length cannot be right.
        if (a->length % 2 != 0)
            return Error{a->offset,
                         "a UTF-16 string value of odd length " + std::to_string(a->length)};
        return utf16ToUtf8(p, std::min<uint64_t>(a->length / 2, maxChars));
    }
    return Error{objectOffset, "unknown string coder " + std::to_string(coder)};
}

}  // namespace pldr
