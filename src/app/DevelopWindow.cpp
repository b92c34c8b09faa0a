/*
 * Builds and runs the develop window of one PhotoDocument: the image view with its toolbar and
 * status line on the left, and a scrolling sidebar of collapsible sections on the right. Menus are
 * built from the window's own actions plus the application's. Every edit runs inside a
 * SettingsHistory::Action scope that names the undo step while a document setter runs.
 * SettingBinder watchers keep the controls, the view and the crop in step with undo, redo,
 * before/after and snapshots. Document events arrive through DocumentSignals, and a 30 ms timer
 * drives the busy bar and pixel readout. Closing ends any comparison, detaches the links and
 * stores the settings in the background; close is refused while an export runs.
 */
#include "DevelopWindow.h"

#include "AppController.h"
#include "CurveEditor.h"
#include "ToolbarIcons.h"
#include "browser/ThumbnailSource.h"
#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
#include "color/ProfileManager.h"
#include "display/DocumentSignals.h"
#include "display/HistogramView.h"
#include "display/ImageView.h"
#include "document/PresetManager.h"
#include "engine/LensTiledEngine.h"
#include "engine/StepParameters.h"
#include "input/ImageSource.h"
#include "input/LensCorrection.h"
#include "platform/ApplicationDefaults.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "widgets/ProgressSheet.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStringListModel>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <thread>

namespace orvanta {

// What the document asks of its window, answered while the window lives.
class DevelopWindow::Link : public DocumentWindowController {
public:
    // Link holds a QPointer, and the destructor and closeEvent also clear it, so document calls
    // after the window is gone answer an empty rect or do nothing.
    explicit Link(DevelopWindow *w) : w_(w) {}
    Rect activeTiledRect() override {
        return w_ && w_->view_ ? w_->view_->activeTiledRect() : Rect(0, 0, 0, 0);
    }
    // The sliders follow the settings' observers; nothing more to do here.
    void setTempAndTint(float, float) override {}
    void setSceneReferred(bool) override {}
    // The close is queued rather than run inside the document's own call, so the window closes
    // from the event loop once that call has returned.
    void performClose() override {
        if (w_) QMetaObject::invokeMethod(w_, &QWidget::close, Qt::QueuedConnection);
    }
    QPointer<DevelopWindow> w_;
};

namespace {

constexpr int kSidebarWidth = 400;

// Gives the description of a DNG camera profile or an ICC profile. An absent value or any other
// object gives none.
std::optional<std::string> profileDescription(const std::optional<Value> &v) {
    if (!v) return std::nullopt;
    if (auto p = v->objectAs<DngCameraProfile>()) return p->description();
    if (auto p = v->objectAs<IccProfile>()) return p->description();
    return std::nullopt;
}

} // namespace

DevelopWindow::DevelopWindow(std::shared_ptr<PhotoDocument> document, QWidget *parent)
    : QMainWindow(parent), documentCache_(std::move(document)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("documentWindow");
    setWindowTitle(QString::fromStdString(documentCache_->displayName()) + " — Orvanta");
    // The history and the binder must exist before the panels are built: every panel below binds
    // its controls and names its steps through them.
    history_ = std::make_unique<SettingsHistory>(documentCache_);
    // Each history change revalidates the menus (undo, redo) and rebuilds the history list.
    history_->setOnChange([this] {
        updateActions();
        showHistory();
    });
    binder_ = new SettingBinder(documentCache_, *history_, this);

    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName("splitView");
    split_->setChildrenCollapsible(false);
    split_->addWidget(buildImageSide());
    split_->addWidget(buildSidebar());
    split_->setStretchFactor(0, 1); // the sidebar keeps its width
    split_->setStretchFactor(1, 0);
    setCentralWidget(split_);
    // buildMenus reads actions_ by id, so it must run after buildActions.
    buildActions();
    buildMenus();

    // Orientation and crop changed by undo, redo or before/after reach the
    // view; a crop takes its four keys one by one, so the view gets it once
    // they are all stored.
    binder_->watch(Key::ImageOrientation, [this] {
        // The view reloads only after the first image and only when its orientation differs from
        // the document's, so an orientation the view already shows is not set twice.
        if (shownImages_ && view_->orientation() != documentCache_->getOrientation()) updatedImage();
    });
    for (const char *k : {Key::CropRect_x, Key::CropRect_y, Key::CropRect_width, Key::CropRect_height})
        binder_->watch(k, [this] {
            // settingCropFromView_ skips the echo of a crop the view itself proposed.
            // cropRefreshPending_ lets the first of the four key changes queue one refresh and the
            // other three do nothing.
            if (!shownImages_ || settingCropFromView_ || cropRefreshPending_) return;
            cropRefreshPending_ = true;
            // A zero-delay timer runs after the current setter returns. By then the window may
            // have closed, which the check below catches.
            QTimer::singleShot(0, this, [this] {
                cropRefreshPending_ = false;
                if (!windowHasClosed_) view_->setCropRect(documentCache_->getCropRect());
            });
        });

    // Registering the link lets the document ask the view for the tiled rect it is showing.
    link_ = std::make_shared<Link>(this);
    documentCache_->addWindowController(link_);
    documentSignals_ = new DocumentSignals(*documentCache_, this);
    connect(documentSignals_, &DocumentSignals::renderStarted, this, &DevelopWindow::engineDidStart);
    connect(documentSignals_, &DocumentSignals::imageProcessed, this, &DevelopWindow::newProcessedImage);
    // The lens section knows the lens once the file has been read.
    connect(documentSignals_, &DocumentSignals::metadataArrived, this, &DevelopWindow::updateLensStatus);
    // The subscription lives in presetsChanged_; closeEvent resets it to stop reloads after close.
    presetsChanged_ =
        PresetManager::sharedPresetManager()->presetsChanged().subscribe([this] { reloadPresets(); });
    // A rendering that fails closes the window: its alert stands alone.
    const QString opening =
        tr("“%1” could not be opened.").arg(QString::fromStdString(documentCache_->displayName()));
    // The handler captures only the message text, not the window, and closeEvent clears it.
    documentCache_->presentError = [opening](const Error &e) {
        if (auto *app = AppController::instance()) app->presentError(e, nullptr, opening);
    };

    // pixelTick runs every 30 ms until closeEvent stops the timer.
    pixelTimer_ = new QTimer(this);
    pixelTimer_->setInterval(30);
    connect(pixelTimer_, &QTimer::timeout, this, &DevelopWindow::pixelTick);
    pixelTimer_->start();

    resize(1400, 900);
    // A saved frame, when there is one, replaces the default 1400×900 size. Its bytes are copied
    // into a QByteArray for restoreGeometry.
    if (auto frame = UserDefaults::standard().dataForKey(DefaultsKey::OrvantaDocumentWindow))
        restoreGeometry(
            QByteArray(reinterpret_cast<const char *>(frame->data()), static_cast<int>(frame->size())));
    // The sidebar gets 400 px and the image side the rest, with a floor of 120. For example, a
    // 1400 px window splits 1000 and 400.
    split_->setSizes({std::max(120, width() - kSidebarWidth), kSidebarWidth});
}

DevelopWindow::~DevelopWindow() {
    // Clearing the link here covers a window destroyed without going through closeEvent.
    if (link_) link_->w_ = nullptr;
    // Waits for any histogram thumbnail still being made in this window's task group before the
    // members it reports to are destroyed.
    histogramTasks_.wait();
}

// ----- layout ------------------------------------------------------------------

QWidget *DevelopWindow::buildImageSide() {
    auto *side = new QWidget;
    side->setMinimumWidth(120);
    auto *col = new QVBoxLayout(side);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *bar = new QToolBar(side);
    bar->setObjectName("imageToolbar");
    bar->setIconSize(QSize(16, 16));
    // Icons where one says it (drawn in the workspace's text colour), the
    // zoom levels in words; every button says what it does in its tool tip.
    const QColor ink = palette().color(QPalette::ButtonText);
    // Maps button object names to icon names. Buttons not listed, such as zoom1…zoom4, show only
    // their text.
    const std::map<QString, QString> icons = {{"rotateCCW", "rotateLeft"}, {"rotateCW", "rotateRight"},
                                              {"zoomOut", "zoomOut"},      {"zoomIn", "zoomIn"},
                                              {"zoomFit", "fit"},          {"cropTool", "crop"},
                                              {"resetCrop", "noCrop"},     {"eyedropper", "eyedropper"},
                                              {"asShot", "asShot"},        {"clipping", "clipping"}};
    // The object name each button gets is how setCursorMode and showClipping find it later to keep
    // it checked in step.
    auto button = [&](const QString &name, const QString &text, const QString &tip, auto fn) {
        auto *b = new QToolButton(bar);
        b->setObjectName(name);
        b->setText(text);
        if (auto it = icons.find(name); it != icons.end()) b->setIcon(toolbarIcon(it->second, ink));
        b->setToolTip(tip);
        b->setAccessibleName(tip); // the text is a symbol for some
        connect(b, &QToolButton::clicked, this, fn);
        bar->addWidget(b);
        return b;
    };
    // Rotate left and rotate right in the toolbar.
    button("rotateCCW", "⟲", tr("Rotate left"), [this] { rotateCCW(); });
    button("rotateCW", "⟳", tr("Rotate right"), [this] { rotateCW(); });
    bar->addSeparator();
    button("zoomOut", "−", tr("Zoom out"), [this] { zoomOut(); });
    button("zoomIn", "+", tr("Zoom in"), [this] { zoomIn(); });
    button("zoomFit", tr("Fit"), tr("Zoom to fit"), [this] { zoomImageToFit(); });
    button("zoom1", "1:1", tr("Actual size"), [this] { zoomImageTo(1); });
    button("zoom2", "2:1", tr("200 %"), [this] { zoomImageTo(2); });
    button("zoom3", "3:1", tr("300 %"), [this] { zoomImageTo(3); });
    button("zoom4", "4:1", tr("400 %"), [this] { zoomImageTo(4); });
    bar->addSeparator();
    auto *crop =
        button("cropTool", tr("Crop"), tr("Drag a crop rectangle"), [this](bool on) { setCropMode(on); });
    crop->setCheckable(true);
    button("resetCrop", tr("No crop"), tr("Remove the crop"), [this] { resetCropArea(); });
    auto *dropper =
        button("eyedropper", tr("Pick white"), tr("Click a neutral area to set the white balance"),
               [this] { setFromEyeDropper(); });
    dropper->setCheckable(true);
    button("asShot", tr("As shot"), tr("White balance as shot"), [this] { setAsShot(); });
    auto *clipping =
        button("clipping", tr("Clipping"), tr("Mark clipped highlights (red) and crushed shadows (blue)"),
               [this](bool on) { showClipping(on); });
    clipping->setCheckable(true);
    bar->addSeparator();
    // Before acts on pressed and released, so the earlier state shows only while the button is
    // held.
    auto *before = new QToolButton(bar);
    before->setObjectName("beforeAfter");
    before->setText(tr("Before"));
    before->setIcon(toolbarIcon("before", ink));
    before->setToolButtonStyle(Qt::ToolButtonTextBesideIcon); // the word says which is shown
    before->setToolTip(tr("Hold to see the image as it was when the window opened (or hold \\)"));
    connect(before, &QToolButton::pressed, this, [this] { showBefore(true); });
    connect(before, &QToolButton::released, this, [this] { showBefore(false); });
    bar->addWidget(before);
    col->addWidget(bar);

    imageStack_ = new QStackedWidget(side);
    opening_ =
        new QLabel(tr("Opening %1…").arg(QString::fromStdString(documentCache_->displayName())), imageStack_);
    opening_->setObjectName("openingIndicator");
    opening_->setAlignment(Qt::AlignCenter);
    opening_->setStyleSheet("background: rgb(58, 58, 58); color: #bbb;");
    opening_->setMinimumSize(1, 1);
    imageStack_->addWidget(opening_);
    // A first picture at once: the raw's embedded preview (no decode, no
    // decode lock) stands in until the first rendering. Read on a thread of
    // its own: the shared pool is busy with that very decode.
    {
        QPointer<DevelopWindow> self(this);
        const std::string path = documentCache_->filePath();
        // The detached thread captures the path and a QPointer by value, so nothing in it touches
        // the window except through the posted check below.
        std::thread([self, path] {
            auto preview = embeddedPreview(path, 2048);
            if (!preview) return;
            // The preview's pixels are copied row by row into the QImage's own scan lines, four
            // bytes a pixel.
            QImage image(preview->width, preview->height, QImage::Format_RGBA8888);
            for (int y = 0; y < preview->height; ++y)
                std::memcpy(image.scanLine(y), preview->rgba.data() + std::size_t(y) * preview->width * 4,
                            std::size_t(preview->width) * 4);
            dispatch::mainQueue()->async([self, image] {
                // The preview is dropped when the window has gone or a rendering is already shown.
                if (!self || self->hasShownImage()) return;
                self->openingPreview_ = image;
                self->showOpeningPreview();
            });
        }).detach();
    }
    view_ = new ImageView(imageStack_);
    view_->setObjectName("imageView");
    imageStack_->addWidget(view_);
    // The opening label shows first; newProcessedImage switches the stack to the view.
    imageStack_->setCurrentWidget(opening_);
    col->addWidget(imageStack_, 1);
    connect(view_, &ImageView::wheelZoomRequested, this, [this](bool in, QPointF at) {
        // Each wheel notch moves one step along rules::zoomIn or zoomOut from the present scale,
        // about the pointer.
        const double now = view_->pixelScaleFactor();
        view_->zoomAbout(at, static_cast<float>(in ? rules::zoomIn(now) : rules::zoomOut(now)));
    });
    connect(view_, &ImageView::fitOrActualSizeRequested, this, [this](QPointF at) {
        // The view's fit/actual-size request toggles: when fitting, it goes to 1:1 about the
        // point; otherwise it goes back to fit.
        if (view_->geometryModel().isFitting())
            view_->zoomAbout(at, 1);
        else
            view_->setScaleFactorToFit();
    });
    connect(view_, &ImageView::eyedropperWasClicked, this, [this](double x, double y) {
        // The eyedropper acts once: after the click the view goes back to panning, and the white
        // balance is set inside one step.
        setCursorMode(TrackingMode::pan);
        SettingsHistory::Action step(*history_, tr("Pick White Balance").toStdString());
        documentCache_->setWBFromPoint(x, y);
    });
    connect(view_, &ImageView::straightenLineDrawn, this, [this](double x0, double y0, double x1, double y1) {
        // Outside parallel-lines mode, one drawn line straightens the picture and ends the tool.
        if (!drawingParallelLines_) {
            setCursorMode(TrackingMode::pan);
            straightenAlong({x0, y0}, {x1, y1});
            return;
        }
        parallelLines_.emplace_back(Point{x0, y0}, Point{x1, y1});
        if (parallelLines_.size() < 2) return; // the second line next
        // std::exchange empties parallelLines_, so the next use of the tool starts from no lines.
        const auto lines = std::exchange(parallelLines_, {});
        setCursorMode(TrackingMode::pan);
        // keystoneMakingParallel uses the lens settings and the image size; when it finds nothing,
        // the settings stay as they are.
        const Rect image = view_->geometryModel().imageSize();
        const auto found =
            keystoneMakingParallel(LensParameters::from(documentCache_->getSettingsDictionary()),
                                   Size{image.width(), image.height()}, lines[0], lines[1]);
        if (!found) return;
        // Both perspective values change inside one step.
        SettingsHistory::Action step(*history_, tr("Perspective").toStdString());
        documentCache_->setValue(Value(found->vertical), Key::PerspectiveVertical);
        documentCache_->setValue(Value(found->horizontal), Key::PerspectiveHorizontal);
    });
    connect(view_, &ImageView::cropRectChanged, this, [this](double x, double y, double w, double h) {
        // The view reports a drag once, at its end, and the crop it proposes
        // on entering crop mode: each is one step.
        SettingsHistory::Action step(*history_, tr("Crop").toStdString());
        // The flag makes the crop watchers skip, since the view already shows this crop.
        settingCropFromView_ = true;
        documentCache_->cropRectChanged(Rect(x, y, w, h));
        settingCropFromView_ = false;
    });

    auto *status = new QHBoxLayout;
    status->setContentsMargins(6, 2, 6, 2);
    readout_ = new QLabel(side);
    readout_->setObjectName("readout");
    readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status->addWidget(readout_, 1);
    busyBar_ = new QProgressBar(side);
    busyBar_->setObjectName("busyIndicator");
    // A range of 0 to 0 makes the progress bar an indeterminate busy indicator.
    busyBar_->setRange(0, 0);
    busyBar_->setFixedWidth(90);
    busyBar_->setMaximumHeight(12);
    busyBar_->setTextVisible(false);
    busyBar_->hide();
    status->addWidget(busyBar_);
    col->addLayout(status);
    return side;
}

void DevelopWindow::showOpeningPreview() {
    if (openingPreview_.isNull() || !opening_) return;
    // Before the label is laid out its size is empty, so 800×600 stands in.
    const QSize room = opening_->size().isEmpty() ? QSize(800, 600) : opening_->size();
    // The image is scaled to the device pixel ratio for a sharp preview. For example, an 800×600
    // label at ratio 2 fits the preview into 1600×1200.
    const qreal dpr = devicePixelRatioF();
    QPixmap fitted =
        QPixmap::fromImage(openingPreview_.scaled(room * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    fitted.setDevicePixelRatio(dpr);
    opening_->setPixmap(fitted);
}

QVBoxLayout *DevelopWindow::addSection(QVBoxLayout *sidebar, const std::string &name) {
    // The section titles are recorded in the order they are added.
    sectionTitles_.push_back(name);
    auto *header = new QToolButton;
    header->setObjectName(QString::fromStdString("section " + name));
    header->setText(tr(name.c_str()).toUpper()); // the table's names are marked for translation
    header->setCheckable(true);
    header->setChecked(true);
    header->setArrowType(Qt::DownArrow);
    header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header->setAutoRaise(true);
    header->setMinimumHeight(18);
    QFont f = header->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 0.85);
    header->setFont(f);
    sidebar->addWidget(header);
    auto *panel = new QWidget;
    panel->setObjectName(QString::fromStdString("panel " + name));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 0, 4, 6);
    sidebar->addWidget(panel);
    // The connection uses the panel as its context, so it ends with the panel. Collapsing hides
    // the panel and turns the arrow right.
    connect(header, &QToolButton::toggled, panel, [header, panel](bool open) {
        panel->setVisible(open);
        header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    return layout;
}

void DevelopWindow::addNumber(QWidget *panel, const char *key, const QString &text) {
    const SettingsKeyInfo *info = settingsKeyInfo(key);
    // A key with no table entry, or without a slider, gets no row.
    if (!info || !info->slider) return;
    auto *grid = qobject_cast<QGridLayout *>(panel->layout());
    // The new row goes below everything already in the grid.
    const int row = grid->rowCount();
    // Object names: the key with a digit, one per control of the key.
    auto *label = new KeyLabel(text, panel);
    label->setObjectName(QString(key) + "3");
    label->setToolTip(tr("Double-click to reset"));
    auto *slider = new KeySlider(info->controlRange(), panel);
    slider->setObjectName(QString(key) + "2");
    slider->setToolTip(tr("Double-click to reset"));
    slider->setMinimumWidth(60);
    auto *field = new NumberField(panel);
    field->setObjectName(QString(key) + "1");
    field->setFixedWidth(78); // one width, room for a unit: the columns line up
    // Said by screen readers; the label takes keyboard users to the field.
    slider->setAccessibleName(text);
    field->setAccessibleName(text);
    label->setBuddy(field);
    grid->addWidget(label, row, 0);
    grid->addWidget(slider, row, 1);
    grid->addWidget(field, row, 2);
    // The binder ties the slider, field and label to the key, including the label's double-click
    // reset given in the tool tips.
    binder_->bindNumber(slider, field, label, key);
}

void DevelopWindow::addCheck(QWidget *panel, const char *key, const QString &text, bool whenAbsent) {
    auto *grid = qobject_cast<QGridLayout *>(panel->layout());
    // The box spans all three columns. whenAbsent is passed to bindCheck for a key with no value.
    auto *box = new QCheckBox(text, panel);
    box->setObjectName(key);
    grid->addWidget(box, grid->rowCount(), 0, 1, 3);
    binder_->bindCheck(box, key, whenAbsent);
}

namespace {
QWidget *gridPanel() {
    auto *w = new QWidget;
    auto *g = new QGridLayout(w);
    g->setContentsMargins(0, 0, 0, 0);
    g->setHorizontalSpacing(6);
    g->setVerticalSpacing(3);
    // Column 1, the sliders, takes the spare width; labels and fields keep their own size.
    g->setColumnStretch(1, 1);
    return w;
}
} // namespace

QWidget *DevelopWindow::presetsPanel() {
    auto *w = new QWidget;
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    presetPopup_ = new QComboBox(w);
    presetPopup_->setObjectName("presetPopup");
    presetPopup_->setAccessibleName(tr("Preset"));
    presetPopup_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    presetPopup_->setMinimumContentsLength(10);
    // Only activated, a user's choice, applies a preset. reloadPresets changes the index with
    // signals blocked.
    connect(presetPopup_, &QComboBox::activated, this, [this](int i) { applyPreset(i); });
    row->addWidget(presetPopup_, 1);
    auto *add = new QPushButton(tr("New…"), w);
    add->setObjectName("newPreset");
    add->setToolTip(tr("Save settings of this image as a preset"));
    connect(add, &QPushButton::clicked, this, [this] { showNewPresetWindow(); });
    row->addWidget(add);
    // The popup is filled now, and again whenever the preset list changes.
    reloadPresets();
    return w;
}

QWidget *DevelopWindow::processingPanel() {
    auto *w = gridPanel();
    auto *g = qobject_cast<QGridLayout *>(w->layout());
    cameraProfilePopup_ = new QComboBox(w);
    cameraProfilePopup_->setObjectName(Key::CameraProfile);
    cameraProfilePopup_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cameraProfilePopup_->setMinimumContentsLength(12);
    iccPopup_ = new QComboBox(w);
    iccPopup_->setObjectName(Key::iccProfile);
    iccPopup_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    iccPopup_->setMinimumContentsLength(12);
    auto *cameraLabel = new QLabel(tr("Camera profile"), w);
    auto *iccLabel = new QLabel(tr("Input profile"), w);
    cameraLabel->setBuddy(cameraProfilePopup_);
    iccLabel->setBuddy(iccPopup_);
    cameraProfilePopup_->setAccessibleName(tr("Camera profile"));
    iccPopup_->setAccessibleName(tr("Input profile"));
    g->addWidget(cameraLabel, 0, 0);
    g->addWidget(cameraProfilePopup_, 0, 1, 1, 2);
    g->addWidget(iccLabel, 1, 0);
    g->addWidget(iccPopup_, 1, 1, 1, 2);
    profileWarning_ = new QLabel(w);
    profileWarning_->setObjectName("cameraProfileWarning");
    profileWarning_->setWordWrap(true);
    profileWarning_->setStyleSheet("color: #b45309");
    profileWarning_->hide();
    g->addWidget(profileWarning_, 2, 0, 1, 3);
    // The popup rows follow the managers' menu lists in order, so an activated index picks the
    // same entry from a fresh list below.
    fillProfilePopups();
    connect(cameraProfilePopup_, &QComboBox::activated, this, [this](int i) {
        // The list is fetched again at activation; an index beyond its length is ignored.
        auto list = CameraProfileManager::sharedCameraProfileManager().profileListForMenu();
        if (i < 0 || i >= static_cast<int>(list.size())) return;
        SettingsHistory::Action step(*history_, tr("Camera Profile").toStdString());
        documentCache_->setValue(Value(list[static_cast<std::size_t>(i)]), Key::CameraProfile);
    });
    connect(iccPopup_, &QComboBox::activated, this, [this](int i) {
        auto list = IccProfileMenu::shared().profileListForMenu();
        if (i < 0 || i >= static_cast<int>(list.size())) return;
        SettingsHistory::Action step(*history_, tr("Input Profile").toStdString());
        documentCache_->setValue(Value(list[static_cast<std::size_t>(i)]), Key::iccProfile);
    });
    // The row is found by description, ignoring case. No value, or a description not listed,
    // selects row 0 (findText's −1 becomes 0). Signals are blocked so the change is not taken as
    // an edit.
    auto select = [this](QComboBox *popup, const char *key) {
        const auto d = profileDescription(documentCache_->valueForKey(key));
        const int i = d ? popup->findText(QString::fromStdString(*d), Qt::MatchFixedString) : 0;
        const QSignalBlocker b(popup);
        popup->setCurrentIndex(std::max(0, i));
    };
    binder_->watch(Key::CameraProfile, [select, this] {
        select(cameraProfilePopup_, Key::CameraProfile);
        // A new camera profile also rechecks whether it fits this camera.
        updateProfileWarning();
    });
    binder_->watch(Key::iccProfile, [select, this] { select(iccPopup_, Key::iccProfile); });
    addNumber(w, Key::ArtifactSuppression, tr("Luma artifacts"));
    addNumber(w, Key::ChromaArtifactSuppression, tr("Chroma artifacts"));
    addNumber(w, Key::ArtifactFilter, tr("Post-demosaic filter"));
    addCheck(w, Key::KodakProcessing, tr("Kodak processing"), false);
    addCheck(w, Key::MaintainWhites, tr("Maintain whites"), true);
    addCheck(w, Key::HighlightReconstruction, tr("Reconstruct clipped highlights"), false);
    // Rebuilding needs the values above white that maintaining keeps.
    binder_->watch(Key::MaintainWhites, [this, w] {
        // The check box is found by its object name, which addCheck set to the key. A missing
        // MaintainWhites counts as on.
        if (auto *box = w->findChild<QCheckBox *>(Key::HighlightReconstruction))
            box->setEnabled(documentCache_->getSettingsDictionary().boolFor(Key::MaintainWhites, true));
    });
    addCheck(w, Key::MonochromeSensor, tr("Monochrome sensor"), false);
    return w;
}

void DevelopWindow::updateProfileWarning() {
    if (!profileWarning_) return;
    std::string why;
    // Only a DNG camera profile that is not an auto profile is checked; anything else leaves why
    // empty and hides the warning.
    const auto value = documentCache_ ? documentCache_->valueForKey(Key::CameraProfile) : std::nullopt;
    if (auto profile = value ? value->objectAs<DngCameraProfile>() : nullptr;
        profile && !profile->isAutoProfile()) {
        Dictionary meta;
        if (auto m = documentCache_->valueForKey(Key::metaData); m && m->dictionary())
            meta = *m->dictionary();
        // The decoder's make and model too: not every raw's metadata has
        // TIFF fields (a CRW's has none).
        std::string make, model;
        // If any link of this chain is missing, make and model stay empty and only the metadata
        // names count.
        if (auto engine = documentCache_->displayEngine())
            if (auto sourceImage = engine->imageSource())
                if (auto parameters = sourceImage->getParameters()) {
                    make = parameters->stringFor("make");
                    model = parameters->stringFor("model");
                }
        const auto names = DngCameraProfile::cameraNames(meta, make, model);
        if (!profile->suitsCamera(names))
            why = tr("Made for the %1, not this camera (%2): colours will be wrong.")
                      .arg(QString::fromStdString(profile->uniqueCameraModelRestriction),
                           QString::fromStdString(names.front()))
                      .toStdString();
    }
    // An empty text hides the warning label.
    profileWarning_->setText(QString::fromStdString(why));
    profileWarning_->setVisible(!why.empty());
}

void DevelopWindow::fillProfilePopups() {
    // Both popups are rebuilt in the managers' menu order, the order the activated handlers index
    // into.
    cameraProfilePopup_->clear();
    for (const auto &p : CameraProfileManager::sharedCameraProfileManager().profileListForMenu())
        cameraProfilePopup_->addItem(QString::fromStdString(p->description()));
    iccPopup_->clear();
    for (const auto &p : IccProfileMenu::shared().profileListForMenu())
        iccPopup_->addItem(QString::fromStdString(p->description()));
}

QWidget *DevelopWindow::exposurePanel(bool cinematic) {
    auto *w = gridPanel();
    // The object name tells which variant was built; the cinematic one adds the two knee rows.
    w->setObjectName(cinematic ? "cinematicExposure" : "standardExposure");
    addNumber(w, Key::inputEV, tr("Exposure"));
    addNumber(w, Key::ettrAdjust, tr("Expose right"));
    if (cinematic) {
        addNumber(w, Key::inputKneeLow, tr("Knee low"));
        addNumber(w, Key::inputKneeHigh, tr("Knee high"));
    }
    addNumber(w, Key::inputContrast, tr("Contrast"));
    addNumber(w, Key::inputBrightness, tr("Brightness"));
    addNumber(w, Key::inputFillLight, tr("Fill light"));
    addNumber(w, Key::inputHighLight, tr("Highlights"));
    addNumber(w, Key::toneCurveAdjust, tr("Tone curve"));
    addCheck(w, Key::SceneReferred, tr("Scene referred"), false);
    return w;
}

QWidget *DevelopWindow::numbersPanel(std::initializer_list<std::pair<const char *, const char *>> rows) {
    auto *w = gridPanel();
    for (const auto &[key, text] : rows)
        addNumber(w, key, tr(text));
    return w;
}

QWidget *DevelopWindow::curvePanel() {
    auto *w = gridPanel();
    w->setObjectName("toneCurve");
    auto *g = qobject_cast<QGridLayout *>(w->layout());
    struct Channel {
        const char *key, *name;
        QColor color;
    };
    static const Channel channels[] = {{Key::CurveLuminance, QT_TR_NOOP("Luminance"), QColor(225, 225, 225)},
                                       {Key::CurveRed, QT_TR_NOOP("Red"), QColor(235, 80, 70)},
                                       {Key::CurveGreen, QT_TR_NOOP("Green"), QColor(90, 200, 90)},
                                       {Key::CurveBlue, QT_TR_NOOP("Blue"), QColor(90, 140, 240)}};
    auto *which = new QComboBox(w);
    which->setObjectName("curveChannel");
    which->setAccessibleName(tr("Curve"));
    for (const auto &c : channels)
        which->addItem(tr(c.name));
    auto *reset = new QPushButton(tr("Reset"), w);
    reset->setObjectName("curveReset");
    reset->setToolTip(tr("Make this curve straight again"));
    auto *label = new QLabel(tr("Curve"), w);
    label->setBuddy(which);
    g->addWidget(label, 0, 0);
    auto *row = new QHBoxLayout;
    row->addWidget(which, 1);
    row->addWidget(reset);
    g->addLayout(row, 0, 1, 1, 2);
    auto *editor = new CurveEditor(w);
    editor->setObjectName("curveEditor");
    editor->setAccessibleName(tr("Tone curve"));
    g->addWidget(editor, 1, 0, 1, 3);
    // The key is read from the combo at each edit, so an edit goes to the channel on display.
    // max(0, …) covers a combo with no current row.
    auto shownKey = [which] { return channels[std::max(0, which->currentIndex())].key; };
    auto show = [this, which, editor] {
        const Channel &c = channels[std::max(0, which->currentIndex())];
        const auto v = documentCache_->valueForKey(c.key);
        // An absent or non-string value gives empty text, and text that does not parse shows the
        // default curve.
        const std::string text = v && v->string() ? *v->string() : std::string();
        editor->setLineColor(c.color);
        editor->setCurve(ToneCurve::parse(text).value_or(ToneCurve()));
    };
    for (const auto &c : channels) {
        // Each channel key gets its step name and a watcher, so undo or redo of any channel
        // redraws the editor.
        history_->setKeyName(c.key, std::string(c.name) + " curve");
        binder_->watch(c.key, show);
    }
    // Switching channel redraws the editor from that channel's value and colour.
    connect(which, &QComboBox::currentIndexChanged, this, show);
    // begin and end bracket a drag, so the many curveEdited changes inside it join one history
    // step.
    connect(editor, &CurveEditor::dragStarted, this, [this] { history_->begin(); });
    connect(editor, &CurveEditor::dragFinished, this, [this] { history_->end(); });
    connect(editor, &CurveEditor::curveEdited, this, [this, shownKey](const QString &text) {
        SettingsHistory::Action step(*history_); // joins a drag's step
        documentCache_->setValue(Value(text.toStdString()), shownKey());
    });
    connect(reset, &QPushButton::clicked, this, [this, shownKey] {
        SettingsHistory::Action step(*history_);
        // Reset stores an empty string for the channel shown; the channel's watcher then redraws
        // the editor.
        documentCache_->setValue(Value(std::string()), shownKey());
    });
    return w;
}

QWidget *DevelopWindow::whiteBalancePanel() {
    auto *w = numbersPanel(
        {{Key::inputTemperature, QT_TR_NOOP("Temperature")}, {Key::inputTint, QT_TR_NOOP("Tint")}});
    auto *g = qobject_cast<QGridLayout *>(w->layout());
    auto *row = new QHBoxLayout;
    auto *asShot = new QPushButton(tr("As shot"), w);
    asShot->setObjectName("setAsShot");
    connect(asShot, &QPushButton::clicked, this, [this] { setAsShot(); });
    auto *pick = new QPushButton(tr("Pick white"), w);
    pick->setObjectName("setFromEyeDropper");
    connect(pick, &QPushButton::clicked, this, [this] { setFromEyeDropper(); });
    row->addWidget(asShot);
    row->addWidget(pick);
    // The two buttons go in one row below the sliders, across all three columns.
    g->addLayout(row, g->rowCount(), 0, 1, 3);
    return w;
}

QWidget *DevelopWindow::lensPanel() {
    auto *w = gridPanel();
    w->setObjectName("lensCorrection");
    auto *g = qobject_cast<QGridLayout *>(w->layout());
    lensStatus_ = new QLabel(w);
    lensStatus_->setObjectName("lensStatus");
    lensStatus_->setWordWrap(true);
    lensStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    g->addWidget(lensStatus_, 0, 0, 1, 3);
    // Every lens of the database, found by typing any part of its name.
    lensPopup_ = new QComboBox(w);
    lensPopup_->setObjectName(Key::LensCorrectionLens);
    lensPopup_->setAccessibleName(tr("Lens"));
    lensPopup_->setEditable(true);
    lensPopup_->lineEdit()->setAccessibleName(tr("Search the lenses"));
    lensPopup_->setInsertPolicy(QComboBox::NoInsert);
    lensPopup_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    lensPopup_->setMinimumContentsLength(12);
    // Row 0 stands for an empty lens value; the database's lenses start at row 1.
    lensPopup_->addItem(tr("As the file says"));
    // A lens calibrated on several mounts is listed once, by its name.
    auto lensNames = [](const std::string &text) {
        QStringList names;
        for (const auto &lens : LensDatabase::shared().lenses(text))
            if (const QString name = QString::fromStdString(lens.displayName());
                names.isEmpty() || names.back() != name)
                names << name;
        return names;
    };
    // Empty search text lists every lens for the popup.
    lensPopup_->addItems(lensNames({}));
    // Typing lists the lenses that hold every word typed, anywhere in their
    // names ("24-105 f/4L"), as the command line's lens search does.
    auto *matches = new QStringListModel(w);
    auto *search = new QCompleter(matches, w);
    // UnfilteredPopupCompletion shows the model as filled here instead of filtering it by prefix,
    // so the word search decides what is listed.
    search->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    search->setMaxVisibleItems(12);
    lensPopup_->setCompleter(search);
    connect(lensPopup_->lineEdit(), &QLineEdit::textEdited, this,
            [matches, search, lensNames](const QString &text) {
                const QStringList names = lensNames(text.toStdString());
                matches->setStringList(names);
                // The popup opens only for non-blank text that found at least one lens.
                if (!names.isEmpty() && !text.trimmed().isEmpty()) search->complete();
            });
    // Choosing a completion selects that row and emits activated by hand, since setCurrentIndex
    // does not. i > 0 excludes the placeholder and a name not found.
    connect(search, qOverload<const QString &>(&QCompleter::activated), this, [this](const QString &name) {
        const int i = lensPopup_->findText(name, Qt::MatchFixedString);
        if (i > 0) {
            lensPopup_->setCurrentIndex(i);
            emit lensPopup_->activated(i);
        }
    });
    auto *lensLabel = new QLabel(tr("Lens"), w);
    lensLabel->setBuddy(lensPopup_);
    g->addWidget(lensLabel, 1, 0);
    g->addWidget(lensPopup_, 1, 1, 1, 2);
    history_->setKeyName(Key::LensCorrectionLens, "Lens");
    connect(lensPopup_, &QComboBox::activated, this, [this](int i) {
        // Row 0, or no row, stores an empty string. A choice equal to the stored value makes no
        // step.
        const std::string chosen = i <= 0 ? std::string() : lensPopup_->itemText(i).toStdString();
        if (documentCache_->valueForKey(Key::LensCorrectionLens).value_or(Value(std::string())) ==
            Value(chosen))
            return;
        SettingsHistory::Action step(*history_, tr("Lens").toStdString());
        documentCache_->setValue(Value(chosen), Key::LensCorrectionLens);
    });
    // The watcher shows the stored lens, or row 0 when it is empty or not listed, with signals
    // blocked, and then refreshes the status.
    binder_->watch(Key::LensCorrectionLens, [this] {
        const auto v = documentCache_->valueForKey(Key::LensCorrectionLens);
        const QString chosen = QString::fromStdString(v && v->string() ? *v->string() : std::string());
        const int i = chosen.isEmpty() ? 0 : lensPopup_->findText(chosen, Qt::MatchFixedString);
        const QSignalBlocker b(lensPopup_);
        lensPopup_->setCurrentIndex(std::max(0, i));
        updateLensStatus();
    });
    addNumber(w, Key::LensCorrectionFocalLength, tr("Focal length"));
    addCheck(w, Key::LensCorrectionDistortion, tr("Distortion"), false);
    addCheck(w, Key::LensCorrectionChromaticAberration, tr("Chromatic aberration"), false);
    addCheck(w, Key::LensCorrectionVignetting, tr("Vignetting"), false);
    for (const char *k : {Key::LensCorrectionFocalLength, Key::LensCorrectionDistortion,
                          Key::LensCorrectionChromaticAberration, Key::LensCorrectionVignetting})
        binder_->watch(k, [this] { updateLensStatus(); });
    updateLensStatus();
    return w;
}

void DevelopWindow::updateLensStatus() {
    if (!lensStatus_ || !documentCache_) return;
    const LensDatabase &db = LensDatabase::shared();
    // A database that failed to load shows its error instead of any lens status.
    if (!db.loadError().empty()) {
        lensStatus_->setText(QString::fromStdString(db.loadError()));
        return;
    }
    Dictionary meta, parameters;
    if (auto m = documentCache_->valueForKey(Key::metaData); m && m->dictionary()) meta = *m->dictionary();
    if (auto engine = documentCache_->displayEngine())
        if (auto sourceImage = engine->imageSource())
            parameters = sourceImage->getParameters().value_or(Dictionary{});
    // No decoder parameters means the file is not decoded yet, so the status stays blank until
    // metadataArrived calls again.
    if (parameters.empty()) {
        lensStatus_->clear(); // not decoded yet
        return;
    }
    const LensParameters chosen = LensParameters::from(documentCache_->getSettingsDictionary());
    const LensMatch found = lensMatchFor(db, parameters, meta);
    // A lens named in the settings wins; otherwise the one matched from the file is used. With
    // neither, the match's not-found text is shown.
    std::optional<Lens> lens = lensNamed(db, chosen.lens);
    if (!lens) lens = found.lens;
    if (!lens) {
        lensStatus_->setText(QString::fromStdString(found.notFound()));
        return;
    }
    LensShot shot = lensShotFrom(meta, found.camera);
    // A focal length set in the settings, when above 0, replaces the file's.
    if (chosen.focal > 0) shot.focal = chosen.focal;
    QString text = QString::fromStdString(lens->displayName());
    if (!(shot.focal > 0)) {
        text += "\n" + tr("The file gives no focal length: set it below.");
    } else if (chosen.any()) {
        const auto c = LensCorrection::create(
            db, *lens, shot, parameters.intFor("width", 0), parameters.intFor("height", 0),
            {chosen.distortion, chosen.chromaticAberration, chosen.vignetting});
        QStringList what;
        if (c && c->correctsDistortion()) what << tr("distortion");
        if (c && c->correctsChromaticAberration()) what << tr("chromatic aberration");
        if (c && c->correctsVignetting()) what << tr("vignetting");
        text += "\n" + (what.isEmpty() ? tr("Nothing to correct at %1 mm").arg(shot.focal)
                                       : tr("At %1 mm: %2").arg(shot.focal).arg(what.join(", ")));
        // Vignetting correction needs an aperture; without one the line says so.
        if (chosen.vignetting && !(shot.aperture > 0))
            text += "\n" + tr("No aperture in the file: vignetting stays.");
    }
    lensStatus_->setText(text);
}

QWidget *DevelopWindow::geometryPanel() {
    auto *w = gridPanel();
    w->setObjectName("geometry");
    auto *g = qobject_cast<QGridLayout *>(w->layout());
    addNumber(w, Key::StraightenAngle, tr("Straighten"));
    auto *tool = new QPushButton(tr("Draw a level or plumb line"), w);
    tool->setObjectName("straightenTool");
    tool->setCheckable(true);
    tool->setToolTip(tr("Drag along a line in the picture that should be level or upright"));
    // The single-line tool turns parallel mode off, and setCursorMode then checks the right
    // button.
    connect(tool, &QPushButton::toggled, this, [this](bool on) {
        drawingParallelLines_ = false;
        setCursorMode(on ? TrackingMode::straighten : TrackingMode::pan);
    });
    g->addWidget(tool, g->rowCount(), 0, 1, 3);
    addNumber(w, Key::PerspectiveVertical, tr("Vertical"));
    addNumber(w, Key::PerspectiveHorizontal, tr("Horizontal"));
    auto *parallel = new QPushButton(tr("Draw two lines that should be parallel"), w);
    parallel->setObjectName("parallelLinesTool");
    parallel->setCheckable(true);
    parallel->setToolTip(tr("Drag along two edges that converge but should be parallel: both upright "
                            "(walls) or both level"));
    // Starting or stopping the parallel tool drops any first line already drawn.
    connect(parallel, &QPushButton::toggled, this, [this](bool on) {
        parallelLines_.clear();
        drawingParallelLines_ = on;
        setCursorMode(on ? TrackingMode::straighten : TrackingMode::pan);
    });
    g->addWidget(parallel, g->rowCount(), 0, 1, 3);
    for (const char *k : {Key::StraightenAngle, Key::PerspectiveVertical, Key::PerspectiveHorizontal})
        binder_->watch(k, [this] { keepCropInsidePicture(); });
    return w;
}

void DevelopWindow::straightenAlong(Point from, Point to) {
    const double dx = to.x - from.x, dy = to.y - from.y;
    // A drag shorter than one unit is taken as a click and ignored.
    if (std::hypot(dx, dy) < 1) return;
    // The line's slope in the picture (y down): falling to the right is a
    // clockwise tilt, undone by a counter-clockwise turn of the same angle;
    // a line nearer upright is made plumb.
    double tilt = std::atan2(dy, dx) * 180 / M_PI;
    if (tilt > 90) tilt -= 180;
    if (tilt < -90) tilt += 180;
    if (tilt > 45) tilt -= 90;
    if (tilt < -45) tilt += 90;
    const auto now = documentCache_->valueForKey(Key::StraightenAngle);
    // An absent or non-numeric angle counts as 0. The sum is clamped to ±45 and rounded to
    // hundredths below.
    const double angle = std::clamp((now && now->toDouble() ? *now->toDouble() : 0.0) + tilt, -45.0, 45.0);
    SettingsHistory::Action step(*history_, tr("Straighten").toStdString());
    documentCache_->setValue(Value(static_cast<float>(std::round(angle * 100) / 100)), Key::StraightenAngle);
}

void DevelopWindow::keepCropInsidePicture() {
    // Without a layer or a positive image size there is no frame to fit into.
    if (!view_->geometryModel().hasLayer()) return;
    const Rect image = view_->geometryModel().imageSize();
    const Size size{image.width(), image.height()};
    if (!(size.width > 0 && size.height > 0)) return;
    const auto frame =
        correctedFrameInOutput(LensParameters::from(documentCache_->getSettingsDictionary()), size);
    const Rect crop = documentCache_->getCropRect();
    const bool cropped = crop.size.width > 0 && crop.size.height > 0;
    // With no crop, the whole picture is the rectangle tested.
    const Rect now = cropped ? crop : Rect(0, 0, size.width, size.height);
    // Whether every corner lies inside the turned and keystoned picture.
    auto inside = [&](const Rect &r) {
        // A rectangle is inside when the largest rectangle of its aspect, about its centre, is at
        // least as wide as it is, with 1e-6 of tolerance.
        const Rect one = largestInnerRect(frame, {r.midX(), r.midY()}, r.width() / r.height());
        return !one.isNull() && one.width() + 1e-6 >= r.width();
    };
    if (inside(now)) return;
    Point centre{now.midX(), now.midY()};
    Rect fitted = largestInnerRect(frame, centre, now.width() / now.height());
    // When a fit about the crop's centre fails or is under 16 px wide, the fit is made about the
    // picture's centre.
    if (fitted.isNull() || fitted.width() < 16)
        fitted = largestInnerRect(frame, {size.width / 2, size.height / 2}, now.width() / now.height());
    if (fitted.isNull()) return;
    // Whole pixels, inward.
    const double x0 = std::ceil(fitted.minX()), y0 = std::ceil(fitted.minY());
    const double x1 = std::floor(fitted.maxX()), y1 = std::floor(fitted.maxY());
    // A fitted crop smaller than 16 px on either side is not applied.
    if (x1 - x0 < 16 || y1 - y0 < 16) return;
    documentCache_->cropRectChanged(Rect(x0, y0, x1 - x0, y1 - y0));
}

QWidget *DevelopWindow::exportPanel() {
    auto *w = gridPanel();
    auto *g = qobject_cast<QGridLayout *>(w->layout());
    auto *type = new QComboBox(w);
    type->setObjectName(Key::ExportFileType);
    for (const auto &t : PhotoDocument::exportTypeTitles())
        type->addItem(QString::fromStdString(t));
    auto *typeLabel = new QLabel(tr("Type"), w);
    typeLabel->setBuddy(type);
    type->setAccessibleName(tr("Export type"));
    g->addWidget(typeLabel, 0, 0);
    g->addWidget(type, 0, 1, 1, 2);
    // The type is stored as the popup's index; exportAsSelected reads it back through
    // exportTypeForIndex.
    binder_->bindIndex(type, Key::ExportFileType);
    history_->setKeyName(Key::ExportFileType, "Export type");
    addNumber(w, Key::JPEGQuality, tr("JPEG quality"));
    auto *go = new QPushButton(tr("Export…"), w);
    go->setObjectName("exportAsSelected");
    connect(go, &QPushButton::clicked, this, [this] { exportAsSelected(); });
    g->addWidget(go, g->rowCount(), 0, 1, 3);
    return w;
}

QWidget *DevelopWindow::integrationPanel() {
    auto *w = new QWidget;
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    auto *update = new QPushButton(tr("Update the editor's file"), w);
    update->setObjectName("extEditorUpdate");
    update->setToolTip(tr("Write the developed image back into the file the external editor handed over"));
    // Whether the file came from an external editor is read once, when the panel is built.
    update->setEnabled(documentCache_->openedFromExternal());
    connect(update, &QPushButton::clicked, this, [this] { extEditorUpdate(); });
    col->addWidget(update);
    auto *pcd = new QPushButton(tr("Photo CD resolution…"), w);
    pcd->setObjectName("photoCDResolution");
    connect(pcd, &QPushButton::clicked, this, [this] { photoCDResolution(); });
    col->addWidget(pcd);
    return w;
}

QWidget *DevelopWindow::buildSidebar() {
    auto *scroll = new QScrollArea;
    scroll->setObjectName("sidebar");
    scroll->setWidgetResizable(true);
    scroll->setMinimumWidth(120);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(4, 4, 4, 4);
    col->setSpacing(2);
    histogram_ = new HistogramView(content);
    histogram_->setObjectName("histogram");
    histogram_->setMinimumHeight(110);
    col->addWidget(histogram_);
    // The preference is read when the window is built, so a later change shows only in windows
    // opened after it.
    const bool cinematic = UserDefaults::standard().boolForKey(DefaultsKey::HighlightKneeControls);
    // The table's order is the sidebar's order. Each name is a section title, translated in
    // addSection, and the stem of its header's and panel's object names.
    const std::pair<const char *, std::function<QWidget *()>> sections[] = {
        {QT_TR_NOOP("Presets"), [this] { return presetsPanel(); }},
        {QT_TR_NOOP("Processing Options"), [this] { return processingPanel(); }},
        {QT_TR_NOOP("Lens Correction"), [this] { return lensPanel(); }},
        {QT_TR_NOOP("Straighten and Perspective"), [this] { return geometryPanel(); }},
        {QT_TR_NOOP("Exposure"), [this, cinematic] { return exposurePanel(cinematic); }},
        {QT_TR_NOOP("Color"),
         [this] {
             return numbersPanel({{Key::inputSaturation, QT_TR_NOOP("Saturation")},
                                  {Key::Vibrance, QT_TR_NOOP("Vibrance")},
                                  {Key::inputAngle, QT_TR_NOOP("Hue")}});
         }},
        {QT_TR_NOOP("Tone Curve"), [this] { return curvePanel(); }},
        {QT_TR_NOOP("White Balance"), [this] { return whiteBalancePanel(); }},
        {QT_TR_NOOP("Noise Reduction"),
         [this] {
             return numbersPanel({{Key::NoiseReductionLuminance, QT_TR_NOOP("Luminance")},
                                  {Key::NoiseReductionDetail, QT_TR_NOOP("Detail")},
                                  {Key::NoiseReductionChroma, QT_TR_NOOP("Color")}});
         }},
        {QT_TR_NOOP("Sharpening"),
         [this] {
             return numbersPanel(
                 {{Key::inputIntensity, QT_TR_NOOP("Amount")}, {Key::inputRadius, QT_TR_NOOP("Radius")}});
         }},
        {QT_TR_NOOP("Export"), [this] { return exportPanel(); }},
        {QT_TR_NOOP("App Integration"), [this] { return integrationPanel(); }},
        {QT_TR_NOOP("Crop"), [this] { return cropPanel(); }},
        {QT_TR_NOOP("History"), [this] { return historyPanel(); }},
    };
    for (const auto &[name, make] : sections)
        addSection(col, name)->addWidget(make());
    col->addStretch(1);
    // One label column for every section: sliders and fields line up down
    // the whole sidebar, not section by section.
    int labelWidth = 0;
    // The label column's width is the widest size hint of any QLabel in column 0 of any section
    // grid. Every grid then gets that width as column 0's minimum.
    const auto grids = content->findChildren<QGridLayout *>();
    for (auto *g : grids)
        for (int r = 0; r < g->rowCount(); ++r)
            if (auto *item = g->itemAtPosition(r, 0);
                item && item->widget() && item->widget()->inherits("QLabel"))
                labelWidth = std::max(labelWidth, item->widget()->sizeHint().width());
    for (auto *g : grids)
        g->setColumnMinimumWidth(0, labelWidth);
    scroll->setWidget(content);
    return scroll;
}

namespace {

// The crop ratios offered, as the picture is shown; 0 for free, −1 for the
// picture's own, −2 for one the user types.
struct AspectChoice {
    const char *name, *stored;
    double ratio;
};
// Custom must stay the last entry: cropPanel selects the last row for a stored typed ratio.
constexpr AspectChoice kAspects[] = {
    {QT_TRANSLATE_NOOP("orvanta::DevelopWindow", "Free"), "", 0},
    {QT_TRANSLATE_NOOP("orvanta::DevelopWindow", "Original"), "original", -1},
    {QT_TRANSLATE_NOOP("orvanta::DevelopWindow", "1:1"), "1:1", 1},
    {QT_TRANSLATE_NOOP("orvanta::DevelopWindow", "4:5"), "4:5", 0.8},
    {QT_TRANSLATE_NOOP("orvanta::DevelopWindow", "3:2"), "3:2", 1.5},
    {QT_TRANSLATE_NOOP("orvanta::DevelopWindow", "16:9"), "16:9", 16.0 / 9},
    {QT_TRANSLATE_NOOP("orvanta::DevelopWindow", "Custom…"), "custom", -2},
};

// "7:5" → 1.4; none for what is not two positive numbers.
std::optional<double> parseRatio(const QString &text) {
    // The separators are ':', 'x', '×' or '/', with spaces around them allowed. For example, "16 x
    // 9" gives 1.78, while "3:2:1" has three parts and gives none.
    const auto parts = text.split(QRegularExpression("\\s*[:x×/]\\s*"));
    if (parts.size() != 2) return std::nullopt;
    bool a = false, b = false;
    const double w = parts[0].trimmed().toDouble(&a), h = parts[1].trimmed().toDouble(&b);
    if (!a || !b || !(w > 0) || !(h > 0)) return std::nullopt;
    return w / h;
}

} // namespace

QWidget *DevelopWindow::cropPanel() {
    auto *w = gridPanel();
    auto *g = qobject_cast<QGridLayout *>(w->layout());
    cropAspectPopup_ = new QComboBox(w);
    cropAspectPopup_->setObjectName("cropAspect");
    cropAspectPopup_->setAccessibleName(tr("Crop aspect ratio"));
    for (const auto &a : kAspects)
        cropAspectPopup_->addItem(tr(a.name));
    auto *aspectLabel = new QLabel(tr("Aspect"), w);
    aspectLabel->setBuddy(cropAspectPopup_);
    auto *swap = new QToolButton(w);
    swap->setObjectName("cropAspectSwap");
    swap->setText("⇄");
    swap->setToolTip(tr("Portrait or landscape"));
    swap->setAccessibleName(tr("Swap the crop's width and height"));
    g->addWidget(aspectLabel, 0, 0);
    g->addWidget(cropAspectPopup_, 0, 1);
    g->addWidget(swap, 0, 2);
    auto *size = new QHBoxLayout;
    // Both size fields are built the same way, from 16 px up, with the × label between them.
    for (auto **field : {&cropWidthField_, &cropHeightField_}) {
        *field = new QSpinBox(w);
        (*field)->setRange(16, 1000000);
        (*field)->setSuffix(" px");
        (*field)->setKeyboardTracking(false); // a typed number counts when it is complete
        size->addWidget(*field, 1);
        if (*field == cropWidthField_) size->addWidget(new QLabel("×", w));
    }
    cropWidthField_->setObjectName("cropWidth");
    cropWidthField_->setAccessibleName(tr("Crop width"));
    cropHeightField_->setObjectName("cropHeight");
    cropHeightField_->setAccessibleName(tr("Crop height"));
    auto *sizeLabel = new QLabel(tr("Size"), w);
    sizeLabel->setBuddy(cropWidthField_);
    g->addWidget(sizeLabel, 1, 0);
    g->addLayout(size, 1, 1, 1, 2);

    connect(cropAspectPopup_, &QComboBox::activated, this, [this](int i) { chooseCropAspect(i); });
    connect(swap, &QToolButton::clicked, this, [this] {
        // Swapping flips only a set ratio, for example 1.5 to 0.667. Free does nothing.
        if (cropAspect_ > 0) setCropAspect(1 / cropAspect_, true);
    });
    // With keyboard tracking off, valueChanged comes from arrows and the wheel at once, and from
    // typing when it is finished.
    connect(cropWidthField_, &QSpinBox::valueChanged, this, [this](int v) { setCropSize(v, std::nullopt); });
    connect(cropHeightField_, &QSpinBox::valueChanged, this, [this](int v) { setCropSize(std::nullopt, v); });
    // Any crop or orientation change refreshes the size fields.
    for (const char *k :
         {Key::CropRect_x, Key::CropRect_y, Key::CropRect_width, Key::CropRect_height, Key::ImageOrientation})
        binder_->watch(k, [this] { showCropSize(); });
    // The last ratio chosen, in any window.
    const std::string stored = UserDefaults::standard().stringForKey(DefaultsKey::CropAspect);
    // The last stored choice is selected. Custom is skipped here, since its stored text is the
    // ratio itself.
    for (int i = 0; i < static_cast<int>(std::size(kAspects)); ++i)
        if (stored == kAspects[i].stored && kAspects[i].ratio != -2) {
            cropAspectPopup_->setCurrentIndex(i);
            cropAspect_ = std::max(0.0, kAspects[i].ratio);
        }
    // A stored text that parses as a ratio, as the custom dialog stores it, selects the last row
    // with that ratio. For example, "7:5" gives 1.4.
    if (auto custom = parseRatio(QString::fromStdString(stored))) {
        cropAspectPopup_->setCurrentIndex(static_cast<int>(std::size(kAspects)) - 1);
        cropAspect_ = *custom;
    }
    // The original ratio needs the picture's size, so newProcessedImage applies it to the first
    // image.
    if (stored == "original") pendingOriginalAspect_ = true; // known once the picture is
    // Free and a still-unknown original give the view no ratio.
    view_->setCropAspect(cropAspect_ > 0 ? std::optional<double>(cropAspect_) : std::nullopt);
    return w;
}

// The picture's size as shown (turned).
QSizeF DevelopWindow::shownImageSize() const {
    const Rect r = view_->geometryModel().imageSize();
    // Orientations 5 to 8 are the transposed ones, so the shown width is the stored height.
    return shownTurned() ? QSizeF(r.height(), r.width()) : QSizeF(r.width(), r.height());
}

// From the document, which the view follows a moment later.
bool DevelopWindow::shownTurned() const {
    const int o = documentCache_->getOrientation();
    return o >= 5 && o <= 8;
}

void DevelopWindow::chooseCropAspect(int index) {
    if (index < 0 || index >= static_cast<int>(std::size(kAspects))) return;
    const AspectChoice &a = kAspects[index];
    // The custom ratio is asked without blocking, prefilled with the present ratio, for example
    // "1.5:1". Only text that parses is stored and applied.
    if (a.ratio == -2) {
        auto *ask = new QInputDialog(this);
        ask->setObjectName("customAspect");
        ask->setWindowTitle(tr("Custom Aspect Ratio"));
        ask->setLabelText(tr("Width to height, for example 7:5"));
        ask->setTextValue(cropAspect_ > 0 ? QString::number(cropAspect_, 'g', 4) + ":1" : "7:5");
        ask->setAttribute(Qt::WA_DeleteOnClose);
        connect(ask, &QInputDialog::textValueSelected, this, [this](const QString &text) {
            const auto r = parseRatio(text);
            if (!r) return;
            UserDefaults::standard().set(DefaultsKey::CropAspect, Value(text.toStdString()));
            setCropAspect(*r, true);
        });
        ask->open();
        return;
    }
    // The choice is stored for every window before it is applied.
    UserDefaults::standard().set(DefaultsKey::CropAspect, Value(std::string(a.stored)));
    double ratio = a.ratio;
    if (ratio == -1) {
        const QSizeF s = shownImageSize();
        // A picture of unknown height gives 0, that is, free.
        ratio = s.height() > 0 ? s.width() / s.height() : 0;
    } else if (ratio > 0 && ratio != 1) {
        // In the orientation of the present crop (or picture): 3:2 on a
        // portrait one is 2:3.
        const Rect c = documentCache_->getCropRect();
        QSizeF s = c.size.width > 0 ? QSizeF(c.size.width, c.size.height) : shownImageSize();
        // The stored crop is not turned, so on a turned picture its sides are swapped to compare
        // as shown.
        if (c.size.width > 0 && shownTurned()) s.transpose();
        if ((s.width() < s.height()) != (ratio < 1)) ratio = 1 / ratio;
    }
    setCropAspect(ratio, true);
}

void DevelopWindow::setCropAspect(double ratio, bool refit) {
    cropAspect_ = ratio;
    view_->setCropAspect(ratio > 0 ? std::optional<double>(ratio) : std::nullopt);
    // Refitting needs a request, a set ratio and an existing crop. The view's geometry model
    // proposes the fitted rectangle, stored as one step.
    if (!refit || ratio <= 0 || documentCache_->getCropRect().size.width <= 0) return;
    if (auto fitted = view_->geometryModel().cropFittedToAspect()) {
        SettingsHistory::Action step(*history_, tr("Crop Aspect").toStdString());
        documentCache_->cropRectChanged(*fitted);
    }
}

void DevelopWindow::showCropSize() {
    if (!cropWidthField_ || !view_->geometryModel().hasLayer()) return;
    const Rect c = documentCache_->getCropRect();
    // With no crop the fields show the whole picture's size, turned as shown.
    QSizeF s = c.size.width > 0 ? QSizeF(c.size.width, c.size.height) : shownImageSize();
    if (c.size.width > 0 && shownTurned()) s.transpose();
    const QSizeF whole = shownImageSize();
    // Signals are blocked so filling the fields does not call setCropSize back.
    const QSignalBlocker a(cropWidthField_), b(cropHeightField_);
    cropWidthField_->setMaximum(static_cast<int>(whole.width()));
    cropHeightField_->setMaximum(static_cast<int>(whole.height()));
    cropWidthField_->setValue(static_cast<int>(std::lround(s.width())));
    cropHeightField_->setValue(static_cast<int>(std::lround(s.height())));
}

void DevelopWindow::setCropSize(std::optional<int> shownWidth, std::optional<int> shownHeight) {
    if (!view_->geometryModel().hasLayer()) return;
    const bool turned = shownTurned();
    const QSizeF whole = shownImageSize();
    const Rect now = documentCache_->getCropRect();
    const Rect from = now.size.width > 0 ? now : view_->geometryModel().imageSize();
    QSizeF shown =
        turned ? QSizeF(from.size.height, from.size.width) : QSizeF(from.size.width, from.size.height);
    // The other side follows a ratio; both stay within the picture.
    if (shownWidth) {
        shown.setWidth(std::min<double>(*shownWidth, whole.width()));
        if (cropAspect_ > 0) shown.setHeight(shown.width() / cropAspect_);
    } else if (shownHeight) {
        shown.setHeight(std::min<double>(*shownHeight, whole.height()));
        if (cropAspect_ > 0) shown.setWidth(shown.height() * cropAspect_);
    }
    // k shrinks both sides when the side set by the ratio overflows. For example, width 6000 at
    // ratio 1 on a 4000-high picture gives k 0.667 and 4000×4000.
    const double k = std::min({1.0, whole.width() / shown.width(), whole.height() / shown.height()});
    shown *= k;
    // The shown size is turned back to the stored orientation.
    const double w = std::round(turned ? shown.height() : shown.width());
    const double h = std::round(turned ? shown.width() : shown.height());
    // About the present crop's middle, moved in where it would leave the picture.
    const Rect image = view_->geometryModel().imageSize();
    // The crop stays centred on the old one where it fits. In the 4500×3000 example, x is 250 and
    // y is 500, each clamped so the crop stays inside the picture.
    const double x = std::clamp(std::round(from.midX() - w / 2), 0.0, image.width() - w);
    const double y = std::clamp(std::round(from.midY() - h / 2), 0.0, image.height() - h);
    SettingsHistory::Action step(*history_, tr("Crop").toStdString());
    documentCache_->cropRectChanged(Rect(x, y, w, h));
}

QWidget *DevelopWindow::historyPanel() {
    historyList_ = new QListWidget;
    historyList_->setObjectName("historyList");
    historyList_->setAccessibleName(tr("History"));
    historyList_->setToolTip(tr("Click a step to go back to it; later steps stay until the next change"));
    historyList_->setMinimumHeight(120);
    historyList_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Row 0 is the opened state, position 0, so a row's index is the history position to go to.
    // Clicks are ignored while before is shown.
    connect(historyList_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (before_) return;
        history_->goTo(static_cast<std::size_t>(historyList_->row(item)));
    });
    showHistory();

    // Snapshots: states kept by name, compared beside the present one.
    auto *w = new QWidget;
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(historyList_);
    auto *row = new QHBoxLayout;
    auto *take = new QPushButton(tr("Snapshot"), w);
    take->setObjectName("takeSnapshot");
    take->setToolTip(tr("Keep the settings as they are now, to compare with and to come back to"));
    compareButton_ = new QPushButton(tr("Compare"), w);
    compareButton_->setObjectName("compareSnapshot");
    compareButton_->setCheckable(true);
    compareButton_->setEnabled(false);
    compareButton_->setToolTip(
        tr("Show the chosen snapshot left of a line you can drag, the picture now right of it"));
    auto *restore = new QPushButton(tr("Restore"), w);
    restore->setObjectName("restoreSnapshot");
    restore->setToolTip(tr("Go back to the chosen snapshot's settings (one step, undone with Ctrl+Z)"));
    row->addWidget(take);
    row->addWidget(compareButton_);
    row->addWidget(restore);
    col->addLayout(row);
    snapshotList_ = new QListWidget(w);
    snapshotList_->setObjectName("snapshotList");
    snapshotList_->setAccessibleName(tr("Snapshots"));
    snapshotList_->setMaximumHeight(90);
    col->addWidget(snapshotList_);
    connect(take, &QPushButton::clicked, this, [this] { takeSnapshot(); });
    connect(compareButton_, &QPushButton::toggled, this, [this](bool on) { compareWithSnapshot(on); });
    connect(restore, &QPushButton::clicked, this, [this] { restoreSnapshot(); });
    // A chosen snapshot enables Compare; while comparing, choosing another switches the comparison
    // to it.
    connect(snapshotList_, &QListWidget::currentRowChanged, this, [this](int) {
        compareButton_->setEnabled(snapshotList_->currentRow() >= 0);
        if (compareButton_->isChecked()) compareWithSnapshot(true); // the newly chosen one
    });
    return w;
}

const DevelopWindow::Snapshot *DevelopWindow::chosenSnapshot() const {
    const int i = snapshotList_ ? snapshotList_->currentRow() : -1;
    // No row, or a row past the snapshots, gives nullptr.
    return i >= 0 && i < static_cast<int>(snapshots_.size()) ? &snapshots_[static_cast<std::size_t>(i)]
                                                             : nullptr;
}

void DevelopWindow::takeSnapshot() {
    const auto steps = history_->stepNames();
    const std::size_t at = history_->position();
    Snapshot shot;
    shot.name = tr("Snapshot %1").arg(snapshots_.size() + 1);
    // A snapshot keeps the watched settings as they are now.
    shot.settings = history_->watchedSettings();
    snapshots_.push_back(shot);
    // The label pairs the name with the step it was taken at: position 0 is "Opened", position 3
    // is steps[2].
    snapshotList_->addItem(shot.name + " · " +
                           (at == 0 ? tr("Opened") : QString::fromStdString(steps[at - 1])));
    snapshotList_->setCurrentRow(static_cast<int>(snapshots_.size()) - 1);
}

void DevelopWindow::restoreSnapshot() {
    const Snapshot *shot = chosenSnapshot();
    // Restoring goes through applyAsStep, so it is one undoable step. It is ignored while before
    // is shown.
    if (!shot || before_) return;
    history_->applyAsStep(shot->settings, tr("Restore %1").arg(shot->name).toStdString());
}

// The snapshot is rendered by a document of its own on the same file (its
// pipeline, its settings; never stored), whose renderings the view shows
// left of its split line.
class DevelopWindow::CompareLink : public DocumentWindowController {
public:
    explicit CompareLink(ImageView *view) : view_(view) {}
    Rect activeTiledRect() override { return view_ ? view_->activeTiledRect() : Rect(0, 0, 0, 0); }
    void setTempAndTint(float, float) override {}
    void setSceneReferred(bool) override {}
    // The comparison document's close requests are ignored; endComparison is what ends it.
    void performClose() override {}
    QPointer<ImageView> view_;
};

void DevelopWindow::compareWithSnapshot(bool on) {
    const Snapshot *shot = chosenSnapshot();
    if (!on || !shot) {
        endComparison();
        return;
    }
    // The first comparison opens a second document on the same file with the snapshot's settings,
    // its own history, and a link to the same view, and starts its rendering for display.
    if (!compareDoc_) {
        auto doc = PhotoDocument::create();
        Error error;
        if (!doc->open(documentCache_->filePath(), &error)) {
            if (auto *app = AppController::instance()) app->presentError(error, this);
            // Signals are blocked so unchecking after a failed open does not call back into
            // endComparison.
            const QSignalBlocker b(compareButton_);
            compareButton_->setChecked(false);
            return;
        }
        doc->addSettingValues(&shot->settings, false);
        compareDoc_ = doc;
        compareHistory_ = std::make_unique<SettingsHistory>(doc);
        compareLink_ = std::make_shared<CompareLink>(view_);
        doc->addWindowController(compareLink_);
        compareSignals_ = new DocumentSignals(*doc, this);
        // Each rendering of the comparison document goes to the view under the snapshot's name;
        // none are taken after close.
        connect(compareSignals_, &DocumentSignals::imageProcessed, this, [this] {
            if (!compareDoc_ || windowHasClosed_) return;
            if (auto image = compareDoc_->outputImage()) view_->setCompareImage(image, compareName_);
        });
        compareName_ = shot->name;
        doc->documentIsForDisplay(true);
        return;
    }
    // Another snapshot: the same pipeline renders its settings.
    compareName_ = shot->name;
    // A later snapshot reuses the open document: its history shows the new settings, and the last
    // output is shown until the new rendering arrives.
    compareHistory_->showSettings(shot->settings);
    if (auto image = compareDoc_->outputImage()) view_->setCompareImage(image, compareName_);
}

void DevelopWindow::endComparison() {
    // The view drops the compare image first. The signals object is deleted next, so no later
    // rendering reaches the view. The controller is removed before the document is discarded. With
    // no comparison running, each step finds nothing to do.
    view_->setCompareImage(nullptr);
    delete compareSignals_;
    compareSignals_ = nullptr;
    compareHistory_.reset();
    if (compareDoc_) {
        compareDoc_->removeWindowController(compareLink_);
        compareDoc_->discard();
    }
    compareDoc_.reset();
    compareLink_.reset();
    if (compareButton_ && compareButton_->isChecked()) {
        // The button is unchecked with signals blocked, so its toggled handler does not run again.
        const QSignalBlocker b(compareButton_);
        compareButton_->setChecked(false);
    }
}

void DevelopWindow::showHistory() {
    if (!historyList_) return;
    const auto names = history_->stepNames();
    // The list is rebuilt whole: row 0 "Opened", then one row per step, so the current row equals
    // the history position.
    const int current = static_cast<int>(history_->position());
    const QSignalBlocker b(historyList_);
    historyList_->clear();
    historyList_->addItem(tr("Opened"));
    for (const auto &n : names)
        historyList_->addItem(QString::fromStdString(n));
    // Undone steps, which the next change drops, are dimmed.
    const QColor dim = historyList_->palette().color(QPalette::Disabled, QPalette::Text);
    for (int i = current + 1; i < historyList_->count(); ++i)
        historyList_->item(i)->setForeground(dim);
    historyList_->setCurrentRow(current);
    historyList_->scrollToItem(historyList_->item(current));
}

// ----- actions and menus ---------------------------------------------------------

void DevelopWindow::buildActions() {
    // By id; the words are the menus' (and their translations').
    auto add = [this](const QString &id, const QString &text, const QKeySequence &keys, auto fn) {
        // The id becomes the object name that action() finds. Adding the action to the window
        // makes its shortcut work here, and the application registers it for its menus.
        auto *a = new QAction(text, this);
        a->setObjectName(id);
        a->setShortcut(keys);
        connect(a, &QAction::triggered, this, fn);
        actions_[id] = a;
        addAction(a);
        if (auto *app = AppController::instance()) app->registerMenuAction(a);
        return a;
    };
    add("exportJpeg", tr("Export as JPEG…"), QKeySequence(), [this] { exportAsType(ExportType::jpeg); });
    add("exportTiff", tr("Export as TIFF…"), QKeySequence(), [this] { exportAsType(ExportType::tiff); });
    add("exportDng", tr("Export as DNG…"), QKeySequence(), [this] { exportAsType(ExportType::dng); });
    add("exportExr", tr("Export as EXR…"), QKeySequence(), [this] { exportAsType(ExportType::exr); });
    add("export", tr("Export…"), QKeySequence(Qt::CTRL | Qt::Key_E), [this] { exportAsSelected(); });
    add("updateEditorFile", tr("Update the Editor's File"), QKeySequence(), [this] { extEditorUpdate(); });
    add("close", tr("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });
    add("undo", tr("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { undo(); });
    add("redo", tr("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { redo(); });
    add("zoomIn", tr("Zoom In"), QKeySequence(Qt::CTRL | Qt::Key_Equal), [this] { zoomIn(); });
    add("zoomOut", tr("Zoom Out"), QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] { zoomOut(); });
    add("zoomToFit", tr("Zoom to Fit"), QKeySequence(Qt::CTRL | Qt::Key_F), [this] { zoomImageToFit(); });
    add("showClipping", tr("Show Clipping"), QKeySequence(Qt::CTRL | Qt::Key_J), [this](bool on) {
        showClipping(on);
    })->setCheckable(true);
    add("actualSize", tr("Actual Size"), QKeySequence(Qt::CTRL | Qt::Key_1), [this] { zoomImageTo(1); });
    add("zoom200", tr("Zoom 200%"), QKeySequence(Qt::CTRL | Qt::Key_2), [this] { zoomImageTo(2); });
    add("zoom300", tr("Zoom 300%"), QKeySequence(Qt::CTRL | Qt::Key_3), [this] { zoomImageTo(3); });
    add("zoom400", tr("Zoom 400%"), QKeySequence(Qt::CTRL | Qt::Key_4), [this] { zoomImageTo(4); });
    add("rotateLeft", tr("Rotate Left"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft),
        [this] { rotateCCW(); });
    add("rotateRight", tr("Rotate Right"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight),
        [this] { rotateCW(); });
    add("crop", tr("Crop"), QKeySequence(Qt::CTRL | Qt::Key_K),
        [this] { setCropMode(view_->cursorTrackingMode() != TrackingMode::crop); });
    add("removeCrop", tr("Remove Crop"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K),
        [this] { resetCropArea(); });
    add("pickWhiteBalance", tr("Pick White Balance"), QKeySequence(Qt::CTRL | Qt::Key_I),
        [this] { setFromEyeDropper(); });
    add("whiteBalanceAsShot", tr("White Balance as Shot"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A),
        [this] { setAsShot(); });
    add("newPreset", tr("New Preset…"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N),
        [this] { showNewPresetWindow(); });
    add("photoCDResolution", tr("Photo CD Resolution…"), QKeySequence(), [this] { photoCDResolution(); });
    if (auto *app = AppController::instance()) {
        // These validators decide whether undo, redo and updating the editor's file are enabled
        // when the menus are validated.
        app->setValidator(actions_["undo"], [this] { return history_->canUndo(); });
        app->setValidator(actions_["redo"], [this] { return history_->canRedo(); });
        app->setValidator(actions_["updateEditorFile"],
                          [this] { return documentCache_->openedFromExternal(); });
    }
}

QAction *DevelopWindow::action(const QString &id) const {
    auto it = actions_.find(id);
    // The window's own actions come first; then any child action with that object name, such as
    // the application's items in these menus.
    if (it != actions_.end()) return it->second;
    // The application's items of this window's menus.
    for (auto *a : findChildren<QAction *>())
        if (a->objectName() == id) return a;
    return nullptr;
}

void DevelopWindow::buildMenus() {
    // Without an AppController the menus hold only the window's own actions, and there is no
    // Window or Help menu.
    auto *app = AppController::instance();
    auto *bar = menuBar();
    auto *file = bar->addMenu(tr("&File"));
    if (app) file->addAction(app->appAction("open", this));
    file->addSeparator();
    for (const char *n : {"export", "exportJpeg", "exportTiff", "exportDng", "exportExr", "updateEditorFile"})
        file->addAction(actions_[n]);
    file->addSeparator();
    file->addAction(actions_["close"]);
    if (app) file->addAction(app->appAction("quit", this));
    auto *edit = bar->addMenu(tr("&Edit"));
    edit->addAction(actions_["undo"]);
    edit->addAction(actions_["redo"]);
    if (app) {
        edit->addSeparator();
        edit->addAction(app->appAction("preferences", this));
        edit->addAction(app->appAction("reset", this));
    }
    auto *view = bar->addMenu(tr("&View"));
    for (const char *n : {"zoomIn", "zoomOut", "zoomToFit", "actualSize", "zoom200", "zoom300", "zoom400"})
        view->addAction(actions_[n]);
    view->addSeparator();
    view->addAction(actions_["showClipping"]);
    auto *image = bar->addMenu(tr("&Image"));
    for (const char *n : {"rotateLeft", "rotateRight", "crop", "removeCrop", "pickWhiteBalance",
                          "whiteBalanceAsShot", "newPreset", "photoCDResolution"})
        image->addAction(actions_[n]);
    if (app) {
        auto *windowMenu = bar->addMenu(tr("&Window"));
        for (const char *n : {"browser", "inspector", "presets", "cameraProfiles"})
            windowMenu->addAction(app->appAction(n, this));
        auto *help = bar->addMenu(tr("&Help"));
        for (const char *n : {"quickReference", "help", "webSite", "about"})
            help->addAction(app->appAction(n, this));
    }
    // The Edit and File menus revalidate as they open, so undo, redo and updating the editor's
    // file match the present state.
    connect(edit, &QMenu::aboutToShow, this, [this] { updateActions(); });
    connect(file, &QMenu::aboutToShow, this, [this] { updateActions(); });
}

void DevelopWindow::updateActions() {
    if (auto *app = AppController::instance()) app->validateMenus();
}

// ----- document events ----------------------------------------------------------

void DevelopWindow::engineDidStart() {
    // The busy bar shows as soon as a rendering starts; pixelTick then decides when to hide it.
    busy_.engineStarted();
    busyBar_->show();
    engineRunning_ = true;
}

void DevelopWindow::newProcessedImage() {
    engineRunning_ = false;
    // A new rendering makes the readout's cached state stale.
    readoutState_.reset();
    if (windowHasClosed_) return;
    // Whether this is the first image must be read before shownImages_ is counted up below.
    const bool first = shownImages_ == 0;
    // The opening label gives way to the view once, and the flag is cleared.
    if (opening_Running_) {
        opening_Running_ = false;
        imageStack_->setCurrentWidget(view_);
    }
    auto image = documentCache_->outputImage();
    // When there is no image, or the view cannot take it, an alert opens and the image is not
    // counted, so neither the first-image setup nor the histogram runs.
    if (!image || !view_->setImage(image, documentCache_->getOrientation())) {
        auto *box =
            new QMessageBox(QMessageBox::Critical, tr("Fatal error"),
                            tr("Orvanta was not able to allocate sufficient graphics memory to display the "
                               "image."),
                            QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->button(QMessageBox::Ok)->setText(tr("Ok"));
        box->open();
        return;
    }
    ++shownImages_;
    // At the first image, the view gets the stored crop, a pending original ratio is worked out
    // from the picture, and the size fields are filled.
    if (first) {
        view_->setCropRect(documentCache_->getCropRect());
        if (pendingOriginalAspect_) {
            pendingOriginalAspect_ = false;
            const QSizeF s = shownImageSize();
            if (s.height() > 0) setCropAspect(s.width() / s.height(), false);
        }
        showCropSize();
        // What "before" shows: the settings of the first rendering, with the
        // as-shot white balance it set.
        openingSettings_ = history_->watchedSettings();
    }
    // The histogram's picture is the rendering's thumbnail developed anew
    // (tens of milliseconds on a large image): made on the work queue, the
    // newest one shown.
    if (image) {
        // Each request takes a new ticket, and only the newest one's thumbnail is shown. For
        // example, if ticket 4 finishes after ticket 5, its result is dropped.
        const unsigned ticket = ++histogramTicket_;
        QPointer<DevelopWindow> self(this);
        dispatch::globalQueue()->async(histogramTasks_, [image, self, ticket] {
            auto thumb = image->getThumbnail(false);
            dispatch::mainQueue()->async([self, thumb, ticket] {
                if (self && !self->windowHasClosed_ && ticket == self->histogramTicket_)
                    self->histogram_->setImage(thumb);
            });
        });
    }
    updateActions();
}

void DevelopWindow::updatedImage() {
    readoutState_.reset();
    // A new orientation reuses the present output, with no new rendering, once an image has been
    // shown.
    if (windowHasClosed_ || !shownImages_) return;
    imageStack_->setCurrentWidget(view_);
    if (auto image = documentCache_->outputImage()) view_->setImage(image, documentCache_->getOrientation());
}

// ----- timer ---------------------------------------------------------------------

void DevelopWindow::pixelTick() {
    // The bar stays while the engine runs or the view is still drawing; busy_.tick decides when it
    // shows.
    const bool drawing = shownImages_ > 0 && !view_->isSettled();
    busyBar_->setVisible(busy_.tick(drawing || engineRunning_));
    const Point at = view_->getPixelUnrotatedLocation();
    auto doc = documentCache_;
    // The readout state decides when to look a pixel up. When it gives no text, the label keeps
    // what it shows.
    auto text = readoutState_.tick({at.x, at.y}, view_->pixelScaleFactor(),
                                   [&](double x, double y) { return doc->tryPixelValueString(x, y); });
    if (text) readout_->setText(QString::fromStdString(*text));
}

QString DevelopWindow::readoutText() const {
    return readout_->text();
}

// ----- commands -------------------------------------------------------------------

void DevelopWindow::rotateCW() {
    SettingsHistory::Action step(*history_, tr("Rotate Right").toStdString());
    // rules::rotateCW and rotateCCW map one orientation value to the next, inside one named step.
    documentCache_->orientationChanged(rules::rotateCW(documentCache_->getOrientation()));
}

void DevelopWindow::rotateCCW() {
    SettingsHistory::Action step(*history_, tr("Rotate Left").toStdString());
    documentCache_->orientationChanged(rules::rotateCCW(documentCache_->getOrientation()));
}

void DevelopWindow::zoomIn() {
    // Zooming in and out steps along the rules' zoom levels from the present scale.
    view_->setPixelScaleFactor(static_cast<float>(rules::zoomIn(view_->pixelScaleFactor())));
}
void DevelopWindow::zoomOut() {
    view_->setPixelScaleFactor(static_cast<float>(rules::zoomOut(view_->pixelScaleFactor())));
}
void DevelopWindow::zoomImageToFit() {
    view_->setScaleFactorToFit();
}
void DevelopWindow::zoomImageTo(float scale) {
    view_->setPixelScaleFactor(scale);
}

void DevelopWindow::setCursorMode(TrackingMode mode) {
    // This is where the tool buttons are kept checked in step with the view's mode. Signals are
    // blocked so checking them does not call their handlers again.
    view_->setCursorTrackingMode(mode);
    if (auto *b = findChild<QToolButton *>("eyedropper")) {
        const QSignalBlocker s(b);
        b->setChecked(mode == TrackingMode::eyedropper);
    }
    if (auto *b = findChild<QToolButton *>("cropTool")) {
        const QSignalBlocker s(b);
        b->setChecked(mode == TrackingMode::crop);
    }
    // The two line tools share the view's line drawing.
    if (mode != TrackingMode::straighten) drawingParallelLines_ = false;
    if (auto *b = findChild<QPushButton *>("straightenTool")) {
        const QSignalBlocker s(b);
        b->setChecked(mode == TrackingMode::straighten && !drawingParallelLines_);
    }
    if (auto *b = findChild<QPushButton *>("parallelLinesTool")) {
        const QSignalBlocker s(b);
        b->setChecked(mode == TrackingMode::straighten && drawingParallelLines_);
    }
}

void DevelopWindow::showClipping(bool on) {
    view_->setShowsClipping(on);
    // The menu item and the toolbar button show the one state.
    if (auto *b = findChild<QToolButton *>("clipping")) {
        const QSignalBlocker s(b);
        b->setChecked(on);
    }
    if (auto *a = actions_["showClipping"]) {
        const QSignalBlocker s(a);
        a->setChecked(on);
    }
}

void DevelopWindow::setFromEyeDropper() {
    // Pick White toggles: a second press goes back to panning.
    setCursorMode(view_->cursorTrackingMode() == TrackingMode::eyedropper ? TrackingMode::pan
                                                                          : TrackingMode::eyedropper);
}

void DevelopWindow::setAsShot() {
    SettingsHistory::Action step(*history_, tr("White Balance as Shot").toStdString());
    documentCache_->setWBAsShot();
}

void DevelopWindow::setCropMode(bool on) {
    setCursorMode(on ? TrackingMode::crop : TrackingMode::pan);
}

void DevelopWindow::resetCropArea() {
    {
        SettingsHistory::Action step(*history_, tr("Remove Crop").toStdString());
        // A rect of −1 sides marks no crop. The step closes before the view and the cursor are
        // updated.
        documentCache_->cropRectChanged(Rect(-1, -1, -1, -1));
    }
    // The view is told too, so the crop disappears at once.
    view_->setCropRect(Rect(-1, -1, -1, -1));
    setCursorMode(TrackingMode::pan);
}

void DevelopWindow::undo() {
    // While before is shown, the history holds the opening settings instead of the edited ones, so
    // undo and redo wait.
    if (before_) return;
    history_->undo();
}

void DevelopWindow::redo() {
    if (before_) return;
    history_->redo();
}

void DevelopWindow::showBefore(bool before) {
    // Showing the same state again does nothing, and before needs the first image, which sets
    // openingSettings_.
    if (before == before_.has_value() || !shownImages_) return;
    if (before) {
        // before_ keeps the edited settings so releasing can put them back.
        before_ = history_->watchedSettings();
        history_->showSettings(openingSettings_);
    } else {
        const Dictionary now = std::move(*before_);
        before_.reset();
        history_->showSettings(now);
    }
    if (auto *b = findChild<QToolButton *>("beforeAfter")) b->setText(before ? tr("After") : tr("Before"));
}

// ----- presets ----------------------------------------------------------------------

void DevelopWindow::reloadPresets() {
    if (!presetPopup_) return;
    // The preset that was applied last stays selected by name; otherwise row 0 is selected.
    presets_ = PresetManager::sharedPresetManager()->presetListForMenu();
    const QSignalBlocker b(presetPopup_);
    presetPopup_->clear();
    for (const auto &p : presets_)
        presetPopup_->addItem(QString::fromStdString(p.stringFor(Key::displayName)));
    const std::string current = currentPreset_.stringFor(Key::displayName);
    const int i = current.empty() ? 0 : presetPopup_->findText(QString::fromStdString(current));
    presetPopup_->setCurrentIndex(std::max(0, i));
}

void DevelopWindow::applyPreset(int index) {
    // Row 0 and out-of-range rows apply nothing.
    if (index <= 0 || index >= static_cast<int>(presets_.size())) return; // the placeholder
    currentPreset_ = presets_[static_cast<std::size_t>(index)];
    Dictionary values = currentPreset_;
    // The preset's own name and identity are not the image's settings.
    values.remove(Key::displayName);
    values.remove(Key::PresetUUID);
    // The step is named after the preset, and all its values change inside it.
    SettingsHistory::Action step(*history_, "Preset “" + currentPreset_.stringFor(Key::displayName) + "”");
    documentCache_->addSettingValues(&values);
}

void DevelopWindow::showNewPresetWindow() {
    // The sheet is built once and reused. Each box's tag property is its group's index.
    if (!presetSheet_) {
        presetSheet_ = new QDialog(this);
        presetSheet_->setObjectName("newPresetSheet");
        presetSheet_->setWindowTitle(tr("New Preset"));
        presetSheet_->setWindowModality(Qt::WindowModal);
        auto *col = new QVBoxLayout(presetSheet_);
        col->addWidget(new QLabel(tr("Name of the preset:"), presetSheet_));
        auto *name = new QLineEdit(presetSheet_);
        name->setObjectName("presetName");
        col->addWidget(name);
        col->addWidget(new QLabel(tr("Settings it holds:"), presetSheet_));
        auto *grid = new QGridLayout;
        const auto &groups = PresetManager::settingGroups();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            auto *box = new QCheckBox(QString::fromUtf8(groups[i].title), presetSheet_);
            box->setObjectName(QString("presetGroup%1").arg(i));
            box->setProperty("tag", static_cast<int>(i));
            // The groups are laid out in two columns.
            grid->addWidget(box, static_cast<int>(i / 2), static_cast<int>(i % 2));
        }
        col->addLayout(grid);
        auto *buttons = new QDialogButtonBox(presetSheet_);
        auto *save = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
        save->setObjectName("savePreset");
        auto *cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
        cancel->setObjectName("cancelPreset");
        connect(save, &QPushButton::clicked, this, [this] { saveNewPreset(); });
        connect(cancel, &QPushButton::clicked, this, [this] { cancelNewPreset(); });
        col->addWidget(buttons);
    }
    auto *name = presetSheet_->findChild<QLineEdit *>("presetName");
    const std::string current = currentPreset_.stringFor(Key::displayName);
    name->setText(QString::fromStdString(current));
    for (auto *box : presetSheet_->findChildren<QCheckBox *>()) {
        const auto &group =
            PresetManager::settingGroups()[static_cast<std::size_t>(box->property("tag").toInt())];
        // Boxes are ticked for every group holding a key of the current preset, or for all groups
        // when no preset is current.
        bool ticked = current.empty();
        for (const char *k : group.keys)
            if (currentPreset_.get(k)) ticked = true;
        box->setChecked(ticked);
    }
    presetSheet_->open();
}

void DevelopWindow::saveNewPreset() {
    const std::string name =
        presetSheet_->findChild<QLineEdit *>("presetName")->text().trimmed().toStdString();
    std::vector<int> groups;
    for (auto *box : presetSheet_->findChildren<QCheckBox *>())
        if (box->isChecked()) groups.push_back(box->property("tag").toInt());
    // The group indices are passed in ascending order.
    std::sort(groups.begin(), groups.end());
    Error error;
    auto preset =
        PresetManager::presetFromSettings(name, documentCache_->getSettingsDictionary(), groups, &error);
    // A preset that cannot be built leaves the sheet open with the error.
    if (!preset) {
        if (auto *app = AppController::instance()) app->presentError(error, presetSheet_);
        return; // the sheet stays open
    }
    const bool saved = PresetManager::sharedPresetManager()->addPreset(*preset, &error);
    // A preset that was built closes the sheet and reloads the list, even when storing it failed;
    // that error is shown afterwards.
    currentPreset_ = *preset;
    presetSheet_->accept();
    reloadPresets();
    if (!saved)
        if (auto *app = AppController::instance()) app->presentError(error, this);
}

void DevelopWindow::cancelNewPreset() {
    presetSheet_->reject();
}

// ----- export --------------------------------------------------------------------------

void DevelopWindow::exportAsSelected() {
    const auto v = documentCache_->valueForKey(Key::ExportFileType);
    // An absent or non-numeric type gives index 0.
    const auto index = v && v->toDouble() ? static_cast<std::int64_t>(*v->toDouble()) : 0;
    exportAsType(PhotoDocument::exportTypeForIndex(index));
}

void DevelopWindow::exportAsType(ExportType type) {
    // Only one export runs at a time; another request is ignored.
    if (exportRunning_) return;
    const char *ext = fileExtension(type);
    const QFileInfo source(QString::fromStdString(documentCache_->filePath()));
    // Where the last export went, as long as that folder is there; else
    // beside the image.
    QString folder = source.absolutePath();
    if (const QString last =
            QString::fromStdString(UserDefaults::standard().stringForKey(DefaultsKey::LastExportFolder));
        !last.isEmpty() && QFileInfo(last).isDir())
        folder = last;
    // The filter shows the extension in capitals and as a file pattern.
    auto *dialog = new QFileDialog(this, "Export", folder, tr("%1 (*.%2)").arg(QString(ext).toUpper(), ext));
    dialog->setObjectName("exportDialog");
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(ext);
    dialog->setDirectory(folder); // again: the options rebuild the dialog
    dialog->selectFile(source.completeBaseName() + "." + ext);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // Choosing a file goes to exportTo; closing the dialog otherwise does nothing.
    connect(dialog, &QFileDialog::fileSelected, this,
            [this, type](const QString &path) { exportTo(path, type); });
    dialog->open();
}

void DevelopWindow::showProgressSheet(const QString &text) {
    if (!progressSheet_) {
        progressSheet_ = new ProgressSheet(this, "progressSheet", 320);
        progressSheet_->setWindowOpacity(0.9);
    }
    // The sheet is created once and reused. It opens at 33 percent with the file name.
    progressSheet_->setProgress(text, 33);
    progressSheet_->open();
}

void DevelopWindow::exportTo(const QString &path, ExportType type) {
    UserDefaults::standard().set(DefaultsKey::LastExportFolder,
                                 Value(QFileInfo(path).absolutePath().toStdString()));
    // The export uses the crop stored at this moment.
    startExport(path.toStdString(), type, documentCache_->getCropRect());
}

void DevelopWindow::startExport(const std::string &path, ExportType type, const Rect &crop) {
    if (exportRunning_) return;
    // exportRunning_ blocks closing and other exports until exportPresentError.
    exportRunning_ = true;
    showProgressSheet(QFileInfo(QString::fromStdString(path)).fileName());
    // The settings are read here, on their thread; the user may go on
    // editing while the export renders the state of this moment.
    auto snapshot =
        std::make_shared<PhotoDocument::ExportSnapshot>(documentCache_->exportSnapshot(path, type, crop));
    auto doc = documentCache_;
    QPointer<DevelopWindow> self(this);
    // The render runs on the global queue, and its result comes back on the main queue. A window
    // already gone drops it through the QPointer.
    dispatch::globalQueue()->async([doc, snapshot, self] {
        Error error;
        const bool ok = doc->runExport(*snapshot, &error);
        dispatch::mainQueue()->async([self, ok, error] {
            if (self) self->exportPresentError(ok ? std::nullopt : std::optional<Error>(error));
        });
    });
}

void DevelopWindow::exportPresentError(const std::optional<Error> &error) {
    exportRunning_ = false;
    if (progressSheet_) {
        progressSheet_->setPercent(90);
        progressSheet_->hide();
    }
    if (error)
        if (auto *app = AppController::instance()) app->presentError(*error, this);
    // The signal carries the error's reason, or empty text on success.
    emit exportFinished(!error, error ? QString::fromStdString(error->reason) : QString());
}

void DevelopWindow::extEditorUpdate() {
    const auto &target = documentCache_->extEditorURL();
    if (!target) return;
    const QString ext = QFileInfo(QString::fromStdString(*target)).suffix().toLower();
    // The whole image: the editor's file is the picture, not a crop of it.
    startExport(*target, ext == "jpg" || ext == "jpeg" ? ExportType::jpeg : ExportType::tiff,
                Rect(0, 0, 0, 0));
}

void DevelopWindow::photoCDResolution() {
    std::optional<std::pair<double, double>> size;
    // Only an output with a positive width gives a size. The camera's ipeStatus is passed when it
    // is numeric.
    if (auto image = documentCache_->outputImage())
        if (const Rect r = image->extent(); r.size.width > 0)
            size = std::make_pair(r.size.width, r.size.height);
    std::optional<std::int64_t> ipe;
    if (auto camera = documentCache_->getCameraParameters())
        if (const Value *v = camera->get("ipeStatus"); v && v->toDouble())
            ipe = static_cast<std::int64_t>(*v->toDouble());
    const auto report = rules::photoCDResolutionReport(
        size, UserDefaults::standard().integerForKey(DefaultsKey::ResolutionSelect), ipe,
        profileDescription(documentCache_->valueForKey(Key::iccProfile)));
    auto *sheet = new QDialog(this);
    sheet->setObjectName("photoCDStatusSheet");
    sheet->setWindowTitle(tr("Photo CD Resolution"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto *col = new QVBoxLayout(sheet);
    auto *current =
        new QLabel(tr("Current resolution: %1").arg(QString::fromStdString(report.current)), sheet);
    current->setObjectName("currentResolution");
    col->addWidget(current);
    auto *text = new QLabel(QString::fromStdString(report.diagnostic), sheet);
    text->setObjectName("diagnostic");
    text->setWordWrap(true);
    text->setMinimumWidth(380);
    col->addWidget(text);
    auto *ok = new QDialogButtonBox(QDialogButtonBox::Ok, sheet);
    connect(ok, &QDialogButtonBox::accepted, sheet, &QDialog::accept);
    col->addWidget(ok);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

// ----- window events -----------------------------------------------------------------------

void DevelopWindow::keyPressEvent(QKeyEvent *e) {
    // A held backslash shows before. Presses count only without modifiers, while a release counts
    // with any, so the before state always ends. Auto-repeats are ignored.
    if (e->key() == Qt::Key_Backslash && e->modifiers() == Qt::NoModifier) {
        if (!e->isAutoRepeat()) showBefore(true);
        return;
    }
    QMainWindow::keyPressEvent(e);
}

void DevelopWindow::keyReleaseEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Backslash) {
        if (!e->isAutoRepeat()) showBefore(false);
        return;
    }
    QMainWindow::keyReleaseEvent(e);
}

void DevelopWindow::changeEvent(QEvent *e) {
    // Becoming active tells the application which document is current.
    if (e->type() == QEvent::ActivationChange && isActiveWindow())
        if (auto *app = AppController::instance()) app->documentDidChange(this);
    QMainWindow::changeEvent(e);
}

void DevelopWindow::moveEvent(QMoveEvent *e) {
    QMainWindow::moveEvent(e);
}
void DevelopWindow::resizeEvent(QResizeEvent *e) {
    QMainWindow::resizeEvent(e);
    // While the opening preview shows, it is fitted again to the new size.
    if (showsOpeningPreview()) showOpeningPreview();
}

void DevelopWindow::saveFrame() {
    const QByteArray g = saveGeometry();
    // The geometry bytes are stored for the constructor to restore in the next window.
    UserDefaults::standard().set(DefaultsKey::OrvantaDocumentWindow,
                                 Value(Data(reinterpret_cast<const std::uint8_t *>(g.data()),
                                            reinterpret_cast<const std::uint8_t *>(g.data()) + g.size())));
}

void DevelopWindow::closeEvent(QCloseEvent *e) {
    if (exportRunning_) {
        // The export renders this document's pipeline; it ends first.
        e->ignore();
        return;
    }
    // The edited settings are put back before storing, so the stored settings are not the before
    // state.
    if (before_) showBefore(false);
    // Leftover comparison state is torn down next, followed by the frame, the timer and the view's
    // mode.
    endComparison();
    saveFrame();
    pixelTimer_->stop();
    setCursorMode(TrackingMode::pan);
    // The flag is set before the signals go, so queued refreshes, histogram results and comparison
    // renderings skip the closed window.
    windowHasClosed_ = true;
    delete documentSignals_;
    documentSignals_ = nullptr;
    presetsChanged_.reset();
    documentCache_->presentError = nullptr;
    documentCache_->removeWindowController(link_);
    link_->w_ = nullptr;
    // Stores the settings in the catalog (on the catalog's thread) and lets
    // the pipeline go; a full disk or a read-only folder is said, the
    // catalog left as it was.
    auto *app = AppController::instance();
    if (app) app->settingsStoreStarted();
    // The callback comes on the catalog's thread, so it posts to the main queue and captures the
    // path by value.
    documentCache_->closeStoringInBackground(
        [path = documentCache_->filePath()](const std::optional<Error> &notStored) {
            dispatch::mainQueue()->async([notStored, path] {
                if (auto *app = AppController::instance()) app->settingsStoreFinished(notStored, path);
            });
        });
    // The application forgets the window only after the store has begun.
    if (app) app->removeDocument(this);
    emit closed();
    e->accept();
}

} // namespace orvanta
