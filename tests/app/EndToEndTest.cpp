// The application end to end under a real X server (the test's script
// starts Xvfb): started with a raw on its command line as `orvanta` starts,
// then driven through its widgets as a photographer would — exposure and
// white balance, the eyedropper on the grey patch, a crop, a quarter turn,
// a preset, exports to JPEG and 16-bit TIFF through the save dialog and the
// progress sheet — closed, and opened again to find its settings restored
// from the catalog. The exported files are checked with ImageMagick.
// With ORVANTA_SCREENSHOTS set to a folder, the screen is saved at each
// stage (`import -window root`).

#include "../document/DocumentSandbox.h"
#include "app/AppController.h"
#include "app/Application.h"
#include "app/DevelopWindow.h"
#include "app/SettingControls.h"
#include "browser/window/BrowserWindowController.h"
#include "display/ImageView.h"
#include "document/PresetManager.h"
#include "engine/SettingsKeys.h"
#include "engine/ThreadedImageEngine.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

using namespace orvanta;

namespace {

const bool kSandboxed = test::sandboxDocumentFolders();

std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

bool haveImageMagick() {
    return !run("command -v identify convert").empty();
}

void screenshot(const char *name) {
    const char *dir = std::getenv("ORVANTA_SCREENSHOTS");
    if (!dir || !*dir || QGuiApplication::platformName() != "xcb") return; // taken from the X server
    QApplication::processEvents();
    QTest::qWait(300); // let the X server draw
    run(std::string("import -window root '") + dir + "/" + name + ".png' 2>/dev/null");
}

float setting(const std::shared_ptr<PhotoDocument> &doc, const char *key) {
    auto v = doc->valueForKey(key);
    return v && v->toFloat() ? *v->toFloat() : -999.0f;
}

template <class T> T *child(QWidget *w, const QString &name) {
    auto *c = w->findChild<T *>(name);
    EXPECT_TRUE(c) << "no widget " << name.toStdString();
    return c;
}

bool settled(DevelopWindow *w) {
    return QTest::qWaitFor(
        [&] {
            return w->hasShownImage() && !w->engineRunning() &&
                   !w->document()->displayEngine()->isRunning() && w->imageView()->isSettled();
        },
        60000);
}

// Answers the export's save dialog with path, typed into its name field.
void exportThroughTheDialog(DevelopWindow *w, const std::string &path, const char *shot) {
    QFileDialog *dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (dialog = w->findChild<QFileDialog *>("exportDialog")) && dialog->isVisible(); },
        10000));
    auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
    ASSERT_TRUE(name);
    // The proposed name: the raw's, with the type's extension, in its folder.
    const std::string proposed = dialog->selectedFiles().value(0).toStdString();
    EXPECT_EQ(std::filesystem::path(proposed).parent_path(), std::filesystem::path(path).parent_path());
    EXPECT_EQ(std::filesystem::path(proposed).stem(), "scene");
    name->setText(QString::fromStdString(path)); // typed, its completer would cover the buttons
    QSignalSpy finished(w, &DevelopWindow::exportFinished);
    auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
    ASSERT_TRUE(buttons);
    QPushButton *save = nullptr;
    for (auto *b : buttons->buttons())
        if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole) save = qobject_cast<QPushButton *>(b);
    ASSERT_TRUE(save && save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w->progressSheet() && w->progressSheet()->isVisible(); }, 10000));
    EXPECT_EQ(child<QProgressBar>(w->progressSheet(), "progressBar")->value(), 33);
    screenshot(shot);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 120000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << finished.at(0).at(1).toString().toStdString();
    EXPECT_FALSE(w->progressSheet()->isVisible());
}

// Mean red, green, blue (0…1) of the middle 60 × 60 pixels of a file.
std::array<double, 3> middleMean(const std::string &file) {
    std::istringstream in(run("convert '" + file +
                              "' -gravity center -crop 60x60+0+0 +repage -format '%[fx:mean.r] %[fx:mean.g] "
                              "%[fx:mean.b]' info:"));
    std::array<double, 3> m{-1, -1, -1};
    in >> m[0] >> m[1] >> m[2];
    return m;
}

} // namespace

TEST(EndToEnd, DevelopExportCloseAndReopen) {
    ASSERT_TRUE(kSandboxed);
    if (QGuiApplication::platformName() != "xcb" && QGuiApplication::platformName() != "wayland")
        GTEST_SKIP() << "needs an X server or a Wayland compositor (run through its script)";
    if (!haveImageMagick()) GTEST_SKIP() << "ImageMagick (identify, convert) is not installed";
    // 1200 × 800 with a patch that is neutral under the as-shot light.
    const std::string raw = test::sandboxDng("scene.dng", 1200, 800, {400, 800, 250, 550});
    const std::string jpeg = test::documentSandbox().file("scene-export.jpg"),
                      tiff = test::documentSandbox().file("scene-export.tif");

    int code = 0;
    auto options = parseLaunchArguments({"--no-splash", QString::fromStdString(raw)}, &code);
    ASSERT_TRUE(options);
    AppController *app = launchApplication(*options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->documentWindows().size() == 1; }, 10000));
    DevelopWindow *w = app->documentWindows()[0];
    w->resize(1400, 900);
    w->move(0, 0);
    ASSERT_TRUE(settled(w));
    EXPECT_EQ(w->windowTitle().toStdString(), "scene.dng — Orvanta");
    screenshot("app-opened");
    auto doc = w->document();
    const float asShot = setting(doc, Key::inputTemperature);
    ASSERT_GT(asShot, 1000);

    // Exposure: a drag of its slider.
    auto *ev = child<KeySlider>(w, "Orvanta_Filter_inputEV2");
    const QPoint mid(ev->width() / 2, ev->height() / 2);
    QTest::mousePress(ev, Qt::LeftButton, {}, mid);
    for (int dx = 3; dx <= 24; dx += 3)
        QTest::mouseMove(ev, mid + QPoint(dx, 0));
    QTest::mouseRelease(ev, Qt::LeftButton, {}, mid + QPoint(24, 0));
    const float exposure = setting(doc, Key::inputEV);
    EXPECT_GT(exposure, 0.2f);
    // White balance: warmer by Shift+Up steps in its number field.
    auto *temperature = child<NumberField>(w, "Orvanta_Filter_inputTemperature1");
    temperature->setFocus();
    for (int i = 0; i < 20; ++i)
        QTest::keyClick(temperature, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_GT(setting(doc, Key::inputTemperature), asShot + 15);
    ASSERT_TRUE(settled(w));
    screenshot("app-adjusted");

    // The eyedropper on the grey patch brings the as-shot light back.
    QTest::mouseClick(child<QPushButton>(w, "setFromEyeDropper"), Qt::LeftButton);
    auto *view = w->imageView();
    const Rect shown = view->displayedImageRect(); // view coordinates, y up
    const QPoint patch(int(shown.origin.x + shown.size.width / 2),
                       int(view->height() - (shown.origin.y + shown.size.height / 2)));
    QTest::mouseClick(view, Qt::LeftButton, {}, patch);
    EXPECT_NEAR(setting(doc, Key::inputTemperature), asShot, 250);
    ASSERT_TRUE(settled(w));

    // Crop: the tool proposes the middle half; taken as it is.
    QTest::mouseClick(child<QToolButton>(w, "cropTool"), Qt::LeftButton);
    EXPECT_EQ(doc->getCropRect(), Rect(300, 200, 600, 400));
    screenshot("app-crop");
    QTest::mouseClick(child<QToolButton>(w, "cropTool"), Qt::LeftButton);
    // A quarter turn clockwise.
    QTest::mouseClick(child<QToolButton>(w, "rotateCW"), Qt::LeftButton);
    EXPECT_EQ(doc->getOrientation(), 6);
    ASSERT_TRUE(settled(w));
    screenshot("app-developed");

    // Clipping marks, on and off from the toolbar.
    QTest::mouseClick(child<QToolButton>(w, "clipping"), Qt::LeftButton);
    EXPECT_TRUE(view->showsClipping());
    QTest::mouseClick(child<QToolButton>(w, "clipping"), Qt::LeftButton);
    EXPECT_FALSE(view->showsClipping());
    // A square crop from the ratio popup, then undone with Ctrl+Z.
    auto *aspect = child<QComboBox>(w, "cropAspect");
    aspect->setCurrentIndex(aspect->findText("1:1"));
    emit aspect->activated(aspect->currentIndex());
    EXPECT_EQ(doc->getCropRect().size.width, doc->getCropRect().size.height);
    if (QGuiApplication::platformName() == "xcb") {
        w->activateWindow(); // its shortcuts work in the window that has the keyboard
        ASSERT_TRUE(QTest::qWaitForWindowActive(w, 5000));
        QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier);
    } else {
        // A headless compositor has no seat: no window ever has the keyboard.
        w->action("undo")->trigger();
    }
    EXPECT_EQ(doc->getCropRect(), Rect(300, 200, 600, 400));
    aspect->setCurrentIndex(0); // free again, for the next run
    emit aspect->activated(0);
    // The history names the steps; a click goes back before the turn and
    // another comes forward again.
    auto *history = child<QListWidget>(w, "historyList");
    std::vector<std::string> steps;
    for (int i = 0; i < history->count(); ++i)
        steps.push_back(history->item(i)->text().toStdString());
    EXPECT_EQ(steps, (std::vector<std::string>{"Opened", "Exposure", "Temperature", "Pick White Balance",
                                               "Crop", "Rotate Right", "Crop Aspect"}));
    auto clickStep = [&](int row) {
        QTest::mouseClick(history->viewport(), Qt::LeftButton, {},
                          history->visualItemRect(history->item(row)).center());
    };
    clickStep(4);
    EXPECT_EQ(doc->getOrientation(), 1);
    clickStep(5);
    EXPECT_EQ(doc->getOrientation(), 6);
    ASSERT_TRUE(settled(w));

    // A preset of the exposure and white balance.
    QTest::mouseClick(child<QPushButton>(w, "newPreset"), Qt::LeftButton);
    QDialog *sheet = w->newPresetSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    QTest::keyClicks(child<QLineEdit>(sheet, "presetName"), "Warm test");
    screenshot("app-new-preset");
    QTest::mouseClick(child<QPushButton>(sheet, "savePreset"), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    auto saved = PresetManager::sharedPresetManager()->presetNamed("Warm test");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->get(Key::inputEV));
    EXPECT_GE(child<QComboBox>(w, "presetPopup")->findText("Warm test"), 1);

    // Export to JPEG: the type chosen in the Export section, then its button.
    auto *type = child<QComboBox>(w, Key::ExportFileType);
    type->setCurrentIndex(0);
    emit type->activated(0);
    QTest::mouseClick(child<QPushButton>(w, "exportAsSelected"), Qt::LeftButton);
    exportThroughTheDialog(w, jpeg, "app-export-progress");
    // And to 16-bit TIFF from the File menu.
    w->action("exportTiff")->trigger();
    exportThroughTheDialog(w, tiff, "app-export-tiff");

    // Close; open again: the settings come from the catalog.
    w->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->documentWindows().empty(); }, 10000));
    doc.reset();
    auto *again = app->openDocument(QString::fromStdString(raw));
    ASSERT_TRUE(again);
    ASSERT_TRUE(settled(again));
    EXPECT_FLOAT_EQ(setting(again->document(), Key::inputEV), exposure);
    EXPECT_NEAR(setting(again->document(), Key::inputTemperature), asShot, 250);
    EXPECT_EQ(again->document()->getOrientation(), 6);
    EXPECT_EQ(again->document()->getCropRect(), Rect(300, 200, 600, 400));
    EXPECT_NEAR(child<KeySlider>(again, "Orvanta_Filter_inputEV2")->valueAsSetting(), exposure, 0.006);
    screenshot("app-reopened");
    again->close();

    // The files, read by ImageMagick: the crop turned upright (400 × 600),
    // orientation 1 (the pixels are turned), the grey patch neutral.
    for (const auto &[file, depth] : {std::pair{jpeg, "8"}, std::pair{tiff, "16"}}) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const std::string info = run("identify -format '%w %h %[orientation] %z' '" + file + "'");
        EXPECT_EQ(info, std::string("400 600 ") + (file == jpeg ? "TopLeft" : "TopLeft") + " " + depth)
            << file;
        const auto m = middleMean(file);
        EXPECT_GT(m[1], 0.1) << file;
        EXPECT_NEAR(m[0], m[1], 0.03) << file;
        EXPECT_NEAR(m[2], m[1], 0.03) << file;
    }
}

TEST(EndToEnd, BrowserBatchInspectorAndTheSmallBrowsers) {
    ASSERT_TRUE(kSandboxed);
    if (QGuiApplication::platformName() != "xcb" && QGuiApplication::platformName() != "wayland")
        GTEST_SKIP() << "needs an X server or a Wayland compositor (run through its script)";
    AppController *app = AppController::instance();
    if (!app) GTEST_SKIP() << "runs after the application's start";
    // A folder of raws (ours and the test data's) and Photo CD packs.
    const std::string folder = test::documentSandbox().file("browse");
    std::filesystem::create_directories(folder + "/sub");
    for (int i = 1; i <= 3; ++i)
        std::filesystem::copy_file(test::sandboxDng("browse-src.dng", 2400, 1600, {800, 1600, 500, 1100}),
                                   folder + "/IMG_" + std::to_string(i) + ".dng",
                                   std::filesystem::copy_options::overwrite_existing);
    if (const auto data = test::testDataDir()) {
        for (const char *f : {"raw/Canon_EOS_D30.CRW", "raw/RAW_KODAK_DC50.KDC",
                              "pcd/PHOTO_CD/IMAGES/IMG0001.PCD", "pcd/PHOTO_CD/IMAGES/IMG0003.PCD"})
            std::filesystem::copy_file(*data + "/" + f,
                                       folder + "/" + std::filesystem::path(f).filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    app->showBrowser(folder);
    auto *browser = app->browser();
    browser->move(0, 0);
    browser->resize(1400, 900);
    auto *model = browser->dataSource();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model->thumbnailsMade() >= static_cast<std::size_t>(model->rowCount() - 1); },
        60000)); // every file but the folder
    screenshot("browser");

    // A batch of the three DNGs with the built-in "Default" preset.
    browser->grid()->clearSelection();
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->node(row)->imageSubtitle() == "dng")
            browser->grid()->selectionModel()->select(model->index(row), QItemSelectionModel::Select);
    QSignalSpy done(browser, &BrowserWindowController::batchFinished);
    browser->popAction(PresetManager::sharedPresetManager()->presetNamed("Default"));
    ASSERT_TRUE(browser->progressSheet() && browser->progressSheet()->isVisible());
    screenshot("browser-batch-progress");
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, 120000));
    EXPECT_EQ(done.at(0).at(0).toStringList().size(), 3);
    EXPECT_TRUE(done.at(0).at(1).toString().isEmpty());

    // A double-clicked raw opens; the inspector shows its metadata.
    int kdc = -1;
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->node(row)->imageSubtitle() == "KDC") kdc = row;
    ASSERT_GE(kdc, 0);
    browser->openItem(kdc);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->documentWindows().size() == 1; }, 10000));
    auto *doc = app->documentWindows()[0];
    doc->move(0, 0);
    ASSERT_TRUE(settled(doc));
    app->showInspector();
    app->documentDidChange(doc);
    app->inspector()->move(1000, 60);
    EXPECT_GT(app->inspector()->tree()->topLevelItemCount(), 0);
    screenshot("inspector");
    app->inspector()->close();
    doc->close();
    app->showPresets();
    app->presetWindow()->move(100, 100);
    screenshot("preset-browser");
    app->presetWindow()->close();
    app->showProfiles();
    if (const auto data = test::testDataDir()) {
        QStringList dcps;
        for (const auto &e : std::filesystem::directory_iterator(*data + "/dcp"))
            if (e.path().extension() == ".dcp") dcps << QString::fromStdString(e.path().string());
        app->profileWindow()->importProfiles(dcps);
    }
    app->profileWindow()->move(100, 100);
    screenshot("profile-browser");
    app->profileWindow()->close();
    browser->close();
}

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the application's Quit does: every window closed and deleted, so
    // that no view's tile fetcher or thumbnail work runs into the exit.
    QApplication::closeAllWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    orvanta::ThreadedImageEngine::stopRenderingBeforeExit();
    return result;
}
