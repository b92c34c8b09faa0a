// The browser window under Qt's offscreen platform: the listing default,
// the history through the buttons, a folder followed on disk, thumbnails,
// and batches exported from the grid's selection.

#include "../document/DocumentSandbox.h"
#include "AccessibleNames.h"
#include "OffscreenQtMain.h"
#include "browser/window/BrowserWindowController.h"
#include "browser/window/ThumbnailDelegate.h"
#include "display/QtMainQueue.h"
#include "document/MultiDataStore.h"
#include "document/PresetManager.h"
#include "engine/SettingsKeys.h"
#include "platform/ApplicationDefaults.h"

#include <QAction>
#include <QApplication>
#include <QImageReader>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

const bool kSandboxed = test::sandboxDocumentFolders();

UserDefaults &defaults() {
    static UserDefaults *d = [] {
        auto *u = new UserDefaults("");
        registerApplicationDefaults(*u);
        return u;
    }();
    return *d;
}

// A folder of its own for each test.
std::string folder(const std::string &name) {
    const std::string f = test::documentSandbox().file(name);
    fs::remove_all(f);
    fs::create_directories(f);
    return f;
}

std::vector<std::string> listed(BrowserWindowController &b) {
    std::vector<std::string> out;
    for (int i = 0; i < b.dataSource()->rowCount(); ++i)
        out.push_back(b.dataSource()->node(i)->lastPathComponent());
    return out;
}

void selectAll(BrowserWindowController &b) {
    b.grid()->selectAll();
    QApplication::processEvents();
}

struct Batch {
    QStringList written;
    QString error;
};

Batch runBatch(BrowserWindowController &b, const std::optional<Dictionary> &preset) {
    QSignalSpy done(&b, &BrowserWindowController::batchFinished);
    b.popAction(preset);
    if (!b.batchRunning()) return {}; // nothing selected
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, 120000));
    if (done.count() != 1) return {};
    return {done.at(0).at(0).toStringList(), done.at(0).at(1).toString()};
}

} // namespace

TEST(BrowserWindow, ListsByTheDefaultAndFollowsTheFolderOnDisk) {
    ASSERT_TRUE(kSandboxed);
    const std::string f = folder("listing");
    for (const char *n : {"a.CR3", "b.jpg", "c.txt", ".hidden.cr2"})
        test::writeText(f + "/" + n, "x");
    BrowserWindowController b(defaults());
    b.changeDirectory(f, BrowserWindowController::Source::newLocation);
    EXPECT_EQ(listed(b), (std::vector<std::string>{"a.CR3", "b.jpg"}));
    defaults().set(DefaultsKey::BrowserFileSelect, Value(std::int64_t{2}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(b).size() == 3; }, 5000));
    defaults().set(DefaultsKey::BrowserFileSelect, Value(std::int64_t{0}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(b) == std::vector<std::string>{"a.CR3"}; }, 5000));
    defaults().remove(DefaultsKey::BrowserFileSelect);
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(b).size() == 2; }, 5000));

    // A file made in the shown folder appears, a deleted one goes (the
    // watcher's changes are taken a second after the first).
    test::writeText(f + "/new.dng", "x");
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(b).size() == 3; }, 10000));
    fs::remove(f + "/a.CR3");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return listed(b) == std::vector<std::string>{"b.jpg", "new.dng"};
        },
        10000));
}

// A large folder is read on the pool: the window does not wait for it, its
// entries appear together, and a folder chosen meanwhile is not replaced
// when the large one's listing arrives late.
TEST(BrowserWindow, LargeFoldersAreListedWithoutHoldingTheWindow) {
    ASSERT_TRUE(kSandboxed);
    const std::string large = folder("large"), small = folder("small");
    const int count = static_cast<int>(BrowserDataSource::kListedAtOnce) + 1;
    for (int i = 0; i < count; ++i)
        test::writeText(large + "/IMG_" + std::to_string(10000 + i) + ".dng", "");
    test::writeText(small + "/one.nef", "");
    BrowserWindowController b(defaults());
    b.changeDirectory(large, BrowserWindowController::Source::newLocation);
    EXPECT_TRUE(b.dataSource()->listing());
    EXPECT_EQ(b.dataSource()->rowCount(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return b.dataSource()->rowCount() == count; }, 30000));
    EXPECT_FALSE(b.dataSource()->listing());
    EXPECT_EQ(listed(b).front(), "IMG_10000.dng");

    b.changeDirectory(large, BrowserWindowController::Source::newLocation);
    b.changeDirectory(small, BrowserWindowController::Source::newLocation);
    EXPECT_EQ(listed(b), std::vector<std::string>{"one.nef"});
    QTest::qWait(500); // the large folder's listing has arrived by now, and is dropped
    EXPECT_EQ(listed(b), std::vector<std::string>{"one.nef"});
}

TEST(BrowserWindow, HistoryThroughTheButtonsAndThePathBar) {
    ASSERT_TRUE(kSandboxed);
    const std::string a = folder("A"), bDir = folder("B"), c = folder("C");
    BrowserWindowController b(defaults());
    b.changeDirectory(a, BrowserWindowController::Source::newLocation);
    b.changeDirectory(bDir, BrowserWindowController::Source::newLocation);
    auto *back = b.findChild<QToolButton *>("backButton");
    auto *forward = b.findChild<QToolButton *>("forwardButton");
    EXPECT_TRUE(back->isEnabled());
    EXPECT_FALSE(forward->isEnabled());
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(b.currentFolder(), a);
    EXPECT_EQ(b.history().forward(), std::vector<std::string>{bDir});
    EXPECT_TRUE(forward->isEnabled());
    b.changeDirectory(c, BrowserWindowController::Source::newLocation);
    const auto &backList = b.history().back(); // after the Pictures folder it started in
    ASSERT_GE(backList.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(backList.begin(), backList.begin() + 2),
              (std::vector<std::string>{c, a}));
    EXPECT_FALSE(forward->isEnabled()); // a new folder ends the way forward
    EXPECT_EQ(defaults().stringForKey("imageDirectory"), c);
    // The path bar's last component is the folder; the one before it its
    // parent, which a click enters.
    const auto buttons = b.findChildren<QPushButton *>(QRegularExpression("^path \\d+$"));
    ASSERT_GE(buttons.size(), 2);
    EXPECT_EQ(buttons.last()->text().toStdString(), "C");
    QTest::mouseClick(buttons[buttons.size() - 2], Qt::LeftButton);
    EXPECT_EQ(b.currentFolder(), fs::path(c).parent_path().string());
    // A double-clicked folder is entered; a file goes to the application.
    const int row = [&] {
        for (int i = 0; i < b.dataSource()->rowCount(); ++i)
            if (b.dataSource()->node(i)->lastPathComponent() == "A") return i;
        return -1;
    }();
    ASSERT_GE(row, 0);
    b.openItem(row);
    EXPECT_EQ(b.currentFolder(), a);
}

TEST(BrowserWindow, ThumbnailsReplaceTheIcons) {
    ASSERT_TRUE(kSandboxed);
    const std::string f = folder("thumbs");
    fs::copy_file(test::sandboxDng("thumb-source.dng", 600, 400), f + "/one.dng");
    test::writeText(f + "/broken.dng", "not a raw");
    BrowserWindowController b(defaults());
    b.changeDirectory(f, BrowserWindowController::Source::newLocation);
    b.show();
    for (int row : {0, 1}) // as the grid asks while it paints
        b.dataSource()->data(b.dataSource()->index(row), Qt::DecorationRole);
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.dataSource()->thumbnailsMade() == 2; }, 30000));
    const QVariant made = b.dataSource()->data(b.dataSource()->index(1), Qt::DecorationRole);
    ASSERT_EQ(made.typeId(), QMetaType::QImage) << "one.dng";
    EXPECT_EQ(std::max(made.value<QImage>().width(), made.value<QImage>().height()),
              BrowserDataSource::kThumbnailSize);
    // The broken file says it cannot be read, and why in its tool tip.
    EXPECT_EQ(b.dataSource()->data(b.dataSource()->index(0), Qt::DecorationRole).typeId(), QMetaType::QImage);
    const QString tip = b.dataSource()->data(b.dataSource()->index(0), Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains("Cannot be read: ")) << tip.toStdString();
}

// An edited image's thumbnail is developed with its settings (here a crop
// and more exposure) and replaces its preview; storing new settings makes
// it again.
TEST(BrowserWindow, ThumbnailsShowTheEdits) {
    ASSERT_TRUE(kSandboxed);
    const std::string f = folder("edited-thumbs");
    for (const char *n : {"A.dng", "B.dng"})
        fs::copy_file(test::sandboxDng(std::string("edited-") + n, 480, 320), f + "/" + n);
    auto *stores = MultiDataStore::sharedMultiDataStore();
    auto catalog = stores->dataStoreForStore(kCatalogStoreName);
    auto store = [&](float ev) {
        const Dictionary entry = stores->serializeToPList(Dictionary{{"Orvanta_UUID", f + "/A.dng"},
                                                                     {"Orvanta_Filter_inputEV", ev},
                                                                     {"Orvanta_CropRect_x", 40.0f},
                                                                     {"Orvanta_CropRect_y", 40.0f},
                                                                     {"Orvanta_CropRect_width", 200.0f},
                                                                     {"Orvanta_CropRect_height", 200.0f}});
        ASSERT_TRUE(catalog->addItem(&entry));
    };
    store(1.5f);
    BrowserWindowController b(defaults());
    b.changeDirectory(f, BrowserWindowController::Source::newLocation);
    auto *model = b.dataSource();
    auto picture = [&](int row) {
        return model->data(model->index(row), Qt::DecorationRole).value<QImage>();
    };
    auto mean = [](const QImage &im) {
        double sum = 0;
        for (int y = 0; y < im.height(); ++y)
            for (int x = 0; x < im.width(); ++x)
                sum += qGray(im.pixel(x, y));
        return sum / std::max(1, im.width() * im.height());
    };
    picture(0), picture(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->thumbnailsDeveloped() == 1; }, 60000));
    const QImage a = picture(0), bImage = picture(1);
    EXPECT_EQ(a.width(), a.height()) << "the square crop";
    EXPECT_EQ(bImage.size(), QSize(160, 107)) << "never edited: its preview, whole";
    const double brighter = mean(a);

    store(-1.5f);
    model->settingsChanged(f + "/A.dng");
    picture(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->thumbnailsDeveloped() == 2; }, 60000));
    EXPECT_LT(mean(picture(0)), brighter - 20);
    catalog->deleteCurrentCatalog(nullptr);
}

TEST(BrowserWindow, EveryControlHasAnAccessibleName) {
    ASSERT_TRUE(kSandboxed);
    BrowserWindowController b(defaults());
    b.changeDirectory(folder("accessible"), BrowserWindowController::Source::newLocation);
    const auto unnamed = test::unnamedControls(&b);
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

TEST(BrowserWindow, BatchExportsTheSelectionWithAPreset) {
    ASSERT_TRUE(kSandboxed);
    const std::string src = folder("batch"), out = folder("batch-out");
    for (const char *n : {"IMG_1.dng", "IMG_2.dng"})
        fs::copy_file(test::sandboxDng(std::string("src-") + n, 480, 320), src + "/" + n);
    BrowserWindowController b(defaults());
    std::vector<std::string> shown;
    b.presentError = [&](const Error &e, QWidget *) { shown.push_back(e.reason); };
    b.changeDirectory(src, BrowserWindowController::Source::newLocation);

    // No selection: only the alert.
    b.popAction(std::nullopt);
    auto *alert = b.findChild<QMessageBox *>("noSelectionAlert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->informativeText().toStdString(), "Select files by cmd+click, click+drag, etc");
    alert->close();
    EXPECT_FALSE(b.batchRunning());

    selectAll(b);
    // Next to the sources, without a preset: JPEG.
    Batch plain = runBatch(b, std::nullopt);
    EXPECT_TRUE(plain.error.isEmpty()) << plain.error.toStdString();
    EXPECT_EQ(plain.written.size(), 2);
    EXPECT_TRUE(fs::exists(src + "/IMG_1.jpg"));
    EXPECT_EQ(QImageReader(QString::fromStdString(src + "/IMG_2.jpg")).size(), QSize(480, 320));
    // The folder was reloaded: the two JPEGs are listed.
    EXPECT_EQ(b.dataSource()->rowCount(), 4);

    // Into the export folder with a preset of type 5 (OpenEXR); names that
    // exist are numbered, unless overwriting is allowed.
    b.setExportLocation(out, true);
    test::writeText(out + "/IMG_1.exr", "old");
    test::writeText(out + "/IMG_1_1.exr", "old");
    Dictionary exr;
    exr.set(Key::displayName, Value(std::string("Linear EXR")));
    exr.set(Key::ExportFileType, Value(std::int32_t{5}));
    b.changeDirectory(src, BrowserWindowController::Source::newLocation);
    auto selectFirst = [&] { // IMG_1.dng; a batch reloads the folder and ends the selection
        b.grid()->clearSelection();
        b.grid()->selectionModel()->select(b.dataSource()->index(0), QItemSelectionModel::Select);
    };
    selectFirst();
    Batch numbered = runBatch(b, exr);
    ASSERT_EQ(numbered.written.size(), 1);
    EXPECT_EQ(numbered.written[0].toStdString(), out + "/IMG_1_2.exr");
    EXPECT_EQ(test::readText(out + "/IMG_1.exr"), "old");
    defaults().set(DefaultsKey::SilentlyOverwrite, Value(true));
    selectFirst();
    Batch overwrite = runBatch(b, exr);
    defaults().remove(DefaultsKey::SilentlyOverwrite);
    ASSERT_EQ(overwrite.written.size(), 1);
    EXPECT_EQ(overwrite.written[0].toStdString(), out + "/IMG_1.exr");
    EXPECT_NE(test::readText(out + "/IMG_1.exr"), "old");

    // A file gone since the listing stops the batch with its reason.
    b.setExportLocation(out, false);
    selectAll(b);
    fs::remove(src + "/IMG_1.dng");
    Batch missing = runBatch(b, std::nullopt);
    EXPECT_FALSE(missing.error.isEmpty());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("No such file"), std::string::npos) << shown[0];

    // "Export as Edited": each image in the type its own settings name.
    auto *stores = MultiDataStore::sharedMultiDataStore();
    const Dictionary edited = stores->serializeToPList(
        Dictionary{{"Orvanta_UUID", src + "/IMG_2.dng"}, {"Orvanta_ExportFileType", std::int32_t{1}}});
    ASSERT_TRUE(stores->dataStoreForStore(kCatalogStoreName)->addItem(&edited));
    b.changeDirectory(src, BrowserWindowController::Source::newLocation);
    b.grid()->clearSelection();
    for (int row = 0; row < b.dataSource()->rowCount(); ++row)
        if (b.dataSource()->index(row).data().toString() == "IMG_2.dng")
            b.grid()->selectionModel()->select(b.dataSource()->index(row), QItemSelectionModel::Select);
    QAction *asEdited = b.findChild<QAction *>("exportAsEdited");
    ASSERT_TRUE(asEdited);
    QSignalSpy done(&b, &BrowserWindowController::batchFinished);
    asEdited->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, 120000));
    EXPECT_TRUE(done.at(0).at(1).toString().isEmpty()) << done.at(0).at(1).toString().toStdString();
    const QStringList written = done.at(0).at(0).toStringList();
    EXPECT_EQ(written, QStringList{QString::fromStdString(src + "/IMG_2.tif")});
}

TEST(BrowserWindow, CancelStopsAfterTheCurrentFileWithThatFileComplete) {
    ASSERT_TRUE(kSandboxed);
    const std::string src = folder("cancel");
    const std::string one = test::sandboxDng("cancel-src.dng", 2400, 1600);
    for (int i = 1; i <= 4; ++i)
        fs::copy_file(one, src + "/C_" + std::to_string(i) + ".dng");
    BrowserWindowController b(defaults());
    b.changeDirectory(src, BrowserWindowController::Source::newLocation);
    selectAll(b);
    QSignalSpy done(&b, &BrowserWindowController::batchFinished);
    b.popAction(std::nullopt);
    ASSERT_TRUE(b.progressSheet() && b.progressSheet()->isVisible());
    // Cancel once the first file is written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(src + "/C_1.jpg"); }, 60000));
    QTest::mouseClick(b.progressSheet()->findChild<QPushButton *>("cancelBatch"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, 120000));
    const QStringList written = done.at(0).at(0).toStringList();
    EXPECT_GE(written.size(), 1);
    EXPECT_LT(written.size(), 4);
    for (const auto &w : written)
        EXPECT_EQ(QImageReader(w).size(), QSize(2400, 1600)) << w.toStdString();
    EXPECT_FALSE(b.progressSheet()->isVisible());
}

// The help balloons follow the default, one at a time, inside the window,
// and only until they have all been shown once.
TEST(BrowserWindow, HelpPopoversOneAtATimeOnce) {
    ASSERT_TRUE(kSandboxed);
    for (const bool on : {true, false}) {
        defaults().set(DefaultsKey::ShowPopoverHelp, Value(on));
        BrowserWindowController b(defaults());
        b.resize(900, 600);
        b.changeDirectory(folder("help"), BrowserWindowController::Source::newLocation);
        b.show();
        QTest::qWait(800);
        auto shown = [&] {
            std::vector<QWidget *> out;
            for (const auto &p : b.popovers())
                if (p && p->isVisible()) out.push_back(p);
            return out;
        };
        EXPECT_EQ(shown().size(), on ? 1u : 0u) << on;
        if (!on) continue;
        EXPECT_EQ(b.popovers().size(), 5u);
        for (const auto &p : b.popovers())
            EXPECT_TRUE(b.geometry().contains(p->geometry())) << "inside the window";
        // The tour goes on one balloon at a time, then ends for good.
        std::set<QWidget *> seen;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const auto now = shown();
                EXPECT_LE(now.size(), 1u);
                for (auto *p : now)
                    seen.insert(p);
                return now.empty() && seen.size() == 5;
            },
            (BrowserWindowController::kPopoverSeconds * 5 + 3) * 1000));
        EXPECT_FALSE(defaults().boolForKey(DefaultsKey::ShowPopoverHelp)) << "once";
    }
    defaults().remove(DefaultsKey::ShowPopoverHelp);
}

ORVANTA_OFFSCREEN_QT_TEST_MAIN()

// Cells are all the size of one, whatever their pictures: a portrait
// picture fits its box and leaves its name showing; long names that differ
// only at their end are elided in the middle, so they still differ.
TEST(BrowserWindow, NamesShowUnderEveryPictureAndLongOnesKeepTheirEnds) {
    ASSERT_TRUE(kSandboxed);
    const std::string f = folder("names");
    QImage portrait(100, 300, QImage::Format_RGB32), landscape(300, 100, QImage::Format_RGB32);
    portrait.fill(Qt::red);
    landscape.fill(Qt::blue);
    const QString stem = "IMG_a_long_name_from_a_camera_that_goes_on_and_on_";
    ASSERT_TRUE(portrait.save(QString::fromStdString(f) + "/" + stem + "0001.png"));
    ASSERT_TRUE(landscape.save(QString::fromStdString(f) + "/" + stem + "0002.png"));
    BrowserWindowController b(defaults());
    b.resize(900, 600);
    b.changeDirectory(f, BrowserWindowController::Source::newLocation);
    b.show();
    QApplication::processEvents();
    for (int row : {0, 1})
        b.dataSource()->data(b.dataSource()->index(row), Qt::DecorationRole);
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.dataSource()->thumbnailsMade() == 2; }, 30000));
    QApplication::processEvents();
    const QRect first = b.grid()->visualRect(b.dataSource()->index(0)),
                second = b.grid()->visualRect(b.dataSource()->index(1));
    EXPECT_EQ(first.size(), second.size());

    const QImage shot = b.grid()->viewport()->grab().toImage();
    const QFontMetrics metrics(b.grid()->font());
    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        const QRect cell = b.grid()->visualRect(b.dataSource()->index(row));
        // The band under the picture box: the name's dark text, nothing of the picture.
        const QRect band(cell.left(), cell.bottom() - metrics.height() - 4, cell.width(), metrics.height());
        int text = 0, picture = 0;
        for (int y = band.top(); y <= band.bottom(); ++y)
            for (int x = band.left(); x <= band.right(); ++x) {
                const QColor c = shot.pixelColor(x * shot.width() / b.grid()->viewport()->width(),
                                                 y * shot.height() / b.grid()->viewport()->height());
                text += c.lightness() < 100 && c.saturation() < 60;
                picture += c.saturation() > 200;
            }
        EXPECT_GT(text, 20) << "the name shows";
        EXPECT_EQ(picture, 0) << "the picture stays in its box";
        const QString shown = ThumbnailDelegate::shownName(stem + QString("000%1.png").arg(row + 1), metrics,
                                                           cell.width() - 12);
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QString("%1.png").arg(row + 1))) << shown.toStdString();
    }
}

// Without a Pictures folder the browser starts in the home folder and says
// why, rather than showing nothing.
TEST(BrowserWindow, NoPicturesFolderIsSaid) {
    ASSERT_TRUE(kSandboxed);
    const std::string home = folder("home-without-pictures");
    const char *config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(config);
    fs::create_directories(config);
    test::writeText(std::string(config) + "/user-dirs.dirs", "XDG_PICTURES_DIR=\"" + home + "/Pictures\"\n");
    UserDefaults fresh("");
    registerApplicationDefaults(fresh);
    BrowserWindowController b(fresh);
    EXPECT_TRUE(b.startNotice().contains("There is no Pictures folder")) << b.startNotice().toStdString();
    EXPECT_EQ(b.currentFolder().value_or(""), home);
    // A folder the user then opens (a launch argument) ends the notice.
    const std::string other = folder("opened-after-start");
    b.changeDirectory(other, BrowserWindowController::Source::newLocation);
    EXPECT_TRUE(b.startNotice().isEmpty());
    EXPECT_TRUE(b.statusBar()->currentMessage().isEmpty());
    fs::remove(std::string(config) + "/user-dirs.dirs");
}
