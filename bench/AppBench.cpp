// Responsiveness of the application on one large raw, as a photographer
// meets it: launched with the file (the same start as `orvanta FILE`), the
// time to the first pixels of the image on screen and to the sharp fitted
// view; the GUI thread's longest stall (the largest gap of a 5 ms heartbeat
// timer) while the file opens and renders and while the exposure slider is
// dragged for three seconds at 60 Hz; peak memory with the document open,
// and the resident memory after five more close/open cycles against the
// first. Run it on an X server (bench/app_responsiveness.sh uses Xvfb).
//
// Usage: app_bench FILE.dng

#include "app/AppController.h"
#include "app/Application.h"
#include "app/DevelopWindow.h"
#include "app/SettingControls.h"
#include "display/ImageView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point kLaunch = Clock::now();

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double residentMB() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double peakMB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1e3;
}

// The largest gap between ticks of a 5 ms timer on the GUI thread.
struct Heartbeat {
    QTimer timer;
    Clock::time_point last = Clock::now();
    double worst = 0;
    Heartbeat() {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        });
        timer.start(5);
    }
    void reset() {
        last = Clock::now();
        worst = 0;
    }
};

// Runs the event loop until done() holds, checking every 5 ms: the thread
// blocks in the loop between events, as the application's does.
// QTest::qWaitFor sleeps 10 ms between passes instead, which leaves the
// heartbeat waiting and would count its own sleeps as stalls.
bool waitUntil(const std::function<bool()> &done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    limit.setSingleShot(true);
    limit.start(timeoutMs);
    loop.exec();
    return done();
}

bool sharp(DevelopWindow *w) {
    return w->hasShownImage() && !w->engineRunning() && !w->document()->displayEngine()->isRunning() &&
           w->imageView()->isSettled();
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: app_bench FILE.dng\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    Heartbeat beat;
    int code = 0;
    AppController *controller =
        launchApplication(*parseLaunchArguments({"--no-splash", "--new-instance", file}, &code));

    DevelopWindow *w = nullptr;
    double firstPixels = -1;
    if (!QTest::qWaitFor([&] { return !controller->documentWindows().empty(); }, 60000)) return 1;
    w = controller->documentWindows()[0];
    w->resize(1600, 1000);
    QObject::connect(w->imageView(), &ImageView::tilesInstalled, [&] {
        if (firstPixels < 0) firstPixels = msSince(kLaunch);
    });
    // Building and first painting the window is one stretch of the GUI
    // thread; what follows is the wait for the image, when it must answer.
    if (!QTest::qWaitForWindowExposed(w, 60000)) return 1;
    const double windowShown = msSince(kLaunch);
    QTest::qWait(20);
    const double buildStall = beat.worst;
    beat.reset();
    if (!waitUntil([&] { return sharp(w); }, 120000)) return 1;
    const double sharpView = msSince(kLaunch);
    const double openStall = beat.worst;
    const double peakOpen = peakMB();

    // A drag of the exposure slider: 180 moves at 60 Hz.
    auto *slider = w->findChild<KeySlider *>("Orvanta_Filter_inputEV2");
    const QPoint mid(slider->width() / 2, slider->height() / 2);
    beat.reset();
    QTest::mousePress(slider, Qt::LeftButton, {}, mid);
    QElapsedTimer drag;
    drag.start();
    for (int i = 1; i <= 180; ++i) {
        const int dx = static_cast<int>(40 * std::sin(i / 20.0));
        QTest::mouseMove(slider, mid + QPoint(dx, 0));
        while (drag.elapsed() < i * 1000 / 60)
            QApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    QTest::mouseRelease(slider, Qt::LeftButton, {}, mid);
    const auto released = Clock::now();
    if (!waitUntil([&] { return sharp(w); }, 60000)) return 1;
    const double settleAfterDrag = msSince(released);
    const double dragStall = beat.worst;

    // Five close/open cycles.
    const QString path = QString::fromStdString(w->document()->filePath());
    w->close();
    QTest::qWait(500);
    const double residentFirst = residentMB();
    double residentLast = residentFirst;
    const int cycles = std::getenv("CYCLES") ? std::atoi(std::getenv("CYCLES")) : 5;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto *again = controller->openDocument(path);
        if (!again || !waitUntil([&] { return sharp(again); }, 120000)) return 1;
        again->close();
        QTest::qWait(500);
        residentLast = residentMB();
        std::printf("resident after cycle %d: %.0f MB\n", cycle + 1, residentLast);
    }

    std::printf("launch to the window on screen: %.0f ms (longest GUI stall until then %.1f ms)\n",
                windowShown, buildStall);
    std::printf("launch to first pixels: %.0f ms\n", firstPixels);
    std::printf("launch to sharp fitted view: %.0f ms\n", sharpView);
    std::printf("longest GUI stall while the image opens and renders: %.1f ms\n", openStall);
    std::printf("longest GUI stall during a 3 s exposure drag: %.1f ms (sharp %.0f ms after release)\n",
                dragStall, settleAfterDrag);
    std::printf("peak memory with the document open: %.0f MB\n", peakOpen);
    std::printf("resident after closing: %.0f MB; after five more open/close cycles: %.0f MB (%+.0f MB)\n",
                residentFirst, residentLast, residentLast - residentFirst);
    std::fflush(stdout);
    return 0;
}
