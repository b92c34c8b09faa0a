#pragma once
// A document's events as Qt signals, for widgets: a connection ends with its
// receiver, as Qt's do, and with this object. The document announces on the
// main thread, so the signals come on the GUI thread.

#include "document/PhotoDocument.h"
#include "platform/Event.h"

#include <QObject>
#include <memory>

namespace orvanta {

class DocumentSignals : public QObject {
    Q_OBJECT
public:
    DocumentSignals(PhotoDocument &document, QObject *parent);

signals:
    void renderStarted();
    void imageProcessed();
    void metadataArrived();

private:
    Subscription started_, processed_, metadata_;
};

} // namespace orvanta
