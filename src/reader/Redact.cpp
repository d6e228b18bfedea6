// The shareable copy of a dump (see pldr/Redact.h).
#include "pldr/Redact.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "pldr/Scan.h"
#include "pldr/Text.h"

namespace pldr {

namespace {

// Bytes of scan progress between two drops of resident pages: 32 * 1,048,576 = 33,554,432, or 32
// MiB. Both passes use it, so neither holds a whole large dump in memory.
constexpr uint64_t DROP_EVERY = uint64_t{32} << 20;

bool isBox(std::string_view signature) {
    static const char* const boxes[] = {
        "Ljava/lang/Boolean;", "Ljava/lang/Byte;", "Ljava/lang/Character;", "Ljava/lang/Short;",
        "Ljava/lang/Integer;", "Ljava/lang/Long;", "Ljava/lang/Float;",     "Ljava/lang/Double;"};
    for (const char* b : boxes)
        if (signature == b) return true;
    return false;
}

// What redaction needs of a class, worked out once.
struct ClassFacts {
    bool isString = false;
    bool isBox = false;
    bool kept = false;            // the class matches a pattern: all its objects' values stay
    std::vector<char> keptSlots;  // instance slots (chain order) whose field matches
    // Lets collect() skip the slot loop for objects of classes where no field matches.
    bool anyKeptSlot = false;
    // java.lang.String's slots; a box's `value` slot is valueSlot.
    int64_t valueSlot = -1, coderSlot = -1, hashSlot = -1, hashIsZeroSlot = -1;
};

// Offsets collected in any order, then sorted and met in file order.
class OffsetSet {
  public:
    // Use goes in phases: add() in any order, then seal(), then contains() or meets(). An offset
    // added after seal() would break the sorted order both lookups rely on.
    void add(uint64_t offset) { offsets_.push_back(offset); }
    void seal() {
        std::sort(offsets_.begin(), offsets_.end());
        // The same offset can be added more than once, for example when two Strings share one text
        // array.
        offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
        next_ = 0;
    }
    bool contains(uint64_t offset) const {
        return std::binary_search(offsets_.begin(), offsets_.end(), offset);
    }
    // For offsets asked in increasing order.
    bool meets(uint64_t offset) {
        while (next_ < offsets_.size() && offsets_[next_] < offset) ++next_;
        // The cursor moves only forward and does not consume a match, so asking twice for one
        // offset gives the same answer. With {40, 90}, meets(40) is true and meets(60) moves on to
        // 90 and is false; a later meets(40) would be false too.
        return next_ < offsets_.size() && offsets_[next_] == offset;
    }
    size_t size() const { return offsets_.size(); }

  private:
    std::vector<uint64_t> offsets_;
    size_t next_ = 0;
};

// Makes the copy in two passes over the same records. collect() gathers offsets of what to keep,
// zero or fill as UTF-16; write() then streams the file and alters values in place. One pass would
// not do, since a reference can point back to a record already written. Each replacement has the
// length of what it replaces, so the offsets stored in the dump stay right in the copy.
class Redactor {
  public:
    // Options and name are held by reference and must outlive the Redactor.
    Redactor(const Dump& d, const RedactOptions& o, std::FILE* out, const std::string& name)
        : d_(d), data_(d.data()), size_(d.size()), o_(o), out_(out), name_(name) {}

    Expected<RedactStats> run() {
        if (Expected<bool> ok = collect(); !ok) return ok.takeError();
        // keep_ must be sealed before the loops below, which search it; zero_ is sealed later
        // because the first loop still adds to it.
        keep_.seal();
        coders_.seal();
        utf16_.seal();
        // A String's hash goes with its text: zeroed unless the text stays.
        for (const auto& [hash, text] : stringHashes_) {
            // A hash without a text array (text is 0) is zeroed as well.
            if (text != 0 && keep_.contains(text)) continue;
            zero_.add(hash);
        }
        // Counts String objects, not arrays: two Strings sharing one redacted text count as two.
        for (uint64_t text : stringTexts_)
            if (!keep_.contains(text)) ++stats_.strings;
        zero_.seal();
        if (Expected<bool> ok = write(); !ok) return ok.takeError();
        stats_.bytes = size_;
        return stats_;
    }

  private:
    bool matches(const std::string& javaName) const {
        // Equality is tried first because fnmatch gives brackets a meaning of their own, so a
        // pattern such as int[] can still match that exact name. With flags 0, a * also matches
        // across dots.
        for (const std::string& p : o_.keep)
            if (p == javaName || fnmatch(p.c_str(), javaName.c_str(), 0) == 0) return true;
        return false;
    }

    // Works out the facts on the first request for a class and caches them by class offset.
    // Failures are not cached, so a bad class gives its error again each time.
    Expected<const ClassFacts*> facts(int64_t classOffset) {
        auto it = facts_.find(classOffset);
        if (it != facts_.end()) return &it->second;
        if (classOffset <= 0) return Error{0, "no class"};
        Expected<const Class*> c = d_.classAt(static_cast<uint64_t>(classOffset));
        if (!c) return c.takeError();
        Expected<std::vector<InstanceSlot>> slots = d_.instanceSlots(**c);
        if (!slots) return slots.takeError();
        ClassFacts f;
        f.isString = (*c)->signature == "Ljava/lang/String;";
        f.isBox = isBox((*c)->signature);
        f.kept = !o_.keep.empty() && matches((*c)->javaName());
        for (size_t k = 0; k < slots->size(); ++k) {
            const InstanceSlot& s = (*slots)[k];
            const std::string owner = s.declaringClass->javaName();
            // A slot is judged by the class that declares the field, not by the object's class:
            // the pattern a.B or a.B.id keeps field id of a.B in objects of its subclasses too.
            bool kept = !o_.keep.empty() &&
                        (matches(owner) || matches(owner + "." + std::string(s.field->name)));
            f.keptSlots.push_back(kept ? 1 : 0);
            f.anyKeptSlot = f.anyKeptSlot || kept;
            // Only the class's own fields can be the special slots; a field of the same name in a
            // superclass is passed over.
            if (s.declaringClass != *c) continue;
            const std::string_view n = s.field->name;
            if ((f.isString || f.isBox) && n == "value") f.valueSlot = static_cast<int64_t>(k);
            if (f.isString && n == "coder") f.coderSlot = static_cast<int64_t>(k);
            if (f.isString && n == "hash") f.hashSlot = static_cast<int64_t>(k);
            if (f.isString && n == "hashIsZero") f.hashIsZeroSlot = static_cast<int64_t>(k);
        }
        // unordered_map does not move its elements when it grows, so this pointer stays good while
        // later calls add classes. collect() depends on that: it holds one ClassFacts while
        // keepTarget() may look up another.
        return &facts_.emplace(classOffset, std::move(f)).first->second;
    }

    // Reads slot k, or gives 0 when the class has no such slot (k is -1) or the object has fewer
    // slots. Callers pass the result through inFile() before using it as an offset.
    static int64_t slotOf(const Object& o, int64_t k) {
        return k >= 0 && static_cast<uint64_t>(k) < o.slotCount ? o.slot(static_cast<uint32_t>(k))
                                                                : 0;
    }

    bool inFile(int64_t v) const {
        // The signed comparison comes first, so a negative value is refused before the cast to
        // unsigned.
        return v >= static_cast<int64_t>(HEADER_SIZE) && static_cast<uint64_t>(v) < size_;
    }

    // What a kept slot holds stays, one reference away: a primitive value,
    // a primitive array, the text of a String, the value of a box.
    void keepTarget(int64_t v) {
        // Whatever can't be followed from here on is simply not kept, so its values are redacted
        // like the others.
        if (!inFile(v)) return;
        const auto at = static_cast<uint64_t>(v);
        const uint8_t tag = data_[at];
        if (isPrimitiveValueTag(tag) || isPrimitiveArrayTag(tag)) {
            keep_.add(at);
            return;
        }
        // Object arrays and other records are not followed; only a String or a box leads one step
        // further.
        if (tag != TAG_OBJECT) return;
        Expected<Object> o = d_.object(at);
        if (!o) return;
        Expected<const ClassFacts*> f = facts(o->classOffset);
        if (!f || (!(*f)->isString && !(*f)->isBox)) return;
        // A String's hash goes with its text.
        for (int64_t k : {(*f)->valueSlot, (*f)->hashSlot, (*f)->hashIsZeroSlot}) {
            int64_t value = slotOf(*o, k);
            if (inFile(value)) keep_.add(static_cast<uint64_t>(value));
        }
    }

    // First pass: fills the offset sets and String lists and writes nothing. Strings are noted
    // even without patterns, because their coder and hash need special care in any case; the rest
    // of the work is for patterns only.
    Expected<bool> collect() {
        RecordScanner scan(d_);
        scan.dropPagesEvery(DROP_EVERY);
        RecordSpan r;
        while (scan.next(r)) {
            switch (r.tag) {
                case TAG_OBJECT: {
                    Expected<Object> o = d_.object(r.offset);
                    if (!o) return o.takeError();
                    Expected<const ClassFacts*> ef = facts(o->classOffset);
                    if (!ef)
                        break;  // no slots to read by name: its values are redacted all the same
                    const ClassFacts& f = **ef;
                    if (f.isString) string(*o, f);
                    // Both bounds are needed, as the slot count comes from the object's record and
                    // keptSlots from its class. When the class itself matches, all the slots are
                    // followed, inherited ones included.
                    if (f.kept || f.anyKeptSlot)
                        for (uint32_t k = 0; k < o->slotCount && k < f.keptSlots.size(); ++k)
                            if (f.kept || f.keptSlots[k]) keepTarget(o->slot(k));
                    break;
                }
                case TAG_CLASS: {
                    if (o_.keep.empty()) break;
                    Expected<const Class*> c = d_.classAt(r.offset);
                    if (!c) return c.takeError();
                    const std::string name = (*c)->javaName();
                    const bool all = matches(name);
                    // staticFields and staticValues run in parallel, so one index serves both.
                    for (size_t i = 0; i < (*c)->staticFields.size(); ++i)
                        if (all || matches(name + "." + std::string((*c)->staticFields[i].name)))
                            keepTarget((*c)->staticValues[i]);
                    break;
                }
                case TAG_FRAME: {
                    if (o_.keep.empty()) break;
                    Expected<Frame> f = d_.frame(r.offset);
                    if (!f) return f.takeError();
                    Expected<const Class*> c = f->declaringClass();
                    // A frame is matched by its declaring class; when that can't be read, its
                    // values are not kept.
                    if (!c || !matches((*c)->javaName())) break;
                    for (uint32_t i = 0; i < f->liveCount; ++i) keepTarget(f->entryValue(i));
                    break;
                }
                default:
                    if (o_.keep.empty()) break;
                    if (r.tag == TAG_OBJECT_ARRAY) {
                        Expected<Array> a = d_.array(r.offset);
                        if (!a) return a.takeError();
                        Expected<std::string> sig = a->signature();
                        // An object array matches by its own type name, such as
                        // java.lang.String[], and then each element is kept as a slot's target
                        // would be.
                        if (!sig || !matches(javaTypeName(*sig))) break;
                        for (uint32_t i = 0; i < a->length; ++i) keepTarget(a->elementOffset(i));
                    } else if (isPrimitiveArrayTag(r.tag)) {
                        // Indexed by distance from TAG_BYTE_ARRAY: a distance of 4 gives I, so the
                        // signature is "[I" and the name to match is int[].
                        static const char letters[] = "BCDFIJ?SZ";
                        const char sig[] = {'[', letters[r.tag - TAG_BYTE_ARRAY], 0};
                        if (matches(javaTypeName(sig))) keep_.add(r.offset);
                    }
                    break;
            }
        }
        // next() also returns false on a malformed record, so the end of the loop alone does not
        // mean that the whole dump was read.
        if (scan.failed()) return scan.error();
        return true;
    }

    // A String: how its text is held (coder) stays; a UTF-16 text is filled
    // as UTF-16; its hash goes with the text.
    void string(const Object& o, const ClassFacts& f) {
        const int64_t text = slotOf(o, f.valueSlot);
        const int64_t coder = slotOf(o, f.coderSlot);
        // The coder slot refers to a byte value record: the tag, then the value in the next byte.
        // A value of 1 means that the text is UTF-16.
        if (inFile(coder) && data_[coder] == TAG_BYTE) {
            coders_.add(static_cast<uint64_t>(coder));
            if (inFile(text) && static_cast<uint64_t>(coder) + 1 < size_ && data_[coder + 1] == 1)
                utf16_.add(static_cast<uint64_t>(text));
        }
        // From here 0 stands for no usable text array.
        const uint64_t textAt = inFile(text) ? static_cast<uint64_t>(text) : 0;
        // Whether to zero these can't be decided yet: a later record may still add the text to
        // keep_. run() settles it after the pass.
        for (int64_t hash : {slotOf(o, f.hashSlot), slotOf(o, f.hashIsZeroSlot)})
            if (inFile(hash)) stringHashes_.emplace_back(static_cast<uint64_t>(hash), textAt);
        if (textAt != 0) stringTexts_.push_back(textAt);
        // When a pattern matches java.lang.String itself, the String is treated as the target of a
        // kept slot, which keeps its text and hash.
        if (f.kept) keepTarget(static_cast<int64_t>(o.offset));
    }

    // ---- the copy, in file order

    bool put(const void* p, uint64_t n) {
        if (n == 0) return true;
        return std::fwrite(p, 1, n, out_) == n;
    }
    // Writes the source bytes from copied_ up to end unchanged. end must not be below copied_, or
    // the unsigned length would wrap.
    bool copyTo(uint64_t end) {
        bool ok = put(data_ + copied_, end - copied_);
        copied_ = end;
        return ok;
    }
    // `count` units of `unit` bytes each, in place of the bytes from copied_ on.
    bool fill(const uint8_t* unit, unsigned width, uint64_t count) {
        // A multiple of the unit widths 1, 2, 4 and 8, so each block starts on a whole unit and
        // the same block can be written repeatedly.
        constexpr uint64_t BLOCK = 4096;
        uint8_t block[BLOCK];
        const uint64_t total = count * width;
        const uint64_t first = std::min(total, BLOCK);
        for (uint64_t i = 0; i < first; i += width) std::memcpy(block + i, unit, width);
        for (uint64_t left = total; left > 0;) {
            const uint64_t n = std::min(left, BLOCK);
            if (!put(block, n)) return false;
            left -= n;
        }
        // Steps over the source bytes just replaced, which keeps output and input at the same
        // position.
        copied_ += total;
        return true;
    }

    // Second pass. Records left alone are not written one by one: they wait behind copied_ until
    // the next change or the final copyTo(). The offset sets are asked in file order, as meets()
    // requires.
    Expected<bool> write() {
        static const uint8_t zero[8] = {};
        static const uint8_t star[] = {'*'};
        static const uint8_t wideStar[] = {'*', 0};
        RecordScanner scan(d_);
        scan.dropPagesEvery(DROP_EVERY);
        RecordSpan r;
        bool ok = true;
        while (ok && scan.next(r)) {
            const uint8_t tag = r.tag;
            if (isPrimitiveValueTag(tag)) {
                const bool kept = keep_.meets(r.offset);
                // Coders stay even without keepPrimitives, since a zeroed coder would make a
                // UTF-16 text read as Latin-1.
                if (coders_.meets(r.offset)) continue;
                // zero_ is tested first and wins over both keep_ and keepPrimitives, so the hash
                // of a redacted text goes even when primitives stay.
                if (zero_.meets(r.offset) || (!o_.keepPrimitives && !kept)) {
                    // The tag byte is copied and only the value behind it is overwritten.
                    ok = copyTo(r.offset + 1) && fill(zero, primitiveWidth(tag), 1);
                    ++stats_.values;
                } else if (kept) {
                    ++stats_.kept;
                }
                continue;
            }
            if (!isPrimitiveArrayTag(tag)) continue;
            // Past the tag byte and the 4-byte length. An int[3] at offset 1000 has its elements
            // at 1005 and ends at 1017, so length is (1017 - 1005) / 4 = 3.
            const uint64_t elements = r.offset + 5;
            // A primitive array tag is 10 above the tag of its element type, whose width is wanted
            // here.
            const unsigned width = primitiveWidth(static_cast<uint8_t>(tag - 10));
            const uint64_t length = (r.end - elements) / width;
            if (keep_.meets(r.offset)) {
                ++stats_.kept;
                continue;
            }
            // Text can sit in any char or byte array, so these are filled even when keepPrimitives
            // is set.
            if (tag == TAG_CHAR_ARRAY || tag == TAG_BYTE_ARRAY) {
                ok = copyTo(elements);
                if (tag == TAG_CHAR_ARRAY)
                    ok = ok && fill(wideStar, 2, length);
                else if (utf16_.meets(r.offset))
                    ok = ok && fill(wideStar, 2, length / 2) && fill(star, 1, length % 2);
                else
                    ok = ok && fill(star, 1, length);
                ++stats_.textArrays;
                stats_.textElements += length;
            } else if (!o_.keepPrimitives) {
                ok = copyTo(elements) && fill(zero, width, length);
                ++stats_.primitiveArrays;
            }
        }
        if (!ok) return Error{0, "cannot write " + name_ + ": " + std::strerror(errno)};
        if (scan.failed()) return scan.error();
        // Writes the rest after the last change, or the whole file when nothing was changed.
        if (!copyTo(size_)) return Error{0, "cannot write " + name_ + ": " + std::strerror(errno)};
        return true;
    }

    const Dump& d_;
    const uint8_t* data_;
    uint64_t size_;
    const RedactOptions& o_;
    std::FILE* out_;
    const std::string& name_;
    std::unordered_map<int64_t, ClassFacts> facts_;
    // Offsets of records: keep_ stays as it is, coders_ are the coder bytes of Strings, utf16_ the
    // byte arrays to fill with wide stars, zero_ the hashes to clear.
    OffsetSet keep_, coders_, utf16_, zero_;
    std::vector<std::pair<uint64_t, uint64_t>> stringHashes_;  // hash value, text array
    std::vector<uint64_t> stringTexts_;
    // How far the source has been dealt with, whether copied or replaced.
    uint64_t copied_ = 0;
    RedactStats stats_;
};

}  // namespace

// Writes to out from its current position and leaves closing it to the caller. After an error,
// part of the copy may already be written. name serves only for error messages.
Expected<RedactStats> redact(const Dump& dump, const RedactOptions& options, std::FILE* out,
                             const std::string& name) {
    return Redactor(dump, options, out, name).run();
}

}  // namespace pldr
