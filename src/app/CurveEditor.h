#pragma once
// A point curve drawn with the mouse: click to add a point and drag it,
// drag a point to move it (between its neighbours), double-click or
// right-click a point, or select it and press Delete, to remove it (the two
// last points stay). Each change is announced as the curve's settings text;
// a drag is bracketed by dragStarted and dragFinished so that it makes one
// undo step. The x and y of the square are display values, 0…1.
//
// GUI thread only.

#include "engine/ToneCurve.h"

#include <QColor>
#include <QWidget>
#include <vector>

namespace orvanta {

class CurveEditor : public QWidget {
    Q_OBJECT
public:
    explicit CurveEditor(QWidget *parent = nullptr);

    // Shows a curve; announces nothing.
    void setCurve(const ToneCurve &curve);
    ToneCurve curve() const;
    void setLineColor(const QColor &c);

    QSize sizeHint() const override { return {220, 220}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return w; }

signals:
    void dragStarted();
    void dragFinished();
    void curveEdited(const QString &text);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    QRectF box() const;
    QPointF toScreen(const ToneCurve::Point &p) const;
    ToneCurve::Point fromScreen(const QPointF &q) const;
    int pointNear(const QPointF &q) const; // −1: none within reach
    void removePoint(int i);
    void announce();

    std::vector<ToneCurve::Point> points_;
    QColor line_{220, 220, 220};
    int dragging_ = -1, selected_ = -1;
};

} // namespace orvanta
