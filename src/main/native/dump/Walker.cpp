/*
 * Gives the records of a dump their place in the file and passes on the numbers of the objects to
 * be walked next. beginIn picks the offset and, in a lane, sets where put copies to, so a record's
 * bytes must follow before another is begun. Object records written late are gathered by
 * putPending instead, and writePending must run before the walker is destroyed. ClassWriting turns
 * the lanes off for its scope, which sends records to the file's end.
 */
#include "dump/Walker.h"

#include <cstring>
#include <new>

#include "base/Abandon.h"
#include "base/Memory.h"
#include "dump/Dump.h"
#include "dump/Queue.h"

namespace peldor {

// A hit moves to the front, so add drops the class unused the longest: with A B C D, finding C
// leaves C A B D.
JClass* RecentClasses::find(JNIEnv* jni, jclass klass) {
    for (int i = 0; i < count_; ++i) {
        JClass* record = entries_[i];
        if (jni->IsSameObject(klass, record->klass())) {
            for (int j = i; j > 0; --j) entries_[j] = entries_[j - 1];
            entries_[0] = record;
            return record;
        }
    }
    return nullptr;
}

// Meant for a class that find has just missed, as no duplicate is looked for here. When the list
// is full, the last entry is overwritten.
void RecentClasses::add(JClass* record) {
    if (count_ < SIZE) ++count_;
    for (int j = count_ - 1; j > 0; --j) entries_[j] = entries_[j - 1];
    entries_[0] = record;
}

Walker::Walker(Dump& owner, JNIEnv* env) : dump(owner), jni(env), file_(owner.file_) {
    lane.objects = true;
}

std::int64_t Walker::beginIn(Lane& into, std::size_t length, std::int64_t after) {
    if (!laned()) return file_->end();
    // A walker with no slots of its own to fill writes for the dumping
    // walker, whose helper it is.
    const std::int64_t holder = holder_ != 0 ? holder_ : dump.dumpingWalker().helpedHolder_;
    const std::int64_t least = after > holder ? after : holder;
    // Equal is too early as well, since the record must lie past `least`. With next at 5000 and
    // least at 8192 the block is given up.
    if (into.next <= static_cast<std::uint64_t>(least)) {
        // The rest of the block stays zeros: null records.
        file_->leave(into);
    }
    const std::int64_t offset = file_->reserve(into, length);
    place_ = file_->placeOf(into, offset);
    return offset;
}

Walker::~Walker() {
    // Only frees: bytes not yet written out are lost here.
    freeMemory(valueLane.buffer);
    freeMemory(pending_);
}

void Walker::putPending(std::int64_t offset, const void* head, std::size_t headLength,
                        const void* rest, std::size_t restLength) {
    DumpFile* file = file_.get();
    const std::size_t length = headLength + restLength;
    // Only an unbroken run is gathered: 100 bytes pending from 8192 on take a record at 8292, but
    // one at 8300 has them written out first.
    if (pendingLength_ != 0 &&
        (offset != pendingStart_ + static_cast<std::int64_t>(pendingLength_) ||
         pendingLength_ + length > PENDING_BYTES)) {
        writePending();
    }
    if (pending_ == nullptr && length <= PENDING_BYTES) {
        pending_ = static_cast<std::uint8_t*>(allocZeroed(PENDING_BYTES, 1));
    }
    if (pending_ == nullptr || length > PENDING_BYTES) {
        // Too big to gather, or no memory to gather in: through the mapping.
        file->writeAt(offset, head, headLength);
        if (restLength != 0) file->writeAt(offset + std::int64_t(headLength), rest, restLength);
        return;
    }
    if (pendingLength_ == 0) pendingStart_ = offset;
    std::memcpy(pending_ + pendingLength_, head, headLength);
    if (restLength != 0) std::memcpy(pending_ + pendingLength_ + headLength, rest, restLength);
    pendingLength_ += length;
}

void Walker::writePending() {
    if (pendingLength_ == 0) return;
    const std::size_t length = pendingLength_;
    // Cleared before the write, so that a run that failed is not tried again.
    pendingLength_ = 0;
    if (!file_->writeOut(pendingStart_, pending_, length)) throw DumpAbandoned{};
}

bool Walker::flushLanes() {
    DumpFile* file = file_.get();
    return file == nullptr || file->flush(valueLane);
}

FillingSlots::FillingSlots(Walker& walker, std::int64_t holder)
    : walker_(walker), saved_(walker.holder_) {
    walker_.holder_ = holder;
}

HelpedSlots::HelpedSlots(Walker& walker) : walker_(walker) {
    walker_.helpedHolder_ = walker.holder_;
}

void Walker::unbegin(std::int64_t offset, std::size_t length) {
    // At the end of the file nothing was appended yet.
    if (laned()) file_->unreserve(lane, offset, length);
}

void Walker::queue(std::uint32_t number) {
    // With levelFrom at 1000, the plain number 1200 is left out and 900 is listed.
    if (number >= levelFrom && ObjectIdentity::plainNumber(number)) return;
    if (nextLevel == nullptr) {
        enqueue(&number, dump.objectQueue());
        return;
    }
    try {
        nextLevel->push_back(number);
    } catch (const std::bad_alloc&) {
        abandonDump("Problem with malloc \n");
    }
}

ClassWriting::ClassWriting(Walker& walker)
    : walker_(walker), locked_(walker.dump.identity().concurrent()) {
    // locked_ keeps the answer from construction, so the destructor unlocks exactly when this
    // locked.
    if (locked_) walker_.file_->endLock().lock();
    // A depth, not a flag: when an inner scope ends, the outer one still keeps the walker out of
    // its lanes.
    ++walker_.tailDepth_;
}

ClassWriting::~ClassWriting() {
    --walker_.tailDepth_;
    if (locked_) walker_.file_->endLock().unlock();
}

}  // namespace peldor
