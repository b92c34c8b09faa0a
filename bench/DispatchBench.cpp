// Cost of the shared work queue against running the same work inline: the
// ratio shows what a tile pass pays for being split into pool tasks.

#include "engine/WorkQueue.h"
#include "input/FileBackedData.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

namespace {

// One "tile" of arithmetic, about the work of a cheap per-pixel step.
double work(std::size_t seed, int n) {
    // Sums the square roots of n consecutive values starting at seed, so the cost grows linearly
    // with n.
    double acc = 0;
    for (int i = 0; i < n; ++i)
        acc += std::sqrt(static_cast<double>(seed + i));
    return acc;
}

void BM_TilesInline(benchmark::State &state) {
    // 64 tiles of perTile square roots each, run one after another on this thread: the baseline
    // the queued version is read against.
    const int tiles = 64, perTile = static_cast<int>(state.range(0));
    for (auto _ : state) {
        double sum = 0;
        for (int t = 0; t < tiles; ++t)
            sum += work(t, perTile);
        benchmark::DoNotOptimize(sum);
    }
}

void BM_TilesOnSharedQueue(benchmark::State &state) {
    const int tiles = 64, perTile = static_cast<int>(state.range(0));
    auto *engine = orvanta::WorkQueue::instance();
    auto queue = engine->sharedQueue();
    std::vector<double> out(tiles);
    for (auto _ : state) {
        orvanta::dispatch::Group group;
        for (int t = 0; t < tiles; ++t)
            queue->async(group, [&, t] { out[t] = work(t, perTile); });
        group.wait();
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_BufferOrdinary(benchmark::State &state) {
    for (auto _ : state) {
        auto d = orvanta::FileBackedBuffer::create(static_cast<std::size_t>(state.range(0)), false);
        // Writing the first byte touches the buffer rather than only allocating it.
        static_cast<char *>(d->mutableBytes())[0] = 1;
        benchmark::DoNotOptimize(d->bytes());
    }
}

void BM_BufferFileBacked(benchmark::State &state) {
    for (auto _ : state) {
        // The same size as the ordinary buffer; only the second argument to create differs.
        auto d = orvanta::FileBackedBuffer::create(static_cast<std::size_t>(state.range(0)), true);
        static_cast<char *>(d->mutableBytes())[0] = 1;
        benchmark::DoNotOptimize(d->bytes());
    }
    // After the loop, so waiting for pending releases is not counted in the timing.
    orvanta::FileBackedDataManager::sharedFileBackedDataManager().waitForPendingReleases();
}

} // namespace

BENCHMARK(BM_TilesInline)->Arg(1000)->Arg(100000);
// Real time, because the tasks run on pool threads whose CPU time this thread's clock does not
// include.
BENCHMARK(BM_TilesOnSharedQueue)->Arg(1000)->Arg(100000)->UseRealTime();
// 64 << 20 = 67,108,864 bytes (64 MiB) per buffer.
BENCHMARK(BM_BufferOrdinary)->Arg(64 << 20);
BENCHMARK(BM_BufferFileBacked)->Arg(64 << 20)->UseRealTime();
BENCHMARK_MAIN();
