/*
 * Builds a window-modal dialog with a label at least textWidth pixels wide over a 0–100 progress
 * bar. A right-aligned Cancel button is added when a callback is given. The setters only update
 * the label and bar.
 */
#include "ProgressSheet.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvanta {

ProgressSheet::ProgressSheet(QWidget *parent, const QString &objectName, int textWidth,
                             std::function<void()> cancel)
    : QDialog(parent) {
    setObjectName(objectName);
    setWindowTitle("Exporting");
    setWindowModality(Qt::WindowModal);
    auto *col = new QVBoxLayout(this);
    text_ = new QLabel(this);
    text_->setObjectName("progressText");
    text_->setMinimumWidth(textWidth);
    col->addWidget(text_);
    bar_ = new QProgressBar(this);
    bar_->setObjectName("progressBar");
    bar_->setRange(0, 100);
    col->addWidget(bar_);
    if (cancel) {
        auto *button = new QPushButton(tr("Cancel"), this);
        button->setObjectName("cancelBatch");
        // With this as the context object, the callback stops being called once the sheet is
        // destroyed.
        connect(button, &QPushButton::clicked, this, std::move(cancel));
        col->addWidget(button, 0, Qt::AlignRight);
    }
}

void ProgressSheet::setProgress(const QString &text, int percent) {
    text_->setText(text);
    bar_->setValue(percent);
}

void ProgressSheet::setPercent(int percent) {
    // QProgressBar ignores values outside the 0–100 range set above.
    bar_->setValue(percent);
}

} // namespace orvanta
