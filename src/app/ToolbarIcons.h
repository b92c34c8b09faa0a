#pragma once
// The document window's toolbar icons, drawn here in the palette's text
// colour (no icon theme is assumed on the desktop): sharp at any device-pixel
// ratio, light or dark workspace alike. GUI thread.

#include <QColor>
#include <QIcon>
#include <QString>

namespace orvanta {

// By name: "rotateLeft", "rotateRight", "zoomIn", "zoomOut", "fit", "crop",
// "noCrop", "eyedropper", "asShot", "clipping", "before". A null icon for
// another name.
QIcon toolbarIcon(const QString &name, const QColor &ink);

} // namespace orvanta
