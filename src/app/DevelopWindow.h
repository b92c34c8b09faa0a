#pragma once
// DevelopWindow: the window of one image document. The image
// view (with its toolbar, read-out and busy indicator) beside a sidebar of
// sections whose controls are bound to the document's settings; zoom,
// rotation, crop, eyedropper and white-balance commands; presets; export
// with a progress sheet; undo and redo of settings; a before/after view
// (held key or button: the settings the window opened with); a history list
// of the undo steps by name.
//
// Threads: everything runs on the GUI thread. Exports take their snapshot
// here and run on the shared work queue; their end comes back through the
// main queue. The document's events (render started, new rendering) come
// as Qt signals of a DocumentSignals on the GUI thread.

#include "SettingControls.h"
#include "SettingsHistory.h"
#include "WindowRules.h"
#include "display/ViewGeometry.h"
#include "document/PhotoDocument.h"
#include "platform/Dispatch.h"
#include "platform/Event.h"
#include "widgets/ProgressSheet.h"

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QSizeF>
#include <memory>

class QAction;
class QComboBox;
#include <QDialog>
class QLabel;
class QListWidget;
class QSpinBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace orvanta {

class DocumentSignals;
class HistogramView;
class ImageView;

class DevelopWindow : public QMainWindow {
    Q_OBJECT
public:
    // The document is open (read) but not yet rendering: documentIsForDisplay
    // starts it once the window is shown.
    explicit DevelopWindow(std::shared_ptr<PhotoDocument> document, QWidget *parent = nullptr);
    ~DevelopWindow() override;

    // `document`: any thread may ask (exports hold their own reference).
    std::shared_ptr<PhotoDocument> document() const { return documentCache_; }
    ImageView *imageView() const { return view_; }
    HistogramView *histogramView() const { return histogram_; }
    SettingsHistory &history() { return *history_; }
    bool engineRunning() const { return engineRunning_; }
    bool busyIndicatorSpinning() const { return busy_.spinning(); }
    QString readoutText() const;
    const std::vector<std::string> &sectionTitles() const { return sectionTitles_; }
    bool hasShownImage() const { return shownImages_ > 0; }
    // Whether the window shows the raw's embedded preview while the first
    // rendering is made.
    bool showsOpeningPreview() const { return !openingPreview_.isNull() && !hasShownImage(); }
    int shownImages() const { return shownImages_; }

    // Commands (menu items, toolbar buttons and keys reach these).
    void rotateCW();
    void rotateCCW();
    void zoomIn();
    void zoomOut();
    void zoomImageToFit();
    void zoomImageTo(float scale);
    void setFromEyeDropper(); // toggles the eyedropper
    void showClipping(bool on);
    // Snapshots: the settings now, kept by name; the chosen one shown left
    // of the view's split line (rendered by a document of its own), or
    // made the settings again as one step.
    void takeSnapshot();
    void compareWithSnapshot(bool on);
    void restoreSnapshot();
    // The crop ratio popup's row; a ratio (shown width over height, 0 for
    // free) refits an existing crop when refit; a size in shown pixels
    // (the other side following a ratio) about the crop's middle.
    void chooseCropAspect(int index);
    void setCropAspect(double ratio, bool refit);
    void setCropSize(std::optional<int> shownWidth, std::optional<int> shownHeight);
    void setAsShot();
    void setCropMode(bool on);
    void resetCropArea();
    void setCursorMode(TrackingMode mode);
    void undo();
    void redo();
    void showBefore(bool before);
    bool showingBefore() const { return before_.has_value(); }

    void applyPreset(int index);
    void showNewPresetWindow();
    QDialog *newPresetSheet() const { return presetSheet_; }
    void saveNewPreset();
    void cancelNewPreset();
    const Dictionary &currentPreset() const { return currentPreset_; }
    void reloadPresets();

    void exportAsType(ExportType type); // save dialog, then exportTo
    void exportAsSelected();
    // Shows the progress sheet and runs the export on the work queue.
    void exportTo(const QString &path, ExportType type);
    bool exportRunning() const { return exportRunning_; }
    void extEditorUpdate();
    void photoCDResolution();
    QDialog *progressSheet() const { return progressSheet_; }

    // Called by the timer every 0.03 s; tests call it directly.
    void pixelTick();
    // On the document's events (public for tests).
    void engineDidStart();
    void newProcessedImage();

    // The window's menu actions by id ("undo", "showClipping", "exportTiff" …;
    // the application's too: "open", "quit" …), which is their object name.
    QAction *action(const QString &id) const;

signals:
    void exportFinished(bool ok, const QString &message);
    void closed();

protected:
    void closeEvent(QCloseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void keyReleaseEvent(QKeyEvent *e) override;
    void moveEvent(QMoveEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    class Link;
    void buildActions();
    void buildMenus();
    QWidget *buildImageSide();
    QWidget *buildSidebar();
    QVBoxLayout *addSection(QVBoxLayout *sidebar, const std::string &title);
    void addNumber(QWidget *panel, const char *key, const QString &title);
    void addCheck(QWidget *panel, const char *key, const QString &title, bool whenAbsent);
    QWidget *presetsPanel();
    QWidget *processingPanel();
    QWidget *exposurePanel(bool cinematic);
    QWidget *numbersPanel(std::initializer_list<std::pair<const char *, const char *>> rows);
    QWidget *whiteBalancePanel();
    QWidget *lensPanel();
    QWidget *curvePanel();
    QWidget *geometryPanel();
    // A turn or keystone that takes a corner of the picture inside the crop
    // (or, uncropped, the frame): the crop becomes the largest rectangle of
    // its aspect inside the picture.
    void keepCropInsidePicture();
    // A line drawn with the straighten tool: the picture turns so that it
    // is level (or plumb, when nearer upright).
    void straightenAlong(Point from, Point to);
    // The lines drawn so far with the two-lines perspective tool; with the
    // second, the keystone that makes them parallel.
    std::vector<std::pair<Point, Point>> parallelLines_;
    bool drawingParallelLines_ = false;
    // What the lens section says: the lens found or chosen and what is
    // corrected, or why nothing is.
    void updateLensStatus();
    QWidget *exportPanel();
    QWidget *integrationPanel();
    QWidget *historyPanel();
    struct Snapshot {
        QString name;
        Dictionary settings;
    };
    class CompareLink;
    const Snapshot *chosenSnapshot() const;
    void endComparison();
    QWidget *cropPanel();
    QSizeF shownImageSize() const;
    bool shownTurned() const;
    void showCropSize();
    void showHistory();
    void fillProfilePopups();
    // Says under the camera profile when the chosen one was made for
    // another camera than the document's (hidden otherwise).
    void updateProfileWarning();
    void updatedImage();
    void startExport(const std::string &path, ExportType type, const Rect &crop);
    void exportPresentError(const std::optional<Error> &error);
    void showProgressSheet(const QString &text);
    void saveFrame();
    void updateActions();

    std::shared_ptr<PhotoDocument> documentCache_;
    std::shared_ptr<Link> link_;
    std::unique_ptr<SettingsHistory> history_;
    SettingBinder *binder_ = nullptr;
    ImageView *view_ = nullptr;
    HistogramView *histogram_ = nullptr;
    QStackedWidget *imageStack_ = nullptr;
    QLabel *opening_ = nullptr; // the raw's embedded preview, or the words, until the first rendering
    QImage openingPreview_;
    void showOpeningPreview();
    QLabel *readout_ = nullptr;
    QListWidget *historyList_ = nullptr;
    QListWidget *snapshotList_ = nullptr;
    QPushButton *compareButton_ = nullptr;
    std::vector<Snapshot> snapshots_;
    std::shared_ptr<PhotoDocument> compareDoc_;
    std::unique_ptr<SettingsHistory> compareHistory_; // sets compareDoc_'s keys to another snapshot's
    std::shared_ptr<CompareLink> compareLink_;
    DocumentSignals *compareSignals_ = nullptr;
    QString compareName_;
    QComboBox *cropAspectPopup_ = nullptr;
    QSpinBox *cropWidthField_ = nullptr, *cropHeightField_ = nullptr;
    double cropAspect_ = 0; // shown width over height; 0 free
    bool pendingOriginalAspect_ = false;
    QLabel *profileWarning_ = nullptr;
    QLabel *lensStatus_ = nullptr;
    QComboBox *lensPopup_ = nullptr;
    QProgressBar *busyBar_ = nullptr;
    QSplitter *split_ = nullptr;
    QComboBox *presetPopup_ = nullptr, *cameraProfilePopup_ = nullptr, *iccPopup_ = nullptr;
    QDialog *presetSheet_ = nullptr;
    ProgressSheet *progressSheet_ = nullptr;
    QTimer *pixelTimer_ = nullptr;
    std::map<QString, QAction *> actions_;
    std::vector<std::string> sectionTitles_;
    std::vector<Dictionary> presets_;
    Dictionary currentPreset_;
    Dictionary openingSettings_;
    std::optional<Dictionary> before_;
    DocumentSignals *documentSignals_ = nullptr;
    Subscription presetsChanged_;
    rules::BusyIndicator busy_;
    rules::Readout readoutState_;
    bool engineRunning_ = false;
    bool windowHasClosed_ = false;
    bool exportRunning_ = false;
    bool opening_Running_ = true;
    bool settingCropFromView_ = false;
    bool cropRefreshPending_ = false;
    int shownImages_ = 0;
    unsigned histogramTicket_ = 0;
    // The histogram's thumbnails being made; waited for when the window
    // goes, so that none is left running as the process ends.
    dispatch::Group histogramTasks_;
};

} // namespace orvanta
