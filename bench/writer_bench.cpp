// Microbenchmarks of the dump writer: DumpFile and the format's fields, in
// the mix of appends and slot patches that a dump produces.
//
// Every iteration creates a dump file, writes it and closes it, so the cost of
// growing the mapping and cutting the file at the end is included. The files
// go to $PELDOR_BENCH_DIR (default: the current directory) and are deleted
// after each iteration, outside the timed part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "file/DumpFile.h"
#include "file/DumpFormat.h"

namespace {

using peldor::DumpFile;

// The fields of the file format, appended straight to the file: numbers
// little-endian, strings zero-terminated, as the agent's walkers put them.
template <typename T>
void append(DumpFile* file, T value) {
    file->append(&value, sizeof value);
}

void appendString(DumpFile* file, const char* text) {
    file->append(text, std::strlen(text) + 1);
}

std::string benchFileName() {
    const char* dir = std::getenv("PELDOR_BENCH_DIR");
    std::string name = dir != nullptr && *dir != 0 ? dir : ".";
    name += "/writer_bench.";
    name += std::to_string(static_cast<long>(::getpid()));
    name += ".pldr";
    return name;
}

// $PELDOR_BENCH_WRITER picks how the file is held: "mapped", "windowed" (the
// window and patch table of a 32-bit process) or "direct" (windowed, each
// patch behind the window written at once); default: the process's own.
// $PELDOR_BENCH_WINDOW_MB, $PELDOR_BENCH_CACHE_BLOCKS and
// $PELDOR_BENCH_BLOCK_KB change the window's and the cache's sizes.
peldor::DumpFileOptions benchOptions() {
    peldor::DumpFileOptions options;
    const char* writer = std::getenv("PELDOR_BENCH_WRITER");
    const std::string kind = writer != nullptr ? writer : "";
    if (kind == "mapped") options.mode = peldor::FileMode::Mapped;
    if (kind == "windowed" || kind == "direct") options.mode = peldor::FileMode::Windowed;
    if (kind == "direct") options.cacheBlocks = 0;
    if (const char* mb = std::getenv("PELDOR_BENCH_WINDOW_MB")) {
        options.windowBytes = std::strtoull(mb, nullptr, 10) << 20;
    }
    if (const char* blocks = std::getenv("PELDOR_BENCH_CACHE_BLOCKS")) {
        if (kind != "direct") options.cacheBlocks = std::strtoull(blocks, nullptr, 10);
    }
    if (const char* kb = std::getenv("PELDOR_BENCH_BLOCK_KB")) {
        options.blockBytes = std::strtoull(kb, nullptr, 10) << 10;
    }
    return options;
}

DumpFile* openOrSkip(benchmark::State& state, const std::string& name) {
    std::string error;
    DumpFile* file = DumpFile::create(name.c_str(), error, benchOptions());
    if (file == nullptr) state.SkipWithError(("cannot create " + name + ": " + error).c_str());
    return file;
}

void finish(benchmark::State& state, DumpFile* file, const std::string& name, std::int64_t& bytes) {
    bytes += file->end();
    bool ok = file->close();
    delete file;
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
    if (!ok) state.SkipWithError("writing the dump file failed");
}

// Appends only: a stream of small fields, as the class and thread writers
// produce them (tag bytes, ints, longs, short strings).
void BM_AppendPrimitives(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const std::string name = benchFileName();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        DumpFile* file = openOrSkip(state, name);
        if (file == nullptr) return;
        for (std::int64_t i = 0; i < records; ++i) {
            append<std::uint8_t>(file, peldor::TAG_METHOD);
            append<std::int64_t>(file, i);
            appendString(file, "descend");
            appendString(file, "(IILjava/util/concurrent/CountDownLatch;)I");
            append<std::int32_t>(file, static_cast<std::int32_t>(i));
            append<jboolean>(file, JNI_TRUE);
        }
        finish(state, file, name, bytes);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AppendPrimitives)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Object records of four slots, each slot patched `lag` records after the
// record was written, with a 5-byte value appended before each patch: the
// pattern of addObject / writeObjectFields with a breadth-first frontier of
// `lag` objects. A small lag patches in cache; a large one patches pages far
// behind the end of the file.
void BM_PatchLag(benchmark::State& state) {
    const std::int64_t records = 1 << 20;
    const std::int64_t lag = state.range(0);
    const std::string name = benchFileName();
    std::int64_t bytes = 0;
    std::vector<std::int64_t> slots(static_cast<std::size_t>(records));
    for (auto _ : state) {
        DumpFile* file = openOrSkip(state, name);
        if (file == nullptr) return;
        auto patchRecord = [&](std::int64_t r) {
            std::int64_t cursor = slots[static_cast<std::size_t>(r)];
            for (int s = 0; s < 4; ++s) {
                std::int64_t value = file->end();
                append<std::uint8_t>(file, peldor::TAG_INT);
                append<std::int32_t>(file, static_cast<std::int32_t>(r + s));
                file->patchLong(cursor, value);
                cursor += 8;
            }
        };
        for (std::int64_t r = 0; r < records; ++r) {
            append<std::uint8_t>(file, peldor::TAG_OBJECT);
            append<std::int64_t>(file, 4096);
            append<std::int32_t>(file, 4);
            slots[static_cast<std::size_t>(r)] = file->end();
            for (int s = 0; s < 4; ++s) append<std::int64_t>(file, peldor::UNWRITTEN_REF);
            if (r >= lag) patchRecord(r - lag);
        }
        for (std::int64_t r = records > lag ? records - lag : 0; r < records; ++r) patchRecord(r);
        finish(state, file, name, bytes);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PatchLag)
    ->Arg(1)
    ->Arg(1 << 10)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// The bytes of a dump of bench/java/BenchWorkload's map, without its classes:
// the table is an object array whose entries are written first (so the whole
// map is the frontier), then each queued object gets its values, breadth
// first. Per map entry: a HashMap$Node (hash, key, value, next), an Integer,
// a Node (value, name, data, other) with its int[4] inline, and a String
// (value, coder, hash, hashIsZero) with its byte[] inline.
// "node-" and the decimal digits of `value` (not negative) into `text`; the
// length. Cheaper than snprintf, which would otherwise show in the profile.
int nodeName(std::int32_t value, char* text) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    std::memcpy(text, "node-", 5);
    for (int k = 0; k < count; ++k) text[5 + k] = digits[count - 1 - k];
    return 5 + count;
}

enum Shape : std::uint8_t { ENTRY, INTEGER, NODE, STRING };

struct Pending {
    std::int64_t slots;
    std::int64_t index;
    Shape shape;
};

void BM_WorkloadShape(benchmark::State& state) {
    const std::int64_t entries = state.range(0);
    const std::string name = benchFileName();
    std::int64_t bytes = 0;
    std::int64_t objects = 0;
    std::vector<std::int64_t> nodeOffsets(static_cast<std::size_t>(entries));
    for (auto _ : state) {
        DumpFile* file = openOrSkip(state, name);
        if (file == nullptr) return;
        std::deque<Pending> queue;
        std::fill(nodeOffsets.begin(), nodeOffsets.end(), 0);
        auto object = [&](Shape shape, std::int64_t index, std::int32_t slotCount) {
            std::int64_t offset = file->end();
            append<std::uint8_t>(file, peldor::TAG_OBJECT);
            append<std::int64_t>(file, 1000 + shape);
            append<std::int32_t>(file, slotCount);
            queue.push_back({file->end(), index, shape});
            for (std::int32_t s = 0; s < slotCount; ++s)
                append<std::int64_t>(file, peldor::UNWRITTEN_REF);
            ++objects;
            return offset;
        };
        auto intValue = [&](std::int32_t v) {
            std::int64_t offset = file->end();
            append<std::uint8_t>(file, peldor::TAG_INT);
            append<std::int32_t>(file, v);
            return offset;
        };
        auto nullValue = [&]() {
            std::int64_t offset = file->end();
            append<std::uint8_t>(file, peldor::TAG_NULL);
            return offset;
        };

        append<std::int64_t>(file, 0);
        append<std::int32_t>(file, peldor::HEADER_VERSION);
        file->append(peldor::HEADER_MAGIC, sizeof peldor::HEADER_MAGIC);
        append<std::int64_t>(file, 0);
        std::vector<std::int64_t> table(static_cast<std::size_t>(entries));
        for (std::int64_t i = 0; i < entries; ++i)
            table[static_cast<std::size_t>(i)] = object(ENTRY, i, 4);
        append<std::uint8_t>(file, peldor::TAG_OBJECT_ARRAY);
        append<std::int64_t>(file, 999);
        append<std::int32_t>(file, static_cast<std::int32_t>(entries));
        file->append(table.data(), table.size() * sizeof(std::int64_t));

        while (!queue.empty()) {
            Pending p = queue.front();
            queue.pop_front();
            std::int64_t cursor = p.slots;
            auto patch = [&](std::int64_t value) {
                file->patchLong(cursor, value);
                cursor += 8;
            };
            const auto i = static_cast<std::int32_t>(p.index);
            switch (p.shape) {
                case ENTRY: {
                    patch(intValue(i));
                    patch(object(INTEGER, i, 1));
                    std::int64_t& node = nodeOffsets[static_cast<std::size_t>(i)];
                    if (node == 0) node = object(NODE, i, 4);
                    patch(node);
                    patch(nullValue());
                    break;
                }
                case INTEGER:
                    patch(intValue(i));
                    break;
                case NODE: {
                    patch(intValue(i));
                    patch(object(STRING, i, 4));
                    std::int64_t array = file->end();
                    append<std::uint8_t>(file, peldor::TAG_INT_ARRAY);
                    append<std::int32_t>(file, 4);
                    for (std::int32_t k = 0; k < 4; ++k) append<std::int32_t>(file, i + k);
                    patch(array);
                    auto other = static_cast<std::size_t>((p.index * 7919 + 13) % entries);
                    if (nodeOffsets[other] == 0)
                        nodeOffsets[other] = object(NODE, static_cast<std::int64_t>(other), 4);
                    patch(nodeOffsets[other]);
                    break;
                }
                case STRING: {
                    char text[24];
                    int length = nodeName(i, text);
                    std::int64_t array = file->end();
                    append<std::uint8_t>(file, peldor::TAG_BYTE_ARRAY);
                    append<std::int32_t>(file, length);
                    file->append(text, static_cast<std::size_t>(length));
                    patch(array);
                    std::int64_t coder = file->end();
                    append<std::uint8_t>(file, peldor::TAG_BYTE);
                    append<std::uint8_t>(file, 0);
                    patch(coder);
                    patch(intValue(0));
                    std::int64_t zero = file->end();
                    append<std::uint8_t>(file, peldor::TAG_BOOLEAN);
                    append<jboolean>(file, JNI_FALSE);
                    patch(zero);
                    break;
                }
            }
        }
        finish(state, file, name, bytes);
    }
    state.SetItemsProcessed(objects);
    state.SetBytesProcessed(bytes);
    state.counters["objects"] =
        benchmark::Counter(static_cast<double>(objects) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WorkloadShape)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The floor for the figures above: the same number of bytes, written with
// write(2) from a 1 MB buffer into a new file, with no DumpFile at all.
void BM_SequentialWriteFloor(benchmark::State& state) {
    const std::int64_t total = state.range(0) << 20;
    const std::string name = benchFileName();
    std::vector<char> buffer(1 << 20, 'x');
    for (auto _ : state) {
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            state.SkipWithError(("cannot create " + name).c_str());
            return;
        }
        for (std::int64_t done = 0; done < total;) {
            ssize_t n = ::write(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            done += n;
        }
        ::close(fd);
        state.PauseTiming();
        std::remove(name.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_SequentialWriteFloor)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
