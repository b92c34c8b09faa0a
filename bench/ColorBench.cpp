// Float RGBA ProPhoto (D65) → sRGB over a 24-megapixel buffer on all cores,
// beside a plain copy of the same buffer in the same run.

#include "color/ColorTransform.h"
#include "color/ProfileManager.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

constexpr int kW = 6000, kH = 4000;

// Built once on the first call and shared by all three benchmarks, so the fill runs outside every
// timed loop; each value is the index's product taken modulo 1000 and divided by 1000, so all lie
// between 0 and 0.999.
std::vector<float> &pixels() {
    static std::vector<float> px = [] {
        // 6000 × 4000 pixels of four floats each: 96,000,000 floats, about 384 MB.
        std::vector<float> v(static_cast<std::size_t>(kW) * kH * 4);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.f;
        return v;
    }();
    return px;
}

void BM_CopyFloatRGBA(benchmark::State &state) {
    auto &src = pixels();
    // The destination is allocated before the loop, so only the copy itself is timed.
    std::vector<float> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
    }
    // The megapixels of all iterations, which kIsRate divides by the elapsed time to give
    // megapixels per second.
    state.counters["MP/s"] =
        benchmark::Counter(double(kW) * kH / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ProPhotoD65ToSRGB(benchmark::State &state) {
    auto &pm = orvanta::ProfileManager::sharedManager();
    auto t = orvanta::ColorTransform::create(pm.getProPhotoGamma1_D65Profile(), pm.getSRGBProfile());
    auto &src = pixels();
    std::vector<float> dst(src.size());
    for (auto _ : state) {
        // Row stride in bytes: four float channels of four bytes, so 6000 × 16 = 96,000 per row
        // for both buffers.
        t->convert(src.data(), kW * 16, dst.data(), kW * 16, kW, kH);
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(kW) * kH / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

// The same pixels as 16-bit samples, the form display tiles take.
void BM_ProPhotoD65ToSRGB16(benchmark::State &state) {
    auto &pm = orvanta::ProfileManager::sharedManager();
    auto t = orvanta::ColorTransform::create(pm.getProPhotoGamma1_D65Profile(), pm.getSRGBProfile());
    const auto &f = pixels();
    std::vector<std::uint16_t> src(f.size()), dst(f.size());
    for (std::size_t i = 0; i < f.size(); ++i)
        src[i] = static_cast<std::uint16_t>(std::clamp(f[i], 0.0f, 1.0f) * 65535.0f);
    for (auto _ : state) {
        // Four 16-bit channels per pixel: 6000 × 8 = 48,000 bytes per row.
        t->convert(src.data(), kW * 8, dst.data(), kW * 8, kW, kH);
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(kW) * kH / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_CopyFloatRGBA)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time, since the conversion runs on all cores and the calling thread's CPU time would leave
// most of the work out.
BENCHMARK(BM_ProPhotoD65ToSRGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProPhotoD65ToSRGB16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
