// The browser over a large folder: 20,000 raw files (hard links of the
// project's sample DNG under distinct names, made here) beside 200 in the
// same run. For each: the time until the folder is listed and its first
// screenful of thumbnails made, the GUI thread's longest stall meanwhile
// and while the grid is scrolled to the end and back (a 5 ms heartbeat
// timer), the process's peak memory and its open descriptors at the end.
//
// Usage: browser_folder_bench ORVANTA_CLI [FILES]

#include "browser/FileEntry.h"
#include "browser/window/BrowserWindowController.h"
#include "display/QtMainQueue.h"
#include "platform/ApplicationDefaults.h"

#include <QApplication>
#include <QListView>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace orvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The event loop runs as the application's does (QTest's waits sleep
// between passes, which the heartbeat would count as the window's stalls).
bool spinUntil(const std::function<bool()> &done, int timeoutMs) {
    const auto t = Clock::now();
    while (!done()) {
        if (msSince(t) > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void spinFor(int ms) {
    spinUntil([] { return false; }, ms);
}

long openDescriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

struct Figures {
    double listed = 0, firstScreen = 0, stallOpening = 0, stallScrolling = 0;
    int rows = 0;
    long descriptors = 0;
};

Figures browse(const fs::path &folder, UserDefaults &defaults) {
    Figures f;
    BrowserWindowController browser(defaults);
    browser.resize(1400, 900);
    browser.show();
    if (!QTest::qWaitForWindowExposed(&browser)) return f;
    double worst = 0;
    auto last = Clock::now();
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        worst = std::max(worst, msSince(last));
        last = Clock::now();
    });
    beat.start(5);
    spinFor(50);
    worst = 0;
    last = Clock::now();

    const auto t = Clock::now();
    browser.changeDirectory(folder.string(), BrowserWindowController::Source::newLocation);
    auto *model = browser.dataSource();
    (void)spinUntil([&] { return model->rowCount() > 0; }, 600000);
    f.listed = msSince(t);
    f.rows = model->rowCount();
    (void)spinUntil([&] { return model->thumbnailsMade() >= std::min<std::size_t>(20, f.rows); }, 600000);
    f.firstScreen = msSince(t);
    f.stallOpening = worst;

    // Scrolled to the end and back, as a user drags the scroller.
    worst = 0;
    last = Clock::now();
    if (auto *view = browser.findChild<QListView *>()) {
        QScrollBar *bar = view->verticalScrollBar();
        for (int step = 0; step <= 20; ++step) {
            bar->setValue(bar->minimum() + (bar->maximum() - bar->minimum()) * step / 20);
            spinFor(30);
        }
        bar->setValue(bar->minimum());
        spinFor(500);
    }
    f.stallScrolling = worst;
    f.descriptors = openDescriptors();
    return f;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: browser_folder_bench ORVANTA_CLI [FILES]\n");
        return 2;
    }
    serveMainQueueFromQt();
    const std::string cli = argv[1];
    const int large = argc > 2 ? std::atoi(argv[2]) : 20000;
    const fs::path work = fs::temp_directory_path() / ("browser-folder-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path sample = work / "sample.dng";
    if (std::system((cli + " make-sample '" + sample.string() + "' >/dev/null").c_str()) != 0) return 1;
    for (int count : {200, large}) {
        const fs::path folder = work / std::to_string(count);
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "IMG_%05d.dng", i);
            fs::create_hard_link(sample, folder / name);
        }
    }
    UserDefaults defaults("");
    registerApplicationDefaults(defaults);
    for (int count : {200, large}) {
        const auto t = Clock::now();
        FileEntry folder((work / std::to_string(count)).string(), {});
        const std::size_t n = folder.subNodes(ListingRules{}).size();
        std::printf("%6zu files: the listing alone %.1f ms\n", n, msSince(t));
    }
    const long before = openDescriptors();
    const Figures small = browse(work / "200", defaults);
    const Figures big = browse(work / std::to_string(large), defaults);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    for (const Figures *f : {&small, &big})
        std::printf("%6d files: listed %.0f ms, first screenful %.0f ms; longest GUI stall opening %.1f ms, "
                    "scrolling %.1f ms; descriptors %+ld\n",
                    f->rows, f->listed, f->firstScreen, f->stallOpening, f->stallScrolling,
                    f->descriptors - before);
    std::printf("ratio %d / 200: listed %.1f, longest stall %.2f\n", large, big.listed / small.listed,
                std::max(big.stallOpening, big.stallScrolling) /
                    std::max(small.stallOpening, small.stallScrolling));
    std::printf("peak memory of the process: %ld MB\n", usage.ru_maxrss / 1024);
    fs::remove_all(work);
    return 0;
}
