// The class writer: class records with their field descriptors, the static
// value area and class loader records.
#include <vector>

#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "base/Memory.h"
#include "dump/Dump.h"
#include "dump/Queue.h"
#include "file/DumpFormat.h"
#include "jvm/JniReferences.h"
#include "jvm/JvmtiMemory.h"
#include "writers/Writers.h"

namespace peldor {

namespace {

// Assertion failures name this unit by the name its messages have always
// given it (its lines are what a user reports), whatever path the compiler
// was given.
constexpr const char* SOURCE_FILE = "src/main/native/addClass.cpp";

// Compares whole values, not single bits, so an extra flag such as JVMTI_CLASS_STATUS_ERROR makes
// the class unacceptable. Verified and prepared (1 | 2 = 3) passes, as does 7 with initialized
// added; verified alone (1) does not.
bool isAcceptedStatus(jint status) {
    return status == (JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED |
                      JVMTI_CLASS_STATUS_INITIALIZED) ||
           status == (JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED) ||
           status == JVMTI_CLASS_STATUS_ARRAY || status == JVMTI_CLASS_STATUS_PRIMITIVE;
}

// A missing generic signature is written as one space, so the string is present in the record
// either way and the fields after it keep their order.
void writeGeneric(Walker& walker, const char* generic) {
    walker.putString(generic != nullptr ? generic : " ");
}

// Offset 0 stands for "no class record", as with the superclass of java.lang.Object or a class
// that addClass turned down.
std::int64_t classOffsetOf(const JClass* record) {
    return record != nullptr ? record->classOffset : 0;
}

// Ancestors are written root first, each before its subclasses.
void writeAncestors(Walker& walker, jclass klass) {
    // GetSuperclass walks upwards, so the chain is collected first and then passed to addClass in
    // reverse. For ArrayList that is Object, AbstractCollection, AbstractList. Each of these finds
    // its own ancestors already recorded, which keeps the recursion through addClass shallow. The
    // local references are needed until the second loop is over.
    JNIEnv* jni = walker.jni;
    std::vector<jclass> chain;
    for (jclass c = jni->GetSuperclass(klass); c != nullptr; c = jni->GetSuperclass(c)) {
        chain.push_back(c);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) addClass(walker, *it);
    for (jclass c : chain) jni->DeleteLocalRef(c);
}

// Instance and static fields share this layout: modifiers, field id, name, signature, generic
// signature. The strings are written out here, so the caller may free or hand over its copies
// afterwards.
void writeFieldDescriptor(Walker& walker, jint modifiers, jfieldID field, const char* name,
                          const char* signature, const char* generic) {
    walker.putInt(modifiers);
    walker.putId(field);
    walker.putString(name);
    walker.putString(signature);
    writeGeneric(walker, generic);
}

// On failure the result is 0, which has no ACC_STATIC bit, so a caller that passes no `error`
// treats the field as an instance field. The counting loop in addClass passes it and asserts on
// it.
jint fieldModifiers(jvmtiEnv* jvmti, jclass klass, jfieldID field, jvmtiError* error = nullptr) {
    jint modifiers = 0;
    jvmtiError err = jvmti->GetFieldModifiers(klass, field, &modifiers);
    if (error != nullptr) *error = err;
    return err == JVMTI_ERROR_NONE ? modifiers : 0;
}

// The instance field arrays of the record and their descriptors.
void writeInstanceFields(Walker& walker, jvmtiEnv* jvmti, jclass klass, JClass* record,
                         jint fieldCount, jfieldID* fields) {
    // Expects instanceFieldCount and the four arrays of the record to be set up by addClass.
    // `fields` is the same listing the count was taken from. The arrays keep its order, and the
    // object writer later walks them in that order to fill an object's slots.
    walker.putByte(TAG_INSTANCE_FIELDS);
    walker.putInt(record->instanceFieldCount);
    // Counts down the fields still expected. With a count of 2, a third instance field would bring
    // it to -1 and fail the assertion before anything is stored past the end of the arrays.
    jint instanceFieldCount = record->instanceFieldCount;
    jint next = 0;
    for (jint i = 0; i < fieldCount; ++i) {
        jint modifiers = fieldModifiers(jvmti, klass, fields[i]);
        if ((modifiers & ACC_STATIC) != 0) continue;
        JvmtiString name(jvmti), signature(jvmti), generic(jvmti);
        jvmtiError err =
            jvmti->GetFieldName(klass, fields[i], name.out(), signature.out(), generic.out());
        if (err != JVMTI_ERROR_NONE) abandonDump("Error getting field name %d \n", err);
        writeFieldDescriptor(walker, modifiers, fields[i], name.get(), signature.get(),
                             generic.get());
        --instanceFieldCount;
        PELDOR_ASSERT(instanceFieldCount > -1, SOURCE_FILE);
        record->instanceFieldIds[next] = fields[i];
        // The record takes over the JVMTI memory of both strings. Without release() they would be
        // freed at the end of this pass of the loop, and the object writer reads the signatures
        // long after it.
        record->instanceFieldSignatures[next] = signature.release();
        record->instanceFieldGenerics[next] = generic.release();
        record->instanceFieldModifiers[next] = modifiers;
        ++next;
    }
}

void writeStaticFieldDescriptors(Walker& walker, jvmtiEnv* jvmti, jclass klass, jint staticCount,
                                 jint fieldCount, jfieldID* fields) {
    // The class record uses this tag twice: here before a count and the descriptors, and again in
    // addClass before the value slots, which have no count of their own.
    walker.putByte(TAG_STATIC_FIELDS);
    walker.putInt(staticCount);
    for (jint i = 0; i < fieldCount; ++i) {
        jint modifiers = fieldModifiers(jvmti, klass, fields[i]);
        if ((modifiers & ACC_STATIC) == 0) continue;
        JvmtiString name(jvmti), signature(jvmti), generic(jvmti);
        jvmtiError err =
            jvmti->GetFieldName(klass, fields[i], name.out(), signature.out(), generic.out());
        if (err != JVMTI_ERROR_NONE) abandonDump("Error getting field name %d \n", err);
        writeFieldDescriptor(walker, modifiers, fields[i], name.get(), signature.get(),
                             generic.get());
    }
}

// The classes a loader initiated, held globally while the object lives, an
// abandoned dump included.
class LoaderClasses {
  public:
    // Leaves the object either with a full list or with a count of 0, so the destructor never
    // drops more references than were held. An empty result with a null array is accepted; a null
    // array with a nonzero count abandons the dump.
    LoaderClasses(Walker& walker, jobject loader)
        : jni_(walker.jni), classes_(walker.dump.agent().jvmti) {
        jvmtiEnv* const jvmti = walker.dump.agent().jvmti;
        // The JVM returns the classes as local references. This frame releases them when the
        // constructor ends, which is why they are turned into global ones before that.
        LocalFrame frame(jni_, 64);
        jvmtiError err = jvmti->GetClassLoaderClasses(loader, &count_, classes_.out());
        if (!classes_) {
            const jint reported = count_;
            count_ = 0;
            if (reported != 0) {
                abandonDumpOnStderr("GetClassloaderClasses returns a NULL class array.\n");
            }
        }
        if (err != JVMTI_ERROR_NONE) {
            count_ = 0;
            abandonDumpOnStderr("Unexpected JVMTI error %d in GetClassloaderClasses\n", err);
        }
        holdGlobally(jni_, reinterpret_cast<jobject*>(classes_.get()), count_);
    }
    ~LoaderClasses() { dropGlobals(jni_, reinterpret_cast<jobject*>(classes_.get()), count_); }
    LoaderClasses(const LoaderClasses&) = delete;
    LoaderClasses& operator=(const LoaderClasses&) = delete;

    jint count() const { return count_; }
    // Can be null for a class that could not be held. addClass returns null for it, and
    // patchClassLoader tests for it before the lookup.
    jclass operator[](jint i) const { return classes_[i]; }

  private:
    JNIEnv* jni_;
    jint count_ = 0;
    JvmtiArray<jclass> classes_;
};

}  // namespace

// Returns the class's record, writing it first if there is none, or null when the class is null,
// is not in an accepted state or cannot be looked up. The record is appended with placeholders for
// its references. Superclass and interface slots are patched before returning; static values and
// the loader wait for writeStaticFields. Calls itself for ancestors and interfaces.
JClass* addClass(Walker& walker, jclass klass) {
    jvmtiEnv* const jvmti = walker.dump.agent().jvmti;
    if (klass == nullptr) return nullptr;
    Dump& dump = walker.dump;
    ClassTiming timing(dump.times(), walker.classNesting);
    JNIEnv* jni = walker.jni;
    DumpFile* file = dump.file();

    // A class that has its record costs one hash and one probe. Walkers
    // that share the dump take a class record without the lock once it is
    // whole.
    ObjectIdentity::Found found = dump.identity().find(jni, klass);
    if (found.error != JVMTI_ERROR_NONE) return nullptr;
    // A KIND_OBJECT record does not count as a hit: it describes only the Class instance, and the
    // class record is still to be written. With several walkers, a record that is not yet whole
    // goes on to the second lookup below, under ClassWriting. The acquire load pairs with the
    // release store at the end of this method, so whoever sees `whole` set also sees the fields
    // filled in before it.
    if (found.record != nullptr && found.record->kind() != KIND_OBJECT &&
        (!dump.identity().concurrent() ||
         (found.record->kind() == KIND_CLASS &&
          __atomic_load_n(&reinterpret_cast<JClass*>(found.record)->whole, __ATOMIC_ACQUIRE)))) {
        return reinterpret_cast<JClass*>(found.record);
    }
    ClassWriting writing(walker);
    if (dump.identity().concurrent()) {
        // Another walker may have written it meanwhile.
        found = dump.identity().find(jni, klass);
        if (found.error != JVMTI_ERROR_NONE) return nullptr;
        if (found.record != nullptr && found.record->kind() != KIND_OBJECT) {
            return reinterpret_cast<JClass*>(found.record);
        }
    }

    jint status = 0;
    if (jvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE) {
        say("Class is not loaded \n");
        return nullptr;
    }
    jint modifiers = 0;
    jvmti->GetClassModifiers(klass, &modifiers);
    if (!isAcceptedStatus(status)) {
        if ((status & JVMTI_CLASS_STATUS_ERROR) != 0) say("Invalid class: loading error \n");
        return nullptr;
    }
    // A KIND_OBJECT record here is the java.lang.Class instance written as a
    // plain object: the JClass takes over its header.
    JObject* objectRecord = found.record;

    // Must come before this class's own record is begun: the ancestors append records of their
    // own, which would otherwise land in the middle of it.
    writeAncestors(walker, klass);

    JvmtiString signature(jvmti), generic(jvmti);
    jvmtiError err = jvmti->GetClassSignature(klass, signature.out(), generic.out());
    if (err != JVMTI_ERROR_NONE) abandonDump(" Unexpected JVMTI error %d \n", err);

    // From here on a lookup of this class finds the new record, so a nested call does not begin a
    // second one.
    const ObjectIdentity::BigAdded added = dump.identity().addBigRecord(
        jni, klass, found.hash, sizeof(JClass), KIND_CLASS, objectRecord);
    if (added.outcome == ObjectIdentity::Outcome::NO_REFERENCE) {
        abandonDump("No memory for a global reference \n");
    }
    if (added.record == nullptr) abandonDump("Failed to malloc class \n");
    auto* record = static_cast<JClass*>(added.record);
    // Taken before the push, so that dump.classes()[index] is this record. Object records keep the
    // index as their classIndex and find their class through it.
    record->index = static_cast<std::int32_t>(dump.classes().size());
    if (!dump.classes().push_back(record)) abandonDump("Failed to malloc class \n");

    // Nothing may append another record between here and the loader slot, since the parts of a
    // class record lie one after the other without offsets between them.
    record->classOffset = file->end();
    walker.putByte(TAG_CLASS);
    walker.putInt(modifiers);
    walker.putString(signature.get());

    JvmtiString sourceFile(jvmti);
    // The JVM reports an error when the class file names no source, for example for array classes.
    // The fixed text keeps the string in its place.
    if (jvmti->GetSourceFileName(klass, sourceFile.out()) == JVMTI_ERROR_NONE && sourceFile) {
        walker.putString(sourceFile.get());
    } else {
        walker.putString("NoSource");
    }
    sourceFile.reset();
    writeGeneric(walker, generic.get());
    generic.reset();

    // This one listing serves the count and both descriptor passes, so the counts written match
    // the descriptors that follow them.
    jint fieldCount = 0;
    JvmtiArray<jfieldID> fields(jvmti);
    err = jvmti->GetClassFields(klass, &fieldCount, fields.out());
    if (err != JVMTI_ERROR_NONE) abandonDump("Unexpected JVMTI error %d \n", err);

    writeMethods(walker, klass);
    // Handed over to the record, which outlives this call. Array checks and the object writer read
    // the signature from there.
    record->signature = signature.release();

    jint staticCount = 0;
    jint instanceCount = 0;
    // The counts are needed before the descriptors, because each list starts with its length and
    // the arrays below are sized by it. Three fields, one of them static, give staticCount 1 and
    // instanceCount 2.
    for (jint i = 0; i < fieldCount; ++i) {
        jint fieldModifierBits = fieldModifiers(jvmti, klass, fields[i], &err);
        PELDOR_ASSERT(err == JVMTI_ERROR_NONE, SOURCE_FILE);
        if ((fieldModifierBits & ACC_STATIC) != 0) {
            ++staticCount;
        } else {
            ++instanceCount;
        }
    }
    record->staticFieldCount = staticCount;
    record->instanceFieldIds = static_cast<jfieldID*>(allocZeroed(instanceCount, sizeof(jfieldID)));
    record->instanceFieldSignatures =
        static_cast<char**>(allocZeroed(instanceCount, sizeof(char*)));
    record->instanceFieldGenerics = static_cast<char**>(allocZeroed(instanceCount, sizeof(char*)));
    record->instanceFieldModifiers =
        static_cast<std::int32_t*>(allocZeroed(instanceCount, sizeof(std::int32_t)));
    if (record->instanceFieldIds == nullptr || record->instanceFieldSignatures == nullptr ||
        record->instanceFieldGenerics == nullptr || record->instanceFieldModifiers == nullptr) {
        abandonDump("Failed to malloc instance fields\n");
    }
    // Set only once all four arrays are there, so the count does not promise entries that were not
    // allocated.
    record->instanceFieldCount = instanceCount;

    writeInstanceFields(walker, jvmti, klass, record, fieldCount, fields.get());
    writeStaticFieldDescriptors(walker, jvmti, klass, staticCount, fieldCount, fields.get());

    // The reference slots, patched below (superclass, interfaces) or when the
    // class comes off classQueue (static values, loader).
    const std::int64_t superclassSlot = file->end() + 1;
    walker.putByte(TAG_SUPERCLASS);
    walker.putLong(UNWRITTEN_REF);
    // If the interfaces cannot be listed, the class is written with none and the record keeps its
    // form.
    jint interfaceCount = 0;
    JvmtiArray<jclass> interfaces(jvmti);
    if (jvmti->GetImplementedInterfaces(klass, &interfaceCount, interfaces.out()) !=
        JVMTI_ERROR_NONE) {
        interfaceCount = 0;
    }
    walker.putByte(TAG_INTERFACES);
    walker.putInt(interfaceCount);
    std::int64_t interfaceSlot = file->end();
    for (jint i = 0; i < interfaceCount; ++i) walker.putLong(UNWRITTEN_REF);
    // This is the position of the tag byte, not of the first slot; writeStaticFields adds 1 to get
    // past it.
    record->staticsOffset = file->end();
    walker.putByte(TAG_STATIC_FIELDS);
    for (jint i = 0; i < staticCount; ++i) walker.putLong(UNWRITTEN_REF);
    walker.putByte(TAG_LOADER_REF);
    walker.putLong(UNWRITTEN_REF);

    // The record is complete in length now, so other classes may be appended. The superclass was
    // recorded by writeAncestors, so this call normally just finds it. With no superclass,
    // addClass returns null and the slot gets 0.
    jclass superclass = jni->GetSuperclass(klass);
    record->superclass = addClass(walker, superclass);
    if (superclass != nullptr) jni->DeleteLocalRef(superclass);
    file->patchLong(superclassSlot, classOffsetOf(record->superclass));

    // An interface met for the first time gets its whole record here, after this one. Slots are 8
    // bytes apart, in the order of the JVM's listing; an interface without a record gets 0.
    for (jint i = 0; i < interfaceCount; ++i) {
        file->patchLong(interfaceSlot, classOffsetOf(addClass(walker, interfaces[i])));
        interfaceSlot += 8;
        jni->DeleteLocalRef(interfaces[i]);
    }

    // Queued before `whole` is published, so a walker that takes the record without the lock finds
    // its class already on the queue.
    enqueue(&record, dump.classQueue());
    __atomic_store_n(&record->whole, 1, __ATOMIC_RELEASE);
    return record;
}

// Fills the static value slots and the loader slot that addClass left as placeholders. The values
// are written after the class record and only their offsets are patched into it. Returns the
// record it was given, and does nothing for a null one or one already done.
JClass* writeStaticFields(Walker& walker, JClass* record) {
    jvmtiEnv* const jvmti = walker.dump.agent().jvmti;
    if (record == nullptr) return nullptr;
    if (record->staticsWritten == 1) return record;
    DumpFile* file = walker.dump.file();
    const jclass klass = record->klass();

    // The static values go after the class record, also where other walkers
    // help with a big array among them.
    FillingSlots filling(walker, record->classOffset);
    // Skips the tag. With staticsOffset 1000 and three static fields the slots are at 1001, 1009
    // and 1017, and loaderPosition is 1025, the byte that holds TAG_LOADER_REF.
    std::int64_t slot = record->staticsOffset + 1;
    // The loader slot follows the static value slots, however many static
    // fields the second listing below reports.
    const std::int64_t loaderPosition = slot + 8 * std::int64_t(record->staticFieldCount);

    jint fieldCount = 0;
    JvmtiArray<jfieldID> fields(jvmti);
    jvmtiError err = jvmti->GetClassFields(klass, &fieldCount, fields.out());
    if (err != JVMTI_ERROR_NONE) abandonDump("Unexpected JVMTI error %d \n", err);

    for (jint i = 0; i < fieldCount; ++i) {
        JvmtiString name(jvmti), signature(jvmti), generic(jvmti);
        err = jvmti->GetFieldName(klass, fields[i], name.out(), signature.out(), generic.out());
        if (err != JVMTI_ERROR_NONE) abandonDump("Getting field name for class error %d\n", err);
        // Instance fields are passed over without moving `slot`, so the values line up with the
        // static descriptors, which were written in listing order with the same test.
        if ((fieldModifiers(jvmti, klass, fields[i]) & ACC_STATIC) == 0) continue;
        // A static field beyond those counted in addClass has no slot; patching it would overwrite
        // the loader tag and what follows.
        if (slot >= loaderPosition) continue;
        // Static values start at depth 0, so a reference limit is counted anew from each static
        // field.
        std::int64_t value = writeValue(walker, MODE_STATIC_FIELD, klass, fields[i],
                                        signature.get(), nullptr, 0, 0, 0);
        file->patchLong(slot, value);
        if (value == UNWRITTEN_REF) abandonDump("Circular reference, abort \n");
        slot += 8;
    }
    record->staticsWritten = 1;

    jobject loader = nullptr;
    // Stays 0 when the JVM cannot name the loader or the loader gets no record. A null loader is
    // no failure: it stands for the bootstrap loader, which has a record too.
    record->loaderOffset = 0;
    if (jvmti->GetClassLoader(klass, &loader) == JVMTI_ERROR_NONE) {
        JClassLoader* loaderRecord = addClassLoader(walker, loader);
        record->loaderOffset = loaderRecord != nullptr ? loaderRecord->recordOffset : 0;
        if (loader != nullptr) walker.jni->DeleteLocalRef(loader);
    }
    // The 1 steps over TAG_LOADER_REF: in the example above the offset goes to 1026.
    file->patchLong(loaderPosition + 1, record->loaderOffset);
    return record;
}

// Returns the loader's record, made on first sight, or null when its lookup fails. The class slots
// are written as 0 and filled in by patchClassLoader, once the loader comes off loaderQueue.
JClassLoader* addClassLoader(Walker& walker, jobject loader) {
    Dump& dump = walker.dump;
    JNIEnv* jni = walker.jni;
    ClassWriting writing(walker);
    // The bootstrap loader has no object to hash, so its record is kept in the dump itself. It is
    // null until the first call with a null loader has made it.
    JObject* found = reinterpret_cast<JObject*>(dump.bootstrapLoader());
    jint hash = 0;
    if (loader != nullptr) {
        ObjectIdentity::Found lookup = dump.identity().find(jni, loader);
        if (lookup.error != JVMTI_ERROR_NONE) return nullptr;
        found = lookup.record;
        hash = lookup.hash;
    }
    // As in addClass, a plain object record is not enough: the loader still needs a record of its
    // own kind.
    if (found != nullptr && found->kind() != KIND_OBJECT) {
        return reinterpret_cast<JClassLoader*>(found);
    }

    LoaderClasses classes(walker, loader);
    const jint classCount = classes.count();

    // The loader object may have been written as a plain object: its header
    // comes along.
    const ObjectIdentity::BigAdded added = dump.identity().addBigRecord(
        jni, loader, hash, sizeof(JClassLoader), KIND_CLASS_LOADER, found);
    if (added.outcome == ObjectIdentity::Outcome::NO_REFERENCE) {
        abandonDumpOnStderr("No memory for a global reference \n");
    }
    if (added.record == nullptr) abandonDumpOnStderr("Failed to malloc JClassLoader structure.");
    auto* record = static_cast<JClassLoader*>(added.record);
    record->classCount = classCount;
    // Queued at once, so that an abandoned dump still finds it.
    enqueue(&record, dump.loaderQueue());

    std::int64_t loaderObjectOffset = 0;
    if (loader != nullptr) {
        // Written before recordOffset is taken, because the loader's object record is appended to
        // the file as well and must not fall inside the loader record.
        loaderObjectOffset = addObject(walker, record->loader(), 0)->fileOffset();
    } else {
        // Later calls with a null loader find the record through this, including those made by way
        // of the classes below.
        dump.setBootstrapLoader(record);
    }

    DumpFile* file = dump.file();
    record->recordOffset = file->end();
    walker.putByte(TAG_CLASS_LOADER);
    walker.putLong(loaderObjectOffset);
    walker.putInt(classCount);
    // Zero, not UNWRITTEN_REF: a slot that is never patched then reads as "no class".
    for (jint i = 0; i < classCount; ++i) walker.putLong(0);

    // Only makes sure that the classes have records. Their offsets are looked up again in
    // patchClassLoader.
    for (jint i = 0; i < classCount; ++i) addClass(walker, classes[i]);
    return record;
}

// Looks up the record of each class the loader initiated and patches its offset into the loader
// record. It adds no class records, so it has to run after the classes are written; one without a
// record by then leaves 0.
void patchClassLoader(Walker& walker, JClassLoader* record) {
    Dump& dump = walker.dump;
    // The class slots follow the record's tag, loader object offset and count.
    std::int64_t slot = record->recordOffset + 1 + 8 + 4;
    // The first slot is 13 bytes into the record. The classes are listed afresh, so their number
    // may differ from record->classCount: with fewer, the remaining slots keep their 0.
    LoaderClasses classes(walker, record->loader());
    const jint classCount = classes.count();
    for (jint i = 0; i < classCount; ++i) {
        // A class the JVM could not hold for the dump has no record: slot 0.
        ObjectIdentity::Found found = {nullptr, 0, JVMTI_ERROR_NONE, 0};
        if (classes[i] != nullptr) found = dump.identity().find(walker.jni, classes[i]);
        if (found.error != JVMTI_ERROR_NONE) {
            void* klass = classes[i];
            abandonDumpOnStderr("Error getting tag from class %p, got error %d\n", klass,
                                found.error);
        }
        // Only the slots the record has are written: a loader that initiated
        // more classes during the dump does not overwrite what follows.
        if (i < record->classCount) {
            // The kind is checked before the cast, since a class object may have only a plain
            // object record, which has no classOffset.
            const JObject* classRecord = found.record;
            std::int64_t offset = classRecord != nullptr && classRecord->kind() == KIND_CLASS
                                      ? reinterpret_cast<const JClass*>(classRecord)->classOffset
                                      : 0;
            dump.file()->patchLong(slot, offset);
            slot += 8;
        }
    }
}

// Empties loaderQueue. patchClassLoader queues no loaders itself, so one pass over the queue is
// enough.
void patchClassLoaders(Walker& walker) {
    JClassLoader* record = nullptr;
    while (dequeue(&record, walker.dump.loaderQueue())) patchClassLoader(walker, record);
}

}  // namespace peldor
