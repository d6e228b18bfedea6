// Writes the hand-made dumps of the tests into a folder, as starting inputs
// for the fuzzer (tests/reader/corpus holds the committed copy).
//   pldr_make_corpus DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "Sample.h"

using namespace dumptest;

namespace {
void save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pldr_make_corpus DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    save(dir, "sample.pldr", makeSample().w.bytes);
    save(dir, "sample-char-strings.pldr", makeSample({true}).w.bytes);
    Sample p = makeSample();
    p.w.patch64(p.mainInstance.slot(Sample::BIG_SLOT), PLACEHOLDER);
    save(dir, "sample-placeholder.pldr", p.w.bytes);
    Sample c = makeSample();
    c.w.patch64(c.main.superSlot, static_cast<int64_t>(c.main.offset));
    save(dir, "sample-self-superclass.pldr", c.w.bytes);
    DumpWriter empty;
    empty.threadList(0);
    save(dir, "no-threads.pldr", empty.bytes);
    return 0;
}
