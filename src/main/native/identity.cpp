#include "identity.h"

#include <atomic>
#include <new>

#include "memory.h"

namespace peldor {

namespace {
// 64 shards: 2^14 entries in all, 128 KB for a first dump of a small heap.
constexpr std::size_t FIRST_SHARD_CAPACITY = std::size_t(1) << 8;
// Linear probing over 8-byte entries stays within a cache line or two up to
// this load.
constexpr std::size_t LOAD_PERCENT = 70;

// Holds `lock` when the table is shared between threads.
template <typename Lock>
class MaybeLock {
  public:
    MaybeLock(Lock& lock, bool concurrent) : lock_(concurrent ? &lock : nullptr) {
        if (lock_ != nullptr) lock_->lock();
    }
    ~MaybeLock() {
        if (lock_ != nullptr) lock_->unlock();
    }
    MaybeLock(const MaybeLock&) = delete;
    MaybeLock& operator=(const MaybeLock&) = delete;

  private:
    Lock* lock_;
};
}  // namespace

ObjectIdentity::ObjectIdentity(Agent& agent) : agent_(agent) {}

ObjectIdentity::~ObjectIdentity() {
    release(nullptr);
}

std::uint32_t ObjectIdentity::probe(JNIEnv* jni, const Entry* table, jobject object,
                                    jint hash) const {
    if (table == nullptr) return 0;
    const std::size_t capacity = capacityOf(table);
    for (std::size_t i = slotOf(table, hash);; i = i == capacity ? 1 : i + 1) {
        const Entry entry = load(table[i]);
        if (entry == 0) return 0;
        if (static_cast<jint>(static_cast<std::uint32_t>(entry)) != hash) continue;
        const auto candidate = static_cast<std::uint32_t>(entry >> 32);
        if (sameObject(jni, candidate, object)) return candidate;
    }
}

// Free of locks also when the table is shared: a miss because the shard grew
// meanwhile is caught by addObject, which looks again under the lock.
JObject* ObjectIdentity::find(JNIEnv* jni, jobject object, jint hash, std::uint32_t& number) const {
    number = probe(jni, shardOf(hash).table.load(std::memory_order_acquire), object, hash);
    return number != 0 ? recordOf(number) : nullptr;
}

void ObjectIdentity::numbersWithHash(jint hash, std::vector<std::uint32_t>& numbers) const {
    const Entry* table = shardOf(hash).table.load(std::memory_order_acquire);
    if (table == nullptr) return;
    const std::size_t capacity = capacityOf(table);
    for (std::size_t i = slotOf(table, hash);; i = i == capacity ? 1 : i + 1) {
        const Entry entry = load(table[i]);
        if (entry == 0) return;
        if (static_cast<jint>(static_cast<std::uint32_t>(entry)) == hash) {
            numbers.push_back(static_cast<std::uint32_t>(entry >> 32));
        }
    }
}

bool ObjectIdentity::sameObject(JNIEnv* jni, std::uint32_t number, jobject object) const {
    if ((number & BIG) != 0) {
        const std::uint32_t i = number & ~BIG;
        return jni->IsSameObject(bigChunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]->reference, object);
    }
    const std::uint32_t i = number - 1;
    const Chunk& chunk = chunks_[i >> CHUNK_BITS];
    if (chunk.array == nullptr) return jni->IsSameObject(chunk.globals[i & (CHUNK - 1)], object);
    jobject held = jni->GetObjectArrayElement(chunk.array, static_cast<jsize>(i & (CHUNK - 1)));
    const bool same = held != nullptr && jni->IsSameObject(held, object);
    if (held != nullptr) jni->DeleteLocalRef(held);
    return same;
}

jobject ObjectIdentity::objectOf(JNIEnv* jni, std::uint32_t number) const {
    if ((number & BIG) != 0) {
        const std::uint32_t i = number & ~BIG;
        return jni->NewLocalRef(bigChunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]->reference);
    }
    const std::uint32_t i = number - 1;
    const Chunk& chunk = chunks_[i >> CHUNK_BITS];
    if (chunk.array == nullptr) return jni->NewLocalRef(chunk.globals[i & (CHUNK - 1)]);
    return jni->GetObjectArrayElement(chunk.array, static_cast<jsize>(i & (CHUNK - 1)));
}

std::size_t ObjectIdentity::chunkCount() const {
    if (chunks_ == nullptr) return 0;
    std::size_t n = 0;
    while (n < MAX_CHUNKS && chunks_[n].records.load(std::memory_order_acquire) != nullptr) ++n;
    return n;
}

std::size_t ObjectIdentity::arrayChunks() const {
    const std::size_t count = chunkCount();
    std::size_t n = 0;
    for (std::size_t c = 0; c < count; ++c) n += chunks_[c].array != nullptr ? 1 : 0;
    return n;
}

bool ObjectIdentity::makeRoom(Shard& shard) {
    Entry* old = shard.table.load(std::memory_order_relaxed);
    const std::size_t oldCapacity = old != nullptr ? capacityOf(old) : 0;
    if (old != nullptr && (shard.used + 1) * 100 <= oldCapacity * LOAD_PERCENT) return true;
    // Twice as big: four times would take fewer growths, each holding the
    // shard's walkers back under its lock, but left a first dump's table up
    // to twice the size it needs.
    // A first table may have been made before the suspension: its capacity
    // is the one taken.
    std::size_t capacity = old == nullptr ? firstCapacity() : 2 * oldCapacity;
    if (concurrent_ && old != nullptr) {
        std::lock_guard<std::mutex> hold(retiredLock_);
        try {
            // Room for every shard's next one: each shard pushes its own
            // under its lock, after this.
            retired_.reserve(retired_.size() + SHARDS);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    auto* table =
        old == nullptr
            ? firstTableOf(shard, capacity)
            : static_cast<Entry*>(allocZeroedLarge(capacity + 1, sizeof(Entry), true, true));
    if (table == nullptr) return false;
    Entry bits = 0;
    while ((std::size_t(1) << bits) < capacity) ++bits;
    table[0] = bits;
    // The new table is filled before anyone sees it; a reader of the old one
    // finds what that held.
    for (std::size_t i = 1; i <= oldCapacity; ++i) {
        if (old[i] != 0) {
            insert(table, static_cast<jint>(static_cast<std::uint32_t>(old[i])),
                   static_cast<std::uint32_t>(old[i] >> 32));
        }
    }
    shard.table.store(table, std::memory_order_seq_cst);
    if (old != nullptr) {
        if (concurrent_) {
            // A reader seen in this epoch or later loaded the new table.
            const std::uint64_t epoch = epoch_.fetch_add(1, std::memory_order_seq_cst) + 1;
            std::lock_guard<std::mutex> hold(retiredLock_);
            retired_.push_back({old, epoch});  // room reserved above
            retiredCount_.store(retired_.size(), std::memory_order_relaxed);
        } else {
            freeTable(old);
        }
    }
    return true;
}

void ObjectIdentity::setConcurrent(int readers) {
    concurrent_ = true;
    if (readers_ != nullptr || readers <= 0) return;
    // Without the slots the outgrown tables stay until freeRetired.
    void* memory = allocZeroed(static_cast<std::size_t>(readers) + 1, sizeof(ReaderSlot));
    if (memory == nullptr) return;
    // Aligned for the slots' own cache lines: allocZeroed's memory is
    // aligned for any scalar only.
    auto address = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t aligned = (address + alignof(ReaderSlot) - 1) & ~(alignof(ReaderSlot) - 1);
    readersMemory_ = memory;
    readers_ = new (reinterpret_cast<void*>(aligned)) ReaderSlot[static_cast<std::size_t>(readers)];
    readerCount_ = readers;
    readers_[0].seen.store(epoch_.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

void ObjectIdentity::reclaim() {
    std::unique_lock<std::mutex> hold(retiredLock_, std::try_to_lock);
    if (!hold.owns_lock()) return;  // another reader is at it
    std::uint64_t least = IDLE;
    for (int i = 0; i < readerCount_; ++i) {
        const std::uint64_t seen = readers_[i].seen.load(std::memory_order_seq_cst);
        if (seen < least) least = seen;
    }
    std::size_t kept = 0;
    for (const Retired& r : retired_) {
        if (r.epoch <= least) {
            freeTable(r.table);
        } else {
            retired_[kept++] = r;
        }
    }
    retired_.resize(kept);
    retiredCount_.store(kept, std::memory_order_relaxed);
}

std::size_t ObjectIdentity::firstCapacity() const {
    std::size_t capacity = FIRST_SHARD_CAPACITY;
    while (capacity * LOAD_PERCENT * SHARDS < agent_.recordsOfLastDump * 100) capacity *= 2;
    return capacity;
}

// Every shard's first table has the same capacity: the last dump's records
// decide it for all.
ObjectIdentity::Entry* ObjectIdentity::firstTableOf(const Shard& shard, std::size_t& capacity) {
    MaybeLock<std::mutex> hold(firstTablesLock_, concurrent_);
    if (firstTables_ == nullptr) {
        firstTables_ = static_cast<Entry*>(
            allocZeroedLarge(SHARDS * (capacity + 1), sizeof(Entry), true, hugeFirstTables_));
        if (firstTables_ == nullptr) return nullptr;
        firstCapacity_ = capacity;
    }
    capacity = firstCapacity_;
    return firstTables_ + static_cast<std::size_t>(&shard - shards_) * (capacity + 1);
}

void ObjectIdentity::freeRetired() {
    std::lock_guard<std::mutex> hold(retiredLock_);
    for (const Retired& r : retired_) freeTable(r.table);
    retired_.clear();
    retiredCount_.store(0, std::memory_order_relaxed);
}

void ObjectIdentity::freeTable(Entry* table) {
    if (table == nullptr) return;
    // A first table goes with the others, in release.
    if (firstTables_ != nullptr && table >= firstTables_ &&
        table < firstTables_ + SHARDS * (firstCapacity_ + 1)) {
        return;
    }
    freeLarge(table, capacityOf(table) + 1, sizeof(Entry));
}

void ObjectIdentity::insert(Entry* table, jint hash, std::uint32_t number) {
    const std::size_t capacity = capacityOf(table);
    std::size_t i = slotOf(table, hash);
    while (table[i] != 0) i = i == capacity ? 1 : i + 1;
    store(table[i], (Entry(number) << 32) | static_cast<std::uint32_t>(hash));
}

void ObjectIdentity::replace(Shard& shard, jint hash, std::uint32_t from, std::uint32_t to) {
    Entry* table = shard.table.load(std::memory_order_relaxed);
    const std::size_t capacity = capacityOf(table);
    const Entry old = (Entry(from) << 32) | static_cast<std::uint32_t>(hash);
    for (std::size_t i = slotOf(table, hash); table[i] != 0; i = i == capacity ? 1 : i + 1) {
        if (table[i] == old) {
            store(table[i], (Entry(to) << 32) | static_cast<std::uint32_t>(hash));
            return;
        }
    }
}

namespace {

// The heap as Runtime tells it: the most it may grow to and what of it is
// not in use. False when the figures cannot be had.
bool heapFigures(JNIEnv* jni, jclass runtimeClass, jlong& max, jlong& used, jlong& available) {
    if (runtimeClass == nullptr) return false;
    jmethodID getRuntime =
        jni->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;");
    jmethodID maxMemory = jni->GetMethodID(runtimeClass, "maxMemory", "()J");
    jmethodID totalMemory = jni->GetMethodID(runtimeClass, "totalMemory", "()J");
    jmethodID freeMemory = jni->GetMethodID(runtimeClass, "freeMemory", "()J");
    jobject runtime = getRuntime != nullptr && maxMemory != nullptr && totalMemory != nullptr &&
                              freeMemory != nullptr
                          ? jni->CallStaticObjectMethod(runtimeClass, getRuntime)
                          : nullptr;
    bool read = false;
    if (runtime != nullptr && !jni->ExceptionCheck()) {
        // Each call is checked before the next, as JNI asks.
        jlong figures[3] = {};
        const jmethodID methods[3] = {maxMemory, totalMemory, freeMemory};
        read = true;
        for (int i = 0; i < 3 && read; ++i) {
            figures[i] = jni->CallLongMethod(runtime, methods[i]);
            read = !jni->ExceptionCheck();
        }
        max = figures[0];
        used = figures[1] - figures[2];
        available = max - used;
        read = read && max > 0 && used >= 0 && available >= 0;
    }
    if (runtime != nullptr) jni->DeleteLocalRef(runtime);
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return read;
}

// A first dump expects an object for every 32 bytes of the heap in use.
constexpr jlong BYTES_PER_EXPECTED_OBJECT = 32;

}  // namespace

// The Java arrays that hold the objects of plain records are made here, on
// the dumping thread before anything is suspended: making one while the
// application stands still could set off a garbage collection inside the
// dump. As many as the last dump needed and an eighth more, or for a first
// dump as the heap in use suggests; the arrays leave a quarter of the
// heap's maximum free and take at most a sixteenth of it, so that holding
// the dump's objects never brings the application near an OutOfMemoryError.
// Chunks beyond them hold their objects by global references.
void ObjectIdentity::prepare(JNIEnv* jni, JavaClasses& classes, bool alone) {
    hugeFirstTables_ = alone;
    // The first tables of a dump after another, sized from it, are made
    // here: their pages are made present at once, which takes the longer the
    // bigger the last dump was, and is better done while the application
    // runs. A first dump's tables are small and grow.
    if (agent_.recordsOfLastDump.load(std::memory_order_relaxed) != 0 && firstTables_ == nullptr) {
        std::size_t capacity = firstCapacity();
        firstTableOf(shards_[0], capacity);
    }
    jlong max = 0, used = 0, available = 0;
    if (!heapFigures(jni, classes.get(jni, JavaClass::RUNTIME), max, used, available)) return;
    std::size_t expected = agent_.recordsOfLastDump.load(std::memory_order_relaxed);
    expected = expected != 0 ? expected + expected / 8
                             : static_cast<std::size_t>(used / BYTES_PER_EXPECTED_OBJECT);
    // Each array's size with 8-byte elements (no compressed references).
    const std::uint64_t arrayBytes = 16 + CHUNK * 8;
    const std::uint64_t room =
        static_cast<std::uint64_t>(available) > static_cast<std::uint64_t>(max) / 4
            ? static_cast<std::uint64_t>(available) - static_cast<std::uint64_t>(max) / 4
            : 0;
    std::uint64_t wanted = (expected + CHUNK - 1) / CHUNK;
    if (wanted < 1) wanted = 1;
    const std::uint64_t most =
        std::min<std::uint64_t>(room, static_cast<std::uint64_t>(max) / 16) / arrayBytes;
    if (wanted > most) wanted = most;
    if (wanted > MAX_CHUNKS) wanted = MAX_CHUNKS;
    if (wanted == 0) return;
    const auto arrays = static_cast<std::size_t>(wanted);
    spareArrays_ = static_cast<jobjectArray*>(allocZeroed(arrays, sizeof(jobjectArray)));
    if (spareArrays_ == nullptr) return;
    jclass objectClass = classes.get(jni, JavaClass::OBJECT);
    if (objectClass == nullptr) return;
    while (spareCount_ < arrays) {
        jobjectArray array = jni->NewObjectArray(static_cast<jsize>(CHUNK), objectClass, nullptr);
        if (array == nullptr) break;
        auto held = static_cast<jobjectArray>(jni->NewGlobalRef(array));
        jni->DeleteLocalRef(array);
        if (held == nullptr) break;
        spareArrays_[spareCount_++] = held;
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
}

bool ObjectIdentity::ensureChunk(std::size_t index) {
    if (index >= MAX_CHUNKS) return false;
    if (chunks_ != nullptr && chunks_[index].records.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    MaybeLock<std::mutex> hold(chunkLock_, concurrent_);
    if (chunks_ == nullptr) {
        chunks_ = static_cast<Chunk*>(allocZeroedLarge(MAX_CHUNKS, sizeof(Chunk)));
        if (chunks_ == nullptr) return false;
    }
    // Chunks are made in order; another thread may have made this one.
    for (std::size_t c = 0; c <= index; ++c) {
        Chunk& chunk = chunks_[c];
        if (chunk.records.load(std::memory_order_acquire) != nullptr) continue;
        auto* records = static_cast<JObject*>(allocZeroedLarge(CHUNK, sizeof(JObject), true));
        if (records == nullptr) return false;
        // An array made before the suspension, or else global references.
        if (sparesUsed_ < spareCount_) {
            chunk.array = spareArrays_[sparesUsed_];
            spareArrays_[sparesUsed_++] = nullptr;
        } else {
            chunk.globals = static_cast<jobject*>(allocZeroedLarge(CHUNK, sizeof(jobject)));
            if (chunk.globals == nullptr) {
                freeLarge(records, CHUNK, sizeof(JObject));
                return false;
            }
        }
        chunk.records.store(records, std::memory_order_release);
    }
    return true;
}

bool ObjectIdentity::holdObject(JNIEnv* jni, std::uint32_t number, jobject object) {
    const std::uint32_t i = number - 1;
    Chunk& chunk = chunks_[i >> CHUNK_BITS];
    const std::size_t slot = i & (CHUNK - 1);
    if (chunk.array != nullptr) {
        jni->SetObjectArrayElement(chunk.array, static_cast<jsize>(slot), object);
        if (jni->ExceptionCheck()) {
            jni->ExceptionClear();
            return false;
        }
        return true;
    }
    jobject reference = jni->NewGlobalRef(object);
    if (reference == nullptr) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        return false;
    }
    chunk.globals[slot] = reference;
    return true;
}

JObject* ObjectIdentity::addObject(JNIEnv* jni, jobject object, jint hash, const JObject& initial,
                                   Numbers& numbers, bool& referenceFailed, std::uint32_t& number,
                                   bool& made) {
    referenceFailed = false;
    made = false;
    number = 0;
    // The number and the object's place are the walker's own until the
    // entry is published, so only the table is done under the lock.
    if (numbers.next == numbers.end) {
        numbers.next = objectCount_.fetch_add(NUMBERS_RUN, std::memory_order_relaxed);
        numbers.end = numbers.next + NUMBERS_RUN;
    }
    // Numbers of plain records stay below the mark of big ones.
    if (numbers.next + 1 >= BIG) return nullptr;
    // A number taken and not used (no memory, no reference, the object made
    // by another walker meanwhile, or the rest of a walker's run) stays a
    // hole: a record of zeros that no entry names.
    const std::size_t i = numbers.next;
    if (!ensureChunk(i >> CHUNK_BITS)) return nullptr;
    const auto taken = static_cast<std::uint32_t>(i + 1);
    Shard& shard = shardOf(hash);
    if (concurrent_) {
        // Made by another walker since the caller looked: found without a
        // lock most of the time.
        number = probe(jni, shard.table.load(std::memory_order_acquire), object, hash);
        if (number != 0) return recordOf(number);
    }
    if (!holdObject(jni, taken, object)) {
        referenceFailed = true;
        return nullptr;
    }
    ++numbers.next;
    MaybeLock<std::mutex> hold(shard.lock, concurrent_);
    if (concurrent_) {
        number = probe(jni, shard.table.load(std::memory_order_relaxed), object, hash);
        if (number != 0) return recordOf(number);
    }
    if (!makeRoom(shard)) return nullptr;
    JObject* record = recordOf(taken);
    *record = initial;
    insert(shard.table.load(std::memory_order_relaxed), hash, taken);
    ++shard.used;
    number = taken;
    made = true;
    return record;
}

EntityRecord* ObjectIdentity::addBigRecord(JNIEnv* jni, jobject object, jint hash, std::size_t size,
                                           RecordKind kind, JObject* replaced,
                                           bool& referenceFailed) {
    referenceFailed = false;
    const std::size_t index = bigCount_;
    if (index >= MAX_BIG_CHUNKS * CHUNK) return nullptr;
    if (bigChunks_ == nullptr) {
        bigChunks_ = static_cast<EntityRecord***>(allocZeroed(MAX_BIG_CHUNKS, sizeof(void*)));
        if (bigChunks_ == nullptr) return nullptr;
    }
    EntityRecord**& chunk = bigChunks_[index >> CHUNK_BITS];
    if (chunk == nullptr) {
        chunk = static_cast<EntityRecord**>(allocZeroed(CHUNK, sizeof(EntityRecord*)));
        if (chunk == nullptr) return nullptr;
    }
    Shard& shard = shardOf(hash);
    MaybeLock<std::mutex> hold(shard.lock, concurrent_);
    // The plain record's number: its place in the chunks, plus one.
    std::uint32_t from = 0;
    if (replaced != nullptr) {
        const std::size_t count = chunkCount();
        for (std::size_t c = 0; c < count; ++c) {
            JObject* records = chunks_[c].records.load(std::memory_order_acquire);
            if (replaced >= records && replaced < records + CHUNK) {
                from = static_cast<std::uint32_t>((c << CHUNK_BITS) + (replaced - records) + 1);
                break;
            }
        }
    } else if (concurrent_ && object != nullptr) {
        // Another walker may have met the entity as a plain object since the
        // caller looked (a class object in a field, without the class lock):
        // its record is taken over as if the caller had found it. Big records
        // are made under the class lock the caller holds, so what is found
        // here is a plain record.
        from = probe(jni, shard.table.load(std::memory_order_relaxed), object, hash);
        if (from != 0 && (from & BIG) == 0) {
            replaced = recordOf(from);
        } else {
            from = 0;
        }
    }
    if (object != nullptr && replaced == nullptr && !makeRoom(shard)) return nullptr;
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
    record->header.setKind(kind);
    chunk[index & (CHUNK - 1)] = record;
    ++bigCount_;
    const std::uint32_t number = static_cast<std::uint32_t>(index) | BIG;
    if (replaced != nullptr) {
        replace(shard, hash, from, number);
        // The table holds the entity under the old number still, so that a
        // holder of the old record can find the new one.
        replaced->setState(STATE_REPLACED);
    } else if (object != nullptr) {
        insert(shard.table.load(std::memory_order_relaxed), hash, number);
        ++shard.used;
    }
    return record;
}

void ObjectIdentity::release(JNIEnv* jni) {
    if (recordCount() != 0) agent_.recordsOfLastDump = recordCount();
    const std::size_t objects = objectCount_.load(std::memory_order_relaxed);
    if (chunks_ != nullptr) {
        for (std::size_t c = 0; c < MAX_CHUNKS; ++c) {
            Chunk& chunk = chunks_[c];
            JObject* records = chunk.records.load(std::memory_order_acquire);
            if (records == nullptr) break;
            if (chunk.array != nullptr && jni != nullptr) jni->DeleteGlobalRef(chunk.array);
            if (chunk.globals != nullptr) {
                const std::size_t first = c << CHUNK_BITS;
                const std::size_t n = objects - first < CHUNK ? objects - first : CHUNK;
                for (std::size_t i = 0; i < n && jni != nullptr; ++i) {
                    if (chunk.globals[i] != nullptr) jni->DeleteGlobalRef(chunk.globals[i]);
                }
                freeLarge(chunk.globals, CHUNK, sizeof(jobject));
            }
            freeLarge(records, CHUNK, sizeof(JObject));
        }
        freeLarge(chunks_, MAX_CHUNKS, sizeof(Chunk));
        chunks_ = nullptr;
    }
    objectCount_.store(0, std::memory_order_relaxed);
    if (bigChunks_ != nullptr) {
        for (std::size_t i = 0; i < bigCount_; ++i) {
            EntityRecord* record = bigChunks_[i >> CHUNK_BITS][i & (CHUNK - 1)];
            if (record->reference != nullptr && jni != nullptr) {
                jni->DeleteGlobalRef(record->reference);
            }
            freeMemory(record);
        }
        for (std::size_t c = 0; c < MAX_BIG_CHUNKS; ++c) freeMemory(bigChunks_[c]);
        freeMemory(bigChunks_);
        bigChunks_ = nullptr;
    }
    bigCount_ = 0;
    for (std::size_t i = sparesUsed_; i < spareCount_; ++i) {
        if (jni != nullptr && spareArrays_[i] != nullptr) jni->DeleteGlobalRef(spareArrays_[i]);
    }
    freeMemory(spareArrays_);
    spareArrays_ = nullptr;
    spareCount_ = 0;
    sparesUsed_ = 0;
    freeRetired();
    for (Shard& shard : shards_) {
        freeTable(shard.table.load(std::memory_order_relaxed));
        shard.table.store(nullptr, std::memory_order_relaxed);
        shard.used = 0;
    }
    freeLarge(firstTables_, SHARDS * (firstCapacity_ + 1), sizeof(Entry));
    firstTables_ = nullptr;
    firstCapacity_ = 0;
    freeMemory(readersMemory_);
    readersMemory_ = nullptr;
    readers_ = nullptr;
    readerCount_ = 0;
    concurrent_ = false;
}

}  // namespace peldor
