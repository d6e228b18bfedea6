// The value encoder: one typed Java value, read from a local variable, a
// static or instance field or an array element, written as its value record.
#include <vector>

#include "agent.h"
#include "console.h"
#include "dump.h"
#include "memory.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

namespace {

constexpr std::uint8_t TAG_NULL_BYTE = TAG_NULL;

// A limit of 0 means none. With referenceDepth 2, depths 0 and 1 are followed and depth 2 is cut
// off.
bool beyondLimit(int depth) {
    return referenceDepth != 0 && depth >= referenceDepth;
}

// Fetches the reference that `mode` points to. In the local and field modes the caller gets a new
// local reference; in the default mode it gets `target` itself back, so deleting the result
// deletes the caller's own reference.
jobject readReference(JNIEnv* jni, int mode, jobject target, jfieldID field, jthread thread,
                      jint frame, jint slot, bool reportError) {
    jobject value = nullptr;
    switch (mode) {
        case MODE_LOCAL: {
            jvmtiError err = jvmti->GetLocalObject(thread, frame, slot, &value);
            if (err != JVMTI_ERROR_NONE) {
                if (reportError) say("Error getting local object %d\n", err);
                value = nullptr;
            }
            break;
        }
        case MODE_STATIC_FIELD:
            value = jni->GetStaticObjectField(static_cast<jclass>(target), field);
            break;
        case MODE_INSTANCE_FIELD:
            value = jni->GetObjectField(target, field);
            break;
        default:
            value = target;
            break;
    }
    return value;
}

// The eight primitive types: descriptor letter, JNI type, the Name in the JNI
// function names (Get<Name>Field, Get<Name>ArrayElements, ...) and value tag.
#define PELDOR_PRIMITIVE_TYPES(X)       \
    X('B', jbyte, Byte, TAG_BYTE)       \
    X('C', jchar, Char, TAG_CHAR)       \
    X('D', jdouble, Double, TAG_DOUBLE) \
    X('F', jfloat, Float, TAG_FLOAT)    \
    X('I', jint, Int, TAG_INT)          \
    X('J', jlong, Long, TAG_LONG)       \
    X('S', jshort, Short, TAG_SHORT)    \
    X('Z', jboolean, Boolean, TAG_BOOLEAN)

// How a primitive is stored: its value tag, and how many bytes follow that tag.
struct PrimitiveType {
    Tag tag;
    int width;
};

// Expands the type table into one case per letter. False for 'L', '[', '\0' and anything else
// outside the table, and `out` is then left untouched.
bool primitiveType(char type, PrimitiveType& out) {
    switch (type) {
#define PELDOR_CASE(letter, T, Name, tag)         \
    case letter:                                  \
        out = {tag, static_cast<int>(sizeof(T))}; \
        return true;
        PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
        default:
            return false;
    }
}

// A primitive value into an 8-byte buffer, as the value record holds it.
void readPrimitive(JNIEnv* jni, char type, int mode, jobject target, jfieldID field, jthread thread,
                   jint frame, jint slot, void* buffer) {
    // Only meaningful for MODE_STATIC_FIELD, where `target` is the class; the other modes do not
    // use it.
    auto* c = static_cast<jclass>(target);
    switch (mode) {
        case MODE_LOCAL:
            switch (type) {
                case 'J':
                    jvmti->GetLocalLong(thread, frame, slot, static_cast<jlong*>(buffer));
                    break;
                case 'F':
                    jvmti->GetLocalFloat(thread, frame, slot, static_cast<jfloat*>(buffer));
                    break;
                case 'D':
                    jvmti->GetLocalDouble(thread, frame, slot, static_cast<jdouble*>(buffer));
                    break;
                default:
                    // B, C, S, Z and I are all ints in a frame; the record
                    // keeps the low bytes.
                    jvmti->GetLocalInt(thread, frame, slot, static_cast<jint*>(buffer));
                    break;
            }
            break;
        case MODE_STATIC_FIELD:
            switch (type) {
#define PELDOR_CASE(letter, T, Name, tag)                                 \
    case letter:                                                          \
        *static_cast<T*>(buffer) = jni->GetStatic##Name##Field(c, field); \
        break;
                PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
            }
            break;
        case MODE_INSTANCE_FIELD:
            switch (type) {
#define PELDOR_CASE(letter, T, Name, tag)                                \
    case letter:                                                         \
        *static_cast<T*>(buffer) = jni->Get##Name##Field(target, field); \
        break;
                PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
            }
            break;
        default:
            break;  // an element of a primitive type is never asked for this way
    }
}

// Returns what append gives, which callers hand on as the offset of the value.
std::int64_t writeNull(DumpFile* file) {
    return file->append(&TAG_NULL_BYTE, 1);
}

// The elements of a primitive array, fetched once and released without
// copy-back (JNI_ABORT) when they go out of scope, also when a write abandons
// the dump.
class PrimitiveElements {
  public:
    // A `type` outside the table leaves elements_ null, which the destructor takes as nothing to
    // release.
    PrimitiveElements(JNIEnv* jni, jarray array, char type)
        : jni_(jni), array_(array), type_(type) {
        switch (type_) {
#define PELDOR_CASE(letter, T, Name, tag)                                                   \
    case letter:                                                                            \
        elements_ = jni_->Get##Name##ArrayElements(static_cast<T##Array>(array_), nullptr); \
        break;
            PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
        }
    }
    ~PrimitiveElements() {
        if (elements_ == nullptr) return;
        switch (type_) {
#define PELDOR_CASE(letter, T, Name, tag)                                          \
    case letter:                                                                   \
        jni_->Release##Name##ArrayElements(static_cast<T##Array>(array_),          \
                                           static_cast<T*>(elements_), JNI_ABORT); \
        break;
            PELDOR_PRIMITIVE_TYPES(PELDOR_CASE)
#undef PELDOR_CASE
        }
    }
    // A copy would release the same elements a second time.
    PrimitiveElements(const PrimitiveElements&) = delete;
    PrimitiveElements& operator=(const PrimitiveElements&) = delete;

    const void* get() const {
        return elements_;
    }

  private:
    JNIEnv* jni_;
    jarray array_;
    char type_;
    void* elements_ = nullptr;
};

std::int64_t writePrimitiveArray(Dump& dump, jarray array, char type,
                                 const PrimitiveType& element) {
    JNIEnv* jni = dump.jni;
    jsize n = jni->GetArrayLength(array);
    PrimitiveElements elements(jni, array, type);
    if (elements.get() == nullptr) {
        // A failed fetch can leave an OutOfMemoryError pending, and most JNI functions must not be
        // called while an exception is pending.
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        return writeNull(dump.dumpFile);
    }
    DumpFile* file = dump.dumpFile;
    // Taken before the first byte is appended, so it is the offset of the record's tag.
    const std::int64_t position = file->end();
    // An array's tag is its element's tag plus 10.
    writeByte(element.tag + 10, file);
    writeInt(n, file);
    // Widened before multiplying, so that a long[] of 300,000,000 elements gives 2,400,000,000
    // bytes rather than overflowing an int.
    file->append(elements.get(), std::size_t(n) * std::size_t(element.width));
    return position;
}

// Arrays carry no record, so an array that holds itself through nested
// array types is caught by the list of those on the current path.
bool isBeingWritten(Dump& dump, jobject array) {
    // Two local references to one array can differ as pointers, hence IsSameObject. Only the
    // enclosing arrays are listed: an array that merely occurs twice side by side is written
    // twice.
    for (jobject outer : dump.arraysBeingWritten) {
        if (dump.jni->IsSameObject(outer, array)) return true;
    }
    return false;
}

// Keeps `array` on the path for as long as this object lives. Scopes nest with the recursion, so
// pop_back removes the entry that this object pushed, on early exits as well.
struct OnPath {
    OnPath(Dump& dump, jobject array) : path(dump.arraysBeingWritten) { path.push_back(array); }
    ~OnPath() { path.pop_back(); }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;
    std::vector<jobject>& path;
};

// Writes the elements first and collects their offsets in a table, then appends the array's own
// record with that table. The order matters because the table holds offsets that are known only
// once the elements are in the file.
std::int64_t writeObjectArray(Dump& dump, jobjectArray array, int depth) {
    JNIEnv* jni = dump.jni;
    DumpFile* file = dump.dumpFile;
    jclass klass = jni->GetObjectClass(array);
    const JClass* classRecord = addClass(dump, klass);
    if (klass != nullptr) jni->DeleteLocalRef(klass);
    if (classRecord == nullptr || classRecord->signature == nullptr) return writeNull(file);
    // Dropping the leading '[' gives the element type: "[[I" becomes "[I", and
    // "[Ljava/lang/String;" becomes "Ljava/lang/String;". It points into the class record's
    // signature, so it must not be freed here.
    const char* elementSignature = classRecord->signature + 1;
    jsize n = jni->GetArrayLength(array);
    // Zero-filled, so elements skipped below, such as nulls, keep the entry 0.
    auto* table = static_cast<std::int64_t*>(allocZeroed(n, sizeof(std::int64_t)));
    if (table == nullptr) return writeNull(file);
    struct Free {
        void* memory;
        ~Free() { freeMemory(memory); }
    } freeAtEnd{table};

    OnPath onPath(dump, array);
    // Elements of an 'L' type need no check against the path: an Object[] that holds itself is met
    // through addObjectReleasing, which works with object records.
    const bool nestedArrays = elementSignature[0] == '[';
    for (jsize i = 0; i < n; ++i) {
        jobject element = jni->GetObjectArrayElement(array, i);
        if (element == nullptr) continue;
        if (nestedArrays && isBeingWritten(dump, element)) {
            jni->DeleteLocalRef(element);
            continue;  // entry 0: the array holds itself
        }
        // Elements count as one level deeper than their array. With referenceDepth 1, a String[]
        // at depth 0 is written, but its elements are at depth 1 and become null records.
        std::int64_t offset = writeValue(dump, MODE_REFERENCE, element, nullptr, elementSignature,
                                         nullptr, 0, 0, depth + 1);
        // writeValue has released the element's reference.
        if (offset == 0) say("Found left over ref\n");
        table[i] = offset;
    }
    // Taken only now, since the elements written above have moved the end of the file.
    const std::int64_t position = file->end();
    writeByte(TAG_OBJECT_ARRAY, file);
    writeLong(classRecord->classOffset, file);
    writeInt(n, file);
    file->append(table, std::size_t(n) * sizeof(std::int64_t));
    return position;
}

}  // namespace

// Chooses by the first letter of `signature` and returns the file offset that stands for the
// value. `mode` says which of the other arguments count: thread, frame and slot for a local,
// target and field for a field, target alone for a reference already in hand. Object arrays come
// back here for each non-null element that is not already on the path, so this function and
// writeObjectArray recurse into each other.
std::int64_t writeValue(Dump& dump, int mode, jobject target, jfieldID field, const char* signature,
                        jthread thread, jint frame, jint slot, int depth) {
    JNIEnv* jni = dump.jni;
    DumpFile* file = dump.dumpFile;
    const char type = signature != nullptr ? signature[0] : '\0';

    PrimitiveType primitive;
    if (primitiveType(type, primitive)) {
        // Eight bytes hold the widest primitive, and the zero start gives a defined value in
        // MODE_REFERENCE, where nothing is read.
        std::uint64_t buffer = 0;
        if (mode != MODE_REFERENCE) {
            readPrimitive(jni, type, mode, target, field, thread, frame, slot, &buffer);
        }
        const std::int64_t position = file->end();
        writeByte(primitive.tag, file);
        // Only the type's own width is written: 1 byte of the buffer for a boolean, 8 for a long.
        file->append(&buffer, std::size_t(primitive.width));
        return position;
    }

    if (type == 'L') {
        if (beyondLimit(depth)) return writeNull(file);
        jobject value = readReference(jni, mode, target, field, thread, frame, slot, true);
        if (value == nullptr) return writeNull(file);
        // The reference is ours (a field, a local or an array element just read).
        return addObjectReleasing(dump, value, depth + 1)->fileOffset;
    }

    if (type == '[') {
        // For a signature of just "[" this reads the terminating '\0', which matches no component
        // type and ends as a null record.
        const char component = signature[1];
        if (component == 'L' || component == '[') {
            // Checked before the reference is read, so a value beyond the limit costs no JNI or
            // JVMTI call.
            if (beyondLimit(depth)) return writeNull(file);
            jobject array = readReference(jni, mode, target, field, thread, frame, slot, false);
            if (array == nullptr) return writeNull(file);
            std::int64_t offset = writeObjectArray(dump, static_cast<jobjectArray>(array), depth);
            jni->DeleteLocalRef(array);  // arrays carry no record
            return offset;
        }
        // The depth limit is not applied to primitive arrays: they hold no references, so nothing
        // is followed from here.
        PrimitiveType element;
        if (!primitiveType(component, element)) return writeNull(file);
        jobject array = readReference(jni, mode, target, field, thread, frame, slot, false);
        if (array == nullptr) return writeNull(file);
        std::int64_t offset =
            writePrimitiveArray(dump, static_cast<jarray>(array), component, element);
        // The elements were already released when writePrimitiveArray returned, which has to
        // happen while the array reference is still valid.
        jni->DeleteLocalRef(array);
        return offset;
    }

    // Not a type signature: a null record keeps the slot off unrelated bytes.
    return writeNull(file);
}

}  // namespace peldor
