#include "identity.h"

#include <new>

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
        const auto candidate = static_cast<std::uint32_t>(entry >> 32);
        if (sameObject(jni, candidate, object)) {
            number = candidate;
            return recordOf(candidate);
        }
    }
}

bool ObjectIdentity::sameObject(JNIEnv* jni, std::uint32_t number, jobject object) const {
    if ((number & BIG) != 0) return jni->IsSameObject(bigRecords_[number & ~BIG]->reference, object);
    const std::uint32_t i = number - 1;
    const Chunk& chunk = chunks_[i >> CHUNK_BITS];
    if (chunk.array == nullptr) return jni->IsSameObject(chunk.globals[i & (CHUNK - 1)], object);
    jobject held = jni->GetObjectArrayElement(chunk.array, static_cast<jsize>(i & (CHUNK - 1)));
    const bool same = jni->IsSameObject(held, object);
    if (held != nullptr) jni->DeleteLocalRef(held);
    return same;
}

jobject ObjectIdentity::objectOf(JNIEnv* jni, std::uint32_t number) const {
    if ((number & BIG) != 0) return jni->NewLocalRef(bigRecords_[number & ~BIG]->reference);
    const std::uint32_t i = number - 1;
    const Chunk& chunk = chunks_[i >> CHUNK_BITS];
    if (chunk.array == nullptr) return jni->NewLocalRef(chunk.globals[i & (CHUNK - 1)]);
    return jni->GetObjectArrayElement(chunk.array, static_cast<jsize>(i & (CHUNK - 1)));
}

std::size_t ObjectIdentity::arrayChunks() const {
    std::size_t n = 0;
    for (const Chunk& chunk : chunks_) n += chunk.array != nullptr ? 1 : 0;
    return n;
}

// The heap is asked before each array: the array must leave a quarter of the
// heap's maximum free, so that holding the dump's objects never brings the
// application near an OutOfMemoryError (which a JVM may be set to answer by
// exiting). Anything unexpected counts as no room.
bool ObjectIdentity::heapHasRoom(JNIEnv* jni, std::size_t bytes) {
    if (heapFull_) return false;
    if (runtimeClass_ == nullptr) {
        jclass runtime = jni->FindClass("java/lang/Runtime");
        if (runtime != nullptr) {
            runtimeClass_ = static_cast<jclass>(jni->NewGlobalRef(runtime));
            jni->DeleteLocalRef(runtime);
        }
        if (runtimeClass_ == nullptr) {
            if (jni->ExceptionCheck()) jni->ExceptionClear();
            heapFull_ = true;
            return false;
        }
    }
    jmethodID getRuntime =
        jni->GetStaticMethodID(runtimeClass_, "getRuntime", "()Ljava/lang/Runtime;");
    jmethodID maxMemory = jni->GetMethodID(runtimeClass_, "maxMemory", "()J");
    jmethodID totalMemory = jni->GetMethodID(runtimeClass_, "totalMemory", "()J");
    jmethodID freeMemory = jni->GetMethodID(runtimeClass_, "freeMemory", "()J");
    jobject runtime = getRuntime != nullptr && maxMemory != nullptr && totalMemory != nullptr &&
                              freeMemory != nullptr
                          ? jni->CallStaticObjectMethod(runtimeClass_, getRuntime)
                          : nullptr;
    bool room = false;
    if (runtime != nullptr && !jni->ExceptionCheck()) {
        // Each call is checked before the next, as JNI asks.
        jlong figures[3] = {};
        const jmethodID methods[3] = {maxMemory, totalMemory, freeMemory};
        bool read = true;
        for (int i = 0; i < 3 && read; ++i) {
            figures[i] = jni->CallLongMethod(runtime, methods[i]);
            read = !jni->ExceptionCheck();
        }
        const jlong max = figures[0];
        const jlong available = max - figures[1] + figures[2];
        room = read && max > 0 && available > 0 &&
               static_cast<std::uint64_t>(available) >=
                   static_cast<std::uint64_t>(max) / 4 + bytes;
    }
    if (runtime != nullptr) jni->DeleteLocalRef(runtime);
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (!room) heapFull_ = true;
    return room;
}

bool ObjectIdentity::addChunk(JNIEnv* jni) {
    auto* records = static_cast<JObject*>(allocZeroedLarge(CHUNK, sizeof(JObject)));
    if (records == nullptr) return false;
    Chunk chunk{records, nullptr, nullptr};
    // The array's size with 8-byte elements (no compressed references).
    if (heapHasRoom(jni, 16 + CHUNK * 8)) {
        if (objectClass_ == nullptr) {
            jclass object = jni->FindClass("java/lang/Object");
            if (object != nullptr) {
                objectClass_ = static_cast<jclass>(jni->NewGlobalRef(object));
                jni->DeleteLocalRef(object);
            }
        }
        jobjectArray array = objectClass_ != nullptr
                                 ? jni->NewObjectArray(static_cast<jsize>(CHUNK), objectClass_,
                                                       nullptr)
                                 : nullptr;
        if (array != nullptr) {
            chunk.array = static_cast<jobjectArray>(jni->NewGlobalRef(array));
            jni->DeleteLocalRef(array);
        }
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        if (chunk.array == nullptr) heapFull_ = true;
    }
    if (chunk.array == nullptr) {
        chunk.globals = static_cast<jobject*>(allocZeroedLarge(CHUNK, sizeof(jobject)));
        if (chunk.globals == nullptr) {
            freeLarge(records, CHUNK, sizeof(JObject));
            return false;
        }
    }
    try {
        chunks_.push_back(chunk);
    } catch (const std::bad_alloc&) {
        if (chunk.array != nullptr) jni->DeleteGlobalRef(chunk.array);
        freeLarge(chunk.globals, CHUNK, sizeof(jobject));
        freeLarge(records, CHUNK, sizeof(JObject));
        return false;
    }
    return true;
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
    if ((i >> CHUNK_BITS) == chunks_.size() && !addChunk(jni)) return nullptr;
    Chunk& chunk = chunks_[i >> CHUNK_BITS];
    const std::size_t slot = i & (CHUNK - 1);
    if (chunk.array != nullptr) {
        jni->SetObjectArrayElement(chunk.array, static_cast<jsize>(slot), object);
        if (jni->ExceptionCheck()) {
            jni->ExceptionClear();
            referenceFailed = true;
            return nullptr;
        }
    } else {
        jobject reference = jni->NewGlobalRef(object);
        if (reference == nullptr) {
            if (jni->ExceptionCheck()) jni->ExceptionClear();
            referenceFailed = true;
            return nullptr;
        }
        chunk.globals[slot] = reference;
    }
    JObject* record = &chunk.records[slot];
    record->classIndex = -1;
    ++objectCount_;
    number = static_cast<std::uint32_t>(objectCount_);
    insert(hash, number);
    return record;
}

EntityRecord* ObjectIdentity::addBigRecord(JNIEnv* jni, jobject object, jint hash,
                                           std::size_t size, RecordKind kind, JObject* replaced,
                                           bool& referenceFailed) {
    referenceFailed = false;
    if (bigRecords_.size() + 1 >= BIG) return nullptr;
    if (object != nullptr && replaced == nullptr && !makeRoom()) return nullptr;
    auto* record = static_cast<EntityRecord*>(allocZeroed(1, size));
    if (record == nullptr) return nullptr;
    if (replaced != nullptr) {
        record->header = *replaced;
    } else {
        record->header.classIndex = -1;
    }
    if (object != nullptr) {
        record->reference = jni->NewGlobalRef(object);
        if (record->reference == nullptr) {
            if (jni->ExceptionCheck()) jni->ExceptionClear();
            freeMemory(record);
            referenceFailed = true;
            return nullptr;
        }
    }
    try {
        bigRecords_.push_back(record);
    } catch (const std::bad_alloc&) {
        if (record->reference != nullptr) jni->DeleteGlobalRef(record->reference);
        freeMemory(record);
        return nullptr;
    }
    record->header.setKind(kind);
    const std::uint32_t number = static_cast<std::uint32_t>(bigRecords_.size() - 1) | BIG;
    if (replaced != nullptr) {
        // The plain record's number: its place in the chunks, plus one.
        std::uint32_t from = 0;
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            if (replaced >= chunks_[c].records && replaced < chunks_[c].records + CHUNK) {
                from = static_cast<std::uint32_t>((c << CHUNK_BITS) +
                                                  (replaced - chunks_[c].records) + 1);
                break;
            }
        }
        replace(hash, from, number);
        // The table holds the entity under the old number still, so that a
        // holder of the old record can find the new one.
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
        Chunk& chunk = chunks_[c];
        if (chunk.array != nullptr && jni != nullptr) jni->DeleteGlobalRef(chunk.array);
        if (chunk.globals != nullptr) {
            const std::size_t n =
                c + 1 < chunks_.size() ? CHUNK : objectCount_ - (c << CHUNK_BITS);
            for (std::size_t i = 0; i < n && jni != nullptr; ++i) {
                if (chunk.globals[i] != nullptr) jni->DeleteGlobalRef(chunk.globals[i]);
            }
            freeLarge(chunk.globals, CHUNK, sizeof(jobject));
        }
        freeLarge(chunk.records, CHUNK, sizeof(JObject));
    }
    chunks_.clear();
    objectCount_ = 0;
    for (EntityRecord* record : bigRecords_) {
        if (record->reference != nullptr && jni != nullptr) jni->DeleteGlobalRef(record->reference);
        freeMemory(record);
    }
    bigRecords_.clear();
    if (jni != nullptr) {
        if (objectClass_ != nullptr) jni->DeleteGlobalRef(objectClass_);
        if (runtimeClass_ != nullptr) jni->DeleteGlobalRef(runtimeClass_);
    }
    objectClass_ = nullptr;
    runtimeClass_ = nullptr;
    heapFull_ = false;
    freeLarge(table_, capacity_, sizeof(Entry));
    table_ = nullptr;
    capacity_ = 0;
    used_ = 0;
}

}  // namespace peldor
