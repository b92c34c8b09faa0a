#pragma once
// The sheet a window shows while it exports: the file's name over a bar,
// and Cancel when the work can be stopped. Used by the browser's batch and
// the document window's exports. GUI thread only.

#include <QDialog>
#include <functional>

class QLabel;
class QProgressBar;

namespace orvanta {

class ProgressSheet : public QDialog {
    Q_OBJECT
public:
    // objectName: the sheet's; its label is "progressText", its bar
    // "progressBar", its Cancel button (when cancel is given) "cancelBatch".
    ProgressSheet(QWidget *parent, const QString &objectName, int textWidth,
                  std::function<void()> cancel = {});
    void setProgress(const QString &text, int percent);
    void setPercent(int percent);

private:
    QLabel *text_;
    QProgressBar *bar_;
};

} // namespace orvanta
