#pragma once
// main() of the widget test programs: Qt's offscreen platform and the
// platform's main queue served by Qt's event loop, then the tests.

#include "display/QtMainQueue.h"
#include "engine/ThreadedImageEngine.h"

#include <QApplication>
#include <gtest/gtest.h>

#define ORVANTA_OFFSCREEN_QT_TEST_MAIN()                                                                     \
    int main(int argc, char **argv) {                                                                        \
        qputenv("QT_QPA_PLATFORM", "offscreen");                                                             \
        QApplication app(argc, argv);                                                                        \
        orvanta::serveMainQueueFromQt();                                                                     \
        testing::InitGoogleTest(&argc, argv);                                                                \
        const int result = RUN_ALL_TESTS();                                                                  \
        /* Windows a test closed are deleted later: do it now, so that their */                              \
        /* views stop their tile fetchers before the exit handlers run. */                                   \
        QApplication::closeAllWindows();                                                                     \
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);                                 \
        /* A window's last change may still be rendering: it ends first. */                                  \
        orvanta::ThreadedImageEngine::stopRenderingBeforeExit();                                             \
        return result;                                                                                       \
    }
