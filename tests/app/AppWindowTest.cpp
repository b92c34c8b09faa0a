// The document window and the application shell under Qt's offscreen
// platform, driven through their widgets: stepping, double-click to default,
// the read-out, two documents' notifications kept apart, menus during a
// batch, the reset alert, Ctrl shortcuts of other layouts, undo and redo.

#include "../document/DocumentSandbox.h"
#include "AccessibleNames.h"
#include "OffscreenQtMain.h"
#include "app/AppController.h"
#include "app/CurveEditor.h"
#include "app/DevelopWindow.h"
#include "app/SettingControls.h"
#include "browser/window/BrowserWindowController.h"
#include "browser/window/SmallWindows.h"
#include "color/DngCameraProfile.h"
#include "display/HistogramView.h"
#include "display/ImageView.h"
#include "display/QtMainQueue.h"
#include "document/MultiDataStore.h"
#include "document/PresetManager.h"
#include "engine/LensTiledEngine.h"
#include "engine/SettingsKeys.h"
#include "platform/ApplicationDefaults.h"
#include "platform/FileUtil.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QWheelEvent>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace orvanta;

namespace {

const bool kSandboxed = test::sandboxDocumentFolders();

std::string greyDng() {
    static const std::string path = test::sandboxDng("window-grey.dng", 900, 600, {300, 600, 200, 400});
    return path;
}

// The application's own defaults, kept in the test's sandbox.
AppController &app() {
    static AppController *c = new AppController(UserDefaults::standard(), qApp);
    return *c;
}

float setting(DevelopWindow *w, const char *key) {
    auto v = w->document()->valueForKey(key);
    return v && v->toFloat() ? *v->toFloat() : -999.0f;
}

// A window on a copy of the grey fixture, its first rendering shown.
struct Window {
    DevelopWindow *w = nullptr;
    explicit Window(const std::string &name) {
        const std::string path = test::documentSandbox().file(name);
        std::filesystem::copy_file(greyDng(), path, std::filesystem::copy_options::overwrite_existing);
        w = app().openDocument(QString::fromStdString(path));
        EXPECT_TRUE(w);
        if (!w) return;
        w->resize(1200, 800);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return w->hasShownImage() && !w->document()->displayEngine()->isRunning(); }, 60000));
    }
    ~Window() {
        if (w) w->close();
        QApplication::processEvents();
    }
    // Until the rendering after a change is shown.
    bool settle() {
        return QTest::qWaitFor(
            [&] { return !w->engineRunning() && !w->document()->displayEngine()->isRunning(); }, 60000);
    }
};

template <class T> T *child(QWidget *w, const QString &name) {
    auto *c = w->findChild<T *>(name);
    EXPECT_TRUE(c) << name.toStdString();
    return c;
}

} // namespace

TEST(AppWindow, NumberFieldsStepByTheirRange) {
    struct Case {
        double min, max, step, shiftStep;
    };
    for (const Case c : {Case{0, 10, 0.01, 0.1}, Case{-100, 100, 0.1, 1}, Case{-1000, 50000, 10, 100}}) {
        NumberField field;
        field.setRange(c.min, c.max);
        field.setValue(1);
        QTest::keyClick(&field, Qt::Key_Up);
        EXPECT_NEAR(field.value(), 1 + c.step, 1e-9) << c.max;
        QTest::keyClick(&field, Qt::Key_Up, Qt::ShiftModifier);
        EXPECT_NEAR(field.value(), 1 + c.step + c.shiftStep, 1e-9) << c.max;
        QTest::keyClick(&field, Qt::Key_PageDown, Qt::ShiftModifier);
        QTest::keyClick(&field, Qt::Key_Down);
        EXPECT_NEAR(field.value(), 1, 1e-9) << c.max;
    }
}

TEST(AppWindow, SidebarSectionsAndBoundControls) {
    ASSERT_TRUE(kSandboxed);
    Window win("bound.dng");
    ASSERT_TRUE(win.w);
    EXPECT_EQ(win.w->sectionTitles(),
              (std::vector<std::string>{"Presets", "Processing Options", "Lens Correction",
                                        "Straighten and Perspective", "Exposure", "Color", "Tone Curve",
                                        "White Balance", "Noise Reduction", "Sharpening", "Export",
                                        "App Integration", "Crop", "History"}));
    // Sliders line up down the whole sidebar, whatever section they are in.
    std::set<int> lefts;
    for (auto *slider : win.w->findChildren<KeySlider *>())
        lefts.insert(slider->mapTo(win.w, QPoint(0, 0)).x());
    EXPECT_EQ(lefts.size(), 1u) << "slider columns start at " << ::testing::PrintToString(lefts);
    // The cinematic panel (the default) has the knees.
    EXPECT_TRUE(win.w->findChild<QWidget *>("cinematicExposure"));
    // A number typed in the field reaches the document and the slider.
    auto *field = child<NumberField>(win.w, "Orvanta_Filter_inputEV1");
    auto *slider = child<KeySlider>(win.w, "Orvanta_Filter_inputEV2");
    field->setValue(1.25);
    EXPECT_FLOAT_EQ(setting(win.w, Key::inputEV), 1.25f);
    EXPECT_DOUBLE_EQ(slider->valueAsSetting(), 1.25);
    // A change made elsewhere shows in both.
    win.w->document()->setValue(Value(-0.5f), Key::inputEV);
    EXPECT_DOUBLE_EQ(field->value(), -0.5);
    EXPECT_DOUBLE_EQ(slider->valueAsSetting(), -0.5);
}

// The curve editor: a drag from an empty place adds a point and moves it
// (one undo step), a double-click on it takes it away, the channel popup
// shows and edits the red curve, and Reset straightens it.
TEST(AppWindow, CurvesAreDrawnWithTheMouse) {
    ASSERT_TRUE(kSandboxed);
    Window win("curve.dng");
    ASSERT_TRUE(win.w);
    auto *w = win.w;
    auto text = [w](const char *key) {
        const auto v = w->document()->valueForKey(key);
        return v && v->string() ? *v->string() : std::string("<none>");
    };
    auto *editor = child<CurveEditor>(w, "curveEditor");
    editor->resize(206, 206); // a 194-pixel square inside 6-pixel margins
    auto at = [](double x, double y) { return QPoint(int(6 + x * 194), int(6 + (1 - y) * 194)); };
    const std::size_t steps = w->history().position();
    QTest::mousePress(editor, Qt::LeftButton, {}, at(0.5, 0.5));
    for (int i = 1; i <= 10; ++i)
        QTest::mouseMove(editor, at(0.5, 0.5 + 0.02 * i));
    QTest::mouseRelease(editor, Qt::LeftButton, {}, at(0.5, 0.7));
    const auto lifted = ToneCurve::parse(text(Key::CurveLuminance));
    ASSERT_TRUE(lifted) << text(Key::CurveLuminance);
    ASSERT_EQ(lifted->points().size(), 3u);
    EXPECT_NEAR(lifted->points()[1].x, 0.5, 0.01);
    EXPECT_NEAR(lifted->points()[1].y, 0.7, 0.01);
    EXPECT_EQ(w->history().position(), steps + 1) << "a drag is one step";
    w->undo();
    EXPECT_EQ(text(Key::CurveLuminance), "");
    w->redo();
    EXPECT_EQ(ToneCurve::parse(text(Key::CurveLuminance))->points(), lifted->points());
    EXPECT_EQ(editor->curve().points(), lifted->points()) << "the editor follows undo and redo";
    QTest::mouseDClick(editor, Qt::LeftButton, {}, at(lifted->points()[1].x, lifted->points()[1].y));
    EXPECT_TRUE(ToneCurve::parse(text(Key::CurveLuminance))->isIdentity());

    auto *channel = child<QComboBox>(w, "curveChannel");
    channel->setCurrentIndex(1);
    QTest::mouseClick(editor, Qt::LeftButton, {}, at(0.25, 0.1));
    EXPECT_EQ(text(Key::CurveRed), "0,0;0.247,0.103;1,1") << "where the mouse lands, in thousandths";
    EXPECT_TRUE(ToneCurve::parse(text(Key::CurveLuminance))->isIdentity());
    child<QPushButton>(w, "curveReset")->click();
    EXPECT_EQ(text(Key::CurveRed), "");
}

// Every slider says its unit; the hue is shown in degrees and stored in
// radians, and a stored angle beyond a turn is shown within one.
TEST(AppWindow, SlidersShowTheirUnitsAndTheHueInDegrees) {
    ASSERT_TRUE(kSandboxed);
    Window win("units.dng");
    ASSERT_TRUE(win.w);
    EXPECT_EQ(child<NumberField>(win.w, "Orvanta_Filter_inputEV1")->suffix(), " EV");
    EXPECT_EQ(child<NumberField>(win.w, "Orvanta_Filter_inputTemperature1")->suffix(), " K");
    auto *hue = child<NumberField>(win.w, "Orvanta_Filter_inputAngle1");
    EXPECT_EQ(hue->suffix(), "°");
    hue->setValue(90);
    EXPECT_NEAR(setting(win.w, Key::inputAngle), 3.14159265 / 2, 1e-5);
    EXPECT_NEAR(child<KeySlider>(win.w, "Orvanta_Filter_inputAngle2")->valueAsSetting(), 90, 1e-9);
    win.w->document()->setValue(Value(5.0f), Key::inputAngle);     // 286.5°, stored before
    EXPECT_NEAR(hue->value(), 5.0 * 180 / 3.14159265 - 360, 0.05); // −73.5°, as the field rounds
    EXPECT_FLOAT_EQ(setting(win.w, Key::inputAngle), 5.0f) << "showing it changes nothing stored";
}

// The inspector shows the front document's metadata, and shows it again when
// a new decode reads it anew.
TEST(AppWindow, TheInspectorFollowsTheMetadataOfTheFrontDocument) {
    ASSERT_TRUE(kSandboxed);
    Window win("inspected.dng");
    ASSERT_TRUE(win.w);
    app().showInspector();
    app().documentDidChange(win.w);
    auto *tree = app().inspector()->tree();
    ASSERT_GT(tree->topLevelItemCount(), 0);
    app().inspector()->setData({});
    ASSERT_EQ(tree->topLevelItemCount(), 0);
    win.w->document()->setValue(Value(DngCameraProfile::initAsAutoProfile()), Key::CameraProfile);
    EXPECT_TRUE(QTest::qWaitFor([&] { return tree->topLevelItemCount() > 0; }, 60000));
    app().inspector()->close();
}

// A camera profile made for another camera is marked where it is chosen.
TEST(AppWindow, ACameraProfileOfAnotherCameraIsMarked) {
    ASSERT_TRUE(kSandboxed);
    const auto dir = test::testDataDir();
    if (!dir) GTEST_SKIP() << "ORVANTA_TESTDATA is absent: no camera profile to try";
    Window win("profiled.dng");
    ASSERT_TRUE(win.w);
    auto *warning = child<QLabel>(win.w, "cameraProfileWarning");
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->isHidden());
    auto other = DngCameraProfile::initFromFile(*dir + "/dcp/Canon EOS 5D.dcp");
    ASSERT_TRUE(other);
    win.w->document()->setValue(Value(other), Key::CameraProfile);
    EXPECT_FALSE(warning->isHidden());
    EXPECT_TRUE(warning->text().startsWith("Made for the Canon EOS 5D, not this camera"))
        << warning->text().toStdString();
    win.w->document()->setValue(Value(DngCameraProfile::initAsAutoProfile()), Key::CameraProfile);
    EXPECT_TRUE(warning->isHidden());
}

// A file that names no lens: the section says so; typing words of a lens's
// name lists the lenses that hold them, choosing one and a focal length
// corrects the picture, and the section says what is corrected.
TEST(AppWindow, TheLensSectionFindsAndChoosesALens) {
    ASSERT_TRUE(kSandboxed);
    if (!LensDatabase::shared().loadError().empty()) GTEST_SKIP() << LensDatabase::shared().loadError();
    Window win("lens.dng");
    ASSERT_TRUE(win.w);
    auto *status = child<QLabel>(win.w, "lensStatus");
    auto *popup = child<QComboBox>(win.w, Key::LensCorrectionLens);
    ASSERT_TRUE(status && popup && popup->lineEdit() && popup->completer());
    EXPECT_EQ(status->text(), "Lens not found: (no lens model in the file)");

    popup->lineEdit()->setFocus();
    popup->lineEdit()->clear();
    QTest::keyClicks(popup->lineEdit(), "24-105 f/4L");
    auto *list = popup->completer()->popup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
    const auto *model = list->model();
    ASSERT_GT(model->rowCount(), 0);
    for (int r = 0; r < model->rowCount(); ++r) {
        const QString name = model->index(r, 0).data().toString();
        EXPECT_TRUE(name.contains("24-105") && name.contains("f/4L")) << name.toStdString();
    }
    const QString first = model->index(0, 0).data().toString();
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    auto chosen = win.w->document()->valueForKey(Key::LensCorrectionLens);
    ASSERT_TRUE(chosen && chosen->string());
    EXPECT_EQ(QString::fromStdString(*chosen->string()), first);
    EXPECT_TRUE(status->text().startsWith(first)) << status->text().toStdString();
    EXPECT_TRUE(status->text().contains("no focal length")) << status->text().toStdString();

    win.w->document()->setValue(Value(24.0f), Key::LensCorrectionFocalLength);
    EXPECT_TRUE(status->text().contains("At 24 mm: distortion")) << status->text().toStdString();
    EXPECT_TRUE(status->text().contains("No aperture")) << status->text().toStdString();
    ASSERT_TRUE(win.settle());
    auto lens = win.w->document()->displayEngine()->lensStep();
    ASSERT_TRUE(lens);
    auto correction = lens->correction();
    ASSERT_TRUE(correction);
    EXPECT_TRUE(correction->correctsDistortion());
}

// A line drawn with the straighten tool turns the picture so that it is
// level, or plumb when nearer upright; the crop becomes the largest
// rectangle of the picture's aspect inside the turned picture.
TEST(AppWindow, TheStraightenToolLevelsALineAndCropsInside) {
    ASSERT_TRUE(kSandboxed);
    Window win("straighten.dng");
    ASSERT_TRUE(win.w);
    auto *view = win.w->imageView();
    auto *tool = child<QPushButton>(win.w, "straightenTool");
    ASSERT_TRUE(tool);
    tool->click();
    EXPECT_EQ(view->cursorTrackingMode(), TrackingMode::straighten);
    const double deg = std::acos(-1.0) / 180;
    // A horizon falling 3° to the right.
    emit view->straightenLineDrawn(100, 200, 700, 200 + 600 * std::tan(3 * deg));
    EXPECT_EQ(view->cursorTrackingMode(), TrackingMode::pan) << "one line, then back";
    EXPECT_FALSE(tool->isChecked());
    EXPECT_NEAR(setting(win.w, Key::StraightenAngle), 3, 0.01);
    const Rect crop = win.w->document()->getCropRect();
    const Rect want = largestInnerRect(Size{900, 600}, 3 * deg, 1.5);
    EXPECT_NEAR(crop.size.width, want.size.width, 2);
    EXPECT_NEAR(crop.size.height, want.size.height, 2);
    EXPECT_NEAR(crop.midX(), 450, 1);
    EXPECT_NEAR(crop.midY(), 300, 1);
    // A post leaning 2° to the right at its top, in the turned picture: a
    // further 2° counter-clockwise, and a crop inside the turned picture.
    emit view->straightenLineDrawn(450, 500, 450 + 400 * std::tan(2 * deg), 100);
    EXPECT_NEAR(setting(win.w, Key::StraightenAngle), 5, 0.01);
    const Rect five = win.w->document()->getCropRect();
    EXPECT_NEAR(five.size.width, largestInnerRect(Size{900, 600}, 5 * deg, 1.5).size.width, 2);
    // Leaning 4° left: back to 1°, where the crop made for 5° lies inside
    // the picture and stays.
    emit view->straightenLineDrawn(450, 500, 450 - 400 * std::tan(4 * deg), 100);
    EXPECT_NEAR(setting(win.w, Key::StraightenAngle), 1, 0.01);
    EXPECT_EQ(win.w->document()->getCropRect(), five);
    // A line is a step with its crop; the first two, drawn within a moment
    // of each other, are one.
    win.w->undo();
    EXPECT_NEAR(setting(win.w, Key::StraightenAngle), 5, 0.01);
    EXPECT_EQ(win.w->document()->getCropRect(), five);
    win.w->undo();
    EXPECT_EQ(setting(win.w, Key::StraightenAngle), 0) << "as opened";
    EXPECT_FALSE(win.w->document()->getCropRect().size.width > 0) << "uncropped, as opened";

    // Two walls converging upwards, drawn with the two-lines tool: the
    // vertical keystone that makes them parallel, and a crop inside.
    auto *parallel = child<QPushButton>(win.w, "parallelLinesTool");
    ASSERT_TRUE(parallel);
    parallel->click();
    EXPECT_EQ(view->cursorTrackingMode(), TrackingMode::straighten);
    emit view->straightenLineDrawn(200, 550, 240, 50);
    EXPECT_TRUE(parallel->isChecked()) << "waiting for the second line";
    emit view->straightenLineDrawn(700, 550, 660, 50);
    EXPECT_FALSE(parallel->isChecked());
    EXPECT_EQ(view->cursorTrackingMode(), TrackingMode::pan);
    EXPECT_GT(setting(win.w, Key::PerspectiveVertical), 0.05) << "the top widened";
    EXPECT_EQ(setting(win.w, Key::PerspectiveHorizontal), 0);
    EXPECT_TRUE(win.w->document()->getCropRect().size.width > 0);
    ASSERT_TRUE(win.settle());
}

TEST(AppWindow, DoubleClickResetsToTheDefault) {
    ASSERT_TRUE(kSandboxed);
    Window win("reset.dng");
    ASSERT_TRUE(win.w);
    win.w->document()->setValue(Value(1.5f), Key::inputEV);
    auto *slider = child<KeySlider>(win.w, "Orvanta_Filter_inputEV2");
    QTest::mouseDClick(slider, Qt::LeftButton, {}, slider->rect().center());
    EXPECT_FLOAT_EQ(setting(win.w, Key::inputEV), 0.0f);
    // The label resets its key too.
    win.w->document()->setValue(Value(1.7f), Key::inputSaturation);
    auto *label = child<KeyLabel>(win.w, "Orvanta_Filter_inputSaturation3");
    QTest::mouseDClick(label, Qt::LeftButton);
    EXPECT_FLOAT_EQ(setting(win.w, Key::inputSaturation), 1.0f);
}

TEST(AppWindow, ZoomStepsAndTheZoomReadout) {
    ASSERT_TRUE(kSandboxed);
    Window win("zoom.dng");
    ASSERT_TRUE(win.w);
    auto *view = win.w->imageView();
    view->setPixelScaleFactor(0.5f);
    win.w->zoomIn();
    EXPECT_NEAR(view->pixelScaleFactor(), 0.707, 1e-4);
    view->setPixelScaleFactor(1);
    win.w->zoomIn();
    EXPECT_NEAR(view->pixelScaleFactor(), 2, 1e-6);
    win.w->zoomOut();
    EXPECT_NEAR(view->pixelScaleFactor(), 1, 1e-6);
    win.w->zoomOut();
    EXPECT_NEAR(view->pixelScaleFactor(), 0.7072, 1e-4);
    // No cursor over the image: the read-out shows the zoom.
    view->setPixelScaleFactor(0.25f);
    win.w->pixelTick();
    EXPECT_EQ(win.w->readoutText().toStdString(), "Zoom: 25%");
}

TEST(AppWindow, AnotherDocumentsRenderLeavesThisWindowAlone) {
    ASSERT_TRUE(kSandboxed);
    Window a("a.dng"), b("b.dng");
    ASSERT_TRUE(a.w && b.w);
    const int shownA = a.w->shownImages();
    a.w->engineDidStart();
    ASSERT_TRUE(a.w->busyIndicatorSpinning());
    // b renders anew; its notifications reach b only.
    b.w->document()->setValue(Value(0.7f), Key::inputEV);
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.w->shownImages() > 1; }, 60000));
    b.w->document()->events().imageProcessed.notify();
    EXPECT_TRUE(a.w->engineRunning());
    EXPECT_TRUE(a.w->busyIndicatorSpinning());
    EXPECT_EQ(a.w->shownImages(), shownA);
}

TEST(AppWindow, MenusDuringABatchExceptQuitAndAbout) {
    ASSERT_TRUE(kSandboxed);
    Window win("menus.dng");
    ASSERT_TRUE(win.w);
    auto menuItems = [&] {
        std::vector<QAction *> items;
        for (auto *menu : win.w->menuBar()->findChildren<QMenu *>())
            for (auto *a : menu->actions())
                if (!a->isSeparator() && !a->menu()) items.push_back(a);
        return items;
    };
    ASSERT_GT(menuItems().size(), 20u);
    emit app().browser()->batchStarted();
    ASSERT_TRUE(QTest::qWaitFor([] { return !app().menusActive(); }, 5000));
    for (auto *a : menuItems())
        EXPECT_EQ(a->isEnabled(), a->objectName() == "quit" || a->objectName() == "about")
            << a->text().toStdString();
    emit app().browser()->batchFinished({}, {});
    ASSERT_TRUE(QTest::qWaitFor([] { return app().menusActive(); }, 5000));
    EXPECT_TRUE(win.w->action("export")->isEnabled());
    EXPECT_TRUE(win.w->action("zoomIn")->isEnabled());
    EXPECT_FALSE(win.w->action("updateEditorFile")->isEnabled()); // not opened from an editor
}

TEST(AppWindow, CtrlWithAnyDashActsAsCtrlMinus) {
    ASSERT_TRUE(kSandboxed);
    Window win("dash.dng");
    ASSERT_TRUE(win.w);
    auto *view = win.w->imageView();
    view->setPixelScaleFactor(1);
    win.w->activateWindow();
    // The en dash key on a layout that has it: its own key code and text.
    QKeyEvent press(QEvent::KeyPress, 0x2013, Qt::ControlModifier, QString(QChar(0x2013)));
    QApplication::sendEvent(view, &press);
    EXPECT_NEAR(view->pixelScaleFactor(), 0.7072, 1e-4);
    // Ctrl+S is the export shortcut's key: the save dialog opens.
    QKeyEvent save(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, "\x13");
    QApplication::sendEvent(view, &save);
    auto *dialog = win.w->findChild<QWidget *>("exportDialog");
    ASSERT_TRUE(dialog);
    dialog->close();
}

TEST(AppWindow, UndoAndRedoASliderDragAPresetAndAWhiteBalanceClick) {
    ASSERT_TRUE(kSandboxed);
    Window win("undo.dng");
    ASSERT_TRUE(win.w);
    auto *w = win.w;
    const float ev0 = setting(w, Key::inputEV), temp0 = setting(w, Key::inputTemperature),
                sat0 = setting(w, Key::inputSaturation);
    ASSERT_GT(temp0, 1000);

    // A drag of the exposure slider: many values, one step.
    auto *slider = child<KeySlider>(w, "Orvanta_Filter_inputEV2");
    const QRect r = slider->rect();
    const QPoint handle(r.left() + r.width() / 2, r.center().y());
    QTest::mousePress(slider, Qt::LeftButton, {}, handle);
    for (int dx = 4; dx <= 60; dx += 4)
        QTest::mouseMove(slider, handle + QPoint(dx, 0));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, handle + QPoint(60, 0));
    const float evDragged = setting(w, Key::inputEV);
    ASSERT_GT(evDragged, ev0 + 0.1f);

    // A preset that changes saturation.
    Dictionary preset;
    preset.set(Key::displayName, Value(std::string("Vivid")));
    preset.set(Key::inputSaturation, Value(1.6f));
    Error error;
    ASSERT_TRUE(PresetManager::sharedPresetManager()->addPreset(preset, &error)) << error.reason;
    QApplication::processEvents();
    auto *popup = child<QComboBox>(w, "presetPopup");
    const int index = popup->findText("Vivid");
    ASSERT_GT(index, 0);
    popup->setCurrentIndex(index);
    emit popup->activated(index);
    EXPECT_FLOAT_EQ(setting(w, Key::inputSaturation), 1.6f);

    // A white-balance click on the neutral patch after a warm setting.
    w->document()->setValue(Value(9000.0f), Key::inputTemperature);
    const float tempWarm = setting(w, Key::inputTemperature);
    ASSERT_TRUE(win.settle());
    w->setFromEyeDropper();
    auto *view = w->imageView();
    view->setScaleFactorToFit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isSettled(); }, 30000));
    const Rect shown = view->displayedImageRect();
    QTest::mouseClick(view, Qt::LeftButton, {},
                      QPoint(int(shown.origin.x + shown.size.width / 2),
                             int(view->height() - (shown.origin.y + shown.size.height / 2))));
    const float tempPicked = setting(w, Key::inputTemperature);
    EXPECT_NEAR(tempPicked, temp0, 300);
    EXPECT_EQ(view->cursorTrackingMode(), TrackingMode::pan);

    w->undo(); // the click
    EXPECT_FLOAT_EQ(setting(w, Key::inputTemperature), tempWarm);
    w->undo(); // the direct change of temperature was no user action: the preset goes
    EXPECT_FLOAT_EQ(setting(w, Key::inputSaturation), sat0);
    w->undo(); // the drag, at once
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev0);
    EXPECT_FALSE(w->history().canUndo());
    for (int i = 0; i < 3; ++i)
        w->redo();
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), evDragged);
    EXPECT_FLOAT_EQ(setting(w, Key::inputSaturation), 1.6f);
    EXPECT_FLOAT_EQ(setting(w, Key::inputTemperature), tempPicked);
    // The slider follows undo and redo.
    EXPECT_NEAR(child<KeySlider>(w, "Orvanta_Filter_inputEV2")->valueAsSetting(), evDragged, 0.006);
    Dictionary remove = preset;
    PresetManager::sharedPresetManager()->removePreset(remove, &error);
}

// The history list names each step (a control's label, a command's name);
// a click on a step goes back to it, and the next change drops the steps
// after it.
TEST(AppWindow, TheHistoryListNamesStepsAndGoesBackToOne) {
    ASSERT_TRUE(kSandboxed);
    Window win("history.dng");
    ASSERT_TRUE(win.w);
    auto *w = win.w;
    auto *list = child<QListWidget>(w, "historyList");
    ASSERT_TRUE(list);
    auto rows = [&] {
        std::vector<std::string> r;
        for (int i = 0; i < list->count(); ++i)
            r.push_back(list->item(i)->text().toStdString());
        return r;
    };
    EXPECT_EQ(rows(), std::vector<std::string>{"Opened"});
    const float ev0 = setting(w, Key::inputEV);
    auto *field = child<KeySlider>(w, "Orvanta_Filter_inputEV2");
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() * 3 / 4, field->rect().center().y()));
    const float ev1 = setting(w, Key::inputEV);
    ASSERT_NE(ev1, ev0);
    w->rotateCW();
    child<QCheckBox>(w, Key::MaintainWhites)->click();
    EXPECT_EQ(rows(), (std::vector<std::string>{"Opened", "Exposure", "Rotate Right", "Maintain whites"}));
    EXPECT_EQ(list->currentRow(), 3);

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    EXPECT_EQ(w->history().position(), 1u);
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev1);
    EXPECT_EQ(w->document()->getOrientation(), 1);
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_EQ(list->count(), 4); // the undone steps stay, dimmed, for redo
    EXPECT_NE(list->item(2)->foreground().color(), list->item(1)->foreground().color());

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev1);
    EXPECT_EQ(w->document()->getOrientation(), 6);

    w->rotateCCW(); // a new step drops "Maintain whites"
    EXPECT_EQ(rows(), (std::vector<std::string>{"Opened", "Exposure", "Rotate Right", "Rotate Left"}));
}

// Clipping indicators: Ctrl+J or the toolbar button marks the clipped
// picture red where it is shown; the histogram says how much is clipped.
TEST(AppWindow, ClippingIsMarkedOnTheViewAndCountedInTheHistogram) {
    ASSERT_TRUE(kSandboxed);
    Window win("clipping.dng");
    ASSERT_TRUE(win.w);
    auto *w = win.w;
    w->show();
    QApplication::setActiveWindow(w);
    auto *view = w->imageView();
    auto *histogram = w->histogramView();
    EXPECT_LT(histogram->clipped().highlights, 0.01);
    // Of the picture's pixels (all but the grey around it), the marked ones.
    auto redShare = [&] {
        const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int red = 0, picture = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb c = shot.pixel(x, y);
                picture += c != qRgb(58, 58, 58);
                red += c == qRgb(255, 0, 0);
            }
        return picture ? double(red) / picture : 0.0;
    };
    view->setScaleFactorToFit(); // the whole picture, as the histogram sees it
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isSettled(); }, 30000));
    w->document()->setValue(Value(4.0f), Key::inputEV);
    ASSERT_TRUE(win.settle());
    // A build of the picture before may still finish first: wait for the
    // one of the brighter picture (the bright end of the fixture's ramp
    // clipped).
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view->isSettled() && histogram->clipped().highlights > 0.1; }, 30000));
    const double clipped = histogram->clipped().highlights;
    EXPECT_EQ(redShare(), 0.0) << "marks only when asked";

    QTest::keyClick(w, Qt::Key_J, Qt::ControlModifier);
    EXPECT_TRUE(view->showsClipping());
    EXPECT_TRUE(child<QToolButton>(w, "clipping")->isChecked());
    // The histogram may have the brighter picture before every tile of the
    // view has been fetched again: the marks follow as the tiles arrive.
    (void)QTest::qWaitFor([&] { return std::abs(redShare() - clipped) <= 0.03; }, 10000);
    EXPECT_NEAR(redShare(), clipped, 0.03) << "the view marks what the histogram counts";
    child<QToolButton>(w, "clipping")->click();
    EXPECT_FALSE(view->showsClipping());
    EXPECT_FALSE(w->action("showClipping")->isChecked());
    EXPECT_EQ(redShare(), 0.0);
}

// Crop ratios and a typed size: a new crop takes the chosen ratio, a chosen
// ratio refits the crop (in the crop's orientation), a typed width brings
// the height along, a custom ratio is typed; the fields show the crop as
// the picture is shown, turned or not.
TEST(AppWindow, CropRatiosAndATypedSize) {
    ASSERT_TRUE(kSandboxed);
    UserDefaults::standard().set(DefaultsKey::CropAspect, Value(std::string()));
    Window win("crop-ratio.dng"); // 900 × 600
    ASSERT_TRUE(win.w);
    auto *w = win.w;
    auto *popup = child<QComboBox>(w, "cropAspect");
    auto *width = child<QSpinBox>(w, "cropWidth");
    auto *height = child<QSpinBox>(w, "cropHeight");
    EXPECT_EQ(width->value(), 900);
    EXPECT_EQ(height->value(), 600);
    auto crop = [&] { return w->document()->getCropRect(); };
    auto choose = [&](const QString &name) {
        const int i = popup->findText(name);
        ASSERT_GE(i, 0) << name.toStdString();
        popup->setCurrentIndex(i);
        emit popup->activated(i);
    };

    choose("1:1");
    EXPECT_EQ(crop().size.width, -1) << "no crop yet: the ratio waits for one";
    w->setCropMode(true);
    ASSERT_GT(crop().size.width, 0);
    EXPECT_EQ(crop().size.width, crop().size.height);
    const double side = crop().size.width;

    choose("16:9");
    EXPECT_NEAR(crop().size.width / crop().size.height, 16.0 / 9, 0.01);
    EXPECT_EQ(crop().size.width, side) << "the largest 16:9 inside the square";

    width->setValue(400);
    EXPECT_EQ(crop().size.width, 400);
    EXPECT_EQ(crop().size.height, 225);
    EXPECT_EQ(height->value(), 225);

    choose("Custom…");
    auto *ask = w->findChild<QInputDialog *>("customAspect");
    ASSERT_TRUE(ask);
    ask->setTextValue("5:7");
    ask->accept();
    EXPECT_NEAR(crop().size.width / crop().size.height, 5.0 / 7, 0.01);
    EXPECT_EQ(UserDefaults::standard().stringForKey(DefaultsKey::CropAspect), "5:7");
    child<QToolButton>(w, "cropAspectSwap")->click();
    EXPECT_NEAR(crop().size.width / crop().size.height, 7.0 / 5, 0.01);

    // Turned a quarter, the fields give the crop as it is shown.
    const Rect before = crop();
    w->rotateCW();
    QApplication::processEvents();
    EXPECT_EQ(width->value(), int(before.size.height));
    EXPECT_EQ(height->value(), int(before.size.width));

    const auto names = w->history().stepNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "Crop Aspect"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Crop"), names.end());
    w->setCropMode(false);
    UserDefaults::standard().set(DefaultsKey::CropAspect, Value(std::string()));
}

// Every control says what it is to a screen reader: its accessible name,
// given or taken from its text or its label (a buddy).
TEST(AppWindow, EveryControlHasAnAccessibleName) {
    ASSERT_TRUE(kSandboxed);
    Window win("accessible.dng");
    ASSERT_TRUE(win.w);
    auto unnamed = test::unnamedControls(win.w);
    app().showInspector();
    app().showPresets();
    app().showProfiles();
    app().showPreferences();
    for (QWidget *w :
         {static_cast<QWidget *>(app().inspector()), static_cast<QWidget *>(app().presetWindow()),
          static_cast<QWidget *>(app().profileWindow()), static_cast<QWidget *>(app().preferencesWindow())}) {
        ASSERT_TRUE(w);
        for (const auto &u : test::unnamedControls(w))
            unnamed.push_back(w->windowTitle().toStdString() + ": " + u);
        w->close();
    }
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

// Every menu item has room for its name and its shortcut ("Redo" with
// Ctrl+Shift+Z was cut at the menu's edge).
TEST(AppWindow, MenuItemsShowTheirWholeShortcut) {
    ASSERT_TRUE(kSandboxed);
    Window win("menus.dng");
    ASSERT_TRUE(win.w);
    for (QAction *top : win.w->menuBar()->actions()) {
        QMenu *menu = top->menu();
        if (!menu) continue;
        menu->ensurePolished();
        const QFontMetrics fm(menu->font());
        for (QAction *a : menu->actions()) {
            if (a->isSeparator() || a->shortcut().isEmpty()) continue;
            const QString keys = a->shortcut().toString(QKeySequence::NativeText);
            const int needed =
                fm.horizontalAdvance(QString(a->text()).remove('&')) + fm.horizontalAdvance(keys);
            EXPECT_GE(menu->actionGeometry(a).width(), needed + fm.horizontalAdvance("  "))
                << a->text().toStdString() << " " << keys.toStdString();
        }
    }
}

// Snapshots: one kept at opening is shown left of the split line beside
// the brighter picture now, the line is dragged, the snapshot is restored
// as one step; the second rendering stores nothing.
TEST(AppWindow, SnapshotsAreComparedAtASplitLineAndRestored) {
    ASSERT_TRUE(kSandboxed);
    Window win("snapshot.dng");
    ASSERT_TRUE(win.w);
    auto *w = win.w;
    w->show();
    auto *view = w->imageView();
    view->setScaleFactorToFit();
    const float ev0 = setting(w, Key::inputEV);
    QTest::mouseClick(child<QPushButton>(w, "takeSnapshot"), Qt::LeftButton);
    {
        SettingsHistory::Action step(w->history());
        w->document()->setValue(Value(ev0 + 1.5f), Key::inputEV);
    }
    ASSERT_TRUE(win.settle());
    QTest::mouseClick(child<QPushButton>(w, "takeSnapshot"), Qt::LeftButton);
    auto *list = child<QListWidget>(w, "snapshotList");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), "Snapshot 1 · Opened");
    EXPECT_EQ(list->item(1)->text(), "Snapshot 2 · Exposure");
    list->setCurrentRow(0);

    auto *compare = child<QPushButton>(w, "compareSnapshot");
    compare->click();
    ASSERT_TRUE(view->comparing() || QTest::qWaitFor([&] { return view->comparing(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->compareSettled() && view->isSettled(); }, 60000));
    // Mean grey of a band on either side of the line.
    auto band = [&](double from, double to) {
        const QImage shot = view->grab().toImage();
        double sum = 0;
        int n = 0;
        for (int y = view->height() / 3; y < view->height() * 2 / 3; y += 2)
            for (int x = int(view->width() * from); x < int(view->width() * to); x += 2, ++n)
                sum += qGray(shot.pixel(x, y));
        return sum / std::max(n, 1);
    };
    EXPECT_LT(band(0.3, 0.45), band(0.55, 0.7) - 15) << "the snapshot (darker) on the left";
    const double nowSide = band(0.55, 0.7);
    // The line follows a drag.
    const int x = int(std::round(view->width() * 0.5));
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(x, view->height() / 2));
    QTest::mouseMove(view, QPoint(int(view->width() * 0.8), view->height() / 2));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(int(view->width() * 0.8), view->height() / 2));
    EXPECT_NEAR(view->split(), 0.8, 0.01);
    EXPECT_LT(band(0.55, 0.7), nowSide - 15) << "that band now shows the snapshot";

    QTest::mouseClick(child<QPushButton>(w, "restoreSnapshot"), Qt::LeftButton);
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev0);
    EXPECT_EQ(w->history().stepNames().back(), "Restore Snapshot 1");
    w->undo();
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev0 + 1.5f);

    compare->click();
    EXPECT_FALSE(view->comparing());
    EXPECT_FALSE(MultiDataStore::sharedMultiDataStore()
                     ->dataStoreForStore(kCatalogStoreName)
                     ->getItemForUUID(w->document()->filePath()))
        << "the comparison's document stores nothing";
}

// Undo's shortcut works at once after a change, without a menu opened
// first: a disabled action ignores its shortcut, so its state follows the
// history as it changes.
TEST(AppWindow, CtrlZUndoesWithoutAMenuOpenedFirst) {
    ASSERT_TRUE(kSandboxed);
    Window win("ctrl-z.dng");
    ASSERT_TRUE(win.w);
    auto *w = win.w;
    w->show();
    w->activateWindow();
    QApplication::setActiveWindow(w);
    const float ev0 = setting(w, Key::inputEV);
    EXPECT_FALSE(w->action("undo")->isEnabled());
    auto *field = child<KeySlider>(w, "Orvanta_Filter_inputEV2");
    const QRect r = field->rect();
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(r.left() + r.width() * 3 / 4, r.center().y()));
    const float ev1 = setting(w, Key::inputEV);
    ASSERT_NE(ev1, ev0);
    EXPECT_TRUE(w->action("undo")->isEnabled());
    QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev0);
    EXPECT_FALSE(w->action("undo")->isEnabled());
    EXPECT_TRUE(w->action("redo")->isEnabled());
    QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FLOAT_EQ(setting(w, Key::inputEV), ev1);

    // With a number field focused too: its text does not take Ctrl+Z.
    auto *number = child<NumberField>(w, "Orvanta_Filter_inputContrast1");
    number->setFocus();
    const float contrast0 = setting(w, Key::inputContrast);
    QTest::keyClick(number, Qt::Key_Up);
    ASSERT_NE(setting(w, Key::inputContrast), contrast0);
    QTest::keyClick(number, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FLOAT_EQ(setting(w, Key::inputContrast), contrast0);
    EXPECT_DOUBLE_EQ(number->value(), contrast0);
}

// The mouse wheel zooms about the pointer, Ctrl+wheel pans; a double-click
// goes from fit to 100 % about the pointer and back.
TEST(AppWindow, WheelZoomsAboutThePointerAndDoubleClickTogglesFit) {
    ASSERT_TRUE(kSandboxed);
    Window win("wheel.dng");
    ASSERT_TRUE(win.w);
    auto *view = win.w->imageView();
    view->setScaleFactorToFit();
    const double fit = view->pixelScaleFactor();
    ASSERT_LT(fit, 1);
    const QPointF at(view->width() * 0.3, view->height() * 0.6);
    auto pixelAt = [&] {
        return view->geometryModel().viewPointToUnflippedImage(Point{at.x(), view->height() - at.y()}, false);
    };
    const Point before = pixelAt();
    QWheelEvent in(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &in);
    EXPECT_GT(view->pixelScaleFactor(), fit);
    EXPECT_NEAR(pixelAt().x, before.x, 1);
    EXPECT_NEAR(pixelAt().y, before.y, 1);
    const double zoomed = view->pixelScaleFactor();
    QWheelEvent pan(at, view->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::ControlModifier,
                    Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &pan);
    EXPECT_EQ(view->pixelScaleFactor(), zoomed) << "Ctrl+wheel pans";

    view->setScaleFactorToFit();
    QTest::mouseDClick(view, Qt::LeftButton, {}, at.toPoint());
    EXPECT_NEAR(view->pixelScaleFactor(), 1, 1e-6);
    QTest::mouseDClick(view, Qt::LeftButton, {}, at.toPoint());
    EXPECT_NEAR(view->pixelScaleFactor(), fit, 1e-6);
}

// The export dialog opens where the last export went (while that folder is
// there), else beside the image.
TEST(AppWindow, ExportStartsInTheLastExportFolder) {
    ASSERT_TRUE(kSandboxed);
    Window win("export-folder.dng");
    ASSERT_TRUE(win.w);
    auto dialogFolder = [&] {
        win.w->exportAsType(ExportType::jpeg);
        auto *dialog = win.w->findChild<QFileDialog *>("exportDialog");
        EXPECT_TRUE(dialog);
        const QString folder = dialog ? dialog->directory().absolutePath() : QString();
        if (dialog) dialog->reject();
        QApplication::processEvents();
        return folder.toStdString();
    };
    const std::string there = test::documentSandbox().file("exports-here");
    std::filesystem::create_directories(there);
    UserDefaults::standard().set(DefaultsKey::LastExportFolder, Value(there));
    EXPECT_EQ(dialogFolder(), there);
    std::filesystem::remove_all(there);
    EXPECT_EQ(dialogFolder(),
              QFileInfo(QString::fromStdString(win.w->document()->filePath())).absolutePath().toStdString())
        << "a folder that is gone: beside the image";
    UserDefaults::standard().remove(DefaultsKey::LastExportFolder);
}

TEST(AppWindow, BeforeShowsTheOpeningSettingsAndAfterComesBack) {
    ASSERT_TRUE(kSandboxed);
    Window win("before.dng");
    ASSERT_TRUE(win.w);
    const float ev0 = setting(win.w, Key::inputEV);
    child<NumberField>(win.w, "Orvanta_Filter_inputEV1")->setValue(2);
    QTest::keyPress(win.w, Qt::Key_Backslash);
    EXPECT_TRUE(win.w->showingBefore());
    EXPECT_FLOAT_EQ(setting(win.w, Key::inputEV), ev0);
    QTest::keyRelease(win.w, Qt::Key_Backslash);
    EXPECT_FLOAT_EQ(setting(win.w, Key::inputEV), 2.0f);
    // Looking is no step of its own.
    win.w->undo();
    EXPECT_FLOAT_EQ(setting(win.w, Key::inputEV), ev0);
}

TEST(AppWindow, UpdatesTheFileAnExternalEditorHandedOver) {
    ASSERT_TRUE(kSandboxed);
    namespace fs = std::filesystem;
    const fs::path raws = test::documentSandbox().file("raws"), edits = test::documentSandbox().file("edits");
    fs::create_directories(raws);
    fs::create_directories(edits);
    fs::copy_file(greyDng(), raws / "handed.dng", fs::copy_options::overwrite_existing);
    const std::string handed = (edits / "handed.jpg").string();
    test::writeText(handed, "the editor's placeholder");
    UserDefaults::standard().set("rawSearchDirectoryBookmark", Value(raws.string()));
    auto *w = app().openDocument(QString::fromStdString(handed));
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasShownImage(); }, 60000));
    EXPECT_EQ(w->document()->filePath(), (raws / "handed.dng").string());
    app().validateMenus();
    EXPECT_TRUE(w->action("updateEditorFile")->isEnabled());
    QSignalSpy finished(w, &DevelopWindow::exportFinished);
    QTest::mouseClick(child<QPushButton>(w, "extEditorUpdate"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << finished.at(0).at(1).toString().toStdString();
    // The whole developed image, written as JPEG into the editor's file.
    QImageReader reader(QString::fromStdString(handed));
    EXPECT_EQ(reader.format().toStdString(), "jpeg");
    EXPECT_EQ(reader.size(), QSize(900, 600));
    w->close();
    UserDefaults::standard().remove("rawSearchDirectoryBookmark");
}

TEST(AppShell, ResetCancelDeletesNothingAndGoAheadDeletesBoth) {
    ASSERT_TRUE(kSandboxed);
    app();
    auto *presets = PresetManager::sharedPresetManager();
    auto catalog = MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName);
    Dictionary entry;
    entry.set(Key::UUID, Value(std::string("/photos/one.CR2")));
    entry.set(Key::inputEV, Value(0.5f));
    ASSERT_TRUE(catalog->addItem(&entry));
    const auto presetsBefore = presets->presetList(false).size();
    ASSERT_GT(presetsBefore, 0u);
    auto answer = [](const QString &button) {
        QTimer::singleShot(50, [button] {
            for (auto *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w); box && box->objectName() == "resetAlert") {
                    EXPECT_EQ(box->text().toStdString(), "Warning: resetting can't be undone");
                    box->findChild<QPushButton *>(button)->click();
                }
        });
    };
    answer("Cancel");
    EXPECT_FALSE(app().resetOrvanta());
    EXPECT_EQ(presets->presetList(false).size(), presetsBefore);
    EXPECT_TRUE(catalog->getItemForUUID("/photos/one.CR2"));
    answer("Go ahead and reset");
    EXPECT_TRUE(app().resetOrvanta());
    EXPECT_FALSE(catalog->getItemForUUID("/photos/one.CR2"));
    EXPECT_FALSE(std::filesystem::exists(*catalog->storeFilePath()));
}

// Every window opens inside the available area of its screen, whatever it
// asks for or had stored: a 1400 × 900 document window, a stored geometry
// twice the screen, the browser and the small windows on a small screen;
// Ctrl+W closes the small ones as it closes the others.
TEST(AppShell, EveryWindowFitsTheScreenAndClosesWithCtrlW) {
    ASSERT_TRUE(kSandboxed);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(area.width(), 1400) << "the test's screen is smaller than the windows' own sizes";
    auto inside = [&](QWidget *w, const char *name) {
        ASSERT_TRUE(w) << name;
        QApplication::processEvents();
        EXPECT_TRUE(area.contains(w->frameGeometry()))
            << name << ": " << w->frameGeometry().width() << " x " << w->frameGeometry().height() << " at "
            << w->frameGeometry().x() << "," << w->frameGeometry().y();
    };
    {
        const std::string path = test::documentSandbox().file("fits.dng");
        std::filesystem::copy_file(greyDng(), path, std::filesystem::copy_options::overwrite_existing);
        auto *w = app().openDocument(QString::fromStdString(path));
        inside(w, "document window");
        // A geometry stored on a larger screen (or at another scale).
        w->hide();
        w->setGeometry(area.x() + 300, area.y() + 200, area.width() * 2, area.height() * 2);
        w->show();
        inside(w, "document window from a larger screen");
        w->close();
        QApplication::processEvents();
    }
    app().showBrowser();
    inside(app().browser(), "browser");
    app().showInspector();
    inside(app().inspector(), "inspector");
    // Ctrl+W closes the small windows too.
    app().inspector()->activateWindow();
    QApplication::setActiveWindow(app().inspector());
    QTest::keyClick(app().inspector(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(app().inspector()->isVisible()) << "Ctrl+W closes the inspector";
    app().showPresets();
    inside(app().presetWindow(), "presets");
    app().showQuickReference();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip)
            inside(w, w->windowTitle().toUtf8().constData());
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w != static_cast<QWidget *>(app().browser())) w->close();
}

// The splash goes as soon as a document window opens: it never covers the
// picture.
TEST(AppShell, TheSplashGoesWhenADocumentOpens) {
    ASSERT_TRUE(kSandboxed);
    // Turned off in the preferences: none (it would show after 1 s).
    UserDefaults::standard().set(DefaultsKey::ShowSplashScreen, Value(false));
    app().applicationDidFinishLaunching(true);
    QTest::qWait(1500);
    EXPECT_FALSE(app().splashPanel() && app().splashPanel()->isVisible());
    UserDefaults::standard().remove(DefaultsKey::ShowSplashScreen);
    app().applicationDidFinishLaunching(true);
    ASSERT_TRUE(
        QTest::qWaitFor([] { return app().splashPanel() && app().splashPanel()->isVisible(); }, 5000));
    Window win("after-splash.dng");
    ASSERT_TRUE(win.w);
    QApplication::processEvents();
    EXPECT_TRUE(!app().splashPanel() || !app().splashPanel()->isVisible());
}

// A dark neutral workspace by default; the light look as a preference,
// taking effect at once.
TEST(AppShell, DarkWorkspaceUnlessLightIsChosen) {
    ASSERT_TRUE(kSandboxed);
    app();
    auto window = [] { return QApplication::palette().color(QPalette::Window); };
    EXPECT_LT(window().lightness(), 80);
    EXPECT_LT(std::abs(window().red() - window().blue()), 4) << "neutral";
    UserDefaults::standard().set(DefaultsKey::LightAppearance, Value(true));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window().lightness() > 180; }, 2000));
    UserDefaults::standard().remove(DefaultsKey::LightAppearance);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window().lightness() < 80; }, 2000));
}

TEST(AppShell, InspectorFollowsTheFrontDocument) {
    ASSERT_TRUE(kSandboxed);
    const auto data = test::testDataDir();
    if (!data) GTEST_SKIP() << "ORVANTA_TESTDATA is not there";
    const std::string raw = test::documentSandbox().file("DC50.KDC");
    std::filesystem::copy_file(*data + "/raw/RAW_KODAK_DC50.KDC", raw,
                               std::filesystem::copy_options::overwrite_existing);
    auto *w = app().openDocument(QString::fromStdString(raw));
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasShownImage(); }, 60000));
    app().showInspector();
    auto *inspector = app().inspector();
    ASSERT_TRUE(inspector);
    app().documentDidChange(w);
    std::map<std::string, std::string> rows;
    std::function<void(QTreeWidgetItem *)> collect = [&](QTreeWidgetItem *item) {
        rows[item->text(0).toStdString()] = item->text(1).toStdString();
        for (int i = 0; i < item->childCount(); ++i)
            collect(item->child(i));
    };
    for (int i = 0; i < inspector->tree()->topLevelItemCount(); ++i)
        collect(inspector->tree()->topLevelItem(i));
    // Grouped rows with the values in words and photographic notation.
    EXPECT_EQ(rows["Model"], "Kodak Digital Science DC50 Zoom Camera");
    EXPECT_EQ(rows["Exposure Time"], "1/230");
    EXPECT_EQ(rows["F Number"], "6.2");
    EXPECT_EQ(rows["Flash"], "Flash did not fire; auto mode; flash function present");
    EXPECT_TRUE(rows.count("EXIF Metadata"));
    EXPECT_FALSE(rows.count("Maker Note"));
    // The same metadata again: the rows stay as they are.
    const int rebuilds = inspector->rebuilds();
    app().documentDidChange(w);
    EXPECT_EQ(inspector->rebuilds(), rebuilds);
    for (const auto &[name, value] : rows) // no raw keys: every name is made readable
        EXPECT_EQ(name.find('{'), std::string::npos) << name;
    inspector->close();
    w->close();
}

TEST(AppShell, PresetAndProfileBrowsersDeleteAndImport) {
    ASSERT_TRUE(kSandboxed);
    Dictionary preset;
    preset.set(Key::displayName, Value(std::string("To delete")));
    preset.set(Key::inputEV, Value(0.3f));
    Error error;
    ASSERT_TRUE(PresetManager::sharedPresetManager()->addPreset(preset, &error));
    app().showPresets();
    auto *presets = app().presetWindow();
    ASSERT_TRUE(presets);
    auto rowOf = [](QTableWidget *t, int column, const QString &text) {
        for (int i = 0; i < t->rowCount(); ++i)
            if (t->item(i, column)->text().contains(text)) return i;
        return -1;
    };
    const int row = rowOf(presets->table(), 0, "To delete");
    ASSERT_GE(row, 0);
    presets->table()->selectRow(row);
    QTest::mouseClick(presets->findChild<QPushButton *>("deletePreset"), Qt::LeftButton);
    EXPECT_FALSE(PresetManager::sharedPresetManager()->presetNamed("To delete"));
    EXPECT_EQ(rowOf(presets->table(), 0, "To delete"), -1);
    presets->close();

    const auto data = test::testDataDir();
    if (!data) GTEST_SKIP() << "ORVANTA_TESTDATA is not there";
    app().showProfiles();
    auto *profiles = app().profileWindow();
    ASSERT_TRUE(profiles);
    const int before = profiles->table()->rowCount();
    QStringList files;
    for (const auto &e : std::filesystem::directory_iterator(*data + "/dcp"))
        if (e.path().extension() == ".dcp" && files.size() < 2)
            files << QString::fromStdString(e.path().string());
    ASSERT_EQ(files.size(), 2);
    profiles->importProfiles(files);
    ASSERT_EQ(profiles->table()->rowCount(), before + 2);
    // Each row with its curve.
    EXPECT_EQ(profiles->table()->item(0, 0)->data(Qt::DecorationRole).typeId(), QMetaType::QImage);
    const QString name = QFileInfo(files[0]).fileName();
    const int imported = rowOf(profiles->table(), 2, name);
    ASSERT_GE(imported, 0);
    profiles->table()->selectRow(imported);
    QTest::mouseClick(profiles->findChild<QPushButton *>("deleteProfile"), Qt::LeftButton);
    EXPECT_EQ(profiles->table()->rowCount(), before + 1);
    EXPECT_EQ(rowOf(profiles->table(), 2, name), -1);
    profiles->close();
}

TEST(AppShell, QuickReferenceInTheHelpMenu) {
    ASSERT_TRUE(kSandboxed);
    app().showQuickReference();
    auto *text = qobject_cast<QTextBrowser *>(app().quickReference());
    ASSERT_TRUE(text);
    EXPECT_NE(text->toPlainText().indexOf("Orvanta quick reference"), -1);
    text->close();
}

TEST(AppShell, OpeningAnOpenFileRendersItAgainInItsWindow) {
    ASSERT_TRUE(kSandboxed);
    Window win("twice.dng");
    ASSERT_TRUE(win.w);
    const int shown = win.w->shownImages();
    auto *again = app().openDocument(QString::fromStdString(win.w->document()->filePath()));
    EXPECT_EQ(again, win.w);
    EXPECT_TRUE(QTest::qWaitFor([&] { return win.w->shownImages() > shown; }, 60000));
    EXPECT_EQ(app().documentWindows().size(), 1u);
    // A file that is no image: no window, the reason shown.
    const std::string junk = test::documentSandbox().file("junk.dng");
    test::writeText(junk, "not an image");
    // It opens (the decoder runs with the first rendering), fails there,
    // and its window goes with the decoder's reason shown.
    app().openDocument(QString::fromStdString(junk));
    EXPECT_TRUE(QTest::qWaitFor([] { return app().documentWindows().size() == 1; }, 30000));
    QMessageBox *alert = nullptr;
    for (auto *w : QApplication::topLevelWidgets())
        if (w->objectName() == "errorAlert") alert = qobject_cast<QMessageBox *>(w);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text().toStdString(), "“junk.dng” could not be opened.");
    EXPECT_NE(alert->informativeText().toStdString().find("Input/output error"), std::string::npos);
    alert->close();
}

// A window closing when its settings cannot be written (the disk full): the
// user is told, and the catalog keeps what it held.
TEST(AppShell, ClosingOnAFullDiskSaysTheSettingsWereNotStored) {
    ASSERT_TRUE(kSandboxed);
    auto store = MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName);
    const Dictionary kept{{"Orvanta_UUID", std::string("/raw/kept.CR2")}, {"Orvanta_Filter_inputEV", 1.0f}};
    ASSERT_TRUE(store->addItem(&kept));
    const std::string before = *readWholeFile(*store->storeFilePath());
    Window win("full-disk.dng");
    ASSERT_TRUE(win.w);
    {
        test::FileSizeLimit full(256);
        win.w->close();
        store->waitForBackgroundWrites(); // written on the catalog's thread, under the same limit
    }
    win.w = nullptr;
    QMessageBox *alert = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto *w : QApplication::topLevelWidgets())
                if (w->objectName() == "errorAlert" && w->isVisible()) alert = qobject_cast<QMessageBox *>(w);
            return alert != nullptr;
        },
        5000));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text().toStdString(), "The settings could not be stored");
    EXPECT_NE(alert->informativeText().toStdString().find("“full-disk.dng”"), std::string::npos)
        << alert->informativeText().toStdString();
    EXPECT_NE(alert->informativeText().toStdString().find("File too large"), std::string::npos)
        << alert->informativeText().toStdString();
    alert->close();
    EXPECT_EQ(*readWholeFile(*store->storeFilePath()), before);
}

ORVANTA_OFFSCREEN_QT_TEST_MAIN()
