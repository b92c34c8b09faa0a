/*
 * Implements the sidebar's controls and the binder that ties them to the document's settings keys.
 * A KeySlider counts whole steps from its range's minimum, and a NumberField steps by arrow keys
 * while passing undo and redo keys on to the window. SettingBinder connects each control's change
 * signal to a store that runs inside a SettingsHistory::Action, so each change is one undo step.
 * For each key it also adds a document observer that redraws the controls with their signals
 * blocked, so a shown value is never stored again. The destructor removes those observers.
 */
#include "SettingControls.h"

#include "WindowRules.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <cmath>

namespace orvanta {

KeySlider::KeySlider(const SliderRange &range, QWidget *parent)
    : QSlider(Qt::Horizontal, parent), range_(range) {
    // The positions are whole steps from the minimum: a range of -5…5 in steps of 0.01 gives
    // 0…1000, with a page step of 100 (a tenth, at least 1).
    setRange(0, static_cast<int>(std::lround((range.maximum - range.minimum) / range.step)));
    setSingleStep(1);
    setPageStep(std::max(1, maximum() / 10));
}

double KeySlider::valueAsSetting() const {
    // The clamp matters when the step count was rounded up: a range of 0…1 in steps of 0.4 gives
    // lround(2.5) = 3 positions, and 3 × 0.4 = 1.2 is shown as 1.
    return std::clamp(range_.minimum + value() * range_.step, range_.minimum, range_.maximum);
}

void KeySlider::showSetting(double v) {
    // Rounds to the nearest position; QSlider clamps anything outside its range.
    setValue(static_cast<int>(std::lround((v - range_.minimum) / range_.step)));
}

void KeySlider::mouseDoubleClickEvent(QMouseEvent *e) {
    // A left double-click is the reset and is not passed to QSlider.
    if (e->button() == Qt::LeftButton) {
        emit doubleClicked();
        return;
    }
    QSlider::mouseDoubleClickEvent(e);
}

void KeyLabel::mouseDoubleClickEvent(QMouseEvent *e) {
    // Unlike the slider, the label still passes the double-click on after emitting.
    if (e->button() == Qt::LeftButton) emit doubleClicked();
    QLabel::mouseDoubleClickEvent(e);
}

NumberField::NumberField(QWidget *parent) : QDoubleSpinBox(parent) {
    // valueChanged comes only on Enter or loss of focus, not on each typed digit, so a typed
    // number is one store and one step.
    setKeyboardTracking(false);
    setDecimals(2);
    setButtonSymbols(QAbstractSpinBox::NoButtons);
    setAlignment(Qt::AlignRight);
    // The line edit holds the focus, so the history keys must be caught there as well as on the
    // field.
    lineEdit()->installEventFilter(this);
}

namespace {
bool isHistoryKey(const QEvent *e) {
    if (e->type() != QEvent::ShortcutOverride) return false;
    const auto *k = static_cast<const QKeyEvent *>(e);
    // Ctrl+Shift+Z is checked as well as the platform's Redo sequence, which may not include it.
    return k->matches(QKeySequence::Undo) || k->matches(QKeySequence::Redo) ||
           (k->key() == Qt::Key_Z && k->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier));
}
} // namespace

// Undo and redo are the window's (the settings' history), not the text's:
// the line edit would take Ctrl+Z for itself and the setting would stay.
// Asked of the field or of its line edit (the focus), the key is let go.
bool NumberField::event(QEvent *e) {
    if (isHistoryKey(e)) {
        e->ignore();
        return true;
    }
    return QDoubleSpinBox::event(e);
}

bool NumberField::eventFilter(QObject *watched, QEvent *e) {
    if (watched == lineEdit() && isHistoryKey(e)) {
        e->ignore();
        return true;
    }
    return QDoubleSpinBox::eventFilter(watched, e);
}

double NumberField::arrowStep(bool shift) const {
    return rules::numberFieldStep(minimum(), maximum(), shift);
}

void NumberField::keyPressEvent(QKeyEvent *e) {
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    double delta = 0;
    switch (e->key()) {
    case Qt::Key_Up:
        delta = arrowStep(shift);
        break;
    case Qt::Key_Down:
        delta = -arrowStep(shift);
        break;
    // Page Up/Down without Shift leave delta at 0 and get the spin box's default handling.
    case Qt::Key_PageUp:
        if (shift) delta = arrowStep(true);
        break;
    case Qt::Key_PageDown:
        if (shift) delta = -arrowStep(true);
        break;
    default:
        break;
    }
    // Any other key takes the default path.
    if (delta == 0) {
        QDoubleSpinBox::keyPressEvent(e);
        return;
    }
    // Sums of 0.01 drift; the field's own precision is the step's.
    const double v = std::round((value() + delta) * 1000) / 1000;
    // setValue clamps to the field's range and emits valueChanged, which the binder stores as one
    // step.
    setValue(v);
    e->accept();
}

SettingBinder::SettingBinder(std::shared_ptr<PhotoDocument> doc, SettingsHistory &history, QObject *parent)
    : QObject(parent), doc_(std::move(doc)), history_(history) {}

SettingBinder::~SettingBinder() {
    // Each observer added in watch is removed, so no callback reaches a destroyed binder.
    for (auto t : tokens_)
        doc_->removeObserver(t);
}

std::string SettingBinder::keyOf(const QObject *control) {
    return rules::parameterID(control->objectName().toStdString());
}

std::optional<double> SettingBinder::number(const std::string &key) const {
    auto v = doc_->valueForKey(key);
    if (!v || v->isNull()) return std::nullopt;
    // A bool reads as 1 or 0. Any value that is neither bool nor number reads as absent, like a
    // null one.
    if (auto b = v->toBool(); v->isBool() && b) return *b ? 1.0 : 0.0;
    if (auto f = v->toDouble()) return *f;
    return std::nullopt;
}

void SettingBinder::watch(const std::string &key, std::function<void()> show) {
    // Shown once now, so the control starts at the current value, and kept for refreshAll.
    tokens_.push_back(doc_->addObserver(key, [show](const std::string &) { show(); }));
    refreshers_.push_back(show);
    show();
}

void SettingBinder::bindNumber(KeySlider *slider, NumberField *field, KeyLabel *label,
                               const std::string &key) {
    const SliderRange range = slider->range();
    field->setRange(range.minimum, range.maximum);
    const double step = rules::numberFieldStep(range.minimum, range.maximum, false);
    field->setSingleStep(step);
    // As fine as the arrows step or the setting is kept, whichever is finer
    // (a turn is set to hundredths of a degree).
    field->setDecimals(range.step < 0.01 ? 3
                                         : std::max(rules::numberFieldDecimals(step),
                                                    rules::numberFieldDecimals(range.step)));
    // Shown in the key's unit (the hue in degrees of its stored radians).
    const SettingsKeyInfo *info = settingsKeyInfo(key);
    // k converts a stored value to a shown one, and store divides by it: with k = 2, a field
    // showing 90 stores 45.
    const double k = info ? info->shownPerStored : 1;
    // Any unit is shown after a space, except the degree sign, which replaces it with no space.
    if (info && *info->unit) field->setSuffix(QString(" ") + QString::fromUtf8(info->unit));
    if (info && std::string_view(info->unit) == "°") field->setSuffix(QString::fromUtf8(info->unit));
    auto store = [this, key, k](double v) { doc_->setValue(Value(static_cast<float>(v / k)), key); };
    if (label) history_.setKeyName(key, label->text().toStdString());
    // Press opens an outer action and release closes it; each valueChanged of the drag nests
    // inside, so the whole drag is one step. Keyboard and wheel moves have no press and make a
    // step each.
    connect(slider, &QSlider::sliderPressed, this, [this] { history_.begin(); });
    connect(slider, &QSlider::sliderReleased, this, [this] { history_.end(); });
    connect(slider, &QSlider::valueChanged, this, [this, slider, store] {
        SettingsHistory::Action step(history_); // joins a drag's step
        store(slider->valueAsSetting());
    });
    connect(field, &QDoubleSpinBox::valueChanged, this, [this, store](double v) {
        SettingsHistory::Action step(history_);
        store(v);
    });
    auto reset = [this, slider] {
        SettingsHistory::Action step(history_);
        // The key comes from the slider's object name, not from the key argument.
        doc_->setToDefault(keyOf(slider));
    };
    connect(slider, &KeySlider::doubleClicked, this, reset);
    if (label)
        connect(label, &KeyLabel::doubleClicked, this, [this, label] {
            SettingsHistory::Action step(history_);
            doc_->setToDefault(keyOf(label));
        });
    watch(key, [this, key, slider, field, k, range] {
        auto v = number(key);
        if (!v) return;
        if (k != 1) {
            // An angle stored beyond a turn is shown within one.
            const double period = range.maximum - range.minimum;
            *v *= k;
            // For example, with a range of -180…180 the period is 360, so a shown 400 becomes 40.
            while (*v > range.maximum)
                *v -= period;
            while (*v < range.minimum)
                *v += period;
        }
        // Blocked so that showing the value does not fire the store lambdas and record a step.
        const QSignalBlocker a(slider), b(field);
        slider->showSetting(*v);
        field->setValue(*v);
    });
}

void SettingBinder::bindCheck(QCheckBox *box, const std::string &key, bool whenAbsent) {
    history_.setKeyName(key, box->text().toStdString());
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
        SettingsHistory::Action step(history_);
        doc_->setValue(Value(on), key);
    });
    watch(key, [this, key, box, whenAbsent] {
        const auto v = number(key);
        const QSignalBlocker b(box);
        // An absent or null key shows whenAbsent.
        box->setChecked(v ? *v != 0 : whenAbsent);
    });
}

void SettingBinder::bindIndex(QComboBox *popup, const std::string &key) {
    connect(popup, &QComboBox::activated, this, [this, key](int index) {
        SettingsHistory::Action step(history_);
        doc_->setValue(Value(static_cast<std::int32_t>(index)), key);
    });
    watch(key, [this, key, popup] {
        const auto v = number(key);
        const QSignalBlocker b(popup);
        // An absent key shows row 0.
        popup->setCurrentIndex(v ? static_cast<int>(*v) : 0);
    });
}

void SettingBinder::refreshAll() {
    for (const auto &r : refreshers_)
        r();
}

} // namespace orvanta
