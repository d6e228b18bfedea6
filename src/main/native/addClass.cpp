// The class writer: class records with their field descriptors, the static
// value area and class loader records.
#include <vector>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dumpFile.h"
#include "jvmtiMemory.h"
#include "memory.h"
#include "queue.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

namespace {

// Assertion failures name this unit, whatever path the compiler was given.
constexpr const char* SOURCE_FILE = "src/main/native/addClass.cpp";

// The status must equal one of the four accepted values exactly; it is no test of single bits.
// Verified, prepared and initialized together (1 + 2 + 4 = 7) pass, as does 3 without initialized,
// but 15, which adds the error bit, is refused, and so is a class that is only verified.
bool isAcceptedStatus(jint status) {
    return status == (JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED |
                      JVMTI_CLASS_STATUS_INITIALIZED) ||
           status == (JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED) ||
           status == JVMTI_CLASS_STATUS_ARRAY || status == JVMTI_CLASS_STATUS_PRIMITIVE;
}

// A field or class without a generic signature gets a single space, so the string is present in
// the record either way.
void writeGeneric(const char* generic) {
    writeString(generic != nullptr ? generic : " ", dumpFile);
}

// Offset 0 stands for "no class record" in the superclass and interface slots.
std::int64_t classOffsetOf(const JClass* record) {
    return record != nullptr ? record->classOffset : 0;
}

// Ancestors are written root first, each before its subclasses.
void writeAncestors(jclass klass) {
    // Collecting the chain first and writing it from the far end keeps the recursion shallow: when
    // addClass reaches a subclass, its ancestors have been handled already, and those with a
    // record return at the tag lookup.
    std::vector<jclass> chain;
    for (jclass c = jni->GetSuperclass(klass); c != nullptr; c = jni->GetSuperclass(c)) {
        chain.push_back(c);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // addClass takes the current position as the offset of a new record, so the position has
        // to be at the end of the file before each call.
        dumpFile->seekEnd();
        addClass(*it);
    }
    dumpFile->seekEnd();
}

// Instance and static fields share this layout, so both descriptor lists can be read in the same
// way.
void writeFieldDescriptor(jint modifiers, jfieldID field, const char* name, const char* signature,
                          const char* generic) {
    writeInt(modifiers, dumpFile);
    writeLong(idAsLong(field), dumpFile);
    writeString(name, dumpFile);
    writeString(signature, dumpFile);
    writeGeneric(generic);
}

// A failed query yields 0, which has no ACC_STATIC bit, so the field then counts as an instance
// field. A caller that must tell the two cases apart passes `error`.
jint fieldModifiers(jclass klass, jfieldID field, jvmtiError* error = nullptr) {
    jint modifiers = 0;
    jvmtiError err = jvmti->GetFieldModifiers(klass, field, &modifiers);
    if (error != nullptr) *error = err;
    return err == JVMTI_ERROR_NONE ? modifiers : 0;
}

// The instance field arrays of the record and their descriptors.
void writeInstanceFields(jclass klass, JClass* record, jint fieldCount, jfieldID* fields) {
    writeByte(TAG_INSTANCE_FIELDS, dumpFile);
    writeInt(record->instanceFieldCount, dumpFile);
    jint instanceFieldCount = record->instanceFieldCount;
    jint next = 0;
    for (jint i = 0; i < fieldCount; ++i) {
        jint modifiers = fieldModifiers(klass, fields[i]);
        // Static fields are left out here and described by writeStaticFieldDescriptors, which
        // walks the same list with the opposite test.
        if ((modifiers & ACC_STATIC) != 0) continue;
        JvmtiString name, signature, generic;
        jvmtiError err =
            jvmti->GetFieldName(klass, fields[i], name.out(), signature.out(), generic.out());
        if (err != JVMTI_ERROR_NONE) abandonDump("Error getting field name %d \n", err);
        writeFieldDescriptor(modifiers, fields[i], name.get(), signature.get(), generic.get());
        --instanceFieldCount;
        // The arrays were sized by the count made in addClass, so this has to hold before anything
        // is stored. With two fields counted, a third match would bring the counter to -1 and
        // index 2 would lie past the end.
        PELDOR_ASSERT(instanceFieldCount > -1, SOURCE_FILE);
        record->instanceFieldIds[next] = fields[i];
        // The record takes over the signature and generic strings, which would otherwise go with
        // the wrappers at the end of this pass. They are released only after the descriptor above
        // has read them; the name is not kept.
        record->instanceFieldSignatures[next] = signature.release();
        record->instanceFieldGenerics[next] = generic.release();
        record->instanceFieldModifiers[next] = modifiers;
        ++next;
    }
}

void writeStaticFieldDescriptors(jclass klass, jint staticCount, jint fieldCount,
                                 jfieldID* fields) {
    writeByte(TAG_STATIC_FIELDS, dumpFile);
    writeInt(staticCount, dumpFile);
    for (jint i = 0; i < fieldCount; ++i) {
        jint modifiers = fieldModifiers(klass, fields[i]);
        if ((modifiers & ACC_STATIC) == 0) continue;
        JvmtiString name, signature, generic;
        jvmtiError err =
            jvmti->GetFieldName(klass, fields[i], name.out(), signature.out(), generic.out());
        if (err != JVMTI_ERROR_NONE) abandonDump("Error getting field name %d \n", err);
        writeFieldDescriptor(modifiers, fields[i], name.get(), signature.get(), generic.get());
    }
}

// The bootstrap loader is a null reference with no object to tag, so its record is held in
// bootstrapLoader instead, which is null until addClassLoader has made it. `failed` separates a
// lookup error from a loader that simply has no record yet.
JObject* loaderRecordToConvert(jobject loader, bool& failed) {
    failed = false;
    if (loader == nullptr) return reinterpret_cast<JObject*>(bootstrapLoader);
    jvmtiError err;
    JObject* record = lookUpRecord(loader, &err);
    failed = err != JVMTI_ERROR_NONE;
    return record;
}

void loaderClasses(jobject loader, jint& count, JvmtiArray<jclass>& classes) {
    count = 0;
    jvmtiError err = jvmti->GetClassLoaderClasses(loader, &count, classes.out());
    if (!classes && count != 0) {
        abandonDumpOnStderr("GetClassloaderClasses returns a NULL class array.\n");
    }
    if (err != JVMTI_ERROR_NONE) {
        abandonDumpOnStderr("Unexpected JVMTI error %d in GetClassloaderClasses\n", err);
    }
}

}  // namespace

// Writes the class record at the end of the file with placeholders in its reference slots, then
// patches in superclass and interfaces and queues the class for writeStaticFields. Returns null
// for a null class, a failed lookup or tag, or a status that is not accepted. `written` becomes
// true only when this call wrote the record, not when it found one.
JClass* addClass(jclass klass, bool* written) {
    if (written != nullptr) *written = false;
    if (klass == nullptr) return nullptr;

    // A class that has its record costs one GetTag.
    jvmtiError err;
    JObject* found = lookUpRecord(klass, &err);
    if (err != JVMTI_ERROR_NONE) return nullptr;
    if (found != nullptr && found->kind != KIND_OBJECT) return reinterpret_cast<JClass*>(found);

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
    JObject* objectRecord = found;

    writeAncestors(klass);

    JvmtiString signature, generic;
    err = jvmti->GetClassSignature(klass, signature.out(), generic.out());
    if (err != JVMTI_ERROR_NONE) abandonDump(" Unexpected JVMTI error %d \n", err);

    jvmtiError tagError = JVMTI_ERROR_NONE;
    // The tag is set before any further class is visited, so a nested addClass that meets this
    // class again finds the record and returns instead of writing it twice.
    auto* record = reinterpret_cast<JClass*>(
        attachRecord(klass, sizeof(JClass), KIND_CLASS, objectRecord, &tagError));
    if (record == nullptr) abandonDump("Failed to malloc class \n");
    // A class whose tag cannot be set would be written again at every meeting.
    if (tagError != JVMTI_ERROR_NONE) {
        say("JVMTI Error %d \n", tagError);
        return nullptr;
    }
    record->klass = klass;
    noteClassRecord(record);

    // writeAncestors left the position at the end of the file, so this is where the record starts
    // and the value other records store to refer to it.
    record->classOffset = dumpFile->tell();
    writeByte(TAG_CLASS, dumpFile);
    writeInt(modifiers, dumpFile);
    writeString(signature.get(), dumpFile);

    JvmtiString sourceFile;
    if (jvmti->GetSourceFileName(klass, sourceFile.out()) == JVMTI_ERROR_NONE && sourceFile) {
        writeString(sourceFile.get(), dumpFile);
    } else {
        writeString("NoSource", dumpFile);
    }
    sourceFile.reset();
    writeGeneric(generic.get());
    generic.reset();

    jint fieldCount = 0;
    JvmtiArray<jfieldID> fields;
    err = jvmti->GetClassFields(klass, &fieldCount, fields.out());
    if (err != JVMTI_ERROR_NONE) abandonDump("Unexpected JVMTI error %d \n", err);

    writeMethods(klass);
    record->signature = signature.release();

    jint staticCount = 0;
    jint instanceCount = 0;
    // This pass only counts, because both counts precede their descriptors in the file and the
    // arrays below need their size. Five fields with two static ones give staticCount 2 and
    // instanceCount 3.
    for (jint i = 0; i < fieldCount; ++i) {
        jint fieldModifierBits = fieldModifiers(klass, fields[i], &err);
        PELDOR_ASSERT(err == JVMTI_ERROR_NONE, SOURCE_FILE);
        if ((fieldModifierBits & ACC_STATIC) != 0) {
            ++staticCount;
        } else {
            ++instanceCount;
        }
    }
    record->staticFieldCount = staticCount;
    // Four parallel arrays: index n in each describes the same instance field, in the order of
    // GetClassFields with the static ones left out.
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
    record->instanceFieldCount = instanceCount;

    writeInstanceFields(klass, record, fieldCount, fields.get());
    writeStaticFieldDescriptors(klass, staticCount, fieldCount, fields.get());

    // The reference slots, patched below (superclass, interfaces) or when the
    // class comes off classQueue (static values, loader).
    std::int64_t superclassPosition = dumpFile->tell();
    writeByte(TAG_SUPERCLASS, dumpFile);
    writeLong(UNWRITTEN_REF, dumpFile);
    jint interfaceCount = 0;
    JvmtiArray<jclass> interfaces;
    if (jvmti->GetImplementedInterfaces(klass, &interfaceCount, interfaces.out()) !=
        JVMTI_ERROR_NONE) {
        // If the interfaces cannot be listed, the class is still written, as one that has none.
        interfaceCount = 0;
    }
    writeByte(TAG_INTERFACES, dumpFile);
    writeInt(interfaceCount, dumpFile);
    for (jint i = 0; i < interfaceCount; ++i) writeLong(UNWRITTEN_REF, dumpFile);
    writeByte(TAG_STATIC_FIELDS, dumpFile);
    for (jint i = 0; i < staticCount; ++i) writeLong(UNWRITTEN_REF, dumpFile);
    writeByte(TAG_LOADER_REF, dumpFile);
    writeLong(UNWRITTEN_REF, dumpFile);

    dumpFile->seekEnd();
    // The superclass normally has its record by now, from writeAncestors, so this only fetches it.
    // For java.lang.Object and for interfaces GetSuperclass gives null, and the slot becomes 0.
    record->superclass = addClass(jni->GetSuperclass(klass));
    dumpFile->seek(superclassPosition);
    writeByte(TAG_SUPERCLASS, dumpFile);
    writeLong(classOffsetOf(record->superclass), dumpFile);
    // The same tag and count are written over themselves to bring the position to the first
    // interface slot, which `cursor` then keeps.
    writeByte(TAG_INTERFACES, dumpFile);
    writeInt(interfaceCount, dumpFile);
    std::int64_t cursor = dumpFile->tell();
    dumpFile->seekEnd();

    for (jint i = 0; i < interfaceCount; ++i) {
        // An interface met for the first time gets its whole record appended here, which moves the
        // position. The slot is therefore addressed by `cursor`, not by where the file stands.
        std::int64_t offset = classOffsetOf(addClass(interfaces[i]));
        dumpFile->patchLong(cursor, offset);
        cursor += 8;
        dumpFile->seekEnd();
    }

    // Past the last interface slot, the cursor stands on the tag byte of the static value area,
    // where writeStaticFields resumes.
    record->staticsOffset = cursor;
    dumpFile->seekEnd();
    // Static values may lead to arbitrary objects, so they wait in the queue until the record and
    // its slots are complete.
    enqueue(&klass, classQueue);
    if (written != nullptr) *written = true;
    return record;
}

// Fills the static value slots and the loader slot that addClass left open, and writes the class
// record first if there is none. Once staticsWritten is set, a further call returns the record
// without touching the file.
JClass* writeStaticFields(jclass klass) {
    JClass* record = addClass(klass);
    if (record == nullptr) return nullptr;
    if (record->staticsWritten == 1) return record;

    dumpFile->seek(record->staticsOffset);
    writeByte(TAG_STATIC_FIELDS, dumpFile);
    // With staticsOffset 1000 and three static fields, the first slot is at 1001 and
    // loaderPosition is 1025, the loader's tag byte.
    std::int64_t slot = dumpFile->tell();
    // The loader slot follows the static value slots, however many static
    // fields the second listing below reports.
    const std::int64_t loaderPosition = slot + 8 * std::int64_t(record->staticFieldCount);
    dumpFile->seekEnd();

    jint fieldCount = 0;
    JvmtiArray<jfieldID> fields;
    jvmtiError err = jvmti->GetClassFields(klass, &fieldCount, fields.out());
    if (err != JVMTI_ERROR_NONE) abandonDump("Unexpected JVMTI error %d \n", err);

    for (jint i = 0; i < fieldCount; ++i) {
        JvmtiString name, signature, generic;
        err = jvmti->GetFieldName(klass, fields[i], name.out(), signature.out(), generic.out());
        if (err != JVMTI_ERROR_NONE) abandonDump("Getting field name for class error %d\n", err);
        if ((fieldModifiers(klass, fields[i]) & ACC_STATIC) == 0) continue;
        // If this listing has more static fields than addClass counted, the surplus is dropped,
        // since its slots would overwrite the loader reference.
        if (slot >= loaderPosition) continue;
        // The value is appended at the end of the file and the slot receives its offset, hence the
        // seekEnd after each patch.
        std::int64_t value =
            writeValue(MODE_STATIC_FIELD, klass, fields[i], signature.get(), nullptr, 0, 0, 0);
        dumpFile->patchLong(slot, value);
        if (value == UNWRITTEN_REF) abandonDump("Circular reference, abort \n");
        slot += 8;
        dumpFile->seekEnd();
    }
    dumpFile->seekEnd();
    record->staticsWritten = 1;

    jobject loader = nullptr;
    record->loaderOffset = 0;
    if (jvmti->GetClassLoader(klass, &loader) == JVMTI_ERROR_NONE) {
        // A null loader is passed on as well and yields the bootstrap loader's record. Writing a
        // loader record moves the position, so the seek to the loader slot comes after it.
        JClassLoader* loaderRecord = addClassLoader(loader);
        record->loaderOffset = loaderRecord != nullptr ? loaderRecord->recordOffset : 0;
    }
    dumpFile->seek(loaderPosition);
    writeByte(TAG_LOADER_REF, dumpFile);
    writeLong(record->loaderOffset, dumpFile);
    dumpFile->seekEnd();
    return record;
}

// Finds or writes the record of a loader. The class slots are written as zeros and the classes get
// their records afterwards; patchClassLoader fills in the offsets later. Returns null if the
// loader's tag cannot be read or set.
JClassLoader* addClassLoader(jobject loader) {
    bool failed;
    JObject* found = loaderRecordToConvert(loader, failed);
    if (failed) return nullptr;
    if (found != nullptr && found->kind != KIND_OBJECT)
        return reinterpret_cast<JClassLoader*>(found);

    jint classCount = 0;
    JvmtiArray<jclass> classes;
    loaderClasses(loader, classCount, classes);

    auto* record = static_cast<JClassLoader*>(allocTagRecord(sizeof(JClassLoader)));
    if (record == nullptr) abandonDumpOnStderr("Failed to malloc JClassLoader structure.");
    // The loader object may have been written as a plain object: keep its header.
    if (found != nullptr) record->header = *found;
    // This must follow the header copy, which would bring KIND_OBJECT back and make the next
    // lookup convert the loader again.
    record->header.setKind(KIND_CLASS_LOADER);
    record->loader = loader;
    record->classCount = classCount;
    if (loader != nullptr) {
        if (tagsClearedOneByOne()) enqueue(&loader, tagQueue);
        // A loader whose tag cannot be set would get a record for each of its
        // classes: it gets none, and its classes' loader slots hold 0.
        jvmtiError err = setTag(loader, tagOf(record));
        if (err != JVMTI_ERROR_NONE) {
            sayError("JVMTI Error %d \n", err);
            return nullptr;
        }
    }
    // The old record is marked only once the tag points to the new one, so after a failed setTag
    // it keeps its state.
    if (found != nullptr) found->state = STATE_REPLACED;
    // Queued at once, so that an abandoned dump still finds it.
    enqueue(&record, loaderQueue);

    std::int64_t loaderObjectOffset = 0;
    if (loader != nullptr) {
        // The loader's object goes first because the loader record starts with its offset.
        loaderObjectOffset = addObject(loader, 0)->fileOffset;
    } else {
        bootstrapLoader = record;
    }

    dumpFile->seekEnd();
    record->recordOffset = dumpFile->tell();
    writeByte(TAG_CLASS_LOADER, dumpFile);
    writeLong(loaderObjectOffset, dumpFile);
    writeInt(classCount, dumpFile);
    // One slot for each class listed above; a class that never gets a record keeps 0.
    for (jint i = 0; i < classCount; ++i) writeLong(0, dumpFile);

    for (jint i = 0; i < classCount; ++i) addClass(classes[i]);
    dumpFile->seekEnd();
    return record;
}

void patchClassLoader(JClassLoader* record) {
    // The slots follow the tag byte, the 8-byte object offset and the 4-byte count: 1 + 8 + 4 =
    // 13. A record at 500 has its first slot at 513 and the second at 521.
    dumpFile->seek(record->recordOffset + 13);
    jint classCount = 0;
    JvmtiArray<jclass> classes;
    loaderClasses(record->loader, classCount, classes);
    for (jint i = 0; i < classCount; ++i) {
        jlong tag = 0;
        jvmtiError err = getTag(classes[i], &tag);
        if (err != JVMTI_ERROR_NONE) {
            abandonDumpOnStderr("Error getting tag from class %p, got error %d\n",
                                static_cast<void*>(classes[i]), err);
        }
        // Only the slots the record has are written: a loader that initiated
        // more classes during the dump does not overwrite what follows.
        if (i < record->classCount) {
            const JObject* classRecord = recordOf(tag);
            // A tag can also lead to a plain object record, when the class was written only as a
            // java.lang.Class instance. That record has no classOffset, so the kind is tested
            // before the cast and the slot gets 0.
            std::int64_t offset = classRecord != nullptr && classRecord->kind == KIND_CLASS
                                      ? reinterpret_cast<const JClass*>(classRecord)->classOffset
                                      : 0;
            writeLong(offset, dumpFile);
        }
        if (tag != 0) jni->DeleteLocalRef(classes[i]);
    }
    // The record itself goes with all others at the end of the dump.
    if (record->loader != nullptr) setTag(record->loader, 0);
}

}  // namespace peldor
