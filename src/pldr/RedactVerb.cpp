// pldr redact: a copy of a dump that can be shared.
#include <cstdio>
#include <optional>
#include <string>

#include "Output.h"
#include "Verbs.h"
#include "pldr/Dump.h"
#include "pldr/Redact.h"

namespace pldrcli {
namespace {

// The command line is checked in full before a file is touched; then come input, output, redaction
// and commit. Returning between OutputFile::open and commit leaves `file` to its destructor, so
// the output's name is not taken.
int run(const Verb& verb, const Args& a) {
    if (a.positional.size() != 2) return usageError(verb, "redact takes FILE and OUT");
    const std::string& in = a.positional[0];
    const std::string& out = a.positional[1];
    pldr::RedactOptions options;
    options.keepPrimitives = a.has("keep-primitives");
    // `all` is searched directly because it holds the list of values given for an option: a
    // repeated --keep adds its patterns to the same options.keep.
    auto keep = a.all.find("keep");
    if (keep != a.all.end()) {
        for (const std::string& value : keep->second) {
            size_t from = 0;
            for (;;) {
                // Cuts one pattern per turn. For "com.acme.*,*.id" the comma is at 10, which gives
                // "com.acme.*"; then `from` is 11 and no comma is found. npos minus `from` is
                // still longer than what is left, so substr takes the rest, "*.id".
                const size_t comma = value.find(',', from);
                std::string pattern = value.substr(from, comma - from);
                // An empty value, a doubled comma and a trailing comma all end here. After a
                // trailing comma `from` equals the size, where substr gives an empty string and
                // does not throw.
                if (pattern.empty()) return usageError(verb, "--keep takes PATTERN[,PATTERN...]");
                options.keep.push_back(pattern);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
    }
    std::optional<pldr::Dump> d = openDump(in, pldr::OpenMode::Streaming);
    if (!d) return 2;
    int exit = 0;
    // Comes after the input is open, so that a dump that cannot be opened leaves no temporary file
    // behind.
    std::optional<OutputFile> file = OutputFile::open(verb, in, out, a.has("force"), exit);
    if (!file) return exit;
    pldr::Expected<pldr::RedactStats> s = pldr::redact(*d, options, file->stream(), out);
    if (!s) {
        // A nonzero offset marks an error at a place in the dump, so the input is named and the
        // full message printed. Offset 0 is taken as trouble on the writing side: the output is
        // named, with the bare reason.
        const pldr::Error& e = s.error();
        std::fprintf(stderr, "pldr redact: %s: %s\n", e.offset ? in.c_str() : out.c_str(),
                     e.offset ? e.message().c_str() : e.what.c_str());
        return 1;
    }
    std::string error;
    // The commit comes before the summary, so the line on standard output is printed only for a
    // file that already has its name.
    if (int failed = file->commit(error)) {
        std::fprintf(stderr, "pldr redact: %s\n", error.c_str());
        return failed;
    }
    std::printf(
        "redact: %s %llu bytes, strings=%llu char[]/byte[]=%llu (%llu elements) values=%llu "
        "primitive arrays=%llu kept=%llu\n",
        out.c_str(), static_cast<unsigned long long>(s->bytes),
        static_cast<unsigned long long>(s->strings), static_cast<unsigned long long>(s->textArrays),
        static_cast<unsigned long long>(s->textElements),
        static_cast<unsigned long long>(s->values),
        static_cast<unsigned long long>(s->primitiveArrays),
        static_cast<unsigned long long>(s->kept));
    return 0;
}

}  // namespace

// The option names are the strings run looks up with has and find; renaming one here alone would
// make run overlook the option.
const Verb REDACT_VERB = {
    "redact",
    "a copy to share: texts and primitive values replaced, the shape kept",
    "usage: pldr redact [--keep-primitives] [--keep=PATTERN[,PATTERN...]]... [--force] FILE OUT\n"
    "\n"
    "Writes OUT, a copy of FILE that holds none of the heap's contents: every char[]\n"
    "and byte[] element is replaced by '*' (so every java.lang.String's text, of the\n"
    "same length, a UTF-16 one as UTF-16), every String's hash is zeroed, and every\n"
    "other primitive value (fields, statics, locals, the elements of other primitive\n"
    "arrays) is zeroed unless --keep-primitives is given. A String's coder stays.\n"
    "Classes, fields, methods, locals and threads keep their names; every record,\n"
    "offset, array length, thread state and monitor stays where it was, so every\n"
    "verb reads OUT as it reads FILE, and `pldr verify OUT` is as clean as FILE.\n"
    "\n"
    "--keep leaves values as they are. PATTERN is a Java name or a glob of one, of a\n"
    "class (com.acme.*, java.lang.String, char[]) or a field (com.acme.Order.id,\n"
    "*.orderId); --keep may be given more than once. An object of a matching class,\n"
    "and a field whose class or Class.field matches, keeps its primitive values and,\n"
    "one reference away, the text of a String, the elements of a primitive array\n"
    "and the value of a boxed primitive it refers to; so do the static fields of a\n"
    "matching class, the locals of a frame of a matching class, and the elements of\n"
    "a matching array.\n"
    "\n"
    "The dump is read in file order, twice. A dump that cannot be read to its end\n"
    "(cut short inside a record) gives no copy: what cannot be read cannot be\n"
    "redacted. OUT is written under a temporary name in its directory, 0600, and\n"
    "takes its name when complete; nothing is left when redaction fails or is\n"
    "interrupted. It is never FILE, by whatever name; a symbolic link under its name\n"
    "is not followed, and an existing file is replaced only with --force.\n"
    "\n"
    "Output: one line,\n"
    "  redact: OUT BYTES bytes, strings=S char[]/byte[]=A (E elements) values=V\n"
    "          primitive arrays=P kept=K\n"
    "(S strings, A arrays of E elements filled, V primitive values and P other\n"
    "primitive arrays zeroed, K values and arrays kept).\n"
    "Exit status: 0 written, 1 the dump cannot be read to its end (with the offset\n"
    "and the reason on stderr; nothing is written), 2 unreadable, a wrong command\n"
    "line, or OUT refused (one line on stderr: \"pldr redact: refusing to write OUT: ...\").\n",
    {{"keep-primitives", 0, false}, {"keep", 'k', true}, {"force", 0, false}},
    {},
    run,
};

}  // namespace pldrcli
