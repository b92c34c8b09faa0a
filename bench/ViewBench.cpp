// The image view over the 24-megapixel benchmark DNG, shown at 100 % in a
// 2560 × 1440 view (Qt's offscreen platform unless QT_QPA_PLATFORM says
// otherwise), timed as a user would feel it:
//  (a) exposure change → the last visible tile repainted, median of 20;
//      baseline: the engine alone re-rendering the same area for the same
//      change (the pipeline's cycle, then the area's tiles asked for in
//      parallel, as pipeline_bench measures it; no view);
//  (b) a slider drag: 60 exposure changes 16 ms apart; frames repainted per
//      second while dragging, and the latency of the last change;
//  (c) panning by 200 points at 100 % over rendered tiles: frame time;
//  (d) fit → 100 % → 400 % → fit: time to a fully sharp view at each step.
// Peak memory of the whole run at the end.
//
// Usage: view_bench [file.dng] (default: $ORVANTA_TESTDATA or
// ../shared/testdata, bench/synth_24mp.dng).

#include "display/ImageView.h"
#include "display/QtMainQueue.h"
#include "display/TileFetcher.h"
#include "display/TiledLayer.h"
#include "document/PhotoDocument.h"
#include "engine/SettingsKeys.h"
#include "platform/Event.h"
#include "platform/Folders.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace orvanta;

namespace {

struct Counter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    serveMainQueueFromQt();
    folders::claimTemporaryDirectory();
    const char *data = std::getenv("ORVANTA_TESTDATA");
    const std::string path =
        argc > 1 ? argv[1]
                 : std::string(data && *data ? data : "../shared/testdata") + "/bench/synth_24mp.dng";

    ImageView view;
    view.resize(2560, 1440);
    view.show();
    Counter counter;
    view.installEventFilter(&counter);

    auto doc = PhotoDocument::create();
    Error error;
    if (!doc->open(path, &error)) {
        std::fprintf(stderr, "view_bench: %s: %s\n", path.c_str(), error.reason.c_str());
        return 1;
    }
    int renderings = 0;
    bool follow = true;
    const Subscription processed = doc->events().imageProcessed.subscribe([&] {
        ++renderings;
        if (follow) view.setImage(doc->adjustedImage(), 1);
    });
    QElapsedTimer clock;
    clock.start();
    doc->documentIsForDisplay(true);
    const auto idle = [&] { return !doc->displayEngine()->isRunning(); };
    const auto settled = [&](int after) {
        return QTest::qWaitFor([&] { return renderings > after && idle() && view.isSettled(); }, 120000);
    };
    if (!settled(0)) return 1;
    std::printf("open to a sharp fitted view:              %8.1f ms\n", double(clock.nsecsElapsed()) / 1e6);
    view.setPixelScaleFactor(1);
    if (!QTest::qWaitFor([&] { return view.isSettled(); }, 120000)) return 1;

    // (a) and its baseline.
    std::vector<double> viewMs, engineMs;
    float ev = 0;
    for (int i = 0; i < 20; ++i) {
        ev = ev > 0 ? -0.3f : 0.3f;
        // Baseline: the engine alone re-rendering the same area, its tiles
        // asked for by as many workers as the view has, without colour
        // matching, installing or painting; the view not following.
        follow = false;
        int before = renderings;
        clock.restart();
        doc->setValue(Value(ev + 0.01f * i), Key::inputEV);
        if (!QTest::qWaitFor([&] { return renderings > before && idle(); }, 60000)) return 1;
        {
            TiledLayer area;
            area.setImage(doc->adjustedImage());
            const Affine &t = view.geometryModel().transform();
            const auto tiles = area.refresh(view.geometryModel().activeArea(), t.a, t.b).display;
            std::atomic<int> left{static_cast<int>(tiles.size())};
            TileFetcher workers(std::max(2u, std::thread::hardware_concurrency()));
            for (const auto &tile : tiles)
                workers.submit([&area, tile, &left] {
                    if (!area.imageTile(*tile).bitmap) std::fprintf(stderr, "view_bench: a tile missing\n");
                    --left;
                });
            while (left > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        engineMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        follow = true;
        view.setImage(doc->adjustedImage(), 1);
        if (!QTest::qWaitFor([&] { return view.isSettled(); }, 60000)) return 1;
        // The view following the change to its last tile on screen.
        before = renderings;
        clock.restart();
        doc->setValue(Value(-ev + 0.01f * i), Key::inputEV);
        if (!settled(before)) return 1;
        view.repaint();
        viewMs.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    const double a = median(viewMs), base = median(engineMs);
    std::printf("(a) exposure change to last tile shown:   %8.1f ms median  (engine alone re-rendering the "
                "area %.1f ms: %.2f x)\n",
                a, base, a / base);

    // (b) a drag of the exposure slider.
    const int paintsBefore = counter.paints, renderingsBefore = renderings;
    clock.restart();
    for (int i = 0; i < 60; ++i) {
        doc->setValue(Value(-1.0f + i / 30.0f), Key::inputEV);
        QTest::qWait(16);
    }
    const double dragMs = double(clock.nsecsElapsed()) / 1e6;
    const int framesDuring = counter.paints - paintsBefore, rendersDuring = renderings - renderingsBefore;
    clock.restart();
    if (!settled(renderings - 1) || !QTest::qWaitFor([&] { return idle() && view.isSettled(); }, 60000))
        return 1;
    view.repaint();
    std::printf("(b) slider drag: %3d frames in %6.0f ms:   %8.1f frames/s (%d renderings); last change "
                "shown %.1f ms "
                "after\n",
                framesDuring, dragMs, framesDuring * 1000.0 / dragMs, rendersDuring,
                double(clock.nsecsElapsed()) / 1e6);

    // (c) panning over rendered tiles.
    std::vector<double> panMs;
    for (int i = 0; i < 20; ++i) {
        const int dx = i % 2 ? -200 : 200;
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(1280, 720));
        clock.restart();
        QTest::mouseMove(&view, QPoint(1280 + dx, 720));
        view.repaint();
        panMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(1280 + dx, 720));
        if (!QTest::qWaitFor([&] { return view.isSettled(); }, 60000)) return 1;
    }
    std::printf("(c) pan by 200 points, frame:             %8.1f ms median (max %.1f)\n", median(panMs),
                *std::max_element(panMs.begin(), panMs.end()));

    // (d) zoom steps.
    struct Step {
        const char *name;
        float zoom; // 0: fit
    } steps[] = {{"fit", 0}, {"100 %", 1}, {"400 %", 4}, {"fit", 0}};
    for (const auto &s : steps) {
        clock.restart();
        if (s.zoom > 0)
            view.setPixelScaleFactor(s.zoom);
        else
            view.setScaleFactorToFit();
        if (!QTest::qWaitFor([&] { return view.isSettled(); }, 60000)) return 1;
        view.repaint();
        std::printf("(d) to %-6s sharp:                      %8.1f ms\n", s.name,
                    double(clock.nsecsElapsed()) / 1e6);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS of the run:                      %8.0f MB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
