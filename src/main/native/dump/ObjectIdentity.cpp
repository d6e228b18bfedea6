#include "dump/ObjectIdentity.h"

namespace peldor {

namespace {

// Equal hashes told apart: the entity held for a candidate record is the
// object looked for.
struct SameObject {
    const ObjectHolder& holder;
    JNIEnv* jni;
    jobject object;
    bool operator()(std::uint32_t number) const { return holder.sameObject(jni, number, object); }
};

}  // namespace

ObjectIdentity::ObjectIdentity(Agent& agent)
    : agent_(agent), holder_(agent.recordsOfLastDump), index_(agent.recordsOfLastDump) {}

ObjectIdentity::~ObjectIdentity() {
    release(nullptr);
}

JObject* ObjectIdentity::find(JNIEnv* jni, jobject object, jint hash, std::uint32_t& number) const {
    number = index_.find(hash, SameObject{holder_, jni, object});
    return number != 0 ? holder_.recordOf(number) : nullptr;
}

ObjectIdentity::Added ObjectIdentity::addObject(JNIEnv* jni, jobject object, jint hash,
                                                const JObject& initial, Numbers& numbers) {
    // The number and the object's place are the walker's own until the
    // entry is published, so only the index is done under the lock.
    const std::uint32_t taken = holder_.nextNumber(numbers);
    if (taken == 0) return {Outcome::NO_MEMORY, nullptr, 0};
    const SameObject same{holder_, jni, object};
    const bool concurrent = index_.concurrent();
    if (concurrent) {
        // Made by another walker since the caller looked: found without a
        // lock most of the time.
        const std::uint32_t number = index_.find(hash, same);
        if (number != 0) return {Outcome::FOUND, holder_.recordOf(number), number};
    }
    if (!holder_.hold(jni, taken, object)) return {Outcome::NO_REFERENCE, nullptr, 0};
    ++numbers.next;
    IdentityIndex::Insertion insertion(index_, hash);
    if (concurrent) {
        const std::uint32_t number = insertion.find(same);
        if (number != 0) return {Outcome::FOUND, holder_.recordOf(number), number};
    }
    if (!insertion.makeRoom()) return {Outcome::NO_MEMORY, nullptr, 0};
    JObject* record = holder_.recordOf(taken);
    *record = initial;
    insertion.add(taken);
    return {Outcome::MADE, record, taken};
}

ObjectIdentity::BigAdded ObjectIdentity::addBigRecord(JNIEnv* jni, jobject object, jint hash,
                                                      std::size_t size, RecordKind kind,
                                                      JObject* replaced) {
    if (!holder_.roomForBig()) return {Outcome::NO_MEMORY, nullptr};
    IdentityIndex::Insertion insertion(index_, hash);
    std::uint32_t from = 0;
    if (replaced != nullptr) {
        from = holder_.numberOf(replaced);
    } else if (index_.concurrent() && object != nullptr) {
        // Another walker may have met the entity as a plain object since the
        // caller looked (a class object in a field, without the class lock):
        // its record is taken over as if the caller had found it. Big records
        // are made under the class lock the caller holds, so what is found
        // here is a plain record.
        from = insertion.find(SameObject{holder_, jni, object});
        if (from != 0 && ObjectHolder::plainNumber(from)) {
            replaced = holder_.recordOf(from);
        } else {
            from = 0;
        }
    }
    if (object != nullptr && replaced == nullptr && !insertion.makeRoom()) {
        return {Outcome::NO_MEMORY, nullptr};
    }
    const ObjectHolder::Big big = holder_.addBig(jni, object, size, kind, replaced);
    if (big.record == nullptr) {
        return {big.referenceFailed ? Outcome::NO_REFERENCE : Outcome::NO_MEMORY, nullptr};
    }
    if (replaced != nullptr) {
        insertion.renumber(from, big.number);
        // The index holds the entity under the old number still, so that a
        // holder of the old record can find the new one.
        replaced->setState(STATE_REPLACED);
    } else if (object != nullptr) {
        insertion.add(big.number);
    }
    return {Outcome::MADE, big.record};
}

void ObjectIdentity::release(JNIEnv* jni) {
    if (recordCount() != 0) agent_.recordsOfLastDump = recordCount();
    holder_.release(jni);
    index_.release();
}

}  // namespace peldor
