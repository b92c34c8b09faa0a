#include "QtMainQueue.h"

#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>

namespace orvanta {

void serveMainQueueFromQt() {
    static std::atomic<bool> posted{false};
    dispatch::setMainQueueWakeup([] {
        // Many wake-ups between two turns of the event loop need one drain.
        if (posted.exchange(true)) return;
        QMetaObject::invokeMethod(
            qApp,
            [] {
                posted = false;
                dispatch::drainMainQueue();
            },
            Qt::QueuedConnection);
    });
    // Whatever was posted before the hook was set.
    dispatch::drainMainQueue();
}

} // namespace orvanta
