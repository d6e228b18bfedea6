/*
 * Runs pldr on a test's dumps and compares all that it prints with a stored text file. Each case's
 * DUMP and DUMP2 are swapped for real paths before the run and swapped back in the output, so the
 * stored text doesn't depend on where the temporary files lie. With PLDR_WRITE_GOLDEN set, the
 * file is written first and then compared.
 */
#include "Golden.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Cli.h"
#include "Files.h"

namespace dumptest {

namespace {

// An empty text is found at every position, so without the guard the loop would never end. The
// search goes on after the inserted text, which is therefore not searched again.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// With the dumps' paths (which name the test's temporary files) as DUMP and DUMP2.
std::string seen(const std::vector<std::string>& args, const std::string& path,
                 const std::string& second) {
    std::vector<std::string> real;
    for (const std::string& a : args)
        real.push_back(a == "DUMP" ? path : a == "DUMP2" ? second : a);
    PldrRun run = runPldr(real);
    std::string text = run.out + "-- exit " + std::to_string(run.code) + "\n" + run.err;
    // The longer first, should one path begin with the other.
    if (second.size() > path.size()) replaceAll(text, second, "DUMP2");
    // Replacing a short path first would spoil a longer one that begins with it: "a.pldr.missing"
    // would turn into "DUMP.missing".
    replaceAll(text, path, "DUMP");
    replaceAll(text, second, "DUMP2");
    return text;
}

}  // namespace

void expectGolden(const std::vector<Golden>& cases, const std::string& path,
                  const std::string& second) {
    // Being set is enough, whatever the value. Such a run compares each file with what was just
    // written to it, so it can't reveal a changed output.
    const bool write = std::getenv("PLDR_WRITE_GOLDEN") != nullptr;
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.name);
        const std::string file = std::string(PLDR_GOLDEN_DIR) + "/" + g.name + ".txt";
        const std::string text = seen(g.args, path, second);
        if (write) testsupport::writeText(file, text);
        EXPECT_EQ(text, testsupport::readText(file)) << "golden/" << g.name << ".txt";
    }
}

// Needs at least the verb in args. {"show", "DUMP", "32"} also gives {"show", "--format=json",
// "DUMP", "32"}: the option goes right after the verb and the rest keeps its order.
std::vector<Golden> inBothFormats(const std::vector<Golden>& cases) {
    std::vector<Golden> both;
    for (const Golden& g : cases) {
        both.push_back(g);
        Golden json{g.name + ".json", {g.args[0], "--format=json"}};
        json.args.insert(json.args.end(), g.args.begin() + 1, g.args.end());
        both.push_back(json);
    }
    return both;
}

}  // namespace dumptest
