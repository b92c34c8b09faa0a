#pragma once
// What `orvanta` does once its QApplication exists: the main queue served
// by the event loop, the monitor profile, the application controller's
// start, and the files of the command line opened (a folder: the open
// panel in it). The end-to-end test starts the application the same way.

#include <QStringList>
#include <optional>

namespace orvanta {

class AppController;

struct LaunchOptions {
    bool splash = true;
    bool newInstance = false; // do not hand the files to a running Orvanta
    QStringList files;
};
// Parses the arguments after the program's name; none when the process
// should end at once (the exit code in *exitCode: --help, --version, an
// unknown option).
std::optional<LaunchOptions> parseLaunchArguments(const QStringList &args, int *exitCode);

// Once per process, after the QApplication; returns the controller, which
// lives until the application object goes. Null when a running Orvanta took
// the files (SingleInstance.h): the process should end.
AppController *launchApplication(const LaunchOptions &options);

} // namespace orvanta
