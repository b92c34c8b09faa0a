/*
 * Tests the geometry helpers through tables of cases. Rect keeps null, empty and infinite apart.
 * In intersection, null absorbs and infinite is neutral; in union it is the other way round.
 * integral rounds outward, and negative sizes are standardised before comparing. largestInnerRect
 * is checked against its defining property rather than fixed numbers: corners turned back lie in
 * the picture with one on an edge, and the quadrilateral form agrees with the angle form, whose
 * Projective inverse undoes apply.
 */
#include "platform/Geometry.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

using orvanta::largestInnerRect;
using orvanta::Point;
using orvanta::Projective;
using orvanta::Rect;
using orvanta::rotatedBounds;
using orvanta::Size;

TEST(Rect, NullEmptyInfiniteAreDistinct) {
    // A zero-sized rect at the origin is empty but not null, and a negative size is neither empty
    // nor null.
    struct Case {
        const char *name;
        Rect r;
        bool null, empty, infinite;
    } cases[] = {
        {"null", Rect::null(), true, true, false},
        {"infinite", Rect::infinite(), false, false, true},
        {"zero width", Rect(5, 5, 0, 10), false, true, false},
        {"zero height", Rect(5, 5, 10, 0), false, true, false},
        {"zero at origin", Rect(), false, true, false},
        {"ordinary", Rect(0, 0, 1, 1), false, false, false},
        {"negative size", Rect(10, 10, -4, -4), false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.r.isNull(), c.null);
        EXPECT_EQ(c.r.isEmpty(), c.empty);
        EXPECT_EQ(c.r.isInfinite(), c.infinite);
    }
}

TEST(Rect, Intersection) {
    struct Case {
        const char *name;
        Rect a, b, expected;
    } cases[] = {
        {"overlap", Rect(0, 0, 10, 10), Rect(5, 5, 10, 10), Rect(5, 5, 5, 5)},
        {"tile clipped to image", Rect(512, 512, 512, 512), Rect(0, 0, 1000, 600), Rect(512, 512, 488, 88)},
        {"disjoint gives null", Rect(0, 0, 10, 10), Rect(20, 20, 5, 5), Rect::null()},
        {"touching gives a line", Rect(0, 0, 10, 10), Rect(10, 0, 10, 10), Rect(10, 0, 0, 10)},
        {"with null", Rect(0, 0, 10, 10), Rect::null(), Rect::null()},
        {"null with null", Rect::null(), Rect::null(), Rect::null()},
        {"with infinite", Rect(3, 4, 5, 6), Rect::infinite(), Rect(3, 4, 5, 6)},
        {"infinite with infinite", Rect::infinite(), Rect::infinite(), Rect::infinite()},
        {"negative size standardised", Rect(10, 10, -10, -10), Rect(5, 5, 10, 10), Rect(5, 5, 5, 5)},
        {"contained", Rect(0, 0, 100, 100), Rect(10, 20, 30, 40), Rect(10, 20, 30, 40)},
    };
    // Each case runs both ways round to check symmetry. Worked tile case: 512 to 1024 clipped to 0
    // to 1000 by 0 to 600 leaves width 1000-512 = 488 and height 600-512 = 88; the negative case
    // first becomes (0,0,10,10).
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.intersection(c.b), c.expected) << c.a.intersection(c.b).description();
        EXPECT_EQ(c.b.intersection(c.a), c.expected);
    }
    EXPECT_TRUE(Rect(0, 0, 10, 10).intersection(Rect(20, 20, 5, 5)).isNull());
}

TEST(Rect, UnionIgnoresNullAndAbsorbsIntoInfinite) {
    EXPECT_EQ(Rect(0, 0, 1, 1).unionWith(Rect(4, 5, 1, 1)), Rect(0, 0, 5, 6));
    EXPECT_EQ(Rect::null().unionWith(Rect(2, 3, 4, 5)), Rect(2, 3, 4, 5));
    EXPECT_EQ(Rect(2, 3, 4, 5).unionWith(Rect::null()), Rect(2, 3, 4, 5));
    EXPECT_TRUE(Rect::null().unionWith(Rect::null()).isNull());
    EXPECT_TRUE(Rect(1, 1, 1, 1).unionWith(Rect::infinite()).isInfinite());
    // Accumulating from null, as the display does for its active tile area.
    Rect acc = Rect::null();
    // Accumulating from null: x spans 0 to 512, and y spans 0 to 256+100 = 356.
    for (Rect tile : {Rect(0, 0, 256, 256), Rect(256, 0, 256, 256), Rect(0, 256, 256, 100)})
        acc = acc.unionWith(tile);
    EXPECT_EQ(acc, Rect(0, 0, 512, 356));
}

TEST(Rect, IntegralRoundsOutward) {
    // Outward rounding: x from 0.5 floors to 0 and 0.5+10.1 = 10.6 ceils to 11, giving width 11; y
    // from 1.2 floors to 1 and 4.5 ceils to 5, giving height 4. In the next case, -0.5..0.5
    // becomes -1..1 and -1.5..-0.5 becomes -2..0.
    EXPECT_EQ(Rect(0.5, 1.2, 10.1, 3.3).integral(), Rect(0, 1, 11, 4));
    EXPECT_EQ(Rect(-0.5, -1.5, 1, 1).integral(), Rect(-1, -2, 2, 2));
    EXPECT_EQ(Rect(3, 4, 5, 6).integral(), Rect(3, 4, 5, 6));
    EXPECT_TRUE(Rect::null().integral().isNull());
    EXPECT_TRUE(Rect::infinite().integral().isInfinite());
}

TEST(Rect, Containment) {
    Rect r(0, 0, 10, 10);
    EXPECT_TRUE(r.contains(Point{0, 0}));
    EXPECT_TRUE(r.contains(Point{9.999, 9.999}));
    EXPECT_FALSE(r.contains(Point{10, 5})) << "the maximum edge is outside";
    EXPECT_FALSE(Rect::null().contains(Point{0, 0}));
    EXPECT_TRUE(r.contains(Rect(2, 2, 8, 8)));
    // This rect reaches x = 2+9 = 11, past r's maximum of 10.
    EXPECT_FALSE(r.contains(Rect(2, 2, 9, 8)));
    EXPECT_TRUE(r.contains(Rect::null()));
    EXPECT_FALSE(Rect::null().contains(r));
    EXPECT_TRUE(Rect::infinite().contains(r));
    EXPECT_TRUE(r.intersects(Rect(5, 5, 10, 10)));
    EXPECT_FALSE(r.intersects(Rect(10, 0, 10, 10))) << "touching edges share no area";
    EXPECT_FALSE(r.intersects(Rect::null()));
    EXPECT_TRUE(r.intersects(Rect::infinite()));
}

TEST(Rect, NullRectanglesAreEqualWhateverTheirSize) {
    // A null rect with a non-zero size still equals null, while a zero rect at the origin does
    // not.
    Rect oddNull = Rect::null();
    oddNull.size = {5, 5};
    EXPECT_EQ(oddNull, Rect::null());
    EXPECT_NE(Rect(0, 0, 0, 0), Rect::null());
    EXPECT_EQ(Rect(10, 10, -4, -4), Rect(6, 6, 4, 4));
    // Insetting 4 by 3 on each side would leave 4-6 = -2, which gives null; an inset of 1 leaves
    // 2×2 at (1,1).
    EXPECT_TRUE(Rect(0, 0, 4, 4).insetBy(3, 3).isNull());
    EXPECT_EQ(Rect(0, 0, 4, 4).insetBy(1, 1), Rect(1, 1, 2, 2));
}

// The largest rectangle of an aspect inside a turned picture: its corners,
// turned back, lie in the picture and one of them on an edge (none larger
// would fit); unturned, the picture itself.
TEST(Rect, LargestInnerRectOfATurnedPicture) {
    const Size picture{6000, 4000};
    EXPECT_EQ(largestInnerRect(picture, 0, 1.5), Rect(0, 0, 6000, 4000));
    // A quarter turn (acos(-1)/2) with aspect 4000/6000 must fit the picture's swapped size of
    // 4000×6000 exactly.
    const double quarter = std::acos(-1.0) / 2;
    const Rect turned = largestInnerRect(picture, quarter, 4000.0 / 6000);
    EXPECT_NEAR(turned.size.width, 4000, 1e-6);
    EXPECT_NEAR(turned.size.height, 6000, 1e-6);
    for (double degrees : {0.0, 5.0, -12.0, 45.0, 89.0})
        for (double aspect : {1.5, 1.0, 16.0 / 9, 0.5}) {
            SCOPED_TRACE(::testing::Message() << degrees << "° aspect " << aspect);
            const double a = degrees * std::acos(-1.0) / 180;
            const Size box = rotatedBounds(picture, a);
            const Rect r = largestInnerRect(picture, a, aspect);
            EXPECT_NEAR(r.size.width / r.size.height, aspect, 1e-9);
            // slack starts far above any distance and keeps the smallest gap from a turned-back
            // corner to an edge; zero means the rectangle cannot grow.
            double slack = 1e9;
            for (double cx : {r.minX(), r.maxX()})
                for (double cy : {r.minY(), r.maxY()}) {
                    // Each corner is shifted to be relative to the centre of the turned picture's
                    // bounding box, then turned by -a. (u, v) is thus its position in the unturned
                    // picture about its centre, and must lie within half the width and height.
                    const double x = cx - box.width / 2, y = cy - box.height / 2;
                    const double u = x * std::cos(a) + y * std::sin(a),
                                 v = -x * std::sin(a) + y * std::cos(a);
                    EXPECT_LE(std::abs(u), picture.width / 2 + 1e-6);
                    EXPECT_LE(std::abs(v), picture.height / 2 + 1e-6);
                    slack =
                        std::min({slack, picture.width / 2 - std::abs(u), picture.height / 2 - std::abs(v)});
                }
            EXPECT_NEAR(slack, 0, 1e-6) << "a corner touches an edge";
        }
    // A picture of zero width has no inner rectangle.
    EXPECT_TRUE(largestInnerRect({0, 10}, 0.1, 1).isNull());
    // The same from the turned picture's corners as a quadrilateral: what a
    // turn combined with keystones is cropped to.
    for (double degrees : {5.0, -12.0, 30.0}) {
        const double a = degrees * std::acos(-1.0) / 180;
        const Size box = rotatedBounds(picture, a);
        Projective turn;
        // The nine values are a turn by a plus a shift to the bounding box's centre, so the
        // corners (±3000, ±2000) about the picture's centre land where the turned picture sits.
        turn.m = {
            std::cos(a), -std::sin(a), box.width / 2, std::sin(a), std::cos(a), box.height / 2, 0, 0, 1};
        std::array<Point, 4> quad = {Point{-3000, -2000}, Point{3000, -2000}, Point{3000, 2000},
                                     Point{-3000, 2000}};
        for (auto &corner : quad)
            corner = turn.apply(corner);
        const Rect r = largestInnerRect(quad, {box.width / 2, box.height / 2}, 1.5);
        const Rect want = largestInnerRect(picture, a, 1.5);
        // Width and origin y must match the angle form to within 1e-3.
        EXPECT_NEAR(r.size.width, want.size.width, 1e-3) << degrees;
        EXPECT_NEAR(r.origin.y, want.origin.y, 1e-3) << degrees;
        // And the map undone.
        const auto back = turn.inverse();
        ASSERT_TRUE(back);
        const Point p = back->apply(turn.apply({123, -456}));
        EXPECT_NEAR(p.x, 123, 1e-9);
        EXPECT_NEAR(p.y, -456, 1e-9);
    }
    // A unit square with a centre of (5,5) outside it must give null.
    EXPECT_TRUE(
        largestInnerRect(std::array<Point, 4>{Point{0, 0}, Point{1, 0}, Point{1, 1}, Point{0, 1}}, {5, 5}, 1)
            .isNull())
        << "a centre outside";
}
