// Thumbnail speed of the browser: a folder of 200 files (copies of the test
// data's raws and of the project's sample DNG under distinct names, made
// here) shown in the browser window; the time until the first screenful
// (the first 40 thumbnails) is made and until all are, the GUI thread's
// longest stall meanwhile (a 5 ms heartbeat timer), and, in the same run,
// the time `orvanta-cli thumbnail` needs for the same files one by one.
//
// Usage: browser_bench TESTDATA_DIR ORVANTA_CLI

#include "browser/window/BrowserWindowController.h"
#include "display/QtMainQueue.h"
#include "platform/ApplicationDefaults.h"

#include <QApplication>
#include <QListView>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace orvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: browser_bench TESTDATA_DIR ORVANTA_CLI\n");
        return 2;
    }
    serveMainQueueFromQt();
    const std::string data = argv[1], cli = argv[2];
    const fs::path work = fs::temp_directory_path() / ("browser-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "folder");
    // The sources: the test data's raws that give a picture, and our sample.
    std::vector<fs::path> sources;
    for (const char *f : {"raw/Canon_EOS_D30.CRW", "raw/Canon_PowerShot_G2.CRW", "raw/RAW_KODAK_DC50.KDC",
                          "raw/FujiFilm_S5Pro_metadata_only.raf"})
        if (fs::exists(fs::path(data) / f)) sources.push_back(fs::path(data) / f);
    const fs::path sample = work / "sample.dng";
    if (std::system((cli + " make-sample '" + sample.string() + "' >/dev/null").c_str()) == 0)
        sources.push_back(sample);
    if (sources.empty()) return 1;
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) {
        const fs::path &s = sources[static_cast<std::size_t>(i) % sources.size()];
        char name[64];
        std::snprintf(name, sizeof name, "IMG_%04d", i);
        const fs::path to = work / "folder" / (name + s.extension().string());
        fs::copy_file(s, to);
        files.push_back(to.string());
    }

    // The command line, one process per file.
    auto t = Clock::now();
    for (const auto &f : files)
        if (std::system(
                (cli + " thumbnail '" + f + "' -o '" + (work / "t.png").string() + "' --size 160 >/dev/null")
                    .c_str()) != 0)
            std::fprintf(stderr, "cli failed on %s\n", f.c_str());
    const double cliAll = msSince(t), cliFirst = cliAll * 40 / 200;

    UserDefaults defaults("");
    registerApplicationDefaults(defaults);
    BrowserWindowController browser(defaults);
    browser.resize(1400, 900);
    browser.show();
    if (!QTest::qWaitForWindowExposed(&browser)) return 1;
    double worst = 0;
    auto last = Clock::now();
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - last).count());
        last = Clock::now();
    });
    beat.start(5);
    QTest::qWait(50);
    worst = 0;
    last = Clock::now();

    t = Clock::now();
    browser.changeDirectory((work / "folder").string(), BrowserWindowController::Source::newLocation);
    auto *model = browser.dataSource();
    // The first screenful: what the grid asks for as it paints, and the
    // first 40 in any case.
    for (int row = 0; row < 40 && row < model->rowCount(); ++row)
        model->data(model->index(row), Qt::DecorationRole);
    if (!QTest::qWaitFor([&] { return model->thumbnailsMade() >= 40; }, 300000)) return 1;
    const double first = msSince(t);
    // Scrolled through: the rest.
    for (int row = 40; row < model->rowCount(); ++row)
        model->data(model->index(row), Qt::DecorationRole);
    if (!QTest::qWaitFor(
            [&] { return model->thumbnailsMade() >= static_cast<std::size_t>(model->rowCount()); }, 300000))
        return 1;
    const double all = msSince(t);

    std::printf("files: %d (%zu kinds)\n", model->rowCount(), sources.size());
    std::printf("browser: first screenful (40 thumbnails) %.0f ms, all 200 %.0f ms\n", first, all);
    std::printf("orvanta-cli thumbnail one by one: all 200 %.0f ms (40: %.0f ms)\n", cliAll, cliFirst);
    std::printf("ratio browser / cli: first screenful %.2f, all %.2f\n", first / cliFirst, all / cliAll);
    std::printf("longest GUI stall while thumbnails were made: %.1f ms\n", worst);
    fs::remove_all(work);
    return 0;
}
