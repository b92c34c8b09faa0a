#pragma once
// BrowserWindowController: the browser window. A grid of a folder's raws,
// images and Photo CD packs with back/forward, a path bar and a folder
// chooser; it follows changes on disk (batched to one second), opens an
// image on double-click and exports the selection in one batch with a
// preset, next to the sources or into an export folder.
//
// Threads: the window runs on the GUI thread. The batch runs on a thread of
// its own, reports through the main queue and is cancelled by a flag; the
// application disables its menus between batchStarted and batchFinished.

#include "BrowserDataSource.h"
#include "browser/FileEntry.h"
#include "document/BatchExport.h"
#include "platform/UserDefaults.h"
#include "widgets/ProgressSheet.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QComboBox;
class QDialog;
class QFileSystemWatcher;
class QHBoxLayout;
class QLabel;
class QListView;
class QMenu;
class QProgressBar;
class QTimer;
class QToolButton;

namespace orvanta {

class BrowserWindowController : public QMainWindow {
    Q_OBJECT
public:
    explicit BrowserWindowController(UserDefaults &defaults, QWidget *parent = nullptr);
    ~BrowserWindowController() override;

    // Opens a double-clicked file as a document (the application sets it).
    std::function<void(const QString &path)> openFile;
    // Shows an error (the application sets it; by default a message box).
    std::function<void(const Error &error, QWidget *parent)> presentError;

    enum class Source { newLocation = 0, back = 1, forward = 2 };
    void changeDirectory(const std::optional<std::string> &folder, Source source);
    std::optional<std::string> currentFolder() const { return history_.current(); }
    const BrowserHistory &history() const { return history_; }
    void newLocationClick(const std::optional<std::string> &startingAt);
    void pathControlClick(const std::string &component);
    void backButtonClick(int tag);

    BrowserDataSource *dataSource() const { return source_; }
    QListView *grid() const { return grid_; }
    void openItem(int row);

    // The export popup's presets (a display name of " settings" each).
    void buildMenus();
    void buildExportLocationMenu();
    void exportPopAction(int tag);
    std::optional<std::string> exportLocation() const { return exportLocation_; }
    bool useExportLocation() const { return useExportLocation_; }
    void setExportLocation(const std::optional<std::string> &folder, bool use);
    // popAction: starts the batch of the selection with the preset (none:
    // the built-in default).
    void popAction(const std::optional<Dictionary> &preset);
    // The selection, each image with its own settings, crop and type.
    void exportAsEdited();
    bool batchRunning() const { return worker_.joinable() && !batchDone_; }
    void userCancelAction();
    QDialog *progressSheet() const { return progressSheet_; }
    // createPopovers: five help balloons beside the back/forward buttons,
    // the export popup, the export-location popup, the folder chooser and
    // the path bar, each inside the window; from half a second after the
    // window when the user default "ShowPopoverHelp" is on, one at a time,
    // once: the default turns off after the last.
    void createPopovers();
    // Seconds each help balloon shows before the next.
    static constexpr int kPopoverSeconds = 4;
    const std::vector<QPointer<QWidget>> &popovers() const { return popovers_; }
    // What the window said at its start (no Pictures folder), or empty.
    const QString &startNotice() const { return startNotice_; }

protected:
    void showEvent(QShowEvent *e) override;

signals:
    void folderChanged(const QString &path);
    // A batch export began; batchFinished follows when it has ended.
    void batchStarted();
    void batchFinished(const QStringList &written, const QString &error);

private:
    void startBatch(const std::optional<Dictionary> &preset, bool asEdited);
    void rebuildPathBar();
    void watch(const std::string &folder);
    void runWorkerCompleted(std::optional<Error> error);
    ListingRules currentRules() const;

    UserDefaults &defaults_;
    BrowserHistory history_;
    BrowserDataSource *source_ = nullptr;
    QListView *grid_ = nullptr;
    QToolButton *back_ = nullptr, *forward_ = nullptr, *exportButton_ = nullptr;
    QComboBox *locationPopup_ = nullptr;
    QMenu *presetMenu_ = nullptr;
    QWidget *pathBar_ = nullptr;
    QHBoxLayout *pathLayout_ = nullptr;
    QFileSystemWatcher *watcher_ = nullptr;
    QTimer *latency_ = nullptr;
    std::optional<std::string> exportLocation_;
    bool useExportLocation_ = false;
    std::vector<UserDefaults::Token> defaultsTokens_;

    ProgressSheet *progressSheet_ = nullptr;
    std::unique_ptr<BatchExport> batch_;
    std::thread worker_;
    bool batchDone_ = true;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<QPointer<QWidget>> popovers_;
    bool popoversShown_ = false;
    QString startNotice_;
    bool startFolderShown_ = false; // the notice's folder was shown
    void showNextPopover(std::size_t index);
};

} // namespace orvanta
