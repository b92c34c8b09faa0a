/*
 * Sets the application's whole look at once: the Fusion style when it can be made, then either the
 * style's standard light palette or a dark palette of neutral greys built role by role, set
 * application-wide so every later call replaces the previous palette.
 */
#include "Appearance.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace orvanta {

void applyAppearance(bool light) {
    // One style on every desktop, so the dark palette reads the same.
    if (QStyle *fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
    if (light) {
        // This is the palette of whichever style is now set: Fusion when created, otherwise the
        // style already in use.
        QApplication::setPalette(QApplication::style()->standardPalette());
        return;
    }
    // Neutral greys: no tint to bias colour judgement.
    QPalette p;
    const QColor window(53, 53, 53), base(40, 40, 40), text(224, 224, 224), disabled(128, 128, 128);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, QColor(66, 66, 66));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(75, 75, 75));
    p.setColor(QPalette::Midlight, QColor(64, 64, 64));
    p.setColor(QPalette::Mid, QColor(45, 45, 45));
    p.setColor(QPalette::Dark, QColor(30, 30, 30));
    p.setColor(QPalette::Shadow, QColor(15, 15, 15));
    p.setColor(QPalette::Link, QColor(110, 160, 230));
    p.setColor(QPalette::Highlight, QColor(74, 110, 160));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, disabled);
    // The single-argument setColor calls above fill every colour group; only these three text
    // roles get a dimmer grey for disabled widgets.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    QApplication::setPalette(p);
}

} // namespace orvanta
