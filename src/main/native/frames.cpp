// Frame records: the method a frame executes, its declaring class, and the
// frame's live local variables with their values.
#include "abandon.h"
#include "agent.h"
#include "dump.h"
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

std::int64_t writeFrame(Dump& dump, int index, jvmtiFrameInfo* frame, jthread* thread) {
    DumpFile* file = dump.dumpFile;
    JvmtiString name;
    if (dump.agent.jvmti->GetMethodName(frame->method, name.out(), nullptr, nullptr) !=
        JVMTI_ERROR_NONE) {
        name.reset();
    }
    jclass declaringClass = nullptr;
    jvmtiError err = dump.agent.jvmti->GetMethodDeclaringClass(frame->method, &declaringClass);
    if (err != JVMTI_ERROR_NONE) abandonDump("Unexpected JVMTI error %d \n", err);

    std::int64_t classOffset = 0;
    if (declaringClass != nullptr) {
        const JClass* record = addClass(dump.walker(), declaringClass);
        dump.jni->DeleteLocalRef(declaringClass);
        classOffset = record != nullptr ? record->classOffset : 0;
    }

    const std::int64_t offset = file->end();
    writeByte(TAG_FRAME, file);
    writeLong(idAsLong(frame->method), file);
    writeString(name ? name.get() : "Missing", file);
    writeLong(classOffset, file);
    writeLocals(dump, frame->method, frame->location, thread, index);
    return offset;
}

int writeLocals(Dump& dump, jmethodID method, jlocation location, jthread* thread, int index) {
    DumpFile* file = dump.dumpFile;
    if (location == -1) {
        writeByte(TAG_NO_LOCATION, file);
        return 0;
    }
    if (!dump.agent.canReadLocals) {
        // The JVM gives no locals (an agent attached to it later): the list
        // holds none, and the frame keeps its location, which is its line.
        writeByte(TAG_LOCALS, file);
        writeLong(location, file);
        writeInt(0, file);
        return 1;
    }
    LocalVariableTable table;
    if (!table.fetch(method)) {
        writeByte(TAG_NO_LOCALS, file);
        return 0;
    }
    writeByte(TAG_LOCALS, file);
    writeLong(location, file);
    jint live = 0;
    for (jint i = 0; i < table.count; ++i) live += isLive(table.entries[i], location) ? 1 : 0;
    writeInt(live, file);
    // Each live local: its slot number and the offset of its value.
    std::int64_t entryAt = file->end();
    for (jint i = 0; i < live; ++i) {
        writeInt(0, file);
        writeLong(UNWRITTEN_REF, file);
    }

    for (jint i = 0; i < table.count; ++i) {
        const jvmtiLocalVariableEntry& entry = table.entries[i];
        if (!isLive(entry, location)) continue;
        file->patchInt(entryAt, entry.slot);
        std::int64_t value = writeValue(dump, MODE_LOCAL, nullptr, nullptr, entry.signature,
                                        *thread, index, entry.slot, 0);
        file->patchLong(entryAt + 4, value);
        entryAt += 12;
    }
    return 1;
}

}  // namespace peldor
