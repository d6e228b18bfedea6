// Frame records: the method a frame executes, its declaring class, and the
// frame's live local variables with their values.
#include "abandon.h"
#include "agent.h"
#include "dumpFile.h"
#include "jvmtiMemory.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

namespace {

// Both ends of a local's range count as live.
bool isLive(const jvmtiLocalVariableEntry& entry, jlocation location) {
    return entry.start_location <= location &&
           location <= entry.start_location + static_cast<jlocation>(entry.length);
}

}  // namespace

std::int64_t writeFrame(int index, jvmtiFrameInfo* frame, jthread* thread) {
    JvmtiString name;
    if (jvmti->GetMethodName(frame->method, name.out(), nullptr, nullptr) != JVMTI_ERROR_NONE) {
        name.reset();
    }
    jclass declaringClass = nullptr;
    jvmtiError err = jvmti->GetMethodDeclaringClass(frame->method, &declaringClass);
    if (err != JVMTI_ERROR_NONE) abandonDump("Unexpected JVMTI error %d \n", err);

    dumpFile->seekEnd();
    std::int64_t classOffset = 0;
    if (declaringClass != nullptr) {
        bool written = false;
        const JClass* record = addClass(declaringClass, &written);
        if (!written) jni->DeleteLocalRef(declaringClass);
        classOffset = record != nullptr ? record->classOffset : 0;
    }
    dumpFile->seekEnd();

    std::int64_t offset = dumpFile->tell();
    writeByte(TAG_FRAME, dumpFile);
    writeLong(idAsLong(frame->method), dumpFile);
    writeString(name ? name.get() : "Missing", dumpFile);
    writeLong(classOffset, dumpFile);
    writeLocals(frame->method, frame->location, thread, index);
    return offset;
}

int writeLocals(jmethodID method, jlocation location, jthread* thread, int index) {
    if (location == -1) {
        writeByte(TAG_NO_LOCATION, dumpFile);
        return 0;
    }
    LocalVariableTable table;
    if (!table.fetch(method)) {
        writeByte(TAG_NO_LOCALS, dumpFile);
        return 0;
    }
    writeByte(TAG_LOCALS, dumpFile);
    writeLong(location, dumpFile);
    jint live = 0;
    for (jint i = 0; i < table.count; ++i) live += isLive(table.entries[i], location) ? 1 : 0;
    writeInt(live, dumpFile);
    std::int64_t cursor = dumpFile->tell();
    for (jint i = 0; i < live; ++i) {
        writeInt(0, dumpFile);
        writeLong(UNWRITTEN_REF, dumpFile);
    }
    const std::int64_t end = cursor + 12 * std::int64_t(live);

    for (jint i = 0; i < table.count; ++i) {
        const jvmtiLocalVariableEntry& entry = table.entries[i];
        if (!isLive(entry, location)) continue;
        dumpFile->seek(cursor);
        writeInt(entry.slot, dumpFile);
        std::int64_t valueSlot = dumpFile->tell();
        dumpFile->seekEnd();
        std::int64_t value = writeValue(MODE_LOCAL, nullptr, nullptr, entry.signature, *thread,
                                        index, entry.slot, 0);
        dumpFile->patchLong(valueSlot, value);
        cursor = valueSlot + 8;
    }
    dumpFile->seek(end);
    return 1;
}

}  // namespace peldor
