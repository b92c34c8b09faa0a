#include "engine/ToneCurve.h"

#include <gtest/gtest.h>

using namespace orvanta;

TEST(ToneCurve, PassesThroughItsPointsAndStaysMonotoneBetweenThem) {
    // An S-curve with a steep middle: a natural cubic spline overshoots
    // below 0.25 and above 0.75 here; the monotone one must not.
    const auto c = ToneCurve::parse("0,0;0.25,0.1;0.5,0.5;0.75,0.9;1,1");
    ASSERT_TRUE(c);
    for (const auto &p : c->points())
        EXPECT_NEAR((*c)(p.x), p.y, 1e-12);
    double last = -1;
    for (int i = 0; i <= 1000; ++i) {
        const double y = (*c)(i / 1000.0);
        EXPECT_GE(y, last) << "at " << i / 1000.0;
        last = y;
    }
    EXPECT_LE((*c)(0.2), 0.1);
    EXPECT_GE((*c)(0.8), 0.9);
    // A flat stretch stays flat, and the curve is flat beyond its ends.
    const auto plateau = ToneCurve::parse("0.1,0.2;0.4,0.6;0.6,0.6;0.9,0.8");
    ASSERT_TRUE(plateau);
    EXPECT_DOUBLE_EQ((*plateau)(0.5), 0.6);
    EXPECT_DOUBLE_EQ((*plateau)(0.0), 0.2);
    EXPECT_DOUBLE_EQ((*plateau)(0.95), 0.8);
}

TEST(ToneCurve, TextRoundTripsAndBadTextIsRefusedWithAReason) {
    const auto c = ToneCurve::parse(" 0.5 , 0.6;0,0.05; 1,1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text(), "0,0.05;0.5,0.6;1,1"); // ordered by x
    EXPECT_EQ(ToneCurve::parse(c->text())->points(), c->points());
    EXPECT_TRUE(ToneCurve::parse("")->isIdentity());
    EXPECT_TRUE(ToneCurve::parse("0,0;0.3,0.3;1,1")->isIdentity());
    EXPECT_FALSE(ToneCurve::parse("0,0;0.9,0.9")->isIdentity()); // flat above 0.9
    EXPECT_FALSE(c->isIdentity());

    const struct {
        const char *text, *reason;
    } bad[] = {{"0,0", "at least two points"},    {"0,0;1", "is not a point"},
               {"0,0;1,1;x,y", "is not a point"}, {"0,0;1,1.5", "within 0…1"},
               {"0,0;nan,1", "within 0…1"},       {"0,0;0.5,0.2;0.5,0.4;1,1", "same x"},
               {"0,0;;1,1", "is not a point"}};
    for (const auto &b : bad) {
        std::string why;
        EXPECT_FALSE(ToneCurve::parse(b.text, &why)) << b.text;
        EXPECT_NE(why.find(b.reason), std::string::npos) << b.text << ": " << why;
    }
}
