// Arrays reached as objects. An array held by a reference whose declared type
// is not an array type (an Object field, an element of an Object[], a local
// of type Object) gets an object record of its array class with no slots.
// Under peldor.arrays=all its contents follow that record at once, as the
// array record an array field would get:
//
//   object record   TAG_OBJECT, class offset, slot count 0
//   array record    a primitive array record with its elements, or
//                   TAG_OBJECT_ARRAY, class offset (the same class), length,
//                   one slot per element (patched when the object comes off
//                   objectQueue; 0 for a null element)
//
// or, when the elements cannot be had, a single TAG_NULL byte. Nothing
// points at that array record: the object record's offset stands for the
// array. A dump written so says it right after the thread list, in a byte
// array record nothing points at either, holding the 17 characters
// "peldor.arrays=all".
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "dump/Records.h"
#include "writers/PrimitiveArrays.h"

namespace peldor {

class Dump;
class Walker;

constexpr char ARRAYS_MARKER[] = "peldor.arrays=all";

// The marker record, at the file's end (right after the thread list).
void writeArraysMarker(Walker& walker);

// True for a class whose objects carry an array record after their object
// record in this dump.
bool carriesContents(const Dump& dump, const JClass* classRecord);
// Of those, the arrays whose elements are references: their slots are
// written when the object comes off objectQueue.
bool carriesElementSlots(const Dump& dump, const JClass* classRecord);

// The array record of an array reached as an object, read before its object
// record is begun, since the two are written as one.
class ArrayContents {
  public:
    // Nothing to write unless the dump carries contents for the class.
    ArrayContents(Walker& walker, jobject array, const JClass* classRecord);
    ArrayContents(const ArrayContents&) = delete;
    ArrayContents& operator=(const ArrayContents&) = delete;

    // Bytes the array record takes; 0 when there is none.
    std::size_t size() const { return size_; }
    // Writes them where the object record left off.
    void write(Walker& walker) const;

  private:
    const JClass* classRecord_ = nullptr;
    jsize length_ = 0;
    bool references_ = false;
    PrimitiveType element_{};
    std::optional<PrimitiveElements> elements_;
    std::size_t size_ = 0;
};

// The elements of an array of references reached as an object, its record
// at `record`: each written as an array element is, its offset patched into
// the array record's slot.
void writeArrayElements(Walker& walker, const JObject* record, jobject array,
                        const JClass* classRecord, int depth);

}  // namespace peldor
