// The image view's arithmetic, without a window: the tile grid, zoom and
// fit, orientation, panning, crop dragging, the crop overlay's plan.

#include "display/CropLayerController.h"
#include "display/TiledLayer.h"
#include "display/ViewGeometry.h"

#include <gtest/gtest.h>

using namespace orvanta;

namespace {

std::unique_ptr<TiledLayer> layerOver(double W, double H, double contentsScale = 1) {
    auto layer = std::make_unique<TiledLayer>();
    layer->setBounds(Rect(0, 0, W, H));
    layer->setContentsScale(contentsScale);
    return layer;
}

} // namespace

TEST(TileGrid, AlignedLeftAndTopWithTheLastColumnShortAndTheBottomRowCut) {
    auto owned = layerOver(1000, 700);
    TiledLayer &layer = *owned;
    EXPECT_EQ(layer.tileSize.width, 256);
    const auto r = layer.refresh(Rect(0, 0, 1000, 700), 1, 0);
    ASSERT_TRUE(r.rebuilt);
    const auto tiles = layer.tiles();
    ASSERT_EQ(tiles.size(), 12u);
    const double xs[] = {0, 256, 512, 768}, ys[] = {444, 188, 0}, hs[] = {256, 256, 188};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 3; ++row) {
            const Rect &f = tiles[c * 3 + row]->frame;
            SCOPED_TRACE(testing::Message() << "column " << c << " row " << row);
            EXPECT_DOUBLE_EQ(f.origin.x, xs[c]);
            EXPECT_DOUBLE_EQ(f.origin.y, ys[row]);
            EXPECT_NEAR(f.size.width, c == 3 ? 231.99 : 256, 1e-9);
            EXPECT_DOUBLE_EQ(f.size.height, hs[row]);
            EXPECT_EQ(tiles[c * 3 + row]->resolution, 0);
        }
    // The engine is asked from the top-left: the top row starts at 0.
    EXPECT_EQ(tiles[0]->unflipped, Rect(0, 0, 256, 256));
    EXPECT_EQ(tiles[2]->unflipped, Rect(0, 512, 256, 188));
    EXPECT_EQ(layer.activeTileArea().size.height, 700);
}

TEST(TileGrid, TileSizeAndResolutionFollowTheEffectiveScale) {
    struct Case {
        double a, contentsScale, tileSide;
        int resolution;
    } cases[] = {
        {0.3, 1, 256 / 0.3, -1}, {0.5, 1, 512, 0}, {1, 2, 128, 0}, {0.2, 1, 1280, -2}, {0.1, 1, 2560, -3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "e = " << c.a * c.contentsScale);
        auto owned = layerOver(6000, 4000, c.contentsScale);
        TiledLayer &layer = *owned;
        layer.refresh(Rect(0, 0, 6000, 4000), c.a, 0);
        const auto tiles = layer.tiles();
        ASSERT_FALSE(tiles.empty());
        EXPECT_NEAR(tiles[0]->frame.size.width, c.tileSide, 1e-6);
        EXPECT_EQ(tiles[0]->resolution, c.resolution);
        EXPECT_DOUBLE_EQ(tiles[0]->scale, c.a * c.contentsScale);
    }
    // A quarter turn keeps its scale: b carries it.
    auto turnedP = layerOver(1000, 700);
    TiledLayer &turned = *turnedP;
    turned.refresh(Rect(0, 0, 1000, 700), 0, -0.5);
    EXPECT_DOUBLE_EQ(turned.tiles()[0]->scale, 0.5);
}

TEST(TileGrid, RefreshesKeepTheGridUntilTheKeyChangesAndFreeHiddenTiles) {
    auto owned = layerOver(1000, 700);
    TiledLayer &layer = *owned;
    layer.refresh(Rect(0, 0, 300, 300), 1, 0);
    const auto first = layer.tiles();
    auto pixels = std::make_shared<TilePixels>();
    for (auto &t : first) {
        t->contents = pixels;
        t->contentIsDirty = false;
    }
    // Same key (⌊100 / 1.001⌋ = 99 ≠ 100 would rebuild; 1.0 again does not).
    auto r = layer.refresh(Rect(0, 0, 300, 300), 1, 0);
    EXPECT_FALSE(r.rebuilt);
    EXPECT_EQ(layer.tiles(), first);
    // The visible ones: the two top-left columns' top rows reach y ≥ 188.
    for (const auto &t : r.display)
        EXPECT_TRUE(t->frame.intersects(Rect(0, 0, 300, 300)));
    // Scrolling away frees what left the view and marks it for fetching.
    r = layer.refresh(Rect(200, 100, 300, 300), 1, 0);
    EXPECT_FALSE(first[0]->hasContents());
    EXPECT_TRUE(first[0]->contentIsDirty);
    EXPECT_TRUE(first[1]->hasContents()) << "a tile that never left keeps its pixels";
    EXPECT_FALSE(first[1]->contentIsDirty);
    // Another key rebuilds.
    const auto before = layer.tiles();
    EXPECT_TRUE(layer.refresh(Rect(0, 0, 1000, 700), 0.9, 0).rebuilt);
    EXPECT_NE(layer.tiles(), before);
    EXPECT_EQ(layer.savedResolution(), 111);
}

TEST(ViewGeometry, FitNeverEnlargesAndZoomRounds) {
    struct Fit {
        double W, H, expected;
    } fits[] = {{6000, 4000, 0.2}, {600, 400, 1.0}, {2400, 800, 0.5}};
    for (const auto &f : fits) {
        ViewGeometry g;
        g.setViewSize(600, 400);
        g.setBackingScale(2); // 1200 × 800 backing pixels
        g.setImage(f.W, f.H, 1);
        EXPECT_NEAR(g.pixelScaleFactor(), f.expected, 1e-6) << f.W << " × " << f.H;
    }
    struct Zoom {
        float z, expected;
    } zooms[] = {{1.2f, 2}, {7.5f, 8}, {12, 8}, {0.33f, 0.33f}, {1, 1}, {2, 2}};
    ViewGeometry g;
    g.setViewSize(800, 600);
    g.setImage(6000, 4000, 1);
    for (const auto &z : zooms) {
        g.setPixelScaleFactor(z.z);
        EXPECT_NEAR(g.pixelScaleFactor(), z.expected, 1e-6) << z.z;
    }
    g.setPixelScaleFactor(3);
    g.setPixelScaleFactor(-1);
    EXPECT_NEAR(g.pixelScaleFactor(), 3, 1e-6) << "a negative zoom keeps the present one";
}

// Fit is a mode: the picture stays fitted when the view grows (a window
// maximised), when it turns a quarter, and on a screen of other density,
// until the user picks a zoom.
TEST(ViewGeometry, FitIsKeptThroughResizesAndTurns) {
    ViewGeometry g;
    g.setViewSize(600, 400);
    g.setImage(3000, 2000, 1);
    EXPECT_NEAR(g.pixelScaleFactor(), 0.2, 1e-6);
    EXPECT_TRUE(g.isFitting());
    g.setViewSize(1200, 800); // maximised
    EXPECT_NEAR(g.pixelScaleFactor(), 0.4, 1e-6);
    g.setOrientation(6); // a quarter turn: 2000 × 3000 into 1200 × 800
    EXPECT_NEAR(g.pixelScaleFactor(), 800.0 / 3000, 1e-6);
    const Rect shown = g.viewRectFromImageRect(g.imageSize());
    EXPECT_LE(shown.size.width, 1200 + 1e-3);
    EXPECT_LE(shown.size.height, 800 + 1e-3) << "the turned picture stays inside the view";
    g.setBackingScale(2);
    EXPECT_NEAR(g.pixelScaleFactor(), 1600.0 / 3000, 1e-6);
    g.setPixelScaleFactor(1); // the user's zoom ends fitting
    EXPECT_FALSE(g.isFitting());
    g.setViewSize(600, 400);
    g.setOrientation(1);
    EXPECT_NEAR(g.pixelScaleFactor(), 1, 1e-6);
    g.setScaleFactorToFit();
    EXPECT_TRUE(g.isFitting());
}

// Zooming about a point keeps the picture's pixel under it, in every
// orientation.
TEST(ViewGeometry, ZoomAboutAPointKeepsItsPixel) {
    for (int orientation : {1, 3, 6, 8}) {
        SCOPED_TRACE(orientation);
        ViewGeometry g;
        g.setViewSize(800, 600);
        g.setImage(3000, 2000, orientation);
        const Point pointer{200, 450};
        const Point pixel = g.viewPointToUnflippedImage(pointer, false);
        for (float z : {1.0f, 2.0f, 0.5f}) {
            g.zoomAbout(pointer, z);
            const Point now = g.viewPointToUnflippedImage(pointer, false);
            EXPECT_NEAR(now.x, pixel.x, 0.01) << z;
            EXPECT_NEAR(now.y, pixel.y, 0.01) << z;
        }
    }
}

TEST(ViewGeometry, OrientationsPlaceTheTopLeftPixel) {
    // Where unflipped (0, 0) lands on the displayed picture (view y up).
    struct Case {
        int orientation;
        bool right, top;
    } cases[] = {{1, false, true}, {3, true, false}, {6, true, true}, {8, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        ViewGeometry g;
        g.setViewSize(1200, 800);
        g.setImage(4000, 6000, c.orientation);
        const Rect picture = g.viewRectFromImageRect(g.imageSize());
        const Point p = g.viewPointFromImagePoint(Point{0, 0});
        EXPECT_NEAR(p.x, c.right ? picture.maxX() : picture.minX(), 1e-6);
        EXPECT_NEAR(p.y, c.top ? picture.maxY() : picture.minY(), 1e-6);
        // The picture is centred, and fitted to its turned size.
        EXPECT_NEAR(picture.midX(), 600, 1e-6);
        EXPECT_NEAR(picture.midY(), 400, 1e-6);
        const bool turned = c.orientation == 6 || c.orientation == 8;
        EXPECT_NEAR(g.pixelScaleFactor(), turned ? 0.2 : 800.0 / 6000, 1e-6);
        // Round trip through the view.
        const Point u = g.viewPointToUnflippedImage(g.viewPointFromImagePoint(Point{123, 456}), true);
        EXPECT_NEAR(u.x, 123, 1e-6);
        EXPECT_NEAR(u.y, 456, 1e-6);
    }
    ViewGeometry mirrored;
    mirrored.setViewSize(1200, 800);
    mirrored.setImage(4000, 6000, 2); // logged, shown unrotated
    EXPECT_EQ(mirrored.transform().b, 0);
}

TEST(ViewGeometry, PanningStopsAtTheImageEdges) {
    ViewGeometry g;
    g.setViewSize(1000, 1000);
    g.setImage(4000, 3000, 1);
    g.setPixelScaleFactor(1);
    g.panImage(Point{500, 500}, Point{300, 400}); // drag left and down: the centre moves right and up
    EXPECT_DOUBLE_EQ(g.imageCenter().x, 2200);
    EXPECT_DOUBLE_EQ(g.imageCenter().y, 1400);
    g.panImage(Point{500, 500}, Point{-5000, 5000});
    EXPECT_DOUBLE_EQ(g.imageCenter().x, 3999);
    EXPECT_DOUBLE_EQ(g.imageCenter().y, 2999);
    g.panImage(Point{0, 0}, Point{9000, -9000});
    EXPECT_DOUBLE_EQ(g.imageCenter().x, 0);
    EXPECT_DOUBLE_EQ(g.imageCenter().y, 0);
    // The centre is shown at the view's centre.
    const Point c = g.viewPointFromImagePoint(g.imageCenter());
    EXPECT_DOUBLE_EQ(c.x, 500);
    EXPECT_DOUBLE_EQ(c.y, 500);
    g.scrollWheel(1, 0); // 20 points right
    EXPECT_DOUBLE_EQ(g.imageCenter().x, 0) << "still clamped";
    g.scrollWheel(-2, 0);
    EXPECT_DOUBLE_EQ(g.imageCenter().x, 40);
}

TEST(ViewGeometry, CropDragsKeepTheMinimumAndStayInTheImage) {
    ViewGeometry g;
    g.setViewSize(1000, 1000);
    g.setImage(1000, 1000, 1); // fitted at 1:1, view = image with y flipped
    g.setCropRect(Rect(200, 200, 300, 300));
    g.setCursorTrackingMode(TrackingMode::crop);
    const auto view = [&](double x, double y) { return g.viewPointFromImagePoint(Point{x, y}); };
    // Pressing near the top-left corner drags the left and top edges.
    g.mouseDown(view(210, 210));
    g.mouseDragged(view(210, 210), view(450, 250)); // would leave 60 wide
    EXPECT_EQ(g.cropArea(), Rect(400, 240, 100, 260));
    g.mouseDragged(view(450, 250), view(-300, 250)); // past the left side
    EXPECT_EQ(g.cropArea(), Rect(0, 240, 500, 260)) << "x held at 0, width shortened by the overshoot";
    const auto released = g.mouseUp(view(-300, 250));
    ASSERT_TRUE(released.cropChanged);
    EXPECT_EQ(*released.cropChanged, Rect(0, 240, 500, 260));
    // The bottom-right corner past the image's far edges.
    g.mouseDown(view(490, 490));
    g.mouseDragged(view(490, 490), view(1700.4, 1600.2));
    EXPECT_EQ(g.cropArea(), Rect(0, 240, 1000, 760));
    g.mouseDragged(view(1700.4, 1600.2), view(-2000, -2000));
    EXPECT_EQ(g.cropArea(), Rect(0, 240, 100, 100));
}

TEST(ViewGeometry, CropModeProposesTheMiddleHalfOfWhatIsShown) {
    ViewGeometry g;
    g.setViewSize(801, 601);
    g.setImage(6000, 4000, 1);
    g.setPixelScaleFactor(1);
    g.setImageCenter(Point{1000.3, 1000.3});
    const Rect shown = g.displayedImageRect();
    const auto proposed = g.setCursorTrackingMode(TrackingMode::crop);
    ASSERT_TRUE(proposed);
    EXPECT_EQ(*proposed,
              Rect(std::ceil(shown.minX() + shown.width() / 4), std::ceil(shown.minY() + shown.height() / 4),
                   std::ceil(shown.width() / 2), std::ceil(shown.height() / 2)));
    EXPECT_EQ(proposed->size.width, 401);
    EXPECT_FALSE(g.setCursorTrackingMode(TrackingMode::crop)) << "an existing crop is kept";
}

TEST(ViewGeometry, ClicksAndThePointerInUnflippedPixels) {
    ViewGeometry g;
    g.setViewSize(1000, 800);
    g.setImage(500, 400, 1); // at 1:1, centred: image x 0 at view 250, top at view y 600
    g.setCursorTrackingMode(TrackingMode::eyedropper);
    g.mouseDown(Point{260, 590});
    auto r = g.mouseUp(Point{260, 590});
    ASSERT_TRUE(r.eyedropperAt);
    EXPECT_EQ(*r.eyedropperAt, (Point{10, 10}));
    g.mouseDown(Point{100, 700});
    r = g.mouseUp(Point{100, 700});
    ASSERT_TRUE(r.eyedropperAt);
    EXPECT_EQ(*r.eyedropperAt, (Point{-150, -100})) << "beside the image, unclipped";
    EXPECT_EQ(g.getPixelUnrotatedLocation(), (Point{-1, -1})) << "pointer outside the view";
    g.pointerEntered(Point{260, 590});
    EXPECT_EQ(g.getPixelUnrotatedLocation(), (Point{10, 10}));
    g.pointerMoved(Point{100, 700});
    EXPECT_EQ(g.getPixelUnrotatedLocation(), (Point{-1, -1})) << "outside the image";
    g.pointerExited();
    EXPECT_EQ(g.getPixelUnrotatedLocation(), (Point{-1, -1}));
}

TEST(CropOverlay, LineWidthsAndMarks) {
    EXPECT_DOUBLE_EQ(CropLayerController::lineWidth(0.25), 6);
    EXPECT_DOUBLE_EQ(CropLayerController::lineWidth(4), 2);

    CropLayerController crop;
    const Rect bounds(0, 0, 1000, 800), tile(0, 0, 256, 256);
    EXPECT_FALSE(crop.plan(tile, bounds, 1).draws) << "no crop, no shade";
    crop.setCropArea(Rect(100, 100, 90, 300));
    auto p = crop.plan(tile, bounds, 4);
    ASSERT_TRUE(p.draws);
    EXPECT_FALSE(p.adjusting);
    EXPECT_EQ(p.shade, tile);
    EXPECT_EQ(p.punch, Rect(100, 400, 90, 300)) << "flipped into the overlay's y-up units";
    crop.setForAdjusting(true);
    p = crop.plan(tile, bounds, 4);
    ASSERT_TRUE(p.adjusting);
    EXPECT_EQ(p.lineWidth, 2);
    EXPECT_EQ(p.frame, Rect(99, 399, 92, 302));
    ASSERT_EQ(p.corners.size(), 4u);
    EXPECT_DOUBLE_EQ(p.corners[0].x, 97);
    EXPECT_NEAR(p.corners[0].dx, 0.15 * 96, 1e-9) << "the grown rectangle is 96 wide";
    ASSERT_EQ(p.thirds.size(), 4u);
    EXPECT_NEAR(p.thirds[0].x, 99 + 0.33 * 92, 1e-9);

    // A crop of the whole image: the frame is pulled inside the layer.
    crop.setCropArea(Rect(0, 0, 1000, 800));
    p = crop.plan(tile, bounds, 1);
    EXPECT_EQ(p.punch, bounds);
    EXPECT_EQ(p.frame, Rect(1, 1, 997, 797));
    crop.setCropArea(Rect(10, 10, 1, 500));
    EXPECT_FALSE(crop.plan(tile, bounds, 1).draws);
}

// The crop's handles are reached the same number of view points away at
// every zoom: a corner takes two edges, an edge one, the inside moves the
// crop (kept in the image).
TEST(ViewGeometry, CropHandlesAtEveryZoom) {
    for (const double zoom : {0.125, 0.5, 1.0, 4.0}) {
        SCOPED_TRACE(zoom);
        ViewGeometry g;
        g.setViewSize(800, 600);
        g.setImage(6000, 4000, 1);
        g.setPixelScaleFactor(static_cast<float>(zoom));
        g.setCropRect(Rect(2000, 1500, 1600, 1000));
        g.setImageCenter(Point{2800, 2000});
        g.setCursorTrackingMode(TrackingMode::crop);
        const auto view = [&](double x, double y) { return g.viewPointFromImagePoint(Point{x, y}); };
        const double px = 10 / zoom; // ten view points in image pixels
        EXPECT_EQ(g.cropHandleAt(view(2000 - px, 1500 - px)), CropHandle::topLeft);
        EXPECT_EQ(g.cropHandleAt(view(3600 + px, 2000)), CropHandle::right);
        EXPECT_EQ(g.cropHandleAt(view(2800, 2500 - px)), CropHandle::bottom);
        EXPECT_EQ(g.cropHandleAt(view(3600 + 3 * px, 2000)), CropHandle::outside);
        if (1000 * zoom > 4 * ViewGeometry::kCropHandleReach) {
            EXPECT_EQ(g.cropHandleAt(view(2800, 2000)), CropHandle::inside);
        }

        // The right edge alone.
        g.mouseDown(view(3600 + px, 2000));
        g.mouseDragged(view(3600 + px, 2000), view(3600 + px + 200, 2000 + 300));
        EXPECT_EQ(g.cropArea(), Rect(2000, 1500, 1800, 1000));
        g.mouseUp(view(3800, 2300));
        // The inside moves it, stopped at the image's edge.
        g.mouseDown(view(2900, 2000));
        g.mouseDragged(view(2900, 2000), view(2900 - 5000, 2000 + 100));
        EXPECT_EQ(g.cropArea(), Rect(0, 1600, 1800, 1000));
        g.mouseUp(view(0, 0));
    }
}

// A ratio as the picture is shown: the crop is refitted to it, and corner
// and edge drags keep it, also inside the image's edges and on a picture
// turned a quarter (where the unflipped crop has the inverse ratio).
TEST(ViewGeometry, CropAspectIsKeptByDrags) {
    ViewGeometry g;
    g.setViewSize(1000, 1000);
    g.setImage(1000, 1000, 1);
    g.setCropRect(Rect(100, 100, 600, 600));
    g.setCursorTrackingMode(TrackingMode::crop);
    EXPECT_FALSE(g.cropFittedToAspect()) << "free";
    g.setCropAspect(1.5);
    EXPECT_EQ(*g.cropFittedToAspect(), Rect(100, 200, 600, 400));
    g.setCropRect(*g.cropFittedToAspect());
    const auto view = [&](double x, double y) { return g.viewPointFromImagePoint(Point{x, y}); };
    // The bottom-right corner: the width leads, the top stays.
    g.mouseDown(view(700, 600));
    g.mouseDragged(view(700, 600), view(850, 610));
    EXPECT_EQ(g.cropArea(), Rect(100, 200, 750, 500));
    // Further than the image allows: shrunk with the ratio kept.
    g.mouseDragged(view(850, 610), view(1500, 610));
    EXPECT_EQ(g.cropArea(), Rect(100, 200, 900, 600));
    g.mouseUp(view(1500, 610));
    // The top edge alone: the width follows about the middle.
    g.mouseDown(view(550, 200));
    g.mouseDragged(view(550, 200), view(550, 500));
    EXPECT_EQ(g.cropArea(), Rect(325, 500, 450, 300));
    g.mouseUp(view(550, 500));

    // Turned a quarter: 3:2 as shown is 2:3 unflipped.
    g.setOrientation(6);
    g.setCropRect(Rect(0, 0, 1000, 1000));
    EXPECT_EQ(*g.cropFittedToAspect(), Rect(167, 0, 666, 1000));
}
