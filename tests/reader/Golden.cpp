#include "Golden.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Cli.h"
#include "Files.h"

namespace dumptest {

namespace {

// With the dump's path (which names the test's temporary file) as DUMP.
std::string seen(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> real;
    for (const std::string& a : args) real.push_back(a == "DUMP" ? path : a);
    PldrRun run = runPldr(real);
    std::string text = run.out + "-- exit " + std::to_string(run.code) + "\n" + run.err;
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at))
        text.replace(at, path.size(), "DUMP");
    return text;
}

}  // namespace

void expectGolden(const std::vector<Golden>& cases, const std::string& path) {
    const bool write = std::getenv("PLDR_WRITE_GOLDEN") != nullptr;
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.name);
        const std::string file = std::string(PLDR_GOLDEN_DIR) + "/" + g.name + ".txt";
        const std::string text = seen(g.args, path);
        if (write) testsupport::writeText(file, text);
        EXPECT_EQ(text, testsupport::readText(file)) << "golden/" << g.name << ".txt";
    }
}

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
