#include "Application.h"

#include "AppController.h"
#include "SingleInstance.h"
#include "display/MonitorProfile.h"
#include "display/QtMainQueue.h"
#include "platform/UserDefaults.h"
#include "platform/UserNotices.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <orvanta/Version.h>

namespace orvanta {

namespace {
constexpr char kDesktopId[] = "org.orvanta.Orvanta";

void printUsage(std::FILE *out) {
    std::fprintf(out, "Usage: orvanta [--no-splash] [--new-instance] [FILE...]\n"
                      "\n"
                      "Opens each raw, DNG or image FILE in a window to develop it; a folder, or\n"
                      "nothing, opens the browser. For developing without a display, see orvanta-cli.\n"
                      "\n"
                      "  --no-splash     start without the splash panel\n"
                      "  --new-instance  run a process of its own even when Orvanta is running\n"
                      "                  (otherwise the running one opens the files)\n"
                      "  --version       print the version\n"
                      "  --help          print this text\n");
}
// What a start names: files open in windows; a folder, or nothing, shows
// the browser.
void openLaunchFiles(AppController *controller, const QStringList &paths) {
    QStringList files;
    QString folder;
    // Names as the start was given them, relative to its working folder:
    // made whole here (the path bar and a running instance need them so).
    for (const QString &f : paths) {
        const QString whole = QDir::cleanPath(QFileInfo(f).absoluteFilePath());
        if (QFileInfo(f).isDir())
            folder = whole;
        else
            files << whole;
    }
    controller->openFiles(files);
    if (!folder.isEmpty())
        controller->showBrowser(folder.toStdString());
    else if (files.isEmpty())
        controller->showBrowser();
}
} // namespace

std::optional<LaunchOptions> parseLaunchArguments(const QStringList &args, int *exitCode) {
    LaunchOptions options;
    bool filesOnly = false;
    for (const QString &a : args) {
        if (!filesOnly && a == "--") {
            filesOnly = true;
        } else if (!filesOnly && a == "--help") {
            printUsage(stdout);
            *exitCode = 0;
            return std::nullopt;
        } else if (!filesOnly && a == "--version") {
            std::printf("Orvanta %s\n", kVersionString);
            *exitCode = 0;
            return std::nullopt;
        } else if (!filesOnly && a == "--no-splash") {
            options.splash = false;
        } else if (!filesOnly && a == "--new-instance") {
            options.newInstance = true;
        } else if (!filesOnly && a.startsWith("-") && a != "-") {
            std::fprintf(stderr, "orvanta: unknown option %s\n", a.toLocal8Bit().constData());
            printUsage(stderr);
            *exitCode = 2;
            return std::nullopt;
        } else {
            options.files << a;
        }
    }
    return options;
}

AppController *launchApplication(const LaunchOptions &options) {
    // Image buffers of 8 MB and more come straight from the system and go
    // back to it when freed. By default the allocator raises that threshold
    // after each such free and then keeps freed images in its heap: every
    // opened and closed 24 MP document left 25-50 MB resident for good.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    QApplication::setApplicationName("Orvanta");
    QApplication::setApplicationVersion(kVersionString);
    SingleInstance *instance = nullptr;
    if (!options.newInstance) {
        instance = new SingleInstance(SingleInstance::defaultSocketPath(), qApp);
        if (instance->claim(options.files) == SingleInstance::Role::forwarded) {
            delete instance;
            return nullptr;
        }
    }
    // The desktop groups the windows under the desktop entry of this id, and
    // shows its icon; the theme's icon when installed, else our own.
    QGuiApplication::setDesktopFileName(kDesktopId);
    QApplication::setWindowIcon(QIcon::fromTheme(kDesktopId, QIcon(":/icons/org.orvanta.Orvanta.png")));
    serveMainQueueFromQt();
    applyMonitorProfile();
    auto *controller = new AppController(UserDefaults::standard(), qApp);
    // Damaged settings files found on any thread (the user defaults at
    // start, the catalog at an open or close): an alert each, on the GUI thread.
    notices::setHandler([controller = QPointer<AppController>(controller)](const std::string &message) {
        QMetaObject::invokeMethod(
            qApp,
            [controller, message] {
                if (controller)
                    controller->presentError(Error(kOrvantaErrorDomain, 0, message), nullptr,
                                             "A settings file could not be read");
            },
            Qt::QueuedConnection);
    });
    // Alerts and other windows keep the application as long as they show.
    QApplication::setQuitOnLastWindowClosed(false);
    controller->setQuitWhenLastWindowCloses(true);
    controller->applicationDidFinishLaunching(options.splash);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, controller,
                     [controller] { controller->applicationWillTerminate(); });
    // After the event loop has started, so that windows appear one by one
    // and a failing file's alert has its loop.
    const QStringList files = options.files;
    QTimer::singleShot(0, controller, [controller, files] {
        openLaunchFiles(controller, files);
        controller->maybeQuit();
    });
    // Later starts' files open here, each in a window of its own. Queued, so
    // that the starting process has its answer before a window is made.
    if (instance)
        QObject::connect(
            instance, &SingleInstance::filesReceived, controller,
            [controller](const QStringList &received) { openLaunchFiles(controller, received); },
            Qt::QueuedConnection);
    return controller;
}

} // namespace orvanta
