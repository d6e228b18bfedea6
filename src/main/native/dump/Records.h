// The records a dump keeps for each object, class and class loader it reaches:
// whether and where the entity is written, and how far the writing has come.
// Every record begins with a JObject header, so any record can be handled as
// the object view of its entity. Records are found through the dump's
// identity table (ObjectIdentity.h), never through anything stored in the JVM.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>

namespace peldor {

enum RecordKind : std::int8_t {
    KIND_OBJECT = 0,
    KIND_CLASS = 1,
    KIND_CLASS_LOADER = 2,
};

enum ObjectState : std::int8_t {
    STATE_NOT_WRITTEN = 0,  // no object record yet (a class or loader met first as such)
    STATE_SLOTS_PENDING = 1,
    STATE_COMPLETE = 2,
    // Taken over by a bigger record (a class or loader record): the identity
    // table holds the new one. The memory stays valid until the end of the dump.
    STATE_REPLACED = 3,
};

// The object record's slots follow its tag, class offset and slot count.
constexpr std::int64_t OBJECT_SLOTS_AT = 1 + 8 + 4;

// 16 bytes: a dump of a big heap holds one per object. The object itself is
// held by the identity table under the record's number (ObjectIdentity.h).
struct JObject {
    // The offset of the object record (0 while none), the ObjectState and the
    // RecordKind in one word, read and changed atomically: in a parallel walk
    // one walker reads a record while another completes or replaces it, and
    // a record's state and offset must be seen together.
    std::uint64_t word;
    // Depth at which the object record was written; kept only under a
    // reference limit. 32 bits, so that every depth of the limit fits.
    std::int32_t depth;
    // The object's class: its index among the dump's class records, or -1.
    std::int32_t classIndex;

    // File offsets stay far below 2^56 (64 PiB).
    static constexpr std::uint64_t OFFSET_MASK = (std::uint64_t(1) << 56) - 1;
    static constexpr int STATE_SHIFT = 56;
    static constexpr int KIND_SHIFT = 60;

    // Set while the object record's place is reserved and its bytes are
    // not written yet: they are written once, with the slots' values.
    static constexpr std::uint64_t BYTES_PENDING = std::uint64_t(1) << 63;

    std::int64_t fileOffset() const { return static_cast<std::int64_t>(load() & OFFSET_MASK); }
    bool bytesPending() const { return (load() & BYTES_PENDING) != 0; }
    void setBytesPending(bool pending) { change(BYTES_PENDING, pending ? BYTES_PENDING : 0); }
    ObjectState state() const { return static_cast<ObjectState>((load() >> STATE_SHIFT) & 0xF); }
    RecordKind kind() const { return static_cast<RecordKind>((load() >> KIND_SHIFT) & 0x7); }
    std::int64_t slotsOffset() const { return fileOffset() + OBJECT_SLOTS_AT; }

    void setFileOffset(std::int64_t offset) {
        change(OFFSET_MASK, static_cast<std::uint64_t>(offset) & OFFSET_MASK);
    }
    void setState(ObjectState newState) {
        change(std::uint64_t(0xF) << STATE_SHIFT, std::uint64_t(newState & 0xF) << STATE_SHIFT);
    }
    void setKind(RecordKind newKind) {
        change(std::uint64_t(0x7) << KIND_SHIFT, std::uint64_t(newKind & 0x7) << KIND_SHIFT);
    }
    // A state and the offset that goes with it, seen by others at once.
    void setWritten(ObjectState newState, std::int64_t offset) {
        change(OFFSET_MASK | (std::uint64_t(0xF) << STATE_SHIFT),
               (static_cast<std::uint64_t>(offset) & OFFSET_MASK) |
                   (std::uint64_t(newState & 0xF) << STATE_SHIFT));
    }

  private:
    std::uint64_t load() const { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
    void change(std::uint64_t mask, std::uint64_t bits) {
        std::uint64_t old = load();
        while (!__atomic_compare_exchange_n(&word, &old, (old & ~mask) | bits, true,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
    }
};
static_assert(sizeof(JObject) <= 16, "one record per object: keep it small");

// The head of class and loader records: the object view, and a global
// reference of the record's own to the entity, valid for the whole dump.
struct EntityRecord {
    JObject header;
    jobject reference;
};

struct JClass : EntityRecord {
    std::int32_t staticsWritten;
    // Set last, once the record is complete: walkers that share the dump
    // use a class record without the class lock only then.
    std::int32_t whole;
    std::int32_t index;  // among the dump's class records
    char* signature;     // JVMTI memory, owned
    std::int64_t classOffset;
    std::int64_t loaderOffset;
    std::int64_t staticsOffset;
    JClass* superclass;
    std::int32_t staticFieldCount;
    std::int32_t instanceFieldCount;
    jfieldID* instanceFieldIds;
    char** instanceFieldSignatures;  // JVMTI memory, owned
    char** instanceFieldGenerics;    // JVMTI memory, owned; null where none
    std::int32_t* instanceFieldModifiers;

    // The class, valid for the whole dump.
    jclass klass() const { return static_cast<jclass>(reference); }
};

struct JClassLoader : EntityRecord {
    std::int64_t recordOffset;
    jint classCount;  // class slots of the record in the file

    // The loader object, valid for the whole dump; null for the bootstrap loader.
    jobject loader() const { return reference; }
};

// Stands for a missing object record; its fileOffset is always 0.
extern const JObject nullObject;

// The number of instance field slots of an object of this class: its own
// fields and those of every superclass.
inline std::int32_t slotCountOf(const JClass* klass) {
    std::int32_t n = 0;
    for (const JClass* c = klass; c != nullptr; c = c->superclass) n += c->instanceFieldCount;
    return n;
}

}  // namespace peldor
