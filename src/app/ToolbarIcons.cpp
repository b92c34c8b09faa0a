/*
 * Draws each named toolbar icon as vector strokes on a 16-unit grid and packs it into a QIcon at
 * three device-pixel ratios. toolbarIcon makes one transparent pixmap per scale and sets its ratio
 * so that the painter still works in 16 units. It then hands the pixmap to draw, which picks the
 * shape by name and strokes it in the given ink, with a few shapes adding fixed red or blue.
 */
#include "ToolbarIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace orvanta {

namespace {

// On a 16 × 16 grid, stroked 1.5 wide.
void draw(QPainter &p, const QString &name, const QColor &ink) {
    QPen pen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Draws two barbs of length 3.2 from tip, 2.6 radians either side of angle (degrees, y
    // downward), so the head points toward angle: 180 points left, 90 points down.
    const auto arrowHead = [&](QPointF tip, double angle) {
        const double a = angle * M_PI / 180, s = 3.2;
        p.drawLine(tip, tip + QPointF(std::cos(a + 2.6) * s, std::sin(a + 2.6) * s));
        p.drawLine(tip, tip + QPointF(std::cos(a - 2.6) * s, std::sin(a - 2.6) * s));
    };
    if (name == "rotateLeft" || name == "rotateRight") {
        const bool left = name == "rotateLeft";
        // Three quarters of a circle, the arrow at its open end.
        const QRectF circle(3, 3, 10, 10);
        // Qt arc angles are in sixteenths of a degree and a positive span runs counterclockwise.
        // The left arc starts at the top and stops at the right, with its arrow at the top
        // pointing left. The right arc runs from the right round to the bottom, with its arrow at
        // the right pointing down, so the two turn opposite ways.
        p.drawArc(circle, left ? 90 * 16 : 0, 270 * 16);
        arrowHead(left ? QPointF(8, 3) : QPointF(13, 8), left ? 180 : 90);
    } else if (name == "zoomIn" || name == "zoomOut") {
        p.drawEllipse(QRectF(2, 2, 9, 9));
        p.drawLine(QPointF(10, 10), QPointF(14, 14));
        p.drawLine(QPointF(4.5, 6.5), QPointF(8.5, 6.5));
        if (name == "zoomIn") p.drawLine(QPointF(6.5, 4.5), QPointF(6.5, 8.5));
    } else if (name == "fit") {
        // A frame's four corners.
        for (const auto &[x, y, dx, dy] :
             {std::array<double, 4>{2, 2, 1, 1}, {14, 2, -1, 1}, {2, 14, 1, -1}, {14, 14, -1, -1}}) {
            // dx and dy are ±1, so each corner's two 4-unit arms point inward: the corner at (14,
            // 2) runs left to 10 and down to 6.
            p.drawLine(QPointF(x, y), QPointF(x + 4 * dx, y));
            p.drawLine(QPointF(x, y), QPointF(x, y + 4 * dy));
        }
        p.drawRect(QRectF(5.5, 5.5, 5, 5));
    } else if (name == "crop" || name == "noCrop") {
        p.drawPolyline(QPolygonF({QPointF(4, 1), QPointF(4, 12), QPointF(15, 12)}));
        p.drawPolyline(QPolygonF({QPointF(1, 4), QPointF(12, 4), QPointF(12, 15)}));
        if (name == "noCrop") {
            // The slash gets its own red pen, which replaces the ink pen for the rest of this
            // icon.
            p.setPen(QPen(QColor(220, 80, 70), 1.5, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(2, 14), QPointF(14, 2));
        }
    } else if (name == "eyedropper") {
        p.drawLine(QPointF(2.5, 13.5), QPointF(10, 6));
        // The brush fills the bulb only; the stem above was drawn with no brush.
        p.setBrush(ink);
        p.drawEllipse(QPointF(11.5, 4.5), 2.6, 2.6);
    } else if (name == "asShot") {
        // A camera.
        p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1.5, 1.5);
        p.drawEllipse(QPointF(8, 9), 2.6, 2.6);
        p.drawLine(QPointF(5, 4.5), QPointF(6, 2.5));
        p.drawLine(QPointF(6, 2.5), QPointF(10, 2.5));
        p.drawLine(QPointF(10, 2.5), QPointF(11, 4.5));
    } else if (name == "clipping") {
        // Red and blue corners of a frame: where the marks go.
        p.drawRect(QRectF(1.5, 1.5, 13, 13));
        QPainterPath high, low;
        // Each path is a right triangle in one corner; fillPath ignores the pen, and the triangles
        // are filled after the frame, so they lie over its stroke in those corners.
        high.moveTo(1.5, 1.5), high.lineTo(9, 1.5), high.lineTo(1.5, 9), high.closeSubpath();
        low.moveTo(14.5, 14.5), low.lineTo(7, 14.5), low.lineTo(14.5, 7), low.closeSubpath();
        p.fillPath(high, QColor(255, 0, 0));
        p.fillPath(low, QColor(0, 64, 255));
    } else if (name == "before") {
        // Half a picture filled: then and now.
        p.drawRect(QRectF(1.5, 2.5, 13, 11));
        // Fills the left 6.5 of the frame's 13 units.
        p.fillRect(QRectF(1.5, 2.5, 6.5, 11), ink);
    }
}

} // namespace

QIcon toolbarIcon(const QString &name, const QColor &ink) {
    QIcon icon;
    for (const int scale : {1, 2, 3}) {
        // At scale 2 the pixmap is 32 × 32 pixels but, with ratio 2, still 16 × 16 to the painter,
        // so draw's coordinates serve every scale.
        QPixmap pm(16 * scale, 16 * scale);
        pm.setDevicePixelRatio(scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // A name that draw does not know leaves the pixmap transparent.
        draw(p, name, ink);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

} // namespace orvanta
