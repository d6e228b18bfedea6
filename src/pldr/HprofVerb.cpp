// pldr hprof: a dump as an HPROF heap dump, for the heap analysers.
#include <cstdio>
#include <optional>
#include <string>

#include "Output.h"
#include "Verbs.h"
#include "pldr/Dump.h"
#include "pldr/Hprof.h"

namespace pldrcli {
namespace {

// Converts a dump to an HPROF file and prints one line of statistics. The input is opened first,
// then the output, so an unreadable dump never touches the output path. The converter writes to
// the stream of an OutputFile, and only commit, called after a complete conversion, puts the
// result in place. A failure at any step returns early with its own status and without the
// statistics line.
int run(const Verb& verb, const Args& a) {
    if (a.positional.size() != 2) return usageError(verb, "hprof takes FILE and OUT.hprof");
    const std::string& in = a.positional[0];
    const std::string& out = a.positional[1];
    // Streaming suits a converter that reads the dump in file order and should not need memory in
    // proportion to the number of objects.
    std::optional<pldr::Dump> d = openDump(in, pldr::OpenMode::Streaming);
    if (!d) return 2;
    int exit = 0;
    // When the output is refused, no OutputFile comes back and open has put the status to return
    // into exit. Without --force an existing file is one such case.
    std::optional<OutputFile> file = OutputFile::open(verb, in, out, a.has("force"), exit);
    if (!file) return exit;
    pldr::Expected<pldr::HprofStats> s = pldr::writeHprof(*d, file->stream(), out);
    // Returning here skips commit, so a half-written heap dump never appears under the name the
    // user gave.
    if (!s) {
        // The offset tells which file the error is about. One with an offset, say 4096, lies at
        // that place in the dump, so the line names the input and uses the full message. With
        // offset 0 there is no place in the dump to point to, so the line names the output and
        // gives only the bare reason.
        const pldr::Error& e = s.error();
        std::fprintf(stderr, "pldr hprof: %s: %s\n", e.offset ? in.c_str() : out.c_str(),
                     e.offset ? e.message().c_str() : e.what.c_str());
        return 1;
    }
    std::string error;
    // commit returns 0 on success; any other value is the exit status, and the reason is in error.
    // Its result must be checked, as writing all records without an error does not yet mean that
    // the file has its final name.
    if (int failed = file->commit(error)) {
        std::fprintf(stderr, "pldr hprof: %s\n", error.c_str());
        return failed;
    }
    // Printed only after commit, so a script that sees this line can rely on the file being there.
    // Two numbers are sums: classes adds the synthetic ones to those with a record (500 and 8
    // print as 508), and arrays adds object arrays and primitive arrays.
    std::printf(
        "hprof: %s %llu bytes, classes=%llu instances=%llu arrays=%llu roots=%llu threads=%llu "
        "frames=%llu (primitive locals left out: %llu)\n",
        out.c_str(), static_cast<unsigned long long>(s->bytes),
        static_cast<unsigned long long>(s->classes + s->syntheticClasses),
        static_cast<unsigned long long>(s->instances),
        static_cast<unsigned long long>(s->objectArrays + s->primitiveArrays),
        static_cast<unsigned long long>(s->roots), static_cast<unsigned long long>(s->threads),
        static_cast<unsigned long long>(s->frames),
        static_cast<unsigned long long>(s->primitiveLocals));
    return 0;
}

}  // namespace

// The format list is empty because the result is a file and the report a single text line. force
// has no short letter and takes no value; run only asks whether it was given. The help describes
// how records are mapped and what is left out, so it has to change along with the converter.
const Verb HPROF_VERB = {
    "hprof",
    "convert to an HPROF heap dump (VisualVM, Eclipse MAT)",
    "usage: pldr hprof [--force] FILE OUT.hprof\n"
    "\n"
    "Writes OUT.hprof, an HPROF heap dump (\"JAVA PROFILE 1.0.2\", 8-byte identifiers)\n"
    "that VisualVM, Eclipse MAT and other heap analysers open. The dump is read in\n"
    "file order, twice; memory grows with its classes and threads, not its objects.\n"
    "\n"
    "Identifiers are offsets in FILE: an object or array is the offset of its record,\n"
    "a class that of its class record, a stack frame that of its frame record; so\n"
    "`pldr show FILE ID` shows what the analyser names. Names and the classes of\n"
    "primitive arrays that FILE has no class record of get identifiers above FILE's size.\n"
    "\n"
    "What goes where:\n"
    "  class record      LOAD CLASS and CLASS DUMP: superclass, loader object, instance\n"
    "                    fields in the class's order, static fields with their values\n"
    "  object record     INSTANCE DUMP, values own class first, then each superclass\n"
    "  array record      OBJ ARRAY DUMP or PRIM ARRAY DUMP\n"
    "  thread            ROOT THREAD OBJECT, and a STACK TRACE of STACK FRAMEs with the\n"
    "                    method's name and signature, the source file and the line\n"
    "                    (-3 for a native method, -1 where no line is known)\n"
    "  live local        ROOT JAVA FRAME of its thread at its frame depth, when it holds\n"
    "                    an object or an array\n"
    "  owned or awaited  ROOT MONITOR USED\n"
    "  monitor\n"
    "  every class       ROOT STICKY CLASS (see below)\n"
    "  class loader      ROOT UNKNOWN for the loader object (the dump holds it as a root)\n"
    "\n"
    "Instance sizes are an estimate, the same one `pldr retained` uses: a 64-bit JVM\n"
    "without compressed references, a 16-byte header plus the fields of the class\n"
    "chain (references 8 bytes, primitives their Java width), not rounded up; arrays,\n"
    "which analysers size themselves, come to a 20-byte header (with the length) plus\n"
    "the elements, rounded up to 8.\n"
    "\n"
    "What HPROF cannot carry:\n"
    "  - primitive locals (HPROF roots name objects only): left out, as are the names\n"
    "    of locals; the frame and its line stay in the stack trace\n"
    "  - thread states, priorities and which thread holds which monitor\n"
    "  - the link between a class and its java.lang.Class object: the dump has none,\n"
    "    so a java.lang.Class object with a record of its own is an ordinary instance\n"
    "    of java.lang.Class, apart from the CLASS DUMP, and a class whose java.lang.Class\n"
    "    object has no record is only its CLASS DUMP. For the same reason a class loader's\n"
    "    class list does not reach its classes, so every class is made a sticky-class\n"
    "    root, not only those of the bootstrap loader: otherwise analysers would drop\n"
    "    the static values of application classes as unreachable\n"
    "  - the elements of an array held in a field of a non-array type (the dump writes\n"
    "    no elements for it): an array of length 0\n"
    "\n"
    "Output: one line,\n"
    "  hprof: OUT.hprof BYTES bytes, classes=C instances=I arrays=A roots=R threads=T\n"
    "         frames=F (primitive locals left out: P)\n"
    "OUT.hprof is written under a temporary name in its directory, 0600, and takes\n"
    "its name when complete; nothing is left when the conversion fails or is\n"
    "interrupted. It is never FILE, by whatever name; a symbolic link under its name\n"
    "is not followed, and an existing file is replaced only with --force.\n"
    "\n"
    "Exit status: 0 written, 1 the dump cannot be converted (with the offset and the\n"
    "reason on stderr; nothing is written), 2 unreadable, a wrong command line, or\n"
    "OUT.hprof refused (one line on stderr: \"pldr hprof: refusing to write OUT.hprof: ...\").\n",
    {{"force", 0, false}},
    {},
    run,
};

}  // namespace pldrcli
