// orvanta-view FILE: the image view and histogram over one developed raw,
// with an exposure slider, until the document window takes their place.
// Keys: + and - zoom, 0 fits, 1 shows 100 %, R turns a quarter, C crop mode,
// E eyedropper, P pan, Esc quits.

#include "display/DocumentSignals.h"
#include "display/HistogramView.h"
#include "display/ImageView.h"
#include "display/MonitorProfile.h"
#include "display/QtMainQueue.h"
#include "document/PhotoDocument.h"
#include "engine/SettingsKeys.h"
#include "platform/Folders.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

using namespace orvanta;

namespace {

// Serves as the document's window controller for this viewer. It asks the view for the active
// tiled rect, ignores temperature/tint and scene-referred notices, and ends the application when
// the document asks to close.
class ViewerController : public DocumentWindowController {
public:
    explicit ViewerController(ImageView *view) : view_(view) {}
    // A null view answers (−1, −1, −1, −1) rather than a real rect.
    Rect activeTiledRect() override { return view_ ? view_->activeTiledRect() : Rect(-1, -1, -1, -1); }
    void setTempAndTint(float, float) override {}
    void setSceneReferred(bool) override {}
    // exit(1) makes app.exec() return 1, which main then returns as the process status.
    void performClose() override { QApplication::exit(1); }

private:
    ImageView *view_;
};

// Steps the orientation code a quarter turn: 1 → 6 → 3 → 8 → 1. Any code outside 6, 3 and 8, the
// mirrored ones included, goes to 6, so a mirrored picture loses its mirroring on the first R.
int nextQuarterTurn(int o) {
    switch (o) {
    case 6:
        return 3;
    case 3:
        return 8;
    case 8:
        return 1;
    default:
        return 6;
    }
}

// Puts the image view on the left, taking all spare width, and a fixed column on the right with
// the histogram, the exposure slider and the pixel read-out. It then wires the slider and the
// view's eyedropper and crop signals into the document, and the document's processed signal back
// into the view.
class ViewerWindow : public QMainWindow {
public:
    ViewerWindow(std::shared_ptr<PhotoDocument> doc) : doc_(std::move(doc)) {
        auto *central = new QWidget(this);
        auto *row = new QHBoxLayout(central);
        view_ = new ImageView(central);
        view_->setObjectName("imageView");
        row->addWidget(view_, 1);
        auto *side = new QVBoxLayout;
        histogram_ = new HistogramView(central);
        histogram_->setObjectName("histogram");
        histogram_->setFixedSize(300, 100);
        side->addWidget(histogram_);
        auto *label = new QLabel("Exposure", central);
        side->addWidget(label);
        exposure_ = new QSlider(Qt::Horizontal, central);
        exposure_->setObjectName("exposure");
        // Each step is a hundredth of a stop, so the slider spans ±4 EV; a value of 150 is sent to
        // Key::inputEV as 1.5.
        exposure_->setRange(-400, 400); // hundredths of a stop
        side->addWidget(exposure_);
        readout_ = new QLabel(central);
        readout_->setObjectName("readout");
        readout_->setMinimumWidth(300);
        side->addWidget(readout_);
        side->addStretch(1);
        row->addLayout(side);
        setCentralWidget(central);

        // The controller is registered so the document can reach the view. The destructor removes
        // it again before doc_ is released.
        controller_ = std::make_shared<ViewerController>(view_);
        doc_->addWindowController(controller_);
        QObject::connect(exposure_, &QSlider::valueChanged,
                         [this](int v) { doc_->setValue(Value(v / 100.0f), Key::inputEV); });
        // After white balance is taken from the clicked point, the view returns to pan so the next
        // click does not pick again.
        QObject::connect(view_, &ImageView::eyedropperWasClicked, [this](double x, double y) {
            doc_->setWBFromPoint(x, y);
            view_->setCursorTrackingMode(TrackingMode::pan);
        });
        // The crop arrives as doubles and is stored as four float settings, one key per call.
        QObject::connect(view_, &ImageView::cropRectChanged, [this](double x, double y, double w, double h) {
            doc_->setValue(Value(static_cast<float>(x)), Key::CropRect_x);
            doc_->setValue(Value(static_cast<float>(y)), Key::CropRect_y);
            doc_->setValue(Value(static_cast<float>(w)), Key::CropRect_width);
            doc_->setValue(Value(static_cast<float>(h)), Key::CropRect_height);
        });
        // The DocumentSignals object is parented to the window, so it lives as long as the window.
        // Each processed image refreshes the view and histogram.
        QObject::connect(new DocumentSignals(*doc_, this), &DocumentSignals::imageProcessed,
                         [this] { showRendering(); });
        // The read-out is polled every 30 ms rather than updated on each pointer event.
        auto *poll = new QTimer(this);
        QObject::connect(poll, &QTimer::timeout, [this] { updateReadout(); });
        poll->start(30);
    }
    ~ViewerWindow() override { doc_->removeWindowController(controller_); }

protected:
    void keyPressEvent(QKeyEvent *e) override {
        switch (e->key()) {
        // Key_Equal lets the unshifted key zoom in as well. Plus doubles the present scale and
        // minus halves it.
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            view_->setPixelScaleFactor(static_cast<float>(view_->pixelScaleFactor() * 2));
            break;
        case Qt::Key_Minus:
            view_->setPixelScaleFactor(static_cast<float>(view_->pixelScaleFactor() / 2));
            break;
        case Qt::Key_0:
            view_->setScaleFactorToFit();
            break;
        case Qt::Key_1:
            view_->setPixelScaleFactor(1);
            break;
        case Qt::Key_R:
            // Only the view's orientation changes here; the document's ImageOrientation setting is
            // left as it was.
            view_->setOrientation(nextQuarterTurn(view_->orientation()));
            break;
        case Qt::Key_C:
            view_->setCursorTrackingMode(TrackingMode::crop);
            break;
        case Qt::Key_E:
            view_->setCursorTrackingMode(TrackingMode::eyedropper);
            break;
        case Qt::Key_P:
            view_->setCursorTrackingMode(TrackingMode::pan);
            break;
        // Closing the only window ends app.exec() with 0, through Qt's default
        // quit-on-last-window-closed.
        case Qt::Key_Escape:
            close();
            break;
        default:
            QMainWindow::keyPressEvent(e);
        }
    }

private:
    // The first rendering takes the orientation and crop from the document. Later ones keep the
    // view's own orientation, so an R turn survives re-renders, and they leave the crop as the
    // user dragged it.
    void showRendering() {
        auto engine = doc_->adjustedImage();
        if (!engine) return;
        const Value *o = doc_->getSettingsDictionary().get(Key::ImageOrientation);
        // An absent setting, or one with no float value, gives orientation 1.
        const int orientation = o && o->toFloat() ? static_cast<int>(*o->toFloat()) : 1;
        view_->setImage(engine, first_ ? orientation : view_->orientation());
        if (first_) view_->setCropRect(doc_->getCropRect());
        first_ = false;
        histogram_->setImage(engine->getThumbnail(false));
    }
    // The geometry reports (−1, −1) when the pointer is outside the view or the image, so a
    // negative x clears the label. Coordinates are truncated: (12.7, 3.2) shows "12, 3".
    void updateReadout() {
        const Point p = view_->getPixelUnrotatedLocation();
        if (p.x < 0) {
            readout_->clear();
            return;
        }
        readout_->setText(QString("%1, %2").arg(int(p.x)).arg(int(p.y)));
    }

    std::shared_ptr<PhotoDocument> doc_;
    std::shared_ptr<ViewerController> controller_;
    ImageView *view_;
    HistogramView *histogram_;
    QSlider *exposure_;
    QLabel *readout_;
    // Marks that the next showRendering is the first.
    bool first_ = true;
};

} // namespace

// The QApplication must exist before the main queue is served from Qt. A wrong argument count
// exits with 2 and a failed open with 1, before any window exists.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("orvanta-view");
    serveMainQueueFromQt();
    // arguments() includes the program name, so exactly one FILE gives a size of 2.
    const QStringList args = QApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "Usage: orvanta-view FILE\n");
        return 2;
    }
    folders::claimTemporaryDirectory();
    applyMonitorProfile();
    auto doc = PhotoDocument::create();
    Error error;
    if (!doc->open(args[1].toStdString(), &error)) {
        std::fprintf(stderr, "orvanta-view: %s\n", error.reason.c_str());
        return 1;
    }
    ViewerWindow window(doc);
    window.resize(1400, 900);
    window.setWindowTitle(args[1]);
    window.show();
    // The window and its processed-image connection already exist when the document is told it is
    // for display, so any imageProcessed that follows reaches showRendering.
    doc->documentIsForDisplay(true);
    return app.exec();
}
