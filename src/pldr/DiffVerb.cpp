// pldr diff --content: whether two dumps hold the same content, wherever in
// their files the records stand.
#include <cstdio>
#include <string>

#include "Verbs.h"
#include "pldr/Diff.h"
#include "pldr/Text.h"

namespace pldrcli {

namespace {

int run(const Verb& verb, const Args& a) {
    if (a.positional.size() != 2) return usageError(verb, "diff takes two FILEs");
    if (!a.has("content")) return usageError(verb, "diff compares --content only");
    uint64_t keep = 20;
    if (!numberOption(a, "max", keep)) return usageError(verb, "--max takes a number");
    std::optional<pldr::Dump> first = openDump(a.positional[0]);
    if (!first) return 2;
    std::optional<pldr::Dump> second = openDump(a.positional[1]);
    if (!second) return 2;
    pldr::Expected<pldr::ContentComparison> c =
        pldr::compareContent(*first, *second, static_cast<size_t>(keep));
    if (!c) {
        std::fprintf(stderr, "pldr diff: %s\n", c.error().message().c_str());
        return 2;
    }
    for (const pldr::ContentDifference& d : c->differences) {
        printLine(pldr::validUtf8(d.where) + ": " + pldr::validUtf8(d.what));
    }
    if (c->differenceCount > c->differences.size()) {
        printLine("... " + std::to_string(c->differenceCount - c->differences.size()) +
                  " more differences");
    }
    const std::string counts =
        std::to_string(c->threads) + " threads, " + std::to_string(c->objects) + " objects, " +
        std::to_string(c->classes) + " classes, " + std::to_string(c->loaders) + " loaders";
    if (c->same()) {
        printLine("same content: " + counts);
        return 0;
    }
    printLine(std::to_string(c->differenceCount) + " differences (compared " + counts + ")");
    return 1;
}

}  // namespace

const Verb kDiffVerb = {
    "diff",
    "whether two dumps hold the same content (--content)",
    "usage: pldr diff --content [--max=N] FILE1 FILE2\n"
    "\n"
    "Compares what two dumps hold, not where it stands in their files: the same\n"
    "threads in the same order with the same states, monitors and frames, the same\n"
    "live locals with the same values, and behind every reference an object of the\n"
    "same class with the same field values, arrays with the same elements, the same\n"
    "classes (fields, methods, local variable and line tables, static values) and\n"
    "loaders. Records are paired where the two walks from the threads, classes and\n"
    "loaders first meet them; a reference that leads to another pair later is a\n"
    "difference. Method and field identifiers are compared too, so the two dumps\n"
    "must come from the same JVM run.\n"
    "\n"
    "Output: the first N differences (default 20), one a line,\n"
    "  WHERE: WHAT\n"
    "then \"same content: T threads, O objects, C classes, L loaders\" (exit 0), or\n"
    "\"D differences (compared ...)\" (exit 1).\n"
    "Options: --content (required), -m/--max N.\n",
    {{"content", 0, false}, {"max", 'm', true}},
    {},
    run,
};

}  // namespace pldrcli
