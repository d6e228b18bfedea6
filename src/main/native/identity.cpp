#include "identity.h"

#include "memory.h"
#include "platform.h"

namespace peldor {

namespace {
constexpr std::size_t FIRST_CAPACITY = std::size_t(1) << 16;
// Records of the last dump: the next one of the same JVM starts with a table
// that holds as many without growing.
std::size_t recordsOfLastDump = 0;
// Linear probing over 8-byte entries stays within a cache line or two up to
// this load.
constexpr std::size_t LOAD_PERCENT = 70;
}  // namespace

ObjectIdentity::~ObjectIdentity() {
    release(nullptr);
}

JObject* ObjectIdentity::find(JNIEnv* jni, jobject object, jint hash, std::uint32_t& number) {
    number = 0;
    if (table_ == nullptr) return nullptr;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = slotOf(hash);; i = (i + 1) & mask) {
        const Entry entry = table_[i];
        if (entry == 0) return nullptr;
        if (static_cast<jint>(static_cast<std::uint32_t>(entry)) != hash) continue;
        JObject* record = recordOf(static_cast<std::uint32_t>(entry >> 32));
        if (jni->IsSameObject(record->reference, object)) {
            number = static_cast<std::uint32_t>(entry >> 32);
            return record;
        }
    }
}

bool ObjectIdentity::makeRoom() {
    if (table_ != nullptr && (used_ + 1) * 100 <= capacity_ * LOAD_PERCENT) return true;
    std::size_t capacity = 2 * capacity_;
    if (table_ == nullptr) {
        capacity = FIRST_CAPACITY;
        while (capacity * LOAD_PERCENT < recordsOfLastDump * 100) capacity *= 2;
    }
    auto* table = static_cast<Entry*>(allocZeroedLarge(capacity, sizeof(Entry)));
    if (table == nullptr) return false;
    platform::adviseHugePages(table, capacity * sizeof(Entry));
    Entry* old = table_;
    const std::size_t oldCapacity = capacity_;
    table_ = table;
    capacity_ = capacity;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    used_ = 0;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (old[i] != 0) {
            insert(static_cast<jint>(static_cast<std::uint32_t>(old[i])),
                   static_cast<std::uint32_t>(old[i] >> 32));
        }
    }
    freeLarge(old, oldCapacity, sizeof(Entry));
    return true;
}

void ObjectIdentity::insert(jint hash, std::uint32_t number) {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = slotOf(hash);
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = (Entry(number) << 32) | static_cast<std::uint32_t>(hash);
    ++used_;
}

void ObjectIdentity::replace(jint hash, std::uint32_t from, std::uint32_t to) {
    const std::size_t mask = capacity_ - 1;
    const Entry old = (Entry(from) << 32) | static_cast<std::uint32_t>(hash);
    for (std::size_t i = slotOf(hash); table_[i] != 0; i = (i + 1) & mask) {
        if (table_[i] == old) {
            table_[i] = (Entry(to) << 32) | static_cast<std::uint32_t>(hash);
            return;
        }
    }
}

JObject* ObjectIdentity::addObject(JNIEnv* jni, jobject object, jint hash, bool& referenceFailed,
                                   std::uint32_t& number) {
    referenceFailed = false;
    number = 0;
    // Numbers of plain records stay below the mark of big ones.
    if (objectCount_ + 1 >= BIG) return nullptr;
    if (!makeRoom()) return nullptr;
    const std::size_t i = objectCount_;
    if ((i >> CHUNK_BITS) == chunks_.size()) {
        auto* chunk = static_cast<JObject*>(allocZeroedLarge(CHUNK, sizeof(JObject)));
        if (chunk == nullptr) return nullptr;
        chunks_.push_back(chunk);
    }
    jobject reference = jni->NewGlobalRef(object);
    if (reference == nullptr) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        referenceFailed = true;
        return nullptr;
    }
    JObject* record = &chunks_[i >> CHUNK_BITS][i & (CHUNK - 1)];
    record->reference = reference;
    record->classIndex = -1;
    ++objectCount_;
    number = static_cast<std::uint32_t>(objectCount_);
    insert(hash, number);
    return record;
}

JObject* ObjectIdentity::addBigRecord(JNIEnv* jni, jobject object, jint hash, std::size_t size,
                                      RecordKind kind, JObject* replaced, bool& referenceFailed) {
    referenceFailed = false;
    if (bigRecords_.size() + 1 >= BIG) return nullptr;
    if (object != nullptr && replaced == nullptr && !makeRoom()) return nullptr;
    auto* record = static_cast<JObject*>(allocZeroed(1, size));
    if (record == nullptr) return nullptr;
    if (replaced != nullptr) {
        *record = *replaced;  // the reference comes along
    } else {
        record->classIndex = -1;
        if (object != nullptr) {
            record->reference = jni->NewGlobalRef(object);
            if (record->reference == nullptr) {
                if (jni->ExceptionCheck()) jni->ExceptionClear();
                freeMemory(record);
                referenceFailed = true;
                return nullptr;
            }
        }
    }
    record->setKind(kind);
    bigRecords_.push_back(record);
    const std::uint32_t number = static_cast<std::uint32_t>(bigRecords_.size() - 1) | BIG;
    if (replaced != nullptr) {
        // The plain record's number: its place in the chunks, plus one.
        std::uint32_t from = 0;
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            if (replaced >= chunks_[c] && replaced < chunks_[c] + CHUNK) {
                from = static_cast<std::uint32_t>((c << CHUNK_BITS) + (replaced - chunks_[c]) + 1);
                break;
            }
        }
        replace(hash, from, number);
        // Its reference is the big record's now; kept here so that a holder
        // of the old record can find the new one.
        replaced->state = STATE_REPLACED;
    } else if (object != nullptr) {
        insert(hash, number);
    }
    return record;
}

void ObjectIdentity::forgetLastDump() {
    recordsOfLastDump = 0;
}

void ObjectIdentity::release(JNIEnv* jni) {
    if (recordCount() != 0) recordsOfLastDump = recordCount();
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        const std::size_t n = c + 1 < chunks_.size() ? CHUNK : objectCount_ - (c << CHUNK_BITS);
        for (std::size_t i = 0; i < n; ++i) {
            const JObject& record = chunks_[c][i];
            if (record.reference != nullptr && record.state != STATE_REPLACED && jni != nullptr) {
                jni->DeleteGlobalRef(record.reference);
            }
        }
        freeLarge(chunks_[c], CHUNK, sizeof(JObject));
    }
    chunks_.clear();
    objectCount_ = 0;
    for (JObject* record : bigRecords_) {
        if (record->reference != nullptr && jni != nullptr) jni->DeleteGlobalRef(record->reference);
        freeMemory(record);
    }
    bigRecords_.clear();
    freeLarge(table_, capacity_, sizeof(Entry));
    table_ = nullptr;
    capacity_ = 0;
    used_ = 0;
}

}  // namespace peldor
