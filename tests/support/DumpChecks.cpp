/*
 * Turns what the pldr reader reports into GoogleTest failures. These are non-fatal, so the calling
 * test runs on after one and has to check the optional or pointer it was given before using it.
 */
#include "DumpChecks.h"

#include <gtest/gtest.h>
#include <pldr/Verify.h>

#include <map>

namespace testsupport {

std::optional<pldr::Dump> openDump(const std::string& path) {
    pldr::Expected<pldr::Dump> dump = pldr::Dump::open(path);
    if (!dump) {
        ADD_FAILURE() << path << ": " << dump.error().message();
        return std::nullopt;
    }
    return std::move(*dump);
}

std::optional<pldr::Dump> openVerifiedDump(const std::string& path) {
    std::optional<pldr::Dump> dump = openDump(path);
    if (dump) expectVerified(*dump);
    return dump;
}

void expectVerified(const pldr::Dump& dump) {
    pldr::VerifyResult result = pldr::verify(dump);
    std::string problems;
    // Joined one per line, so that a single failure shows all the diagnostics.
    for (const pldr::Diagnostic& d : result.diagnostics) problems += d.text() + "\n";
    EXPECT_TRUE(result.clean()) << problems;
}

void expectOneRecordPerClass(const pldr::Dump& dump) {
    std::map<std::string_view, std::uint64_t> seen;
    for (const pldr::Class* c : dump.classes()) {
        // emplace leaves an existing entry alone, so `it` then points at the first record of that
        // signature: with three records, the second and the third are each reported against the
        // first.
        auto [it, added] = seen.emplace(c->signature, c->offset);
        EXPECT_TRUE(added) << "two class records for " << c->signature << ": at " << it->second
                           << " and " << c->offset;
    }
}

const pldr::Class* classNamed(const pldr::Dump& dump, std::string_view signature) {
    pldr::Expected<const pldr::Class*> c = dump.classBySignature(signature);
    if (!c) {
        ADD_FAILURE() << "no class record for " << signature << ": " << c.error().message();
        return nullptr;
    }
    return *c;
}

// Unlike classNamed, finding none is no failure but a plain 0.
int classCount(const pldr::Dump& dump, std::string_view signature) {
    int n = 0;
    for (const pldr::Class* c : dump.classes()) n += c->signature == signature ? 1 : 0;
    return n;
}

std::optional<pldr::Thread> threadNamed(const pldr::Dump& dump, std::string_view name) {
    pldr::Expected<std::vector<pldr::Thread>> threads = dump.threads();
    if (!threads) {
        ADD_FAILURE() << "threads: " << threads.error().message();
        return std::nullopt;
    }
    for (const pldr::Thread& t : *threads) {
        // The first match wins; a later thread of the same name goes unnoticed.
        if (t.name == name) return t;
    }
    ADD_FAILURE() << "no thread named " << name;
    return std::nullopt;
}

}  // namespace testsupport
