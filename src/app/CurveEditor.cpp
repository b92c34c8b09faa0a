/*
 * Holds a list of curve points ordered by x, lets the mouse and keyboard edit it, and paints the
 * points with the curve they define. A press either takes the point within reach or adds one, a
 * move drags it between its neighbours, and a release ends the drag. Every edit goes through
 * announce, which emits the curve's settings text only when ToneCurve::through accepts the points.
 * setCurve replaces the points from outside but is ignored while a drag runs. Screen and curve
 * coordinates meet in box(), the largest square that fits inside the margin.
 */
#include "CurveEditor.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace orvanta {
namespace {
constexpr double kReach = 7;  // px: a press this close takes a point
constexpr double kGap = 0.01; // the nearest two points may come in x
constexpr double kMargin = 6; // px around the square, for the points' circles
} // namespace

// The editor starts with the points of a default-constructed ToneCurve, so it has something to
// show before any setCurve.
CurveEditor::CurveEditor(QWidget *parent) : QWidget(parent), points_(ToneCurve().points()) {
    setFocusPolicy(Qt::ClickFocus);
    setMinimumSize(120, 120);
    QSizePolicy p(QSizePolicy::Expanding, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
    setToolTip(tr("Click to add a point, drag to move it; double-click or right-click a point to remove it"));
}

void CurveEditor::setCurve(const ToneCurve &curve) {
    // Replacing points_ during a drag could shift or drop the point whose index dragging_ holds.
    if (dragging_ >= 0) return; // the drag's own echo
    points_ = curve.points();
    // Keeps the selection inside the new list. For example, with point 3 selected and a new curve
    // of 3 points, the selection becomes 2; with an empty list it becomes −1.
    selected_ = std::min<int>(selected_, static_cast<int>(points_.size()) - 1);
    update();
}

ToneCurve CurveEditor::curve() const {
    // Points that ToneCurve::through rejects fall back to the default curve, so painting always
    // has a curve to sample.
    return ToneCurve::through(points_).value_or(ToneCurve());
}

void CurveEditor::setLineColor(const QColor &c) {
    line_ = c;
    update();
}

QRectF CurveEditor::box() const {
    // The square takes the smaller side less both margins. For example, a 300×200 widget gives a
    // side of 188 at (6, 6). The 1.0 floor keeps the divisions in fromScreen away from zero on a
    // tiny widget.
    const double side = std::min(width(), height()) - 2 * kMargin;
    return {kMargin, kMargin, std::max(side, 1.0), std::max(side, 1.0)};
}

QPointF CurveEditor::toScreen(const ToneCurve::Point &p) const {
    const QRectF b = box();
    // Screen y grows downwards, so curve y 0 sits at the bottom edge and 1 at the top.
    return {b.left() + p.x * b.width(), b.bottom() - p.y * b.height()};
}

ToneCurve::Point CurveEditor::fromScreen(const QPointF &q) const {
    const QRectF b = box();
    // Clamping pins a press or drag outside the square to its nearest edge.
    return {std::clamp((q.x() - b.left()) / b.width(), 0.0, 1.0),
            std::clamp((b.bottom() - q.y()) / b.height(), 0.0, 1.0)};
}

int CurveEditor::pointNear(const QPointF &q) const {
    int best = -1;
    // Starting at kReach means only points within 7 px can be taken. Because of <=, a later point
    // at the same distance wins the tie.
    double nearest = kReach;
    for (int i = 0; i < static_cast<int>(points_.size()); ++i) {
        const QPointF d = toScreen(points_[i]) - q;
        const double distance = std::hypot(d.x(), d.y());
        if (distance <= nearest) nearest = distance, best = i;
    }
    return best;
}

void CurveEditor::announce() {
    // The signal goes out only for point lists that make a valid curve. The repaint happens either
    // way, so the drawing follows the mouse.
    if (auto c = ToneCurve::through(points_)) emit curveEdited(QString::fromStdString(c->text()));
    update();
}

void CurveEditor::removePoint(int i) {
    // An index of −1 (nothing within reach) or one out of range does nothing, and the last two
    // points are never removed.
    if (i < 0 || i >= static_cast<int>(points_.size()) || points_.size() <= 2) return;
    points_.erase(points_.begin() + i);
    selected_ = -1;
    announce();
}

void CurveEditor::mousePressEvent(QMouseEvent *e) {
    const QPointF at = e->position();
    int i = pointNear(at);
    // A right press removes the point under it and starts no drag and no dragStarted.
    if (e->button() == Qt::RightButton) {
        removePoint(i);
        return;
    }
    if (e->button() != Qt::LeftButton) return;
    // dragStarted comes before any insertion, so a newly added point and the drag that follows
    // make one step.
    emit dragStarted();
    if (i < 0) {
        // A new point where the click is, unless too near another's x.
        ToneCurve::Point p = fromScreen(at);
        // The new point is rounded to three decimals, as a dragged one is.
        p.x = std::round(p.x * 1000) / 1000, p.y = std::round(p.y * 1000) / 1000;
        // upper_bound finds the first point whose x is greater than the click's. The point is
        // added only when both neighbours are at least kGap away. For example, with points at 0.5
        // and 1 a click at x 0.505 is only 0.005 from 0.5, so no point is added.
        const auto after = std::upper_bound(points_.begin(), points_.end(), p.x,
                                            [](double x, const ToneCurve::Point &q) { return x < q.x; });
        const bool roomy = (after == points_.end() || after->x - p.x >= kGap) &&
                           (after == points_.begin() || p.x - std::prev(after)->x >= kGap);
        if (roomy) {
            i = static_cast<int>(after - points_.begin());
            points_.insert(after, p);
            announce();
        }
    }
    // When no point was hit and none was added, i is −1, so the selection clears and nothing is
    // dragged.
    dragging_ = selected_ = i;
    update();
}

void CurveEditor::mouseMoveEvent(QMouseEvent *e) {
    if (dragging_ < 0) return;
    ToneCurve::Point p = fromScreen(e->position());
    // The dragged point stays kGap inside its neighbours, and the end points stay inside 0…1. For
    // example, between neighbours at 0.30 and 0.50 the x range is 0.31…0.49. The max below keeps
    // the clamp's bounds ordered when the neighbours are closer than 2·kGap.
    const double low = dragging_ > 0 ? points_[dragging_ - 1].x + kGap : 0;
    const double high =
        dragging_ + 1 < static_cast<int>(points_.size()) ? points_[dragging_ + 1].x - kGap : 1;
    p.x = std::clamp(p.x, low, std::max(low, high));
    // Three decimals: what is stored, so that the curve shown is the one kept.
    p.x = std::round(p.x * 1000) / 1000, p.y = std::round(p.y * 1000) / 1000;
    // A move that rounds to the same point emits nothing, so sub-pixel jitter makes no settings
    // change.
    if (p == points_[dragging_]) return;
    points_[dragging_] = p;
    announce();
}

void CurveEditor::mouseReleaseEvent(QMouseEvent *e) {
    // Only the left button ends a drag, matching the press that started one.
    if (e->button() != Qt::LeftButton) return;
    dragging_ = -1;
    emit dragFinished();
}

void CurveEditor::mouseDoubleClickEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton) removePoint(pointNear(e->position()));
}

void CurveEditor::keyPressEvent(QKeyEvent *e) {
    // Wrapping the removal in dragStarted and dragFinished makes a key deletion one step, as a
    // mouse edit is.
    if ((e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace) && selected_ >= 0) {
        emit dragStarted();
        removePoint(selected_);
        emit dragFinished();
        return;
    }
    // Other keys go to QWidget's handling.
    QWidget::keyPressEvent(e);
}

void CurveEditor::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b = box();
    const QColor base = palette().color(QPalette::Base), text = palette().color(QPalette::Text);
    p.fillRect(b, base.darker(115));
    QColor grid = text;
    grid.setAlphaF(0.15);
    p.setPen(QPen(grid, 1));
    // These are grid lines at quarters of the square in both directions.
    for (int i = 1; i < 4; ++i) {
        const double f = i / 4.0;
        p.drawLine(QPointF(b.left() + f * b.width(), b.top()), QPointF(b.left() + f * b.width(), b.bottom()));
        p.drawLine(QPointF(b.left(), b.top() + f * b.height()), QPointF(b.right(), b.top() + f * b.height()));
    }
    p.setPen(QPen(grid, 1, Qt::DashLine));
    // The dashed diagonal is the straight curve, drawn for reference.
    p.drawLine(b.bottomLeft(), b.topRight());
    p.setPen(QPen(text.darker(150), 1));
    p.drawRect(b);

    const ToneCurve c = curve();
    QPainterPath path;
    // The curve is sampled at least 64 times, or once per pixel across the square when that is
    // more.
    const int steps = std::max(64, static_cast<int>(b.width()));
    for (int i = 0; i <= steps; ++i) {
        const double x = static_cast<double>(i) / steps;
        const QPointF q = toScreen({x, c(x)});
        if (i == 0)
            path.moveTo(q);
        else
            path.lineTo(q);
    }
    p.setPen(QPen(line_, 1.6));
    p.drawPath(path);
    for (int i = 0; i < static_cast<int>(points_.size()); ++i) {
        p.setPen(QPen(line_, 1.4));
        // The selected point is filled with the line colour, and the others with the background.
        p.setBrush(i == selected_ ? QBrush(line_) : QBrush(base));
        p.drawEllipse(toScreen(points_[i]), 4, 4);
    }
}

} // namespace orvanta
