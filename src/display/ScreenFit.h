#pragma once
// Top-level windows inside the screen they open on: a stored or default
// size larger than the screen's available area (what panels and docks
// leave) shrinks to it, and a position past its edges moves in. Used by
// every window at its first show.

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace orvanta {

inline void fitIntoScreen(QWidget *w) {
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    if (area.isEmpty()) return;
    // The window manager's frame, where it is known (after a first show).
    const QSize frame = w->frameGeometry().size() - w->geometry().size();
    const QSize most = (area.size() - frame).expandedTo(QSize(1, 1));
    const QSize size = w->size().boundedTo(most).expandedTo(w->minimumSize().boundedTo(most));
    if (size != w->size()) w->resize(size);
    const QPoint at = w->frameGeometry().topLeft();
    const int x = std::clamp(at.x(), area.left(),
                             std::max(area.left(), area.right() + 1 - size.width() - frame.width()));
    const int y = std::clamp(at.y(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - size.height() - frame.height()));
    if (QPoint(x, y) != at) w->move(x, y);
}

} // namespace orvanta
