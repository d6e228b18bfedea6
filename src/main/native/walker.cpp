/*
 * Keeps what one thread needs while it walks objects: the classes it met last, the file ranges it
 * reserves for records, and where the numbers it reaches are queued. FillingSlots and HelpedSlots
 * set the holder offset that beginIn must place a record after. flushLanes has to run before a
 * walker goes, as the destructor frees the value lane's buffer without writing it.
 */
#include "walker.h"

#include <new>

#include "abandon.h"
#include "dump.h"
#include "memory.h"
#include "queue.h"

namespace peldor {

JClass* RecentClasses::find(JNIEnv* jni, jclass klass) {
    for (int i = 0; i < count_; ++i) {
        JClass* record = entries_[i];
        if (jni->IsSameObject(klass, record->klass())) {
            // A hit moves to the front and those before it shift down: a hit at index 2 turns A B
            // C into C A B.
            for (int j = i; j > 0; --j) entries_[j] = entries_[j - 1];
            entries_[0] = record;
            return record;
        }
    }
    return nullptr;
}

void RecentClasses::add(JClass* record) {
    if (count_ < SIZE) ++count_;
    // When the list is full this shift overwrites the last entry, the least recently used.
    for (int j = count_ - 1; j > 0; --j) entries_[j] = entries_[j - 1];
    entries_[0] = record;
}

Walker::Walker(Dump& owner, JNIEnv* env) : dump(owner), jni(env), file_(owner.dumpFile) {
    lane.objects = true;
}

std::int64_t Walker::beginIn(Lane& into, std::size_t length, std::int64_t after) {
    if (!laned()) return dump.dumpFile->end();
    // A walker with no slots of its own to fill writes for the dumping
    // walker, whose helper it is.
    const std::int64_t holder = holder_ != 0 ? holder_ : dump.walker().helpedHolder_;
    // With after 500, holder 800 and next 640, the block is left, since 640 is not past 800.
    const std::int64_t least = after > holder ? after : holder;
    if (into.next <= static_cast<std::uint64_t>(least)) {
        // The rest of the block stays zeros: null records.
        dump.dumpFile->leave(into);
    }
    const std::int64_t offset = dump.dumpFile->reserve(into, length);
    place_ = dump.dumpFile->placeOf(into, offset);
    return offset;
}

Walker::~Walker() {
    freeMemory(valueLane.buffer);
}

bool Walker::flushLanes() {
    DumpFile* file = dump.dumpFile;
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
    if (laned()) dump.dumpFile->unreserve(lane, offset, length);
}

void Walker::queue(std::uint32_t number) {
    // The next level covers these by number range, so listing them would write them twice: with
    // levelFrom 5000, plain number 5003 is skipped and 4990 is queued.
    if (number >= levelFrom && ObjectIdentity::plainNumber(number)) return;
    if (nextLevel == nullptr) {
        enqueue(&number, dump.objectQueue);
        return;
    }
    try {
        nextLevel->push_back(number);
    } catch (const std::bad_alloc&) {
        abandonDump("Problem with malloc \n");
    }
}

// The choice to lock is kept in locked_, so the destructor unlocks exactly when this locked.
ClassWriting::ClassWriting(Walker& walker)
    : walker_(walker), locked_(walker.dump.identity.concurrent()) {
    if (locked_) walker_.dump.dumpFile->endLock().lock();
    ++walker_.tailDepth_;
}

ClassWriting::~ClassWriting() {
    --walker_.tailDepth_;
    if (locked_) walker_.dump.dumpFile->endLock().unlock();
}

}  // namespace peldor
