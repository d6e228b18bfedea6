// Microbenchmark of `pldr verify`: the reader library's whole-dump walk over a
// large real dump.
//
// The dump is named by $PELDOR_BENCH_DUMP (for instance one kept by
// `bench/run.sh --keep-dump`); without it the benchmark is skipped. The file
// is opened once, so the figures are those of a dump already in the page
// cache: the walk, not the disk. BM_OpenAndVerify opens it again each time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "pldr/Dump.h"
#include "pldr/Verify.h"

namespace {

const char* dumpPath() {
    const char* path = std::getenv("PELDOR_BENCH_DUMP");
    return path != nullptr && *path != 0 ? path : nullptr;
}

void report(benchmark::State& state, const pldr::VerifyResult& result, std::uint64_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * result.index.counts.objects));
    state.counters["objects"] = static_cast<double>(result.index.counts.objects);
    state.counters["arrays"] = static_cast<double>(result.index.counts.arrays);
    state.counters["errors"] = static_cast<double>(result.index.errors);
}

void BM_Verify(benchmark::State& state) {
    const char* path = dumpPath();
    if (path == nullptr) {
        state.SkipWithError("set PELDOR_BENCH_DUMP to a dump file");
        return;
    }
    auto dump = pldr::Dump::open(path);
    if (!dump) {
        state.SkipWithError(dump.error().message().c_str());
        return;
    }
    pldr::VerifyOptions options;
    options.report = [](const pldr::Diagnostic&) {};
    options.keep = 0;
    pldr::VerifyResult result;
    for (auto _ : state) {
        result = pldr::verify(*dump, options);
        benchmark::DoNotOptimize(result.index.errors);
    }
    report(state, result, dump->size());
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenAndVerify(benchmark::State& state) {
    const char* path = dumpPath();
    if (path == nullptr) {
        state.SkipWithError("set PELDOR_BENCH_DUMP to a dump file");
        return;
    }
    pldr::VerifyOptions options;
    options.report = [](const pldr::Diagnostic&) {};
    options.keep = 0;
    pldr::VerifyResult result;
    std::uint64_t size = 0;
    for (auto _ : state) {
        auto dump = pldr::Dump::open(path);
        if (!dump) {
            state.SkipWithError(dump.error().message().c_str());
            return;
        }
        size = dump->size();
        result = pldr::verify(*dump, options);
        benchmark::DoNotOptimize(result.index.errors);
    }
    report(state, result, size);
}
BENCHMARK(BM_OpenAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
