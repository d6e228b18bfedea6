// The value encoder: one typed Java value, read from a local variable, a
// static or instance field or an array element, written as its value record.
#include <new>
#include <unordered_map>
#include <vector>

#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "base/Memory.h"
#include "dump/Dump.h"
#include "file/DumpFormat.h"
#include "writers/PrimitiveArrays.h"
#include "writers/Walk.h"
#include "writers/Writers.h"

namespace peldor {

namespace {

constexpr std::uint8_t TAG_NULL_BYTE = TAG_NULL;

bool beyondLimit(const Agent& agent, int depth) {
    return agent.referenceDepth != 0 && depth >= agent.referenceDepth;
}

jobject readReference(jvmtiEnv* jvmti, JNIEnv* jni, int mode, jobject target, jfieldID field,
                      jthread thread, jint frame, jint slot, bool reportError) {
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

// A primitive value into an 8-byte buffer, as the value record holds it.
void readPrimitive(jvmtiEnv* jvmti, JNIEnv* jni, char type, int mode, jobject target,
                   jfieldID field, jthread thread, jint frame, jint slot, void* buffer) {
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

std::int64_t writeNull(Walker& walker) {
    const std::int64_t position = walker.begin(1);
    walker.putByte(TAG_NULL);
    return position;
}

std::int64_t writePrimitiveArray(Walker& walker, jarray array, char type,
                                 const PrimitiveType& element) {
    JNIEnv* jni = walker.jni;
    jsize n = jni->GetArrayLength(array);
    PrimitiveElements elements(jni, array, type);
    if (elements.get() == nullptr) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        return writeNull(walker);
    }
    const std::size_t bytes = std::size_t(n) * std::size_t(element.width);
    const std::int64_t position = walker.begin(1 + 4 + bytes);
    walker.putByte(element.tag + 10);
    walker.putInt(n);
    walker.put(elements.get(), bytes);
    return position;
}

// Object arrays nested in object arrays are written without recursion: a
// stack of the arrays whose elements are being written, the innermost last.
// The bytes are those of a depth-first walk: an array's class record, then
// its elements' records in index order (a nested array's whole subtree in its
// place), then its own record.
class ArrayWriter {
  public:
    explicit ArrayWriter(Walker& walker) : walker_(walker), jni_(walker.jni) {}
    ~ArrayWriter() {
        while (!stack_.empty()) pop();
    }
    ArrayWriter(const ArrayWriter&) = delete;
    ArrayWriter& operator=(const ArrayWriter&) = delete;

    std::int64_t write(jobjectArray root, int depth);

  private:
    struct Level {
        jobjectArray array;
        bool global;  // the stack holds it by a global reference
        bool owned;   // the writer obtained the reference (all but the root)
        const JClass* classRecord;
        std::int64_t* table;  // element offsets
        jsize length;
        jsize next;           // the next element to write
        std::int64_t latest;  // the last record in the file the array's record must follow
        jsize slotInParent;   // where the parent's table takes this array's offset
        int depth;
        bool hashed;
        jint hash;
    };

    // Starts an array: its class record is written now. False when the
    // array is written as a null record instead (at `offset`).
    bool push(jobjectArray array, bool owned, jsize slotInParent, int depth, std::int64_t& offset,
              const jint* knownHash = nullptr);
    void pop();
    static void setElement(Level& level, jsize index, std::int64_t offset) {
        level.table[index] = offset;
        if (offset > level.latest) level.latest = offset;
    }
    bool onPath(jobject array, bool hashed, jint hash) const;
    void release(jobject reference, bool global) {
        if (global) {
            jni_->DeleteGlobalRef(reference);
        } else {
            jni_->DeleteLocalRef(reference);
        }
    }

    // Past this many levels the stack holds its arrays by global references,
    // so that a deep chain does not pile up local references.
    static constexpr std::size_t LOCAL_LEVELS = 16;

    Walker& walker_;
    JNIEnv* jni_;
    std::vector<Level> stack_;
    std::unordered_multimap<jint, std::size_t> hashes_;  // identity hash -> level
    std::size_t unhashed_ = 0;  // levels whose identity hash could not be read
};

bool ArrayWriter::push(jobjectArray array, bool owned, jsize slotInParent, int depth,
                       std::int64_t& offset, const jint* knownHash) {
    jclass klass = jni_->GetObjectClass(array);
    const JClass* classRecord = addClass(walker_, klass);
    if (klass != nullptr) jni_->DeleteLocalRef(klass);
    if (classRecord == nullptr || classRecord->signature == nullptr) {
        offset = writeNull(walker_);
        return false;
    }
    const jsize n = jni_->GetArrayLength(array);
    auto* table = static_cast<std::int64_t*>(allocZeroed(n, sizeof(std::int64_t)));
    if (table == nullptr) {
        offset = writeNull(walker_);
        return false;
    }
    Level level{array,        false, owned, classRecord,
                table,        n,     0,     classRecord->classOffset,
                slotInParent, depth, false, 0};
    // An array that may hold arrays goes on the path, with its identity hash.
    const bool holdsArrays = classRecord->signature[1] == '[';
    if (holdsArrays && knownHash != nullptr) {
        level.hashed = true;
        level.hash = *knownHash;
    } else if (holdsArrays) {
        level.hashed =
            walker_.dump.agent().jvmti->GetObjectHashCode(array, &level.hash) == JVMTI_ERROR_NONE;
    }
    try {
        if (stack_.size() == stack_.capacity()) stack_.reserve(2 * stack_.capacity() + 16);
        if (holdsArrays && level.hashed) hashes_.emplace(level.hash, stack_.size());
    } catch (const std::bad_alloc&) {
        freeMemory(table);
        abandonDump("Problem with malloc \n");
    }
    if (holdsArrays && !level.hashed) ++unhashed_;
    if (owned && stack_.size() >= LOCAL_LEVELS) {
        jobject global = jni_->NewGlobalRef(array);
        if (global != nullptr) {
            jni_->DeleteLocalRef(array);
            level.array = static_cast<jobjectArray>(global);
            level.global = true;
        }
        // Refused: the local reference stays, which costs only capacity.
    }
    stack_.push_back(level);  // room reserved above
    return true;
}

void ArrayWriter::pop() {
    Level& level = stack_.back();
    if (level.classRecord->signature[1] == '[') {
        if (level.hashed) {
            auto range = hashes_.equal_range(level.hash);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == stack_.size() - 1) {
                    hashes_.erase(it);
                    break;
                }
            }
        } else {
            --unhashed_;
        }
    }
    freeMemory(level.table);
    if (level.owned) release(level.array, level.global);
    stack_.pop_back();
}

// Arrays carry no record, so an array that holds itself through nested
// array types is caught by the arrays on the current path.
bool ArrayWriter::onPath(jobject array, bool hashed, jint hash) const {
    if (hashed) {
        auto range = hashes_.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it) {
            if (jni_->IsSameObject(stack_[it->second].array, array)) return true;
        }
        if (unhashed_ == 0) return false;
    }
    for (const Level& level : stack_) {
        if ((!hashed || !level.hashed) && jni_->IsSameObject(level.array, array)) return true;
    }
    return false;
}

std::int64_t ArrayWriter::write(jobjectArray root, int depth) {
    std::int64_t result = 0;
    if (!push(root, false, 0, depth, result)) return result;
    ArrayHelp* help = arrayHelp(walker_.dump);
    Level& rootLevel = stack_.back();
    const char* rootElements = rootLevel.classRecord->signature + 1;
    const bool nestedElements =
        rootElements[0] == '[' && (rootElements[1] == 'L' || rootElements[1] == '[');
    if (help != nullptr && !nestedElements && rootLevel.length >= ArrayHelp::LEAST_LENGTH) {
        // The helpers' records go after the record whose slot holds the
        // array, as this walker's own do.
        HelpedSlots helped(walker_);
        if (help->writeElements(walker_, rootLevel.array, rootLevel.length, rootElements,
                                rootLevel.depth + 1, rootLevel.table, rootLevel.latest)) {
            rootLevel.next = rootLevel.length;
        }
    }
    while (!stack_.empty()) {
        const std::size_t top = stack_.size() - 1;
        Level& level = stack_[top];
        if (level.next == level.length) {
            // Every element is written: the array's own record.
            const std::size_t bytes = std::size_t(level.length) * sizeof(std::int64_t);
            const std::int64_t position = walker_.beginAfter(1 + 8 + 4 + bytes, level.latest);
            walker_.putByte(TAG_OBJECT_ARRAY);
            walker_.putLong(level.classRecord->classOffset);
            walker_.putInt(level.length);
            walker_.put(level.table, bytes);
            const jsize slot = level.slotInParent;
            pop();
            if (stack_.empty()) {
                result = position;
            } else {
                setElement(stack_.back(), slot, position);
            }
            continue;
        }
        const jsize i = level.next++;
        const int elementDepth = level.depth + 1;
        const char* elementSignature = level.classRecord->signature + 1;
        jobject element = jni_->GetObjectArrayElement(level.array, i);
        if (element == nullptr) continue;
        const bool nested = elementSignature[0] == '[' &&
                            (elementSignature[1] == 'L' || elementSignature[1] == '[');
        if (!nested) {
            // An object (through addObject) or a primitive array: no nesting.
            std::int64_t offset = writeValue(walker_, MODE_REFERENCE, element, nullptr,
                                             elementSignature, nullptr, 0, 0, elementDepth);
            // writeValue has released the element's reference.
            if (offset == 0) say("Found left over ref\n");
            setElement(stack_[top], i, offset);
            continue;
        }
        jint hash = 0;
        const bool hashed =
            walker_.dump.agent().jvmti->GetObjectHashCode(element, &hash) == JVMTI_ERROR_NONE;
        if (onPath(element, hashed, hash)) {
            jni_->DeleteLocalRef(element);
            continue;  // entry 0: the array holds itself
        }
        if (beyondLimit(walker_.dump.agent(), elementDepth)) {
            jni_->DeleteLocalRef(element);
            setElement(stack_[top], i, writeNull(walker_));
            continue;
        }
        std::int64_t offset = 0;
        if (!push(static_cast<jobjectArray>(element), true, i, elementDepth, offset,
                  hashed ? &hash : nullptr)) {
            jni_->DeleteLocalRef(element);
            setElement(stack_[top], i, offset);
        }
    }
    return result;
}

std::int64_t writeObjectArray(Walker& walker, jobjectArray array, int depth) {
    ArrayWriter writer(walker);
    return writer.write(array, depth);
}

}  // namespace

std::int64_t writeValue(Walker& walker, int mode, jobject target, jfieldID field,
                        const char* signature, jthread thread, jint frame, jint slot, int depth) {
    JNIEnv* jni = walker.jni;
    const char type = signature != nullptr ? signature[0] : '\0';

    PrimitiveType primitive;
    if (primitiveType(type, primitive)) {
        std::uint64_t buffer = 0;
        if (mode != MODE_REFERENCE) {
            readPrimitive(walker.dump.agent().jvmti, jni, type, mode, target, field, thread, frame,
                          slot, &buffer);
        }
        const std::int64_t position = walker.begin(1 + std::size_t(primitive.width));
        walker.putByte(primitive.tag);
        walker.put(&buffer, std::size_t(primitive.width));
        return position;
    }

    if (type == 'L') {
        if (beyondLimit(walker.dump.agent(), depth)) return writeNull(walker);
        jobject value = readReference(walker.dump.agent().jvmti, jni, mode, target, field, thread,
                                      frame, slot, true);
        if (value == nullptr) return writeNull(walker);
        // The reference is ours (a field, a local or an array element just read).
        return addObjectReleasing(walker, value, depth + 1)->fileOffset();
    }

    if (type == '[') {
        const char component = signature[1];
        if (component == 'L' || component == '[') {
            if (beyondLimit(walker.dump.agent(), depth)) return writeNull(walker);
            jobject array = readReference(walker.dump.agent().jvmti, jni, mode, target, field,
                                          thread, frame, slot, false);
            if (array == nullptr) return writeNull(walker);
            std::int64_t offset = writeObjectArray(walker, static_cast<jobjectArray>(array), depth);
            jni->DeleteLocalRef(array);  // arrays carry no record
            return offset;
        }
        PrimitiveType element;
        if (!primitiveType(component, element)) return writeNull(walker);
        jobject array = readReference(walker.dump.agent().jvmti, jni, mode, target, field, thread,
                                      frame, slot, false);
        if (array == nullptr) return writeNull(walker);
        std::int64_t offset =
            writePrimitiveArray(walker, static_cast<jarray>(array), component, element);
        jni->DeleteLocalRef(array);
        return offset;
    }

    // Not a type signature: a null record keeps the slot off unrelated bytes.
    return writeNull(walker);
}

}  // namespace peldor
