// Method lists: every method of a class with its local variable and line
// number tables, so that frames can be resolved to names, locals and lines.
#include "base/Agent.h"
#include "dump/Dump.h"
#include "file/DumpFormat.h"
#include "jvm/JvmtiMemory.h"
#include "writers/Writers.h"

namespace peldor {

namespace {

// A method without a readable table gets a count of 0, the same as an empty one, so the line
// number table still follows where it is expected.
void writeLocalVariableTable(Walker& walker, jvmtiEnv* jvmti, jmethodID method) {
    LocalVariableTable table(jvmti);
    if (!table.fetch(method)) {
        walker.putInt(0);
        return;
    }
    walker.putInt(table.count);
    for (jint i = 0; i < table.count; ++i) {
        const jvmtiLocalVariableEntry& entry = table.entries[i];
        walker.putString(entry.name);
        walker.putString(entry.signature);
        // One space stands for no generic signature, as in the other records.
        walker.putString(entry.generic_signature != nullptr ? entry.generic_signature : " ");
        walker.putInt(entry.length);
        walker.putInt(entry.slot);
        walker.putLong(entry.start_location);
    }
}

// The JVM gives no table for native methods or for classes compiled without line numbers. Both are
// written as a count of 0.
void writeLineNumberTable(Walker& walker, jvmtiEnv* jvmti, jmethodID method) {
    jint count = 0;
    JvmtiArray<jvmtiLineNumberEntry> table(jvmti);
    if (jvmti->GetLineNumberTable(method, &count, table.out()) != JVMTI_ERROR_NONE) {
        walker.putInt(0);
        return;
    }
    walker.putInt(count);
    for (jint i = 0; i < count; ++i) {
        walker.putInt(table[i].line_number);
        walker.putLong(table[i].start_location);
    }
}

}  // namespace

// TAG_METHOD opens the list and also each entry: two methods give the tag, the count 2, then twice
// the tag and an entry. If the methods cannot be listed, the count is 0. addClass calls this in
// the middle of a class record, so nothing here may append other records.
void writeMethods(Walker& walker, jclass klass) {
    jvmtiEnv* const jvmti = walker.dump.agent().jvmti;
    walker.putByte(TAG_METHOD);
    jint count = 0;
    JvmtiArray<jmethodID> methods(jvmti);
    if (jvmti->GetClassMethods(klass, &count, methods.out()) != JVMTI_ERROR_NONE) {
        methods.reset();
        count = 0;
    }
    walker.putInt(count);
    for (jint i = 0; i < count; ++i) {
        jmethodID method = methods[i];
        walker.putByte(TAG_METHOD);
        JvmtiString name(jvmti), signature(jvmti), generic(jvmti);
        // writeFrame writes the same id for a frame's method, which ties the frame to this entry.
        walker.putId(method);
        if (jvmti->GetMethodName(method, name.out(), signature.out(), generic.out()) ==
            JVMTI_ERROR_NONE) {
            walker.putString(name ? name.get() : "Missing");
            walker.putString(signature ? signature.get() : "Missing");
            walker.putString(generic ? generic.get() : " ");
        } else {
            // The entry keeps its form: a name, a signature and a generic signature.
            walker.putString("Missing");
            walker.putString("Missing");
            walker.putString(" ");
        }
        // Frees the strings before the tables are fetched, so that less JVMTI memory is held at
        // once.
        name.reset();
        signature.reset();
        generic.reset();
        // Stays 0 if the JVM cannot tell the modifiers.
        jint modifiers = 0;
        jvmti->GetMethodModifiers(method, &modifiers);
        walker.putInt(modifiers);
        writeLocalVariableTable(walker, jvmti, method);
        writeLineNumberTable(walker, jvmti, method);
    }
}

}  // namespace peldor
