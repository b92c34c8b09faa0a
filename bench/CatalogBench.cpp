// What a document window's close costs in the catalog: one entry of a
// developed image's settings added to a catalog of 1,000 and of 20,000
// images (rewrite and flush), what of it the window's thread waits for, and
// what an open's look-up costs.
//   build/bench/catalog_bench

#include "document/MultiDataStore.h"
#include "engine/SettingsKeys.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvanta;

namespace {

// The settings a developed image leaves in the catalog.
Dictionary entryFor(int i) {
    Dictionary d;
    d.set(Key::UUID, "/home/someone/Pictures/2026/12/IMG_" + std::to_string(10000 + i) + ".CR2");
    for (const char *k : {"Orvanta_Filter_inputEV",
                          "Orvanta_Filter_inputContrast",
                          "Orvanta_Filter_inputBrightness",
                          "Orvanta_Filter_inputFillLight",
                          "Orvanta_Filter_inputHighLight",
                          "Orvanta_Filter_inputKneeLow",
                          "Orvanta_Filter_inputKneeHigh",
                          "Orvanta_Filter_inputSaturation",
                          "Orvanta_Filter_inputRadius",
                          "Orvanta_Filter_inputIntensity",
                          "Orvanta_Filter_inputTemperature",
                          "Orvanta_Filter_inputTint",
                          "Orvanta_Filter_inputAngle",
                          "Orvanta_ArtifactSuppression",
                          "Orvanta_ChromaArtifactSuppression",
                          "Orvanta_ettrAdjust",
                          "Orvanta_toneCurveAdjust",
                          "Orvanta_ArtifactFilter",
                          "Orvanta_JPEGQuality",
                          "Orvanta_ImageOrientation"})
        d.set(k, 0.25f * float(i % 7));
    for (const char *k : {"Orvanta_MaintainWhites", "Orvanta_MonochromeSensor", "Orvanta_IRUVSensor",
                          "Orvanta_KodakProcessing", "Orvanta_SceneReferred"})
        d.set(k, i % 2 == 0);
    d.set(Key::ExportFileType, std::int32_t(1));
    d.set("Orvanta_CameraProfile", Dictionary{{"Class_of_serialized_Object", "DNGCameraProfileAbstract"}});
    return d;
}

std::shared_ptr<DataStoreItem> catalogOf(int images) {
    static const bool sandboxed = [] {
        char name[] = "/tmp/orvanta-catalog-bench-XXXXXX";
        const char *dir = ::mkdtemp(name);
        ::setenv("XDG_DATA_HOME", dir, 1);
        return true;
    }();
    (void)sandboxed;
    auto store = MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName);
    Array entries;
    for (int i = 0; i < images; ++i)
        entries.push_back(Value(entryFor(i)));
    store->saveImageData(&entries);
    return store;
}

void BM_CloseAddsAnEntry(benchmark::State &state) {
    auto store = catalogOf(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        const Dictionary e = entryFor(i++ % 50); // an image closed again: moves to the end
        benchmark::DoNotOptimize(store->addItem(&e));
    }
    state.SetLabel(std::to_string(std::filesystem::file_size(*store->storeFilePath()) >> 10) + " KiB");
}
BENCHMARK(BM_CloseAddsAnEntry)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same when the file changed since it was last read (another process
// wrote it): read and parsed again first, as every close did before the
// store kept its entries.
void BM_CloseAddsAnEntryAfterAnOutsideChange(benchmark::State &state) {
    auto store = catalogOf(static_cast<int>(state.range(0)));
    const std::string path = *store->storeFilePath();
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); // modified now
        state.ResumeTiming();
        const Dictionary e = entryFor(i++ % 50);
        benchmark::DoNotOptimize(store->addItem(&e));
    }
}
BENCHMARK(BM_CloseAddsAnEntryAfterAnOutsideChange)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the window's GUI thread spends on a close: the entry handed to the
// catalog's thread (its write is waited for outside the timing).
void BM_WindowCloseHandsTheEntryOver(benchmark::State &state) {
    auto store = catalogOf(static_cast<int>(state.range(0)));
    int i = 0;
    for (auto _ : state) {
        store->addItemInBackground(entryFor(i++ % 50), nullptr);
        state.PauseTiming();
        store->waitForBackgroundWrites();
        state.ResumeTiming();
    }
}
// A few rounds: each waits for a whole rewrite outside the timing.
BENCHMARK(BM_WindowCloseHandsTheEntryOver)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// An open's look-up once the catalog has been read (the file unchanged).
void BM_OpenLooksUpAnEntry(benchmark::State &state) {
    auto store = catalogOf(static_cast<int>(state.range(0)));
    store->getItemForUUID("/home/someone/Pictures/2026/12/IMG_10500.CR2");
    for (auto _ : state)
        benchmark::DoNotOptimize(store->getItemForUUID("/home/someone/Pictures/2026/12/IMG_10500.CR2"));
}
BENCHMARK(BM_OpenLooksUpAnEntry)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
