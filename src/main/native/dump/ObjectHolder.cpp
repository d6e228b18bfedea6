/*
 * Keeps a dump's records in native memory and keeps the Java object behind each one alive and
 * reachable by record number. Plain records lie in fixed-size chunks, each paired with either a
 * Java array made ahead by prepare or a table of global references; big records are allocated
 * singly and carry their own reference. The order is prepare, then makeChunks before hold and
 * roomForBig before addBig, and release at the end. Plain numbers start at 1 and big ones have the
 * BIG bit set, so 0 is free to mean "no record".
 */
#include "dump/ObjectHolder.h"

#include <algorithm>

#include "base/Memory.h"

namespace peldor {

ObjectHolder::ObjectHolder(const std::atomic<std::size_t>& recordsOfLastDump)
    : recordsOfLastDump_(recordsOfLastDump) {}

// Without a JNIEnv only native memory is freed. Global references still held have to be dropped
// before, by a release that is given one.
ObjectHolder::~ObjectHolder() {
    release(nullptr);
}

// Gives a new local reference, which the caller deletes, or null for a big record added without an
// object. `number` must be one that was handed out: nothing is checked here.
jobject ObjectHolder::objectOf(JNIEnv* jni, std::uint32_t number) const {
    if ((number & BIG) != 0) {
        const std::uint32_t i = number & ~BIG;
        return jni->NewLocalRef(bigChunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]->reference);
    }
    // Plain numbers are one-based: number 1 is slot 0 of chunk 0, and number CHUNK + 1 is slot 0
    // of chunk 1.
    const std::uint32_t i = number - 1;
    const Chunk& chunk = chunks_[i >> CHUNK_BITS];
    if (chunk.array == nullptr) return jni->NewLocalRef(chunk.globals[i & (CHUNK - 1)]);
    return jni->GetObjectArrayElement(chunk.array, static_cast<jsize>(i & (CHUNK - 1)));
}

// Chunks are made in order and `records` is set last, so the first null ends the count. The
// acquire pairs with the release store in makeChunks: whoever sees the records also sees the
// chunk's array or globals.
std::size_t ObjectHolder::chunkCount() const {
    if (chunks_ == nullptr) return 0;
    std::size_t n = 0;
    while (n < MAX_CHUNKS && chunks_[n].records.load(std::memory_order_acquire) != nullptr) ++n;
    return n;
}

std::size_t ObjectHolder::arrayChunks() const {
    const std::size_t count = chunkCount();
    std::size_t n = 0;
    for (std::size_t c = 0; c < count; ++c) n += chunks_[c].array != nullptr ? 1 : 0;
    return n;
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
        // With a maximum of 1000, a total of 600 and 200 free, 400 are in use and 600 available:
        // heap the JVM has not claimed yet counts as available.
        used = figures[1] - figures[2];
        available = max - used;
        // The figures come from separate calls while the application runs, so they may not fit
        // together. Negative ones are refused here because prepare converts them to unsigned.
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
void ObjectHolder::prepare(JNIEnv* jni, JavaClasses& classes) {
    jlong max = 0, used = 0, available = 0;
    // Without figures no arrays are made, and every chunk falls back to global references.
    if (!heapFigures(jni, classes.get(jni, JavaClass::RUNTIME), max, used, available)) return;
    std::size_t expected = recordsOfLastDump_.load(std::memory_order_relaxed);
    // 80000 records last time make 90000 expected now; a first dump with 64 MB of heap in use
    // expects 2097152.
    expected = expected != 0 ? expected + expected / 8
                             : static_cast<std::size_t>(used / BYTES_PER_EXPECTED_OBJECT);
    // Each array's size with 8-byte elements (no compressed references).
    const std::uint64_t arrayBytes = 16 + CHUNK * 8;
    // The comparison comes before the subtraction, which would wrap around in unsigned arithmetic
    // when less than a quarter of the maximum is available.
    const std::uint64_t room =
        static_cast<std::uint64_t>(available) > static_cast<std::uint64_t>(max) / 4
            ? static_cast<std::uint64_t>(available) - static_cast<std::uint64_t>(max) / 4
            : 0;
    std::uint64_t wanted = (expected + CHUNK - 1) / CHUNK;
    if (wanted < 1) wanted = 1;
    // With a maximum of 4096 MB and 3000 MB available, room is 1976 MB but a sixteenth of the
    // maximum is 256 MB, so 256 MB is what the arrays may take. On a nearly full heap this becomes
    // 0 and no array is made.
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
    // Stops at the first failure and keeps the arrays made so far. spareCount_ counts only
    // finished ones, so makeChunks never meets an empty spare.
    while (spareCount_ < arrays) {
        jobjectArray array = jni->NewObjectArray(static_cast<jsize>(CHUNK), objectClass, nullptr);
        if (array == nullptr) break;
        // Global, because the array must outlive this native call and be usable from other
        // threads.
        auto held = static_cast<jobjectArray>(jni->NewGlobalRef(array));
        jni->DeleteLocalRef(array);
        if (held == nullptr) break;
        spareArrays_[spareCount_++] = held;
    }
    // A failed NewObjectArray leaves an OutOfMemoryError pending, which must not reach the
    // application.
    if (jni->ExceptionCheck()) jni->ExceptionClear();
}

// Makes every chunk up to `index` that is still missing. After false, the chunks finished before
// the failure stay, and a later call carries on from there.
bool ObjectHolder::makeChunks(std::size_t index) {
    if (index >= MAX_CHUNKS) return false;
    std::unique_lock<std::mutex> hold(chunkLock_, std::defer_lock);
    if (concurrent_) hold.lock();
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
            // The array passes from the spares to the chunk; the chunk's release deletes its
            // reference from here on.
            chunk.array = spareArrays_[sparesUsed_];
            spareArrays_[sparesUsed_++] = nullptr;
        } else {
            chunk.globals = static_cast<jobject*>(allocZeroedLarge(CHUNK, sizeof(jobject)));
            if (chunk.globals == nullptr) {
                // Without its globals the chunk must stay unmade: `records` is not published, so
                // its memory would otherwise be lost.
                freeLarge(records, CHUNK, sizeof(JObject));
                return false;
            }
        }
        // Published last, since other threads take a chunk with records as complete.
        chunk.records.store(records, std::memory_order_release);
    }
    return true;
}

// The chunk for `number` must have been made, and `number` must be a plain one. False means that
// the object is not held and objectOf cannot give it back.
bool ObjectHolder::hold(JNIEnv* jni, std::uint32_t number, jobject object) {
    const std::uint32_t i = number - 1;
    Chunk& chunk = chunks_[i >> CHUNK_BITS];
    const std::size_t slot = i & (CHUNK - 1);
    if (chunk.array != nullptr) {
        // The array's own global reference keeps all its elements alive, so an object stored here
        // needs none for itself.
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

// Makes sure that the next big record has a slot, without taking it: bigCount_ moves only in
// addBig, so asking twice does no harm.
bool ObjectHolder::roomForBig() {
    const std::size_t index = bigCount_;
    if (index >= MAX_BIG_CHUNKS * CHUNK) return false;
    if (bigChunks_ == nullptr) {
        bigChunks_ = static_cast<EntityRecord***>(allocZeroed(MAX_BIG_CHUNKS, sizeof(void*)));
        if (bigChunks_ == nullptr) return false;
    }
    // A reference to the table's entry, so that the assignment below stores the new chunk in the
    // table.
    EntityRecord**& chunk = bigChunks_[index >> CHUNK_BITS];
    if (chunk == nullptr) {
        chunk = static_cast<EntityRecord**>(allocZeroed(CHUNK, sizeof(EntityRecord*)));
        if (chunk == nullptr) return false;
    }
    return true;
}

// Needs a true from roomForBig just before, as the slot is written unchecked. `size` covers the
// whole record, EntityRecord included. The last field of the result tells the two failures apart:
// false for native memory, true for a global reference that could not be made.
ObjectHolder::Big ObjectHolder::addBig(JNIEnv* jni, jobject object, std::size_t size,
                                       RecordKind kind, const JObject* replaced) {
    const std::size_t index = bigCount_;
    auto* record = static_cast<EntityRecord*>(allocZeroed(1, size));
    if (record == nullptr) return {nullptr, 0, false};
    if (replaced != nullptr) {
        // Takes over what the plain record has gathered so far; its kind comes along too, which is
        // why setKind follows only afterwards.
        record->header = *replaced;
    } else {
        record->header.classIndex = -1;
    }
    if (object != nullptr) {
        record->reference = jni->NewGlobalRef(object);
        if (record->reference == nullptr) {
            if (jni->ExceptionCheck()) jni->ExceptionClear();
            freeMemory(record);
            return {nullptr, 0, true};
        }
    }
    record->header.setKind(kind);
    // Entered and counted only once complete, so a failure above leaves the slot for the next
    // record. Index 5 becomes number 5 | BIG, and objectOf strips the bit again.
    bigChunks_[index >> CHUNK_BITS][index & (CHUNK - 1)] = record;
    ++bigCount_;
    return {record, static_cast<std::uint32_t>(index) | BIG, false};
}

// The reverse of the arithmetic in objectOf: the fourth record of chunk 2 gives 2 * CHUNK + 4. It
// searches chunk by chunk and returns 0 for a record in none of them, such as a big one.
std::uint32_t ObjectHolder::numberOf(const JObject* record) const {
    const std::size_t count = chunkCount();
    for (std::size_t c = 0; c < count; ++c) {
        const JObject* records = chunks_[c].records.load(std::memory_order_acquire);
        if (record >= records && record < records + CHUNK) {
            return static_cast<std::uint32_t>((c << CHUNK_BITS) + (record - records) + 1);
        }
    }
    return 0;
}

// Takes no lock, so no other thread may still be using the holder. Afterwards everything is back
// to empty, and prepare can start the next dump.
void ObjectHolder::release(JNIEnv* jni) {
    const std::size_t objects = objectCount_.load(std::memory_order_relaxed);
    if (chunks_ != nullptr) {
        for (std::size_t c = 0; c < MAX_CHUNKS; ++c) {
            Chunk& chunk = chunks_[c];
            JObject* records = chunk.records.load(std::memory_order_acquire);
            if (records == nullptr) break;
            if (chunk.array != nullptr && jni != nullptr) jni->DeleteGlobalRef(chunk.array);
            if (chunk.globals != nullptr) {
                const std::size_t first = c << CHUNK_BITS;
                // Only slots up to the object count can be filled. For a chunk that starts beyond
                // the count the subtraction wraps to a huge value, n becomes CHUNK, and the null
                // check passes over the empty slots.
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
        // Goes over the whole table rather than up to bigCount_, because roomForBig may have made
        // a chunk that no record was added to.
        for (std::size_t c = 0; c < MAX_BIG_CHUNKS; ++c) freeMemory(bigChunks_[c]);
        freeMemory(bigChunks_);
        bigChunks_ = nullptr;
    }
    bigCount_ = 0;
    // Starts at sparesUsed_: the arrays before it went to chunks and were released with them
    // above.
    for (std::size_t i = sparesUsed_; i < spareCount_; ++i) {
        if (jni != nullptr && spareArrays_[i] != nullptr) jni->DeleteGlobalRef(spareArrays_[i]);
    }
    freeMemory(spareArrays_);
    spareArrays_ = nullptr;
    spareCount_ = 0;
    sparesUsed_ = 0;
    concurrent_ = false;
}

}  // namespace peldor
