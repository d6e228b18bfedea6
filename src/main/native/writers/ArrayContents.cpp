// The array records that follow the object records of arrays reached as
// objects (see ArrayContents.h).
#include "writers/ArrayContents.h"

#include "base/Console.h"
#include "dump/Dump.h"
#include "file/DumpFormat.h"
#include "writers/Writers.h"

namespace peldor {

namespace {

// TAG_OBJECT_ARRAY, class offset, length.
constexpr std::int64_t ELEMENT_SLOTS_AT = 1 + 8 + 4;

// A record without a signature counts as no array, so callers may pass a null record or one whose
// signature is not set.
bool arrayClass(const JClass* classRecord) {
    return classRecord != nullptr && classRecord->signature != nullptr &&
           classRecord->signature[0] == '[';
}

// Reads signature[1], so the caller must know that the class is an array. "[I" gives false, while
// "[[I" and "[Ljava/lang/String;" give true.
bool referenceElements(const JClass* classRecord) {
    const char component = classRecord->signature[1];
    return component == 'L' || component == '[';
}

}  // namespace

void writeArraysMarker(Walker& walker) {
    // sizeof counts the terminating zero, which is not written: 18 - 1 = 17.
    const std::int32_t length = sizeof ARRAYS_MARKER - 1;
    walker.putByte(TAG_BYTE_ARRAY);
    walker.putInt(length);
    walker.put(ARRAYS_MARKER, std::size_t(length));
}

bool carriesContents(const Dump& dump, const JClass* classRecord) {
    return dump.arraysAll() && arrayClass(classRecord);
}

bool carriesElementSlots(const Dump& dump, const JClass* classRecord) {
    // The order matters: carriesContents rules out null records and non-arrays before
    // referenceElements indexes the signature.
    return carriesContents(dump, classRecord) && referenceElements(classRecord);
}

ArrayContents::ArrayContents(Walker& walker, jobject array, const JClass* classRecord) {
    if (!carriesContents(walker.dump, classRecord)) return;
    JNIEnv* jni = walker.jni;
    classRecord_ = classRecord;
    length_ = jni->GetArrayLength(static_cast<jarray>(array));
    if (length_ < 0) length_ = 0;
    if (referenceElements(classRecord)) {
        references_ = true;
        // Three elements take 13 + 8 * 3 = 37 bytes. The elements themselves are not read here;
        // writeArrayElements fetches them later.
        size_ = std::size_t(ELEMENT_SLOTS_AT) + 8 * std::size_t(length_);
        return;
    }
    size_ = 1;  // a null record, unless the elements can be had
    if (!primitiveType(classRecord->signature[1], element_)) return;
    elements_.emplace(jni, static_cast<jarray>(array), classRecord->signature[1]);
    if (elements_->get() == nullptr) {
        // A pending Java exception would make most later JNI calls illegal. The size stays 1, so
        // write() puts a single TAG_NULL.
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        return;
    }
    // Tag, length and elements: an int[5] takes 1 + 4 + 20 = 25 bytes. An empty array still takes
    // 5, so a size of 1 can only mean the null record.
    size_ = 1 + 4 + std::size_t(length_) * std::size_t(element_.width);
}

void ArrayContents::write(Walker& walker) const {
    if (size_ == 0) return;
    if (references_) {
        walker.putByte(TAG_OBJECT_ARRAY);
        walker.putLong(classRecord_->classOffset);
        walker.putInt(length_);
        for (jsize i = 0; i < length_; ++i) walker.putLong(UNWRITTEN_REF);
        return;
    }
    if (size_ == 1) {
        walker.putByte(TAG_NULL);
        return;
    }
    walker.putByte(element_.tag + 10);
    walker.putInt(length_);
    walker.put(elements_->get(), size_ - 1 - 4);
}

void writeArrayElements(Walker& walker, const JObject* record, jobject array,
                        const JClass* classRecord, int depth) {
    JNIEnv* jni = walker.jni;
    auto* elements = static_cast<jobjectArray>(array);
    const jsize length = jni->GetArrayLength(elements);
    const char* elementSignature = classRecord->signature + 1;
    // The object record has no slots, so the array record starts OBJECT_SLOTS_AT bytes in and its
    // slots another 13 bytes on.
    std::int64_t cursor = record->fileOffset() + OBJECT_SLOTS_AT + ELEMENT_SLOTS_AT;
    for (jsize i = 0; i < length; ++i) {
        jobject element = jni->GetObjectArrayElement(elements, i);
        std::int64_t offset = 0;
        if (element != nullptr) {
            // writeValue lets the element's reference go.
            offset = writeValue(walker, MODE_REFERENCE, element, nullptr, elementSignature, nullptr,
                                0, 0, depth);
            // The slot then gets 0, the same value as for a null element.
            if (offset == 0) say("Found left over ref\n");
        }
        walker.dump.file()->patchLong(cursor, offset);
        cursor += 8;
    }
}

}  // namespace peldor
