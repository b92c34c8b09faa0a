#pragma once
// The application's shell around its document windows, in one object:
// the document controller (user defaults registered, documents opened for
// display, menus disabled while a batch export runs, the reset of catalog
// and presets), the application delegate (start-up with the safe start, the
// temporary folder emptied and the splash panel; a normal end), and the
// application object's key remapping (Ctrl for the platform's Command:
// shortcuts typed on other layouts reach their menu items). The preferences
// window and the quick reference belong to it too.
//
// GUI thread only. Notifications it observes may be posted on other
// threads; they are relayed through the main queue.

#include "browser/window/SmallWindows.h"
#include "document/BatchExport.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/UserDefaults.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAction;
#include <QDialog>
class QKeyEvent;
class QWidget;

namespace orvanta {

class DevelopWindow;
class BrowserWindowController;
class PhotoDocument;

class AppController : public QObject {
    Q_OBJECT
public:
    // Registers the defaults and observes the preferences. One at a time.
    explicit AppController(UserDefaults &defaults, QObject *parent = nullptr);
    ~AppController() override;
    static AppController *instance();

    // applicationDidFinishLaunching: empties our temporary folder, safe
    // start, "OrvantaIsRunning" on; the splash panel after a second.
    void applicationDidFinishLaunching(bool showSplash = true);
    // A normal end: "OrvantaIsRunning" off.
    void applicationWillTerminate();
    bool safeStartTookEffect() const { return safeStartTookEffect_; }

    // Opens a file into a shown window and starts its rendering; a file
    // already open renders anew and comes to the front. Null (with the
    // error shown, and in *error) when it cannot be read.
    DevelopWindow *openDocument(const QString &path, Error *error = nullptr);
    void openFiles(const QStringList &paths);
    void runModalOpenPanel(QWidget *parent);
    void removeDocument(DevelopWindow *window);
    // A closed window's settings on their way to the catalog: the
    // application does not end before they are stored, and a failure is
    // shown (GUI thread).
    void settingsStoreStarted() { ++pendingStores_; }
    void settingsStoreFinished(const std::optional<Error> &notStored, const std::string &path = {});
    std::vector<DevelopWindow *> documentWindows() const;
    // The window of the active document, if any.
    DevelopWindow *currentDocumentWindow() const;

    // Menu items: every registered action is enabled exactly when the menus
    // are active and its own check (if any) holds; Quit and About follow
    // the platform's rule (always enabled).
    // One of the application's menu items by its id ("open", "quit", "about",
    // "preferences" …), which is also its object name.
    QAction *appAction(const QString &id, QWidget *window);
    void registerMenuAction(QAction *action);
    void setValidator(QAction *action, std::function<bool()> valid);
    void validateMenus();
    bool menusActive() const { return menusActive_; }
    void disableMenus();
    void enableMenus();

    // The reset alert; returns whether the user went ahead. The alert is
    // modal; tests answer it through its buttons.
    bool resetOrvanta(QWidget *parent = nullptr);
    void showPreferences();
    QDialog *preferencesWindow() const { return preferences_; }
    void showQuickReference();
    QWidget *quickReference() const { return quickReference_; }
    void showHelp();
    void showWebSite();
    void showAbout(QWidget *parent);
    // An alert made from the error, as a sheet on parent when given; with a
    // title, the title leads and the error's reason follows.
    void presentError(const Error &error, QWidget *parent, const QString &title = {});

    QWidget *splashPanel() const { return splash_; }

    // The shared browser window, made on first use; showBrowser brings it to
    // the front (in folder, when given).
    BrowserWindowController *browser();
    void showBrowser(const std::optional<std::string> &folder = std::nullopt);
    // The inspector follows the front document and its metadata as it
    // arrives; made on first showing.
    void showInspector();
    InspectorWindow *inspector() const { return inspector_; }
    // A document window became the active one.
    void documentDidChange(DevelopWindow *window);
    void showPresets();
    void showProfiles();
    PresetWindowController *presetWindow() const { return presets_; }
    ProfileController *profileWindow() const { return profiles_; }

    // The application ends when its last window (document, alert,
    // preferences…) has gone; the splash panel does not count. Set by the
    // application's start; tests keep the default (never).
    void setQuitWhenLastWindowCloses(bool quit) { quitWhenLastWindowCloses_ = quit; }
    void maybeQuit();

    // The remapped shortcut of a key event (none: the event stays as it is).
    static std::optional<int> remappedShortcut(const QKeyEvent &event);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchMetadataOf(const std::shared_ptr<PhotoDocument> &document);
    void startSplashScreenPanel();
    void openAddress(const char *address);
    bool triggerShortcut(QWidget *window, const QKeySequence &keys);

    UserDefaults &defaults_;
    bool menusActive_ = true;
    bool safeStartTookEffect_ = false;
    bool qrTextLoaded_ = false;
    bool quitWhenLastWindowCloses_ = false;
    int pendingStores_ = 0;
    std::vector<QPointer<DevelopWindow>> windows_;
    std::vector<QPointer<QAction>> menuActions_;
    std::map<QAction *, std::function<bool()>> validators_;
    QPointer<QDialog> preferences_;
    QPointer<QWidget> quickReference_;
    QPointer<QWidget> splash_;
    UserDefaults::Token appearanceToken_ = 0;
    std::vector<UserDefaults::Token> preferenceTokens_; // the processing preferences followed
    QPointer<BrowserWindowController> browser_;
    QPointer<InspectorWindow> inspector_;
    QPointer<PresetWindowController> presets_;
    QPointer<ProfileController> profiles_;
    std::weak_ptr<PhotoDocument> lastDocumentShown;
    Subscription metadataWatch_; // lastDocumentShown's metadata
};

} // namespace orvanta
