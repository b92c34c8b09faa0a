#pragma once
// The sidebar's controls and their binding to the document's settings.
// A control's object name is its settings key, optionally with digits at
// either end (two controls of one key); the binder stores a moved control's
// value through the document and shows every change of the key, whoever
// made it, without echoing it back. Each user action is one undo step: a
// slider drag from press to release, a typed or stepped number, a click.
//
// GUI thread only.

#include "SettingsHistory.h"
#include "engine/SettingsKeys.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSlider>
#include <functional>
#include <memory>
#include <vector>

namespace orvanta {

// A slider over a key's range in steps of the key table.
class KeySlider : public QSlider {
    Q_OBJECT
public:
    KeySlider(const SliderRange &range, QWidget *parent = nullptr);
    double valueAsSetting() const;
    void showSetting(double v);
    const SliderRange &range() const { return range_; }
signals:
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent *e) override;

private:
    SliderRange range_;
};

// A label whose double-click resets its key.
class KeyLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent *e) override;
};

// A number field stepped by the arrow keys: 0.01 over ranges narrower than
// 13, else 0.1; ten steps with Shift (also Page Up/Down with Shift).
class NumberField : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit NumberField(QWidget *parent = nullptr);
    double arrowStep(bool shift) const;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
};

class SettingBinder : public QObject {
    Q_OBJECT
public:
    SettingBinder(std::shared_ptr<PhotoDocument> doc, SettingsHistory &history, QObject *parent = nullptr);
    ~SettingBinder() override;

    void bindNumber(KeySlider *slider, NumberField *field, KeyLabel *label, const std::string &key);
    void bindCheck(QCheckBox *box, const std::string &key, bool whenAbsent);
    // An integer index setting shown as a popup's row.
    void bindIndex(QComboBox *popup, const std::string &key);
    // A custom control: show is called with every change of the key.
    void watch(const std::string &key, std::function<void()> show);

    // The settings key a control edits (its object name without the digits).
    static std::string keyOf(const QObject *control);
    // Shows every bound key's value again.
    void refreshAll();

private:
    std::optional<double> number(const std::string &key) const;
    std::shared_ptr<PhotoDocument> doc_;
    SettingsHistory &history_;
    std::vector<PhotoDocument::Token> tokens_;
    std::vector<std::function<void()>> refreshers_;
};

} // namespace orvanta
