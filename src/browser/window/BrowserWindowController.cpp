/*
 * Drives the browser window: a toolbar with back and forward arrows, a folder chooser, a path bar
 * and export controls sits above an icon grid fed by BrowserDataSource. Folder changes go through
 * changeDirectory. It asks BrowserHistory which folder to show, then updates the data source, the
 * file watcher, the stored last folder, the path bar, the arrows and the title. Disk changes reach
 * the data source through a one-shot one-second timer, and two user defaults reapply the listing
 * rules on the main queue. A batch export runs on worker_ and posts progress and completion back
 * to the main queue; those callbacks check alive_ and a QPointer before touching the window.
 */
#include "BrowserWindowController.h"

#include "ThumbnailDelegate.h"
#include "document/PresetManager.h"
#include "platform/ApplicationDefaults.h"
#include "platform/Dispatch.h"
#include "platform/Folders.h"
#include "widgets/ProgressSheet.h"

#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

namespace orvanta {

namespace fs = std::filesystem;

namespace {

// Accepts either a string value or raw bytes under key; if both are present the bytes win, because
// they are assigned second. Returns nothing unless the path is non-empty and names an existing
// directory; the error_code overload turns a filesystem error into false instead of an exception.
std::optional<std::string> storedFolder(UserDefaults &d, const char *key) {
    auto v = d.object(key);
    if (!v) return std::nullopt;
    std::string path;
    if (const std::string *s = v->string()) path = *s;
    if (const Data *b = v->data()) path.assign(b->begin(), b->end());
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec)) return std::nullopt;
    return path;
}

} // namespace

// changeDirectory near the end touches source_, watcher_, latency_, pathLayout_ and both arrows,
// so all of them must be built before it runs.
BrowserWindowController::BrowserWindowController(UserDefaults &defaults, QWidget *parent)
    : QMainWindow(parent), defaults_(defaults) {
    setObjectName("Browser");
    setWindowTitle(tr("Orvanta Browser"));
    // The default for presentError; the application may replace it after construction.
    presentError = [](const Error &e, QWidget *parent) {
        QMessageBox::warning(parent, "Orvanta", QString::fromStdString(e.reason));
    };
    auto *bar = new QToolBar(this);
    bar->setObjectName("browserToolbar");
    bar->setMovable(false);
    addToolBar(bar);
    back_ = new QToolButton(bar);
    back_->setObjectName("backButton");
    back_->setArrowType(Qt::LeftArrow);
    back_->setToolTip(tr("Back"));
    forward_ = new QToolButton(bar);
    forward_->setObjectName("forwardButton");
    forward_->setArrowType(Qt::RightArrow);
    forward_->setToolTip(tr("Forward"));
    // Both arrows share backButtonClick: tag 0 means back, and any other tag means forward.
    connect(back_, &QToolButton::clicked, this, [this] { backButtonClick(0); });
    connect(forward_, &QToolButton::clicked, this, [this] { backButtonClick(1); });
    bar->addWidget(back_);
    bar->addWidget(forward_);
    auto *choose = new QToolButton(bar);
    choose->setObjectName("newLocation");
    choose->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    choose->setToolTip(tr("Choose a folder to browse"));
    // Passing the shown folder opens the chooser there, with the "browse" prompt instead of the
    // first-run prompt.
    connect(choose, &QToolButton::clicked, this, [this] { newLocationClick(currentFolder()); });
    bar->addWidget(choose);
    pathBar_ = new QWidget(bar);
    pathBar_->setObjectName("pathBar");
    pathLayout_ = new QHBoxLayout(pathBar_);
    pathLayout_->setContentsMargins(4, 0, 4, 0);
    pathLayout_->setSpacing(0);
    bar->addWidget(pathBar_);
    auto *spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    exportButton_ = new QToolButton(bar);
    exportButton_->setObjectName("exportPopup");
    exportButton_->setText(tr("Export with..."));
    exportButton_->setPopupMode(QToolButton::InstantPopup);
    presetMenu_ = new QMenu(exportButton_);
    exportButton_->setMenu(presetMenu_);
    bar->addWidget(exportButton_);
    locationPopup_ = new QComboBox(bar);
    locationPopup_->setObjectName("exportLocation");
    // The item data (0 this folder, 1 export folder, 2 select) is the tag exportPopAction
    // receives, whatever row the item sits on. activated fires only on user choice, not on
    // setCurrentIndex.
    connect(locationPopup_, &QComboBox::activated, this,
            [this](int i) { exportPopAction(locationPopup_->itemData(i).toInt()); });
    bar->addWidget(locationPopup_);

    source_ = new BrowserDataSource(this);
    grid_ = new QListView(this);
    grid_->setObjectName("grid");
    grid_->setAccessibleName(tr("Images in the folder"));
    grid_->setViewMode(QListView::IconMode);
    grid_->setResizeMode(QListView::Adjust);
    grid_->setMovement(QListView::Static);
    grid_->setUniformItemSizes(true);
    grid_->setIconSize(QSize(BrowserDataSource::kThumbnailSize, BrowserDataSource::kThumbnailSize));
    auto *cells = new ThumbnailDelegate(BrowserDataSource::kThumbnailSize, grid_);
    grid_->setItemDelegate(cells);
    // Cell size comes from the delegate's hint for a default option and an invalid index, so every
    // cell is the same size, as setUniformItemSizes expects.
    grid_->setGridSize(cells->sizeHint(QStyleOptionViewItem(), {}));
    grid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid_->setModel(source_);
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid_, &QListView::doubleClicked, this, [this](const QModelIndex &i) { openItem(i.row()); });
    // Right-click reuses the preset menu at the click point, mapped from viewport to screen
    // coordinates.
    connect(grid_, &QListView::customContextMenuRequested, this,
            [this](const QPoint &at) { presetMenu_->popup(grid_->viewport()->mapToGlobal(at)); });
    // The export button works only with a selection; the path bar is rebuilt so it shows the first
    // selected file.
    connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        exportButton_->setEnabled(grid_->selectionModel()->hasSelection());
        rebuildPathBar();
    });
    exportButton_->setEnabled(false);
    setCentralWidget(grid_);

    watcher_ = new QFileSystemWatcher(this);
    latency_ = new QTimer(this);
    latency_->setSingleShot(true);
    latency_->setInterval(1000); // the event stream's latency
    // A change starts the timer only when it is idle, so a burst reloads once: changes at 0, 300
    // and 900 ms give one reload at 1000 ms.
    connect(watcher_, &QFileSystemWatcher::directoryChanged, latency_, [this] {
        if (!latency_->isActive()) latency_->start();
    });
    connect(latency_, &QTimer::timeout, this, [this] { source_->invalidateFolder(); });

    // The listing follows the two defaults that change it.
    for (const char *key : {DefaultsKey::ShowOnlyPCDFiles, DefaultsKey::BrowserFileSelect}) {
        // Each observer holds a QPointer and hops to the main queue, so a notification from any
        // thread reapplies the rules only while the window still exists. The tokens are removed in
        // the destructor.
        QPointer<BrowserWindowController> self(this);
        defaultsTokens_.push_back(defaults_.addObserver(key, [self](const std::string &) {
            dispatch::mainQueue()->async([self] {
                if (self) self->source_->setRules(self->currentRules());
            });
        }));
    }
    // The observers cover only later changes, so the rules are applied once here.
    source_->setRules(currentRules());

    // The browse folder: the stored one inside the chosen one, else the
    // chosen one, else the Pictures folder; the export folder likewise.
    std::optional<std::string> folder;
    if (auto chosen = storedFolder(defaults_, DefaultsKey::BrowseRootFolder)) {
        folder = chosen;
        // The last folder wins only when it is the chosen root or lies inside it. With root
        // /Photos, last /Photos/Trips resumes there, while last /Other falls back to /Photos.
        if (auto last = storedFolder(defaults_, DefaultsKey::LastBrowsedFolder);
            last && containsOrIsURL(*chosen, *last))
            folder = last;
    }
    if (!folder) {
        folder = folders::picturesDirectory();
        // No Pictures folder (a fresh or a server's account): the home
        // folder instead, and the user told why.
        if (std::error_code ec; !fs::is_directory(*folder, ec)) {
            startNotice_ = tr("There is no Pictures folder (%1): showing your home folder.")
                               .arg(QString::fromStdString(*folder));
            // The parent of the Pictures path is taken as the home folder: /home/user/Pictures
            // gives /home/user.
            folder = fs::path(*folder).parent_path().string();
            statusBar()->showMessage(startNotice_);
        }
    }
    // Source::newLocation makes this start folder the first history entry.
    changeDirectory(*folder, Source::newLocation);
    // The export folder is restored only while it still exists. useExportLocation_ stays false, so
    // exports go next to the sources until the user picks that item.
    if (auto exportFolder = storedFolder(defaults_, DefaultsKey::BatchExportFolder))
        exportLocation_ = exportFolder;
    buildMenus();
    resize(1100, 760);
}

// Observers are removed first so no callback is queued for a dying window. The worker is flagged
// and joined because destroying a joinable std::thread calls std::terminate, and batch_ must
// outlive the thread using it.
BrowserWindowController::~BrowserWindowController() {
    for (auto t : defaultsTokens_)
        defaults_.removeObserver(t);
    if (batch_) batch_->cancel = true;
    if (worker_.joinable()) worker_.join();
}

// Extensions come from Qt's image readers, lower-cased, so an "JPEG" entry becomes "jpeg".
// fileSelect is read fresh from defaults on each call.
ListingRules BrowserWindowController::currentRules() const {
    ListingRules rules;
    rules.fileSelect = defaults_.integerForKey(DefaultsKey::BrowserFileSelect);
    for (const QByteArray &f : QImageReader::supportedImageFormats())
        rules.imageExtensions.insert(f.toLower().toStdString());
    return rules;
}

// ----- folders ----------------------------------------------------------------------

void BrowserWindowController::changeDirectory(const std::optional<std::string> &folder, Source source) {
    // Source is converted by its underlying value (0, 1, 2). When history returns nothing, the
    // window is left exactly as it was.
    const auto shown = history_.changeDirectory(folder, static_cast<BrowserHistory::Source>(source));
    if (!shown) return;
    // The notice of a missing Pictures folder is about the start folder
    // only: not about one the user opened since.
    if (!startNotice_.isEmpty() && startFolderShown_) {
        startNotice_.clear();
        statusBar()->clearMessage();
    }
    startFolderShown_ = !startNotice_.isEmpty();
    source_->setPath(*shown, {folders::picturesDirectory()});
    watch(*shown);
    // Stored and flushed at once, so the next launch can resume here if it lies inside the browse
    // root.
    defaults_.set(DefaultsKey::LastBrowsedFolder, Value(*shown));
    defaults_.synchronize();
    rebuildPathBar();
    back_->setEnabled(history_.canGoBack());
    forward_->setEnabled(history_.canGoForward());
    setWindowTitle(QString::fromStdString(fs::path(*shown).filename().string()) + " — Orvanta Browser");
    emit folderChanged(QString::fromStdString(*shown));
}

// Only one folder is watched at a time. The emptiness check skips removePaths on an empty list.
// Stopping the timer drops a reload still pending from the previous folder.
void BrowserWindowController::watch(const std::string &folder) {
    if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
    latency_->stop();
    watcher_->addPath(QString::fromStdString(folder));
}

void BrowserWindowController::backButtonClick(int tag) {
    changeDirectory(std::nullopt, tag == 0 ? Source::back : Source::forward);
}

// The dialog is non-modal and deletes itself on close. A chosen folder becomes the stored browse
// root, which pathControlClick and the next launch use.
void BrowserWindowController::newLocationClick(const std::optional<std::string> &startingAt) {
    auto *dialog = new QFileDialog(this, startingAt ? "Select a folder to browse."
                                                    : "Select a folder to start browsing for images.");
    dialog->setObjectName("folderChooser");
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, "Browse folder");
    if (startingAt) dialog->setDirectory(QString::fromStdString(*startingAt));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &chosen) {
        const std::string folder = chosen.toStdString();
        defaults_.set(DefaultsKey::BrowseRootFolder, Value(folder));
        defaults_.synchronize();
        changeDirectory(folder, Source::newLocation);
    });
    dialog->open();
}

// Inside the stored root, or with no root, a click navigates directly. Outside it, the chooser
// opens at that folder, so going there resets the root. With root /Photos, clicking / opens the
// chooser at /.
void BrowserWindowController::pathControlClick(const std::string &component) {
    const auto browseRoot = storedFolder(defaults_, DefaultsKey::BrowseRootFolder);
    if (!browseRoot || containsOrIsURL(*browseRoot, component)) {
        changeDirectory(component, Source::newLocation);
    } else {
        newLocationClick(component);
    }
}

void BrowserWindowController::rebuildPathBar() {
    // Each old button is deleted with its layout item before new ones are added.
    while (auto *item = pathLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The first selected file, or the folder.
    std::string shown = currentFolder().value_or("");
    if (grid_ && grid_->selectionModel() && grid_->selectionModel()->hasSelection()) {
        const auto rows = grid_->selectionModel()->selectedIndexes();
        if (auto n = source_->node(rows.first().row())) shown = n->absolutePath();
    }
    // For /a/b the parts are "/", "a", "b" and at grows to /, /a, /a/b; each button targets its
    // own prefix. An empty part, as from a trailing slash, gets no button.
    fs::path at;
    int i = 0;
    for (const auto &part : fs::path(shown)) {
        at /= part;
        if (part.empty()) continue;
        auto *b =
            new QPushButton(part == "/" ? QString("/") : QString::fromStdString(part.string()), pathBar_);
        // Names run "path 0", "path 1"… over the buttons made, skipping empty parts.
        b->setObjectName(QString("path %1").arg(i++));
        b->setFlat(true);
        const std::string target = at.string();
        connect(b, &QPushButton::clicked, this, [this, target] {
            std::error_code ec;
            // When a file is shown, its last button targets the file; this check makes that click
            // do nothing.
            if (fs::is_directory(target, ec)) pathControlClick(target);
        });
        pathLayout_->addWidget(b);
    }
}

void BrowserWindowController::openItem(int row) {
    const auto n = source_->node(row);
    if (!n) return;
    if (n->isDirectory()) {
        changeDirectory(n->absolutePath(), Source::newLocation);
        return;
    }
    // Files go to openFile only when the application has set it; folders never reach it.
    if (openFile) openFile(QString::fromStdString(n->absolutePath()));
}

// ----- help ------------------------------------------------------------------------------

void BrowserWindowController::showEvent(QShowEvent *e) {
    QMainWindow::showEvent(e);
    // Runs at most once per window, and only while the help default is on. The half-second delay
    // lets the window be laid out before anchors are measured.
    if (popoversShown_ || !defaults_.boolForKey(DefaultsKey::ShowPopoverHelp)) return;
    popoversShown_ = true;
    QTimer::singleShot(500, this, [this] { createPopovers(); });
}

void BrowserWindowController::createPopovers() {
    const std::pair<QWidget *, QString> help[] = {
        {back_, tr("Go back and forward between the folders you browsed.")},
        {exportButton_, tr("Export the selected images in one batch with a preset.")},
        {locationPopup_, tr("Write exports next to the images, or into an export folder.")},
        {findChild<QToolButton *>("newLocation"), tr("Choose a folder to browse.")},
        {pathBar_, tr("Click a folder of the path to go there.")},
    };
    for (const auto &[anchor, text] : help) {
        // findChild may return null, and such entries are skipped, so fewer than five balloons can
        // exist.
        if (!anchor) continue;
        anchor->setToolTip(text);
        auto *balloon = new QLabel(text, this, Qt::ToolTip);
        balloon->setObjectName("helpPopover");
        balloon->setWordWrap(true);
        balloon->setMaximumWidth(240);
        balloon->setStyleSheet("QLabel { background: #fffbe0; color: #222; border: 1px solid #b8a642;"
                               " border-radius: 4px; padding: 6px; }");
        balloon->adjustSize();
        // Under its control, inside the window.
        const QRect inside = geometry();
        QPoint at = anchor->mapToGlobal(QPoint(0, anchor->height() + 6));
        at.setX(std::clamp(at.x(), inside.left() + 4,
                           std::max(inside.left() + 4, inside.right() - balloon->width() - 4)));
        at.setY(std::clamp(at.y(), inside.top() + 4,
                           std::max(inside.top() + 4, inside.bottom() - balloon->height() - 4)));
        balloon->move(at);
        popovers_.emplace_back(balloon);
    }
    showNextPopover(0);
}

void BrowserWindowController::showNextPopover(std::size_t index) {
    // One at a time, each for a few seconds; after the last, the tour is
    // not given again (the preference turns it back on).
    if (index > 0 && index - 1 < popovers_.size() && popovers_[index - 1]) popovers_[index - 1]->close();
    // Only completing the whole tour turns the default off.
    if (index >= popovers_.size()) {
        defaults_.set(DefaultsKey::ShowPopoverHelp, Value(false));
        return;
    }
    // A hidden window stops the chain with the default still on, so the tour runs again at the
    // next launch but not in this session, because popoversShown_ is set.
    if (!isVisible()) return;
    if (popovers_[index]) popovers_[index]->show();
    // The timer is tied to this window, so it does not fire after the window is gone.
    QTimer::singleShot(kPopoverSeconds * 1000, this, [this, index] { showNextPopover(index + 1); });
}

// ----- export menus --------------------------------------------------------------------

void BrowserWindowController::buildMenus() {
    // Clearing first lets buildMenus be called again to rebuild the menu. "Default settings"
    // appears only when there are no presets and exports with popAction(nullopt).
    presetMenu_->clear();
    auto *edited = presetMenu_->addAction(tr("Export as Edited"));
    edited->setObjectName("exportAsEdited");
    edited->setToolTip(tr("Each image with its own settings, crop and export type"));
    connect(edited, &QAction::triggered, this, [this] { exportAsEdited(); });
    auto *sub = presetMenu_->addMenu(tr("Export to JPEG with..."));
    sub->setObjectName("presetSubmenu");
    const auto presets = PresetManager::sharedPresetManager()->presetList(false);
    if (presets.empty()) {
        connect(sub->addAction(tr("Default settings")), &QAction::triggered, this,
                [this] { popAction(std::nullopt); });
    }
    for (const auto &p : presets) {
        auto *a = sub->addAction(QString::fromStdString(p.stringFor(Key::displayName)) + " settings");
        // The preset is captured by value, so the action keeps working after presets is gone.
        connect(a, &QAction::triggered, this, [this, p] { popAction(p); });
    }
    buildExportLocationMenu();
}

void BrowserWindowController::buildExportLocationMenu() {
    // Blocks the combo's signals while it is refilled. With no export folder, "Select export
    // folder..." sits at row 1 but keeps tag 2.
    const QSignalBlocker b(locationPopup_);
    locationPopup_->clear();
    locationPopup_->addItem(tr("This folder"), 0);
    if (exportLocation_) locationPopup_->addItem(QString::fromStdString(*exportLocation_), 1);
    locationPopup_->addItem(tr("Select export folder..."), 2);
    // Row 1 is the export folder only when one exists and is in use; otherwise row 0 is selected.
    locationPopup_->setCurrentIndex(useExportLocation_ && exportLocation_ ? 1 : 0);
}

void BrowserWindowController::setExportLocation(const std::optional<std::string> &folder, bool use) {
    exportLocation_ = folder;
    // use is honoured only with a folder; clearing the folder also stops its use.
    useExportLocation_ = use && folder;
    if (folder) {
        defaults_.set(DefaultsKey::BatchExportFolder, Value(*folder));
        defaults_.synchronize();
    }
    buildExportLocationMenu();
}

void BrowserWindowController::exportPopAction(int tag) {
    if (tag == 0) {
        useExportLocation_ = false;
    } else if (tag == 1) {
        useExportLocation_ = exportLocation_.has_value();
    } else {
        // The folder dialog starts in the parent of the current export folder, or in Qt's default
        // when none is set.
        const QString start = exportLocation_
                                  ? QString::fromStdString(fs::path(*exportLocation_).parent_path().string())
                                  : QString();
        const QString chosen =
            QFileDialog::getExistingDirectory(this, tr("Select export folder"), start,
                                              QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        if (!chosen.isEmpty()) {
            setExportLocation(chosen.toStdString(), true);
            return;
        }
    }
    // Also reached when the dialog is cancelled, putting back the row of the current choice
    // instead of leaving "Select…" shown.
    buildExportLocationMenu();
}

// ----- batch export ------------------------------------------------------------------------

void BrowserWindowController::popAction(const std::optional<Dictionary> &preset) {
    startBatch(preset, false);
}

void BrowserWindowController::exportAsEdited() {
    startBatch(std::nullopt, true);
}

void BrowserWindowController::startBatch(const std::optional<Dictionary> &preset, bool asEdited) {
    // A second request while a batch runs is ignored, not queued.
    if (batchRunning()) return;
    std::vector<std::string> files;
    auto rows = grid_->selectionModel()->selectedIndexes();
    // selectedIndexes follows selection order, so rows are sorted. Selecting rows 5 and 2 plus
    // folder row 3 exports rows 2 and 5, and the folder is skipped.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    for (const auto &i : rows)
        if (auto n = source_->node(i.row()); n && !n->isDirectory()) files.push_back(n->absolutePath());
    if (files.empty()) {
        // The alert is non-modal and deletes itself on close.
        auto *box = new QMessageBox(QMessageBox::Warning, tr("No files selected."), "No files selected.",
                                    QMessageBox::Ok, this);
        box->setObjectName("noSelectionAlert");
        box->setInformativeText(tr("Select files by cmd+click, click+drag, etc"));
        box->button(QMessageBox::Ok)->setText(tr("Ok"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    // A previous worker may have finished but still be joinable; assigning to a joinable
    // std::thread would terminate.
    if (worker_.joinable()) worker_.join();
    emit batchStarted();
    // The sheet is made once and reused; its cancel button sets the batch's cancel flag.
    if (!progressSheet_)
        progressSheet_ = new ProgressSheet(this, "batchProgressSheet", 360, [this] { userCancelAction(); });
    progressSheet_->setProgress(QString::fromStdString(fs::path(files.front()).filename().string()), 0);
    progressSheet_->open();

    BatchExport::Options options;
    options.preset = preset;
    options.eachAsEdited = asEdited;
    if (useExportLocation_ && exportLocation_) options.exportFolder = exportLocation_;
    options.silentlyOverwrite = defaults_.boolForKey(DefaultsKey::SilentlyOverwrite);
    batch_ = std::make_unique<BatchExport>();
    std::weak_ptr<int> alive = alive_;
    QPointer<BrowserWindowController> self(this);
    batch_->progressUpdate = [self, alive](std::size_t index, std::size_t count, const std::string &source,
                                           const std::string &) {
        // Runs on the worker thread, so it only computes values and posts the widget update to the
        // main queue.
        const double percent = BatchExport::progressPercent(index, count);
        const std::string name = fs::path(source).filename().string();
        dispatch::mainQueue()->async([self, alive, percent, name] {
            if (alive.expired() || !self || !self->progressSheet_) return;
            self->progressSheet_->setProgress(
                name.empty() ? tr("<no filename>") : QString::fromStdString(name), static_cast<int>(percent));
        });
    };
    // With worker_ joinable and batchDone_ false, batchRunning reports true until
    // runWorkerCompleted.
    batchDone_ = false;
    // The raw pointer stays valid because batch_ is replaced only after the old worker is joined,
    // and the destructor joins before batch_ is destroyed.
    BatchExport *batch = batch_.get();
    // files and options are copied into the thread, so later selection or menu changes do not
    // affect a running batch.
    worker_ = std::thread([batch, files, options, self, alive] {
        auto error = batch->runWorker(files, options);
        dispatch::mainQueue()->async([self, alive, error] {
            if (!alive.expired() && self) self->runWorkerCompleted(error);
        });
    });
}

void BrowserWindowController::userCancelAction() {
    // The flag is only a request; completion still arrives through runWorkerCompleted.
    if (batch_) batch_->cancel = true;
}

// Runs on the main queue after the worker returns, so the join here does not block for long.
void BrowserWindowController::runWorkerCompleted(std::optional<Error> error) {
    batchDone_ = true;
    if (worker_.joinable()) worker_.join();
    if (progressSheet_) progressSheet_->hide();
    QStringList written;
    for (const auto &w : batch_->written)
        written << QString::fromStdString(w);
    if (error && presentError) presentError(*error, this);
    // Reloads the folder so newly written files show without waiting for the watcher.
    source_->invalidateFolder();
    // An empty error string in batchFinished means success.
    emit batchFinished(written, error ? QString::fromStdString(error->reason) : QString());
}

} // namespace orvanta
