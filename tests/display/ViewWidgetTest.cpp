// The image view as a widget under Qt's offscreen platform: a developed
// test DNG shown, panned, cropped and clicked as a user would.

#include "../document/DocumentSandbox.h"
#include "OffscreenQtMain.h"
#include "display/HistogramView.h"
#include "display/ImageView.h"
#include "display/QtMainQueue.h"
#include "document/PhotoDocument.h"
#include "engine/CoreTiledEngine.h"
#include "input/DngFixture.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace orvanta;

namespace {

const bool kSandboxed = test::sandboxDocumentFolders();

// A developed document shown in a view, re-shown at every new rendering, as
// the document window does.
struct Shown : DocumentWindowController {
    std::shared_ptr<PhotoDocument> doc;
    std::unique_ptr<ImageView> view;
    Subscription processed;
    int renderings = 0;

    Shown(const std::string &path, int w, int h) {
        view = std::make_unique<ImageView>();
        view->resize(w, h);
        view->show();
        doc = PhotoDocument::create();
        Error error;
        EXPECT_TRUE(doc->open(path, &error)) << error.reason;
        processed = doc->events().imageProcessed.subscribe([this] {
            ++renderings;
            view->setImage(doc->adjustedImage(), 1);
        });
        doc->documentIsForDisplay(true);
    }
    Rect activeTiledRect() override { return view->activeTiledRect(); }
    void setTempAndTint(float, float) override {}
    void setSceneReferred(bool) override {}
    void performClose() override {}

    // Until a rendering after the `after`-th has been shown whole.
    bool settle(int after = 0) {
        return QTest::qWaitFor(
            [&] { return renderings > after && !doc->displayEngine()->isRunning() && view->isSettled(); },
            60000);
    }
};

std::string greyDng() {
    static const std::string path = test::sandboxDng("view-grey.dng", 900, 600, {300, 600, 200, 400});
    return path;
}

} // namespace

TEST(ViewWidget, ShowsTheGreyPatchGreyOnceRendered) {
    ASSERT_TRUE(kSandboxed);
    Shown s(greyDng(), 600, 400);
    ASSERT_TRUE(s.settle());
    EXPECT_NEAR(s.view->pixelScaleFactor(), 600.0 / 900, 1e-6);
    // The patch's middle, (450, 300) in the image, is the view's centre.
    const QImage shot = s.view->grab().toImage();
    const QColor c = shot.pixelColor(shot.width() / 2, shot.height() / 2);
    EXPECT_GT(c.green(), 40);
    EXPECT_NEAR(c.red(), c.green(), c.green() * 0.02 + 1);
    EXPECT_NEAR(c.blue(), c.green(), c.green() * 0.02 + 1);

    // Zoomed to 400 %: every tile real, magnified pixel by pixel.
    s.view->setPixelScaleFactor(4);
    ASSERT_TRUE(s.settle()) << "no thumbnail stand-in once rendering is done";
}

TEST(ViewWidget, DragsPanAndCropAndClicksReportUnflippedPoints) {
    ASSERT_TRUE(kSandboxed);
    Shown s(greyDng(), 900, 600); // 1:1, the image fills the view
    ASSERT_TRUE(s.settle());
    ImageView &v = *s.view;
    v.setPixelScaleFactor(2);
    const Point before = v.geometryModel().imageCenter();
    QTest::mousePress(&v, Qt::LeftButton, {}, QPoint(400, 300));
    QTest::mouseMove(&v, QPoint(300, 250));
    QTest::mouseRelease(&v, Qt::LeftButton, {}, QPoint(300, 250));
    EXPECT_NEAR(v.geometryModel().imageCenter().x, before.x + 50, 1e-6) << "100 points at 2× are 50 pixels";
    EXPECT_NEAR(v.geometryModel().imageCenter().y, before.y + 25, 1e-6);

    v.setScaleFactorToFit();
    QSignalSpy crops(&v, &ImageView::cropRectChanged);
    v.setCursorTrackingMode(TrackingMode::crop);
    ASSERT_EQ(crops.count(), 1) << "entering crop mode proposes the middle half";
    EXPECT_EQ(v.cropRect(), Rect(225, 150, 450, 300));
    QTest::mousePress(&v, Qt::LeftButton, {}, QPoint(230, 155));
    QTest::mouseMove(&v, QPoint(630, 155));
    QTest::mouseRelease(&v, Qt::LeftButton, {}, QPoint(630, 155));
    ASSERT_EQ(crops.count(), 2);
    EXPECT_EQ(v.cropRect(), Rect(575, 150, 100, 300)) << "the left edge stops 100 pixels short";

    QSignalSpy clicks(&v, &ImageView::eyedropperWasClicked);
    v.setCursorTrackingMode(TrackingMode::eyedropper);
    QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(10, 20));
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_DOUBLE_EQ(clicks[0][0].toDouble(), 10);
    EXPECT_DOUBLE_EQ(clicks[0][1].toDouble(), 20);
    v.setPixelScaleFactor(0.5); // a click beside the image is reported as it is
    QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(clicks.count(), 2);
    EXPECT_DOUBLE_EQ(clicks[1][0].toDouble(), -440);
    EXPECT_DOUBLE_EQ(clicks[1][1].toDouble(), -290);
    v.setPixelScaleFactor(1);

    // The read-out location: inside, beside the image, outside the view.
    QTest::mouseMove(&v, QPoint(100, 50));
    EXPECT_EQ(v.getPixelUnrotatedLocation(), (Point{100, 50}));
    v.setPixelScaleFactor(0.5);
    QTest::mouseMove(&v, QPoint(5, 5));
    EXPECT_EQ(v.getPixelUnrotatedLocation(), (Point{-1, -1}));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&v, &leave);
    EXPECT_EQ(v.getPixelUnrotatedLocation(), (Point{-1, -1}));
}

TEST(ViewWidget, StaleTilesStayAndScrolledOutTilesAreFetchedAgain) {
    ASSERT_TRUE(kSandboxed);
    Shown s(greyDng(), 300, 200);
    ASSERT_TRUE(s.settle());
    ImageView &v = *s.view;
    v.setPixelScaleFactor(1);
    ASSERT_TRUE(s.settle());
    const QImage settled = v.grab().toImage();
    // A new rendering starts: until its tiles arrive, the old ones show.
    const int before = s.renderings;
    s.doc->setValue(Value(1.0f), "Orvanta_Filter_inputEV");
    v.setImage(s.doc->adjustedImage(), 1);
    EXPECT_EQ(v.grab().toImage(), settled) << "stale pixels, not black";
    ASSERT_TRUE(s.settle(before));
    EXPECT_NE(v.grab().toImage(), settled);

    // Panning a tile out of view and back fetches it again.
    const std::size_t fetches = v.fetchesStarted();
    QTest::mousePress(&v, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseMove(&v, QPoint(290, 190));
    QTest::mouseMove(&v, QPoint(10, 10));
    QTest::mouseRelease(&v, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(s.settle());
    EXPECT_GT(v.fetchesStarted(), fetches);
}

TEST(ViewWidget, HistogramOfTheRendering) {
    ASSERT_TRUE(kSandboxed);
    Shown s(greyDng(), 300, 200);
    ASSERT_TRUE(s.settle());
    HistogramView h;
    h.resize(300, 100);
    h.show();
    QSignalSpy done(&h, &HistogramView::pictureChanged);
    auto core = std::dynamic_pointer_cast<CoreTiledEngine>(s.doc->adjustedImage());
    ASSERT_TRUE(core);
    h.setImage(core->getThumbnail(false));
    ASSERT_TRUE(done.wait(30000));
    EXPECT_EQ(h.picture().width(), 298);
    EXPECT_EQ(h.picture().height(), 98);
}

ORVANTA_OFFSCREEN_QT_TEST_MAIN()

// Where tiles meet, the view paints the picture, never the black behind
// it: a flat grey picture shows no row or column darker than the grey, at
// 100 % and other zooms, panned by whole and by fractional amounts.
TEST(ViewWidget, NoSeamsWhereTilesMeet) {
    ASSERT_TRUE(kSandboxed);
    // Tiles of 512 image pixels meet at rows and columns 512, 1024, ...; a
    // view of odd size centres the picture half a pixel off the grid.
    static const std::string flat = test::sandboxDng("view-flat.dng", 2100, 1500, {0, 2100, 0, 1500});
    Shown s(flat, 501, 349);
    ASSERT_TRUE(s.settle());
    for (float zoom : {1.0f, 2.0f, 0.75f, 1.5f, 3.0f}) {
        s.view->setScaleFactorToFit(); // about the picture's middle again
        s.view->setPixelScaleFactor(zoom);
        for (int pan = 0; pan < 6; ++pan) {
            SCOPED_TRACE("zoom " + std::to_string(zoom) + " pan " + std::to_string(pan));
            if (pan > 0) {
                // Drag by an odd amount, as a hand does, back and forth
                // about the middle.
                const int sign = pan % 2 ? 1 : -1;
                const QPoint from(250, 170), to(250 + sign * (17 + 7 * pan), 170 + sign * (23 + 5 * pan));

                QTest::mousePress(s.view.get(), Qt::LeftButton, {}, from);
                QTest::mouseMove(s.view.get(), to);
                QTest::mouseRelease(s.view.get(), Qt::LeftButton, {}, to);
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return s.view->isSettled(); }, 60000));
            const QImage shot = s.view->grab().toImage();
            // At these zooms the picture covers the whole view.
            const int x0 = 1, x1 = shot.width() - 1, y0 = 1, y1 = shot.height() - 1;
            const int grey = qGreen(shot.pixel((x0 + x1) / 2, (y0 + y1) / 2));
            ASSERT_GT(grey, 30);
            for (QPoint corner :
                 {QPoint(x0, y0), QPoint(x1 - 1, y0), QPoint(x0, y1 - 1), QPoint(x1 - 1, y1 - 1)})
                ASSERT_NEAR(qGreen(shot.pixel(corner)), grey, 3) << "the picture covers the view";
            int dark = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    dark += qGreen(shot.pixel(x, y)) < grey / 2;
            EXPECT_EQ(dark, 0) << "pixels of the black behind the picture";
        }
    }
}
