// Method lists: every method of a class with its local variable and line
// number tables, so that frames can be resolved to names, locals and lines.
#include "agent.h"
#include "dump.h"
#include "jvmtiMemory.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

namespace {

// Writes the entry count and then the entries. A failed fetch is written as count 0, so it reads
// like an empty table and the records after it keep their place.
void writeLocalVariableTable(DumpFile* dumpFile, jmethodID method) {
    LocalVariableTable table;
    if (!table.fetch(method)) {
        writeInt(0, dumpFile);
        return;
    }
    writeInt(table.count, dumpFile);
    for (jint i = 0; i < table.count; ++i) {
        const jvmtiLocalVariableEntry& entry = table.entries[i];
        writeString(entry.name, dumpFile);
        writeString(entry.signature, dumpFile);
        // The generic signature is null for a variable without a generic type; a single blank
        // fills its place, so each entry has the same sequence of values.
        writeString(entry.generic_signature != nullptr ? entry.generic_signature : " ", dumpFile);
        writeInt(entry.length, dumpFile);
        writeInt(entry.slot, dumpFile);
        writeLong(entry.start_location, dumpFile);
    }
}

// Same form as the variable table: a count, then that many pairs of line and start location. JVMTI
// refuses a native method here, which gives count 0. The array holder frees the table on both ways
// out.
void writeLineNumberTable(jvmtiEnv* jvmti, DumpFile* dumpFile, jmethodID method) {
    jint count = 0;
    JvmtiArray<jvmtiLineNumberEntry> table;
    if (jvmti->GetLineNumberTable(method, &count, table.out()) != JVMTI_ERROR_NONE) {
        writeInt(0, dumpFile);
        return;
    }
    writeInt(count, dumpFile);
    for (jint i = 0; i < count; ++i) {
        writeInt(table[i].line_number, dumpFile);
        writeLong(table[i].start_location, dumpFile);
    }
}

}  // namespace

// Writes the tag and the count, then one entry per method, each opened by the tag again: two
// methods give three tags. Within an entry the order is fixed: id, three strings, modifiers,
// variable table, line table.
int writeMethods(Walker& walker, jclass klass) {
    jvmtiEnv* const jvmti = walker.dump.agent.jvmti;
    DumpFile* dumpFile = walker.dump.dumpFile;
    writeByte(TAG_METHOD, dumpFile);
    jint count = 0;
    JvmtiArray<jmethodID> methods;
    if (jvmti->GetClassMethods(klass, &count, methods.out()) != JVMTI_ERROR_NONE) {
        // JVMTI refuses the methods of a class that is not yet prepared, for example. The count is
        // set back to 0 so that the list written is empty and the loop reads nothing from the
        // array.
        methods.reset();
        count = 0;
    }
    writeInt(count, dumpFile);
    for (jint i = 0; i < count; ++i) {
        jmethodID method = methods[i];
        writeByte(TAG_METHOD, dumpFile);
        JvmtiString name, signature, generic;
        writeLong(idAsLong(method), dumpFile);
        if (jvmti->GetMethodName(method, name.out(), signature.out(), generic.out()) ==
            JVMTI_ERROR_NONE) {
            writeString(name ? name.get() : "Missing", dumpFile);
            writeString(signature ? signature.get() : "Missing", dumpFile);
            writeString(generic ? generic.get() : " ", dumpFile);
        } else {
            // The entry keeps its form: a name, a signature and a generic signature.
            writeString("Missing", dumpFile);
            writeString("Missing", dumpFile);
            writeString(" ", dumpFile);
        }
        // Given back before the two tables are fetched, so that the strings and the tables of a
        // method are not held at the same time.
        name.reset();
        signature.reset();
        generic.reset();
        jint modifiers = 0;
        jvmti->GetMethodModifiers(method, &modifiers);
        writeInt(modifiers, dumpFile);
        writeLocalVariableTable(dumpFile, method);
        writeLineNumberTable(jvmti, dumpFile, method);
    }
    return 1;
}

}  // namespace peldor
