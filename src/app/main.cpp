// orvanta: the desktop application.

#include "Application.h"
#include "input/FileBackedData.h"
#include "platform/Log.h"

#include <QApplication>
#include <cstdlib>
#include <syslog.h>

int main(int argc, char **argv) {
    // Diagnostics go to the system log unless asked for on the terminal.
    if (!std::getenv("ORVANTA_VERBOSE"))
        orvanta::setLogSink(
            [](std::string_view m) { syslog(LOG_NOTICE, "%.*s", static_cast<int>(m.size()), m.data()); });
    QApplication app(argc, argv);
    int exitCode = 0;
    const auto options = orvanta::parseLaunchArguments(QApplication::arguments().mid(1), &exitCode);
    if (!options) return exitCode;
    orvanta::launchApplication(*options);
    const int result = app.exec();
    orvanta::FileBackedDataManager::sharedFileBackedDataManager().waitForPendingReleases();
    return result;
}
