// Microbenchmark of the reader's Graph: the walk that lists every record
// reached, with and without the index of incoming references that
// `pldr refs` and `pldr path` use, on a large real dump.
//
// The dump is named by $PELDOR_BENCH_DUMP (for instance one kept by
// `bench/run.sh --keep-dump`); without it the benchmark is skipped. The file
// is opened once, so the figures are those of a dump already in the page
// cache. The counters give what the graph holds: records, references
// indexed, object records, and the bytes of the record list and the index
// per object record and per record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "pldr/Dump.h"
#include "pldr/Graph.h"

namespace {

const char* dumpPath() {
    const char* path = std::getenv("PELDOR_BENCH_DUMP");
    return path != nullptr && *path != 0 ? path : nullptr;
}

void build(benchmark::State& state, bool incoming) {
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
    pldr::Graph graph;
    for (auto _ : state) {
        graph = pldr::Graph::build(*dump, pldr::GraphOptions{incoming});
        benchmark::DoNotOptimize(graph.recordCount());
    }
    double objects = 0;
    for (uint64_t off : graph.records())
        if (off != pldr::THREAD_LIST_OFFSET && dump->data()[off] == pldr::TAG_OBJECT) ++objects;
    double bytes = static_cast<double>(graph.memoryBytes());
    state.counters["records"] = static_cast<double>(graph.recordCount());
    state.counters["references"] = static_cast<double>(graph.referenceCount());
    state.counters["objects"] = objects;
    state.counters["MB"] = bytes / 1e6;
    state.counters["bytesPerObject"] = objects > 0 ? bytes / objects : 0;
    state.counters["bytesPerRecord"] =
        graph.recordCount() == 0 ? 0 : bytes / static_cast<double>(graph.recordCount());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump->size()));
}

void BM_RecordList(benchmark::State& state) {
    build(state, false);
}
BENCHMARK(BM_RecordList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IncomingIndex(benchmark::State& state) {
    build(state, true);
}
BENCHMARK(BM_IncomingIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
