// orvanta: the desktop application.

#include "Application.h"
#include "engine/ThreadedImageEngine.h"
#include "input/FileBackedData.h"
#include "platform/Log.h"

#include <QApplication>
#include <cstdlib>
#include <string_view>
#include <syslog.h>

int main(int argc, char **argv) {
    // Diagnostics go to the system log unless asked for on the terminal.
    if (!std::getenv("ORVANTA_VERBOSE"))
        orvanta::setLogSink(
            [](std::string_view m) { syslog(LOG_NOTICE, "%.*s", static_cast<int>(m.size()), m.data()); });
    // --help and --version answer without a display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--help" || a == "--version") {
            int exitCode = 0;
            orvanta::parseLaunchArguments({QString::fromLocal8Bit(argv[i])}, &exitCode);
            return exitCode;
        }
    }
    QApplication app(argc, argv);
    int exitCode = 0;
    const auto options = orvanta::parseLaunchArguments(QApplication::arguments().mid(1), &exitCode);
    if (!options) return exitCode;
    // Null: a running Orvanta opens the files.
    if (!orvanta::launchApplication(*options)) return 0;
    const int result = app.exec();
    orvanta::ThreadedImageEngine::stopRenderingBeforeExit();
    orvanta::FileBackedDataManager::sharedFileBackedDataManager().waitForPendingReleases();
    return result;
}
