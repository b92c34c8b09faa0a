/*
 * Application-wide controller, reachable through instance(), that ties windows, menus and user
 * defaults together. Construction registers resources and defaults, pushes the processing
 * preferences down, and installs the controller as an event filter on the whole application. From
 * then on it fits each new top-level window to its screen and routes remapped Ctrl shortcuts to
 * window actions. Document windows are held as weak QPointers in windows_, and the browser,
 * inspector, presets, profiles, preferences and quick-reference windows are created on first use.
 * Menu items come from appAction by id: registered ones obey menusActive_ and per-action
 * validators. Ends of stores, dialogs and windows call maybeQuit, which quits once nothing is
 * pending or visible.
 */
#include "AppController.h"

#include "Appearance.h"
#include "DevelopWindow.h"
#include "WindowRules.h"
#include "browser/window/BrowserWindowController.h"
#include "browser/window/SmallWindows.h"
#include "color/ProfileManager.h"
#include "display/ScreenFit.h"
#include "document/MultiDataStore.h"
#include "document/PhotoDocument.h"
#include "document/PresetManager.h"
#include "engine/SettingsKeys.h"
#include "engine/ThreadedImageEngine.h"
#include "input/RawDecoderInfo.h"
#include "platform/ApplicationDefaults.h"
#include "platform/Dispatch.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <orvanta/Version.h>

// The resources of a static library are registered by hand.
static void initResources() {
    // Runs from the constructor. It sits outside namespace orvanta because the macro declares the
    // resource initializer in the scope where it is used.
    Q_INIT_RESOURCE(app);
}

namespace orvanta {

namespace {

// Set by the constructor and cleared by the destructor only while it still points at that object;
// instance() is null before construction and after destruction.
AppController *gInstance = nullptr;

// The splash panel; a click sends it away before its time.
class SplashPanel : public QWidget {
public:
    // Has no parent, so it is its own frameless top-level window, kept above the others.
    SplashPanel() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {}

protected:
    // Any press closes it at once; startSplashScreenPanel sets WA_DeleteOnClose, so closing also
    // deletes it.
    void mousePressEvent(QMouseEvent *) override { close(); }
};

// Both addresses are opened through openAddress, by showHelp and showWebSite.
constexpr const char *kHelpAddress = "https://orvanta.org/help/";
constexpr const char *kWebSiteAddress = "https://orvanta.org/";

// A check box that edits a boolean user default.
QCheckBox *defaultsCheck(UserDefaults &defaults, const char *key, const QString &text, QWidget *parent) {
    // The key doubles as the object name. The lambda holds defaults by reference and key as a raw
    // pointer, so both must outlive the box.
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(key);
    box->setChecked(defaults.boolForKey(key));
    QObject::connect(box, &QCheckBox::toggled, [&defaults, key](bool on) { defaults.set(key, Value(on)); });
    return box;
}

// An integer default shown as a popup. activated fires only on a user choice, not on the
// setCurrentIndex below, so showing the stored value never writes it back.
QComboBox *defaultsIndex(UserDefaults &defaults, const char *key, const QStringList &items, QWidget *parent) {
    auto *popup = new QComboBox(parent);
    popup->setObjectName(key);
    popup->addItems(items);
    popup->setCurrentIndex(static_cast<int>(defaults.integerForKey(key)));
    QObject::connect(popup, &QComboBox::activated,
                     [&defaults, key](int i) { defaults.set(key, Value(static_cast<std::int64_t>(i))); });
    return popup;
}

} // namespace

AppController::AppController(UserDefaults &defaults, QObject *parent) : QObject(parent), defaults_(defaults) {
    // Recorded first, so instance() works for anything the rest of construction triggers.
    gInstance = this;
    initResources();
    // The application defaults must be registered before fromUserDefaults and the boolForKey reads
    // below, which rely on them.
    registerApplicationDefaults(defaults_);
    // The layers below read the processing preferences as values: set now,
    // and again whenever the user changes one.
    setProcessingPreferences(ProcessingPreferences::fromUserDefaults(defaults_));
    // One observer per preference key; each rebuilds the whole ProcessingPreferences value, and
    // the tokens are kept so the destructor can remove every observer.
    for (const auto &key : ProcessingPreferences::userDefaultsKeys())
        preferenceTokens_.push_back(defaults_.addObserver(key, [this](const std::string &changed) {
            setProcessingPreferences(ProcessingPreferences::fromUserDefaults(defaults_));
            // Only this key also rebuilds the profile manager's list, so installed ICC profiles
            // appear or vanish at once.
            if (changed == DefaultsKey::ShowExternalProfiles)
                ProfileManager::sharedManager().buildProfilesArray();
        }));
    // Weak handle for the queued appearance update: if the controller is destroyed before the
    // update runs, it does nothing.
    QPointer<AppController> self(this);
    // Without a QApplication there is no event filter, so no screen fitting and no shortcut
    // remapping happen.
    if (qApp) qApp->installEventFilter(this);
    // The workspace's look, and again when the preference changes.
    applyAppearance(defaults_.boolForKey(DefaultsKey::LightAppearance));
    // The change is applied later on the main queue, and the preference is read again when that
    // work runs, not when the notification fires.
    appearanceToken_ = defaults_.addObserver(DefaultsKey::LightAppearance, [self](const std::string &) {
        dispatch::mainQueue()->async([self] {
            if (self) applyAppearance(self->defaults_.boolForKey(DefaultsKey::LightAppearance));
        });
    });
}

// Requires a non-null document. Asking again for the document already watched keeps the live
// subscription rather than subscribing twice.
void AppController::watchMetadataOf(const std::shared_ptr<PhotoDocument> &document) {
    if (document == lastDocumentShown.lock() && metadataWatch_.active()) return;
    lastDocumentShown = document;
    // The inspector follows the shown document's metadata as it arrives.
    metadataWatch_ = document->events().metadataArrived.subscribe([this] {
        if (!inspector_) return;
        if (auto doc = lastDocumentShown.lock())
            if (auto meta = doc->valueForKey(Key::metaData); meta && meta->dictionary())
                inspector_->setData(*meta->dictionary());
    });
}

// The watch moves to the new document even when no inspector exists yet.
void AppController::documentDidChange(DevelopWindow *window) {
    if (!window) return;
    watchMetadataOf(window->document());
    if (!inspector_) return;
    // A document without a metadata dictionary empties the inspector instead of leaving the
    // previous document's data.
    if (auto meta = window->document()->valueForKey(Key::metaData); meta && meta->dictionary())
        inspector_->setData(*meta->dictionary());
    else
        inspector_->setData({});
}

// Made on first use. Without an active document window, it keeps following the last document
// shown; with no metadata, the previous contents stay.
void AppController::showInspector() {
    if (!inspector_) inspector_ = new InspectorWindow;
    if (auto *w = currentDocumentWindow()) watchMetadataOf(w->document());
    if (auto doc = lastDocumentShown.lock())
        if (auto meta = doc->valueForKey(Key::metaData); meta && meta->dictionary())
            inspector_->setData(*meta->dictionary());
    inspector_->show();
    inspector_->raise();
}

void AppController::showPresets() {
    if (!presets_) {
        presets_ = new PresetWindowController;
        // Errors from the presets window are shown against that window.
        presets_->presentError = [this](const Error &e) { presentError(e, presets_); };
    }
    // Reloaded on every showing, so changes made since the last one are listed.
    presets_->reload();
    presets_->show();
    presets_->raise();
}

void AppController::showProfiles() {
    if (!profiles_) {
        profiles_ = new ProfileController;
        profiles_->presentError = [this](const Error &e) { presentError(e, profiles_); };
    }
    profiles_->reload();
    profiles_->show();
    profiles_->raise();
}

// Removes every observer registered in the constructor. gInstance is cleared only if it still
// names this controller.
AppController::~AppController() {
    defaults_.removeObserver(appearanceToken_);
    for (const auto token : preferenceTokens_)
        defaults_.removeObserver(token);
    if (qApp) qApp->removeEventFilter(this);
    if (gInstance == this) gInstance = nullptr;
}

AppController *AppController::instance() {
    return gInstance;
}

// ----- start and end ---------------------------------------------------------------

void AppController::applicationDidFinishLaunching(bool showSplash) {
    // Our own per-user folder only, and only when no other process of ours
    // is using it.
    folders::claimTemporaryDirectory();
    // Shown a second later by a timer owned by the controller, and only when both the caller and
    // the stored preference allow it.
    if (showSplash && defaults_.boolForKey(DefaultsKey::ShowSplashScreen))
        QTimer::singleShot(1000, this, [this] { startSplashScreenPanel(); });
    // Whether safe start took effect is kept. The log line records that the previous run did not
    // reach markTerminatedNormally.
    safeStartTookEffect_ = safeStart(defaults_);
    if (safeStartTookEffect_)
        logString("The last run ended abnormally: frame buffer and image cache disabled in preferences.");
}

void AppController::applicationWillTerminate() {
    // Settings of windows closed by the quit itself are written before the end.
    MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName)->waitForBackgroundWrites();
    // Marked only after the catalog store's background writes have finished.
    markTerminatedNormally(defaults_);
}

void AppController::startSplashScreenPanel() {
    // At most one splash at a time.
    if (splash_) return;
    auto *panel = new SplashPanel;
    panel->setObjectName("SplashScreen");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setStyleSheet("background:#1d2125; color:#e8e6e1;");
    auto *col = new QVBoxLayout(panel);
    col->setContentsMargins(36, 30, 36, 26);
    auto *name = new QLabel(tr("Orvanta"), panel);
    QFont f = name->font();
    f.setPointSizeF(f.pointSizeF() * 3.2);
    f.setBold(true);
    name->setFont(f);
    col->addWidget(name);
    col->addWidget(new QLabel(tr("Raw photo developer"), panel));
    col->addStretch(1);
    col->addWidget(new QLabel(tr("Version %1").arg(kVersionString), panel));
    panel->setFixedSize(440, 240);
    panel->show();
    panel->raise();
    splash_ = panel;
    // The count lives in a shared int so it persists from tick to tick of the lambda.
    // rules::splashAlphaAfterTick turns it into an opacity, or into nothing to end the fade.
    auto counter = std::make_shared<int>(230);
    // Parented to the panel, so the timer dies with it; a tick never outlives the panel it
    // captures.
    auto *timer = new QTimer(panel);
    connect(timer, &QTimer::timeout, panel, [panel, counter, timer] {
        // Ticks while the panel is hidden change nothing.
        if (!panel->isVisible()) return;
        const auto alpha = rules::splashAlphaAfterTick(*counter);
        if (!alpha) {
            timer->stop();
            panel->close();
            return;
        }
        panel->setWindowOpacity(*alpha);
    });
    // One tick every 50 ms.
    timer->start(50);
}

// ----- documents ------------------------------------------------------------------------

DevelopWindow *AppController::openDocument(const QString &path, Error *errorOut) {
    // Paths are compared in absolute form, so a relative path and an absolute path to an open file
    // find the same window.
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (auto *w : documentWindows()) {
        const QString open = QFileInfo(QString::fromStdString(w->document()->filePath())).absoluteFilePath();
        if (open == wanted) {
            w->show();
            w->raise();
            w->activateWindow();
            // An already open file gets no second window: its window comes forward and is rendered
            // again.
            w->document()->documentIsForDisplay(true); // renders anew
            return w;
        }
    }
    auto doc = PhotoDocument::create();
    Error error;
    if (!doc->open(wanted.toStdString(), &error)) {
        // On failure the error is both copied out (when asked for) and shown, with the file name
        // as the title, and the result is null.
        if (errorOut) *errorOut = error;
        presentError(error, currentDocumentWindow(),
                     tr("“%1” could not be opened.").arg(QFileInfo(path).fileName()));
        return nullptr;
    }
    auto *window = new DevelopWindow(doc);
    // Kept as a weak pointer: a window destroyed without removeDocument simply drops out of
    // documentWindows().
    windows_.emplace_back(window);
    // The splash never stands over a picture.
    if (splash_) splash_->close();
    window->show();
    doc->documentIsForDisplay(true);
    // Re-run so validators see the new window.
    validateMenus();
    return window;
}

void AppController::openFiles(const QStringList &paths) {
    // Each failure is reported by openDocument on its own; an empty list, as from a cancelled
    // dialog, opens nothing.
    for (const auto &p : paths)
        openDocument(p);
}

void AppController::runModalOpenPanel(QWidget *parent) {
    const QStringList files = QFileDialog::getOpenFileNames(parent, tr("Open"), QString(), QString(), nullptr,
                                                            QFileDialog::DontUseNativeDialog);
    openFiles(files);
}

void AppController::removeDocument(DevelopWindow *window) {
    // Also prunes entries whose windows are already destroyed.
    std::erase_if(windows_, [window](const QPointer<DevelopWindow> &w) { return !w || w == window; });
    maybeQuit();
}

void AppController::settingsStoreFinished(const std::optional<Error> &notStored, const std::string &path) {
    // pendingStores_ counts stores in flight; maybeQuit will not quit while it is above zero.
    --pendingStores_;
    if (notStored) presentError(*notStored, nullptr, "The settings could not be stored");
    // The browser shows the image as now edited.
    else if (browser_ && !path.empty())
        browser_->dataSource()->settingsChanged(path);
    maybeQuit();
}

void AppController::maybeQuit() {
    // Quits only when quitting on the last window's close is enabled and no settings store is
    // still pending.
    if (!quitWhenLastWindowCloses_ || pendingStores_ > 0) return;
    // Once the closing window has gone.
    QTimer::singleShot(0, this, [this] {
        if (!documentWindows().empty()) return;
        // Any visible top-level widget other than the splash, a popup or a tool tip keeps the
        // application running.
        for (auto *w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != splash_ && w->windowType() != Qt::Popup &&
                w->windowType() != Qt::ToolTip)
                return;
        qApp->quit();
    });
}

// Only windows still alive, in the order they were opened.
std::vector<DevelopWindow *> AppController::documentWindows() const {
    std::vector<DevelopWindow *> out;
    for (const auto &w : windows_)
        if (w) out.push_back(w);
    return out;
}

DevelopWindow *AppController::currentDocumentWindow() const {
    // Null when the active window is not a document window, such as the browser, or when no window
    // is active.
    return qobject_cast<DevelopWindow *>(QApplication::activeWindow());
}

// ----- menus ---------------------------------------------------------------------------------

BrowserWindowController *AppController::browser() {
    // Built once. Its menus are this browser's own actions from appAction.
    if (!browser_) {
        auto *b = new BrowserWindowController(defaults_);
        b->openFile = [this](const QString &path) { openDocument(path); };
        b->presentError = [this](const Error &e, QWidget *parent) { presentError(e, parent); };
        // No menu but Quit and About while a batch export runs.
        connect(b, &BrowserWindowController::batchStarted, this, &AppController::disableMenus);
        connect(b, &BrowserWindowController::batchFinished, this, &AppController::enableMenus);
        auto *bar = b->menuBar();
        auto *file = bar->addMenu(tr("&File"));
        file->addAction(appAction("open", b));
        file->addAction(appAction("quit", b));
        auto *edit = bar->addMenu(tr("&Edit"));
        edit->addAction(appAction("preferences", b));
        edit->addAction(appAction("reset", b));
        auto *window = bar->addMenu(tr("&Window"));
        for (const char *id : {"browser", "inspector", "presets", "cameraProfiles"})
            window->addAction(appAction(id, b));
        auto *help = bar->addMenu(tr("&Help"));
        for (const char *id : {"quickReference", "help", "webSite", "about"})
            help->addAction(appAction(id, b));
        // Destroying the browser may be the last thing keeping the application running.
        connect(b, &QObject::destroyed, this, [this] { maybeQuit(); });
        browser_ = b;
    }
    return browser_;
}

void AppController::showBrowser(const std::optional<std::string> &folder) {
    auto *b = browser();
    // Without a folder, the browser stays where it was.
    if (folder) b->changeDirectory(*folder, BrowserWindowController::Source::newLocation);
    b->buildMenus(); // presets may have changed
    b->show();
    b->raise();
    b->activateWindow();
}

namespace {

// The application's own menu items, by id: their words are for the menus
// (and their translations), never for finding them.
struct AppActionText {
    // The id is the key that appAction looks up; the text is the untranslated menu wording.
    const char *id, *text;
};
// QT_TRANSLATE_NOOP only marks the texts for translation, in the class's tr context, so the tr
// call in appAction finds them.
constexpr AppActionText kAppActions[] = {
    {"open", QT_TRANSLATE_NOOP("orvanta::AppController", "Open…")},
    {"quit", QT_TRANSLATE_NOOP("orvanta::AppController", "Quit")},
    {"about", QT_TRANSLATE_NOOP("orvanta::AppController", "About Orvanta")},
    {"browser", QT_TRANSLATE_NOOP("orvanta::AppController", "Browser")},
    {"inspector", QT_TRANSLATE_NOOP("orvanta::AppController", "Inspector")},
    {"presets", QT_TRANSLATE_NOOP("orvanta::AppController", "Presets")},
    {"cameraProfiles", QT_TRANSLATE_NOOP("orvanta::AppController", "Camera Profiles")},
    {"preferences", QT_TRANSLATE_NOOP("orvanta::AppController", "Preferences…")},
    {"reset", QT_TRANSLATE_NOOP("orvanta::AppController", "Reset Orvanta…")},
    {"quickReference", QT_TRANSLATE_NOOP("orvanta::AppController", "Quick Reference")},
    {"help", QT_TRANSLATE_NOOP("orvanta::AppController", "Orvanta Help")},
    {"webSite", QT_TRANSLATE_NOOP("orvanta::AppController", "Orvanta Web Site")},
};

} // namespace

// An id missing from the table gets the id itself as its text. Each call makes a new action owned
// by that window, so every window has its own copies.
QAction *AppController::appAction(const QString &id, QWidget *window) {
    QString text = id;
    for (const auto &t : kAppActions)
        if (id == t.id) text = tr(t.text);
    auto *a = new QAction(text, window);
    a->setObjectName(id);
    bool platformRule = false;
    if (id == "open") {
        a->setShortcut(QKeySequence::Open);
        // The open panel is parented to the window whose menu was used.
        connect(a, &QAction::triggered, this, [this, window] { runModalOpenPanel(window); });
    } else if (id == "quit") {
        // Quit and About are platform items (menu roles): they skip registration, so disableMenus
        // and validators never grey them out, as during a batch export.
        platformRule = true;
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        a->setMenuRole(QAction::QuitRole);
        // Closes every top-level window instead of quitting outright, so each window's own close
        // handling runs.
        connect(a, &QAction::triggered, this, [] { QApplication::closeAllWindows(); });
    } else if (id == "about") {
        platformRule = true;
        a->setMenuRole(QAction::AboutRole);
        connect(a, &QAction::triggered, this, [this, window] { showAbout(window); });
    } else if (id == "browser") {
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B));
        connect(a, &QAction::triggered, this, [this] { showBrowser(); });
    } else if (id == "inspector") {
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
        connect(a, &QAction::triggered, this, [this] { showInspector(); });
    } else if (id == "presets") {
        connect(a, &QAction::triggered, this, [this] { showPresets(); });
    } else if (id == "cameraProfiles") {
        connect(a, &QAction::triggered, this, [this] { showProfiles(); });
    } else if (id == "preferences") {
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        connect(a, &QAction::triggered, this, [this] { showPreferences(); });
    } else if (id == "reset") {
        connect(a, &QAction::triggered, this, [this, window] { resetOrvanta(window); });
    } else if (id == "quickReference") {
        a->setShortcut(QKeySequence::HelpContents);
        connect(a, &QAction::triggered, this, [this] { showQuickReference(); });
    } else if (id == "help") {
        connect(a, &QAction::triggered, this, [this] { showHelp(); });
    } else if (id == "webSite") {
        connect(a, &QAction::triggered, this, [this] { showWebSite(); });
    }
    // Registered actions follow menusActive_ and any validator set for them.
    if (!platformRule) registerMenuAction(a);
    return a;
}

void AppController::registerMenuAction(QAction *action) {
    menuActions_.emplace_back(action);
    // A new action takes the current state, so one made during a batch export starts disabled.
    action->setEnabled(menusActive_);
    // The validator entry goes with the action; menuActions_ holds QPointers, which validateMenus
    // prunes.
    connect(action, &QObject::destroyed, this, [this, action] { validators_.erase(action); });
}

void AppController::setValidator(QAction *action, std::function<bool()> valid) {
    // Replaces any earlier validator for the same action and applies it at once.
    validators_[action] = std::move(valid);
    validateMenus();
}

void AppController::validateMenus() {
    std::erase_if(menuActions_, [](const QPointer<QAction> &a) { return !a; });
    for (const auto &a : menuActions_) {
        auto v = validators_.find(a.data());
        // An action with no validator is enabled exactly when menus are active.
        a->setEnabled(menusActive_ && (v == validators_.end() || v->second()));
    }
}

void AppController::disableMenus() {
    menusActive_ = false;
    validateMenus();
}

void AppController::enableMenus() {
    menusActive_ = true;
    validateMenus();
}

// ----- key remapping -----------------------------------------------------------------------

std::optional<int> AppController::remappedShortcut(const QKeyEvent &e) {
    const Qt::KeyboardModifiers mods = e.modifiers();
    const bool ctrl = mods & Qt::ControlModifier, alt = mods & Qt::AltModifier;
    // Only Ctrl combinations are remapped; any other key returns nothing and goes on unchanged.
    if (!ctrl) return std::nullopt;
    // The typed character: the text (without Ctrl's control codes), else
    // the key's own code.
    char32_t typed = 0;
    const QString text = e.text();
    // With Ctrl held, the text is often a control code below 0x20, so only printable text is
    // trusted.
    if (!text.isEmpty() && text.at(0).unicode() >= 0x20)
        typed = text.toUcs4().value(0);
    else if (e.key() < 0x01000000)
        typed = QChar::toLower(static_cast<char32_t>(e.key()));
    const auto mapped = rules::remapCommandKey(typed, ctrl, alt);
    if (!mapped) return std::nullopt;
    // The keypad modifier is dropped so a key on the keypad matches the same action shortcut.
    Qt::KeyboardModifiers kept = mods & ~Qt::KeypadModifier;
    if (mapped->dropAlt) kept &= ~Qt::AltModifier;
    // Qt's letter key codes are the uppercase character codes. Example: a mapped 'b' with Ctrl
    // kept gives ControlModifier | Qt::Key_B, and '-' becomes Qt::Key_Minus.
    const int key = mapped->key == U'-' ? Qt::Key_Minus : static_cast<int>(QChar::toUpper(mapped->key));
    return static_cast<int>(kept) | key;
}

bool AppController::triggerShortcut(QWidget *window, const QKeySequence &keys) {
    if (!window) return false;
    // The first enabled action with exactly that shortcut wins; a disabled match does not stop the
    // search.
    for (auto *a : window->findChildren<QAction *>()) {
        if (a->shortcut() == keys && a->isEnabled()) {
            a->trigger();
            return true;
        }
    }
    return false;
}

// Installed on the application, so it sees every object's events, not only this controller's.
bool AppController::eventFilter(QObject *watched, QEvent *event) {
    // Every window opens inside the screen it opens on, whatever size it
    // asks for or had stored (menus and tool tips place themselves).
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto *w = static_cast<QWidget *>(watched);
        const Qt::WindowType type = w->windowType();
        // Only real windows are fitted: popups, tool tips and the splash keep their own placement.
        if (w->isWindow() && type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen)
            fitIntoScreen(w);
    }
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (auto mapped = remappedShortcut(*key)) {
            QWidget *w = qobject_cast<QWidget *>(watched);
            QWidget *window = w ? w->window() : QApplication::activeWindow();
            // The menus of a sheet's window answer for it.
            if (window && !window->findChild<QAction *>() && window->parentWidget())
                window = window->parentWidget()->window();
            // The key press is consumed only when an action fired; otherwise normal handling goes
            // on.
            if (triggerShortcut(window, QKeySequence(*mapped))) return true;
        }
    }
    // Every other event passes through untouched.
    return QObject::eventFilter(watched, event);
}

// ----- reset, errors, preferences, help ---------------------------------------------------------

bool AppController::resetOrvanta(QWidget *parent) {
    QMessageBox box(parent);
    box.setObjectName("resetAlert");
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("Warning: resetting can't be undone"));
    box.setInformativeText(
        tr("Resetting will delete the image catalog, losing all of your previous edits, and "
           "delete all existing presets."));
    auto *cancel = box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName("Cancel");
    auto *go = box.addButton(tr("Go ahead and reset"), QMessageBox::DestructiveRole);
    go->setObjectName("Go ahead and reset");
    // Cancel is the default, so Return or closing the box never resets.
    box.setDefaultButton(cancel);
    box.exec();
    // Any outcome other than the reset button, closing the box included, returns false and deletes
    // nothing.
    if (box.clickedButton() != go) return false;
    logString("Orvanta reset.");
    Error error;
    // Presets go first, then the catalog. A failure of one is shown and does not stop the other,
    // and the result stays true.
    if (!PresetManager::sharedPresetManager()->deleteAllPresets(&error)) presentError(error, parent);
    Error catalogError;
    if (!MultiDataStore::sharedMultiDataStore()
             ->dataStoreForStore(kCatalogStoreName)
             ->deleteCurrentCatalog(&catalogError))
        presentError(catalogError, parent);
    return true;
}

void AppController::presentError(const Error &error, QWidget *parent, const QString &title) {
    const QString reason = QString::fromStdString(error.reason);
    // Without a title the reason is the main text; with one, the title leads and the reason
    // becomes the informative text.
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Orvanta"), title.isEmpty() ? reason : title,
                                QMessageBox::Ok, parent);
    if (!title.isEmpty()) box->setInformativeText(reason);
    box->setObjectName("errorAlert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Deleted on close. Closing it lets a quit go ahead that waited for the alert to go.
    connect(box, &QDialog::finished, this, [this] { maybeQuit(); });
    if (parent) {
        // With a parent it opens window-modal and returns at once; without one it is a plain
        // window.
        box->setWindowModality(Qt::WindowModal);
        box->open();
    } else {
        box->show();
    }
}

void AppController::showPreferences() {
    // Built once and then only shown again. Every control writes its default the moment it
    // changes, so there is no apply step.
    if (!preferences_) {
        auto *dialog = new QDialog;
        dialog->setObjectName("preferences");
        dialog->setWindowTitle(tr("Orvanta Preferences"));
        auto *col = new QVBoxLayout(dialog);
        auto *tabs = new QTabWidget(dialog);
        col->addWidget(tabs);
        using namespace DefaultsKey;

        auto *general = new QWidget;
        auto *g = new QVBoxLayout(general);
        g->addWidget(defaultsCheck(defaults_, ShowSplashScreen, tr("Show the splash screen"), general));
        g->addWidget(defaultsCheck(defaults_, ShowPopoverHelp, tr("Show help in the browser"), general));
        g->addWidget(defaultsCheck(defaults_, LightAppearance,
                                   "Light appearance instead of the dark workspace", general));
        g->addWidget(defaultsCheck(defaults_, HighlightKneeControls,
                                   "Cinematic exposure controls (highlight knee; new windows)", general));
        g->addWidget(defaultsCheck(defaults_, SilentlyOverwrite, tr("Batch export overwrites existing files"),
                                   general));
        auto *listing = new QFormLayout;
        listing->addRow(tr("Browser lists"),
                        defaultsIndex(defaults_, BrowserFileSelect,
                                      {"Raw files", "Raw files and images", "Every file"}, general));
        g->addLayout(listing);
        g->addWidget(defaultsCheck(defaults_, ShowOnlyPCDFiles, tr("Show only Photo CD images"), general));
        g->addStretch(1);
        tabs->addTab(general, tr("General"));

        auto *raw = new QWidget;
        auto *r = new QVBoxLayout(raw);
        r->addWidget(
            new QLabel(tr("Raw search folder (where the raw files behind an editor's JPEG or TIFF are "
                          "looked for):"),
                       raw));
        auto *row = new QHBoxLayout;
        auto *path = new QLineEdit(raw);
        path->setObjectName("rawSearchPath");
        path->setReadOnly(true);
        // The folder may be stored as a string or as data bytes; either is shown as text.
        if (auto v = defaults_.object(RawSearchFolder)) {
            if (const std::string *s = v->string()) path->setText(QString::fromStdString(*s));
            if (const Data *d = v->data())
                path->setText(QString::fromStdString(std::string(d->begin(), d->end())));
        }
        row->addWidget(path, 1);
        auto *choose = new QPushButton(tr("Choose…"), raw);
        choose->setObjectName("chooseRawSearch");
        row->addWidget(choose);
        r->addLayout(row);
        connect(choose, &QPushButton::clicked, dialog, [this, dialog, path] {
            const QString folder = QFileDialog::getExistingDirectory(
                dialog, "Select a folder location containing your raw images.", path->text(),
                QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
            if (folder.isEmpty()) return;
            const std::string p = folder.toStdString();
            // Only a stored value is synchronized and shown in the field; on failure the field
            // keeps the old folder.
            if (defaults_.set(RawSearchFolder, Value(p))) {
                logMessage("raw search folder set to %s", p.c_str());
                defaults_.synchronize();
                path->setText(folder);
            } else {
                logMessage("ERROR settingrawSearchDirectoryBookmark to %s : %s", p.c_str(), "not stored");
            }
        });
        r->addWidget(
            defaultsCheck(defaults_, MatchGreenChannels, tr("Match the green channels when decoding"), raw));
        r->addStretch(1);
        tabs->addTab(raw, tr("Raw Files"));

        auto *pcd = new QWidget;
        auto *p = new QVBoxLayout(pcd);
        auto *resolution = new QFormLayout;
        QStringList levels;
        for (const auto &l : rules::pcdResolutionMenuList())
            levels << QString::fromStdString(l);
        resolution->addRow(tr("Resolution"), defaultsIndex(defaults_, ResolutionSelect, levels, pcd));
        p->addLayout(resolution);
        p->addWidget(defaultsCheck(defaults_, AutomaticColorProfile,
                                   tr("Choose the scanner profile automatically"), pcd));
        p->addWidget(defaultsCheck(defaults_, UseAdvancedInterpolation, tr("Better interpolation"), pcd));
        p->addStretch(1);
        tabs->addTab(pcd, tr("Photo CD"));

        auto *display = new QWidget;
        auto *d = new QVBoxLayout(display);
        d->addWidget(
            defaultsCheck(defaults_, ShowExternalProfiles, tr("List installed ICC profiles"), display));
        // The high-quality display, fast screen updates, frame buffer and
        // image cache switches had no effect on this platform (the view
        // always renders smoothly through its tile cache): their stored
        // values are kept, the dialog no longer offers them.
        d->addStretch(1);
        tabs->addTab(display, tr("Display"));

        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
        // Close rejects the dialog, which closes it and fires finished.
        connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
        col->addWidget(buttons);
        dialog->resize(520, 360);
        // The dialog has no parent, so closing it may be what lets the application quit.
        connect(dialog, &QDialog::finished, this, [this] { maybeQuit(); });
        preferences_ = dialog;
    }
    preferences_->show();
    preferences_->raise();
}

void AppController::showQuickReference() {
    if (!quickReference_) {
        // Deleted on close, so a later showing builds a new view, and the flag below is reset with
        // it.
        auto *view = new QTextBrowser;
        view->setObjectName("quickReference");
        view->setWindowTitle(tr("Orvanta Quick Reference"));
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->resize(560, 640);
        closesOnCtrlW(view);
        connect(view, &QObject::destroyed, this, [this] { maybeQuit(); });
        quickReference_ = view;
        qrTextLoaded_ = false;
    }
    if (!qrTextLoaded_) {
        QFile f(":/QuickReference.html");
        // When the resource cannot be read, the view stays empty and loading is retried at the
        // next showing.
        if (f.open(QIODevice::ReadOnly)) {
            static_cast<QTextBrowser *>(quickReference_.data())->setHtml(QString::fromUtf8(f.readAll()));
            qrTextLoaded_ = true;
        }
    }
    quickReference_->show();
    quickReference_->raise();
}

// A web address opened in the user's browser; where there is none, the
// address is said, for copying, with the help installed with Orvanta.
void AppController::openAddress(const char *address) {
    // Nothing more happens when the desktop opened the address.
    if (QDesktopServices::openUrl(QUrl(address))) return;
    logMessage("Could not open %s", address);
    QMessageBox box(QMessageBox::Information, "No web browser",
                    tr("Orvanta could not open a web browser for %1.").arg(address), QMessageBox::Ok,
                    currentDocumentWindow());
    box.setObjectName("noBrowserAlert");
    box.setInformativeText(tr("The address can be copied from here; the Quick Reference in the Help menu "
                              "is installed with Orvanta."));
    // The text can be selected, so the address can be copied out of the alert.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

void AppController::showHelp() {
    openAddress(kHelpAddress);
}

void AppController::showWebSite() {
    openAddress(kWebSiteAddress);
}

void AppController::showAbout(QWidget *parent) {
    // Shows the version string and the raw decoder's version.
    QMessageBox::about(parent, tr("About Orvanta"),
                       tr("<b>Orvanta %1</b><p>A raw photo developer.</p><p>Raw decoding by %2.</p>")
                           .arg(kVersionString, QString::fromStdString(rawinfo::decoderVersion())));
}

} // namespace orvanta
