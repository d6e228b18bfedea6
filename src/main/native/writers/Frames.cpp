// Frame records: the method a frame executes, its declaring class, and the
// frame's live local variables with their values.
#include "base/Abandon.h"
#include "base/Agent.h"
#include "dump/Dump.h"
#include "file/DumpFormat.h"
#include "jvm/JvmtiMemory.h"
#include "writers/Writers.h"

namespace peldor {

namespace {

// Both ends of a local's range count as live.
bool isLive(const jvmtiLocalVariableEntry& entry, jlocation location) {
    return entry.start_location <= location &&
           location <= entry.start_location + static_cast<jlocation>(entry.length);
}

}  // namespace

std::int64_t writeFrame(Walker& walker, int index, jvmtiFrameInfo* frame, jthread* thread) {
    jvmtiEnv* const jvmti = walker.dump.agent().jvmti;
    JvmtiString name(jvmti);
    if (jvmti->GetMethodName(frame->method, name.out(), nullptr, nullptr) != JVMTI_ERROR_NONE) {
        name.reset();
    }
    jclass declaringClass = nullptr;
    jvmtiError err = jvmti->GetMethodDeclaringClass(frame->method, &declaringClass);
    if (err != JVMTI_ERROR_NONE) abandonDump("Unexpected JVMTI error %d \n", err);

    std::int64_t classOffset = 0;
    if (declaringClass != nullptr) {
        const JClass* record = addClass(walker, declaringClass);
        walker.jni->DeleteLocalRef(declaringClass);
        classOffset = record != nullptr ? record->classOffset : 0;
    }

    const std::int64_t offset = walker.dump.file()->end();
    walker.putByte(TAG_FRAME);
    walker.putId(frame->method);
    walker.putString(name ? name.get() : "Missing");
    walker.putLong(classOffset);
    writeLocals(walker, frame->method, frame->location, thread, index);
    return offset;
}

int writeLocals(Walker& walker, jmethodID method, jlocation location, jthread* thread, int index) {
    DumpFile* file = walker.dump.file();
    if (location == -1) {
        walker.putByte(TAG_NO_LOCATION);
        return 0;
    }
    if (!walker.dump.agent().canReadLocals) {
        // The JVM gives no locals (an agent attached to it later): the list
        // holds none, and the frame keeps its location, which is its line.
        walker.putByte(TAG_LOCALS);
        walker.putLong(location);
        walker.putInt(0);
        return 1;
    }
    LocalVariableTable table(walker.dump.agent().jvmti);
    if (!table.fetch(method)) {
        walker.putByte(TAG_NO_LOCALS);
        return 0;
    }
    walker.putByte(TAG_LOCALS);
    walker.putLong(location);
    jint live = 0;
    for (jint i = 0; i < table.count; ++i) live += isLive(table.entries[i], location) ? 1 : 0;
    walker.putInt(live);
    // Each live local: its slot number and the offset of its value.
    std::int64_t entryAt = file->end();
    for (jint i = 0; i < live; ++i) {
        walker.putInt(0);
        walker.putLong(UNWRITTEN_REF);
    }

    for (jint i = 0; i < table.count; ++i) {
        const jvmtiLocalVariableEntry& entry = table.entries[i];
        if (!isLive(entry, location)) continue;
        file->patchInt(entryAt, entry.slot);
        std::int64_t value = writeValue(walker, MODE_LOCAL, nullptr, nullptr, entry.signature,
                                        *thread, index, entry.slot, 0);
        file->patchLong(entryAt + 4, value);
        entryAt += 12;
    }
    return 1;
}

}  // namespace peldor
