/*
 * Forwards a document's three events as Qt signals; each subscription is a member, so it ends when
 * this object is destroyed.
 */
#include "DocumentSignals.h"

namespace orvanta {

DocumentSignals::DocumentSignals(PhotoDocument &document, QObject *parent)
    : QObject(parent), started_(document.events().renderStarted.subscribe([this] { emit renderStarted(); })),
      processed_(document.events().imageProcessed.subscribe([this] { emit imageProcessed(); })),
      metadata_(document.events().metadataArrived.subscribe([this] { emit metadataArrived(); })) {}

} // namespace orvanta
