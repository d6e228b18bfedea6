// pldr verify: the walk over everything reachable, with its checks.
#include <string>

#include "Verbs.h"
#include "pldr/Verify.h"

namespace pldrcli {
namespace {

using namespace pldr;

std::string counts(const Counts& c) {
    return "threads=" + std::to_string(c.threads) + " frames=" + std::to_string(c.frames) +
           " classes=" + std::to_string(c.classes) + " loaders=" + std::to_string(c.loaders) +
           " objects=" + std::to_string(c.objects) + " arrays=" + std::to_string(c.arrays) +
           " values=" + std::to_string(c.values);
}

// Options and the file count are checked before the dump is opened, so a wrong command line costs
// no reading. A dump that cannot be opened gives 2, which keeps it apart from the 1 of a dump that
// was read and found invalid.
int run(const Verb& verb, const Args& a) {
    uint64_t maxErrors = 100;
    if (!numberOption(a, "max-errors", maxErrors))
        return usageError(verb, "--max-errors takes a number");
    if (a.positional.size() != 1) return usageError(verb, "verify takes one FILE");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    uint64_t printed = 0;
    VerifyOptions opt;
    opt.keep = 0;
    // Problems are printed as they are reported, and the callback holds references to printed and
    // maxErrors, which both outlive the call to verify.
    opt.report = [&](const Diagnostic& dg) {
        // A limit of 0 means no limit. Reports past the limit are dropped here without stopping
        // the walk, so the totals below still cover the whole dump.
        if (maxErrors == 0 || printed < maxErrors) {
            printLine(dg.text());
            ++printed;
        }
    };
    VerifyResult r = verify(*d, opt);
    // The comparison also guards the unsigned subtraction. With 250 errors and the default limit
    // of 100, the line says 150 more; when everything was printed it is left out.
    if (r.index.errors > printed)
        printLine("... and " + std::to_string(r.index.errors - printed) + " more errors");
    printLine("verify: " + counts(r.index.counts) + " errors=" + std::to_string(r.index.errors));
    // The exit status comes from the result of the walk, not from the number of lines printed, so
    // a small --max-errors does not change it.
    return r.clean() ? 0 : 1;
}

}  // namespace

const Verb VERIFY_VERB = {
    "verify",
    "check every record reachable from the thread list",
    "usage: pldr verify [--max-errors=N] FILE\n"
    "\n"
    "Walks everything reachable from the thread list, the classes and the loaders\n"
    "and checks the rules of the file layouts: tags and bounds of every record, no\n"
    "UNWRITTEN_REF placeholder left in a slot, slot counts against the class chain,\n"
    "every value against the signature of its field or local, the class of a\n"
    "referenced object against the declared type where that can be known, and the\n"
    "order of the records: a value record (a primitive value, a null, an array)\n"
    "after the record whose slot holds it, an array's elements and a class's\n"
    "ancestors before it, one class record per class and loader.\n"
    "\n"
    "Output: one line per problem, at most N of them (default 100, 0 for all):\n"
    "  offset 1234: slot 2 of object 1200 (field count I of Foo): expected 5 (TAG_INT) ...\n"
    "then, when problems were left out, \"... and K more errors\", and last:\n"
    "  verify: threads=T frames=F classes=C loaders=L objects=O arrays=A values=V errors=E\n"
    "Exit status: 0 clean, 1 invalid, 2 unreadable (with a message on stderr).\n",
    {{"max-errors", 'm', true}},
    {},
    run,
};

}  // namespace pldrcli
