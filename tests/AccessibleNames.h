#pragma once
// The controls of a window a screen reader could not name: neither an
// accessible name of their own nor a text or label to take one from.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QWidget>
#include <string>
#include <vector>

namespace orvanta::test {

inline std::vector<std::string> unnamedControls(QWidget *window) {
    std::vector<std::string> unnamed;
    for (QWidget *c : window->findChildren<QWidget *>()) {
        // Scroll bars are said by their role and position; a spin box's
        // own line edit is the spin box.
        const bool control = qobject_cast<QAbstractButton *>(c) ||
                             (qobject_cast<QAbstractSlider *>(c) && !qobject_cast<QScrollBar *>(c)) ||
                             qobject_cast<QAbstractSpinBox *>(c) || qobject_cast<QComboBox *>(c) ||
                             qobject_cast<QLineEdit *>(c) || qobject_cast<QAbstractItemView *>(c);
        const bool inner = (qobject_cast<QLineEdit *>(c) && qobject_cast<QAbstractSpinBox *>(c->parent())) ||
                           qobject_cast<QHeaderView *>(c); // a table's, said with its columns
        if (!control || inner || !c->isVisibleTo(window)) continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(c);
        if (!a || a->text(QAccessible::Name).trimmed().isEmpty())
            unnamed.push_back(std::string(c->metaObject()->className()) + " " +
                              c->objectName().toStdString());
    }
    return unnamed;
}

} // namespace orvanta::test
