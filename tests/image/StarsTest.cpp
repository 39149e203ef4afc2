#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double PI = std::numbers::pi;

// A Gaussian star in picture coordinates: x is the column, y = height - row; the long axis (sigma
// sx) lies at `angle`, counter-clockwise from the x axis with y upward.
struct GaussianStar {
    double x;
    double y;
    double sx;
    double sy;
    double angle;
    double amplitude;
};

FITSImage::Plane starPlane(int32_t width, int32_t height, const std::vector<GaussianStar> &stars, double background)
{
    FITSImage::Plane plane(size_t(width) * size_t(height));
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t column = 0; column < width; ++column) {
            double value = background;
            for (const GaussianStar &star : stars) {
                const double dx = column - star.x;
                const double dy = (height - row) - star.y;
                const double u = dx * std::cos(star.angle) + dy * std::sin(star.angle);
                const double v = -dx * std::sin(star.angle) + dy * std::cos(star.angle);
                value += star.amplitude * std::exp(-(u * u / (2 * star.sx * star.sx) + v * v / (2 * star.sy * star.sy)));
            }
            plane[size_t(row) * size_t(width) + size_t(column)] = uint16_t(std::lround(std::min(value, 65535.0)));
        }
    }
    return plane;
}

FITSImage::Plane uniformPlane(int32_t width, int32_t height, uint16_t value)
{
    return FITSImage::Plane(size_t(width) * size_t(height), value);
}

// The sample at picture point (x, y) of a gray image.
uint16_t sampleAt(const FITSImage &image, int32_t x, int32_t y)
{
    const auto width = int32_t(image.width());
    const auto height = int32_t(image.height());
    return image.gray()[size_t(height - y) * size_t(width) + size_t(x)];
}

} // namespace

TEST(StarSearch, MatchedFilterFindsASinglePixelAndIgnoresFaintFlatFields)
{
    FITSImage::Plane plane = uniformPlane(64, 64, 0);
    plane[size_t(64 - 30) * 64 + 20] = 10000;  // picture point (20, 30)
    FITSImage image(64, 64, std::move(plane));
    const auto star = image.findStar({21, 28}, 5);
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(star->point(), QPointF(20, 30));
    // 0.906 x (10000 - m) - m x (the other groups' weights times their counts), m = 10000 / 85.
    EXPECT_NEAR(star->fit(), 9059.8, 0.1);
    EXPECT_EQ(star->sx(), 0.0);
    EXPECT_EQ(star->total(), 0.0);

    // A flat field answers with about 0.376 x its level: 200 passes the threshold of 50 (the first
    // candidate of the range wins), 100 does not.
    FITSImage bright(64, 64, uniformPlane(64, 64, 200));
    const auto first = bright.findStar({20, 30}, 5);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->point(), QPointF(15, 25));
    EXPECT_NEAR(first->fit(), 75.2, 0.1);
    FITSImage faint(64, 64, uniformPlane(64, 64, 100));
    EXPECT_EQ(faint.findStar({20, 30}, 5), nullptr);
}

TEST(StarSearch, EqualStarsGoToTheSmallerColumnThenTheSmallerY)
{
    struct Case {
        const char *name;
        QPointF first;
        QPointF second;
        QPointF winner;
    };
    for (const Case &c : {Case{"side by side", {33, 30}, {29, 30}, {29, 30}},
                          Case{"one above the other", {30, 33}, {30, 29}, {30, 29}}}) {
        SCOPED_TRACE(c.name);
        FITSImage::Plane plane = uniformPlane(64, 64, 0);
        for (QPointF p : {c.first, c.second})
            plane[size_t(64 - int(p.y())) * 64 + size_t(p.x())] = 5000;
        FITSImage image(64, 64, std::move(plane));
        const auto star = image.findStar({31, 31}, 5);
        ASSERT_NE(star, nullptr);
        EXPECT_EQ(star->point(), c.winner);
    }
}

TEST(StarSearch, RadiusBelowFiveIsSearchedAsFiveAndStaysInsideTheFrame)
{
    // A star in the lower-left corner, searched from near the corner: a radius below 5 would centre
    // the window on rows and columns whose window reaches past the plane.
    FITSImage image(40, 30, starPlane(40, 30, {{6, 7, 1.2, 1.2, 0, 8000}}, 100));
    const auto reference = image.findStar({4, 4}, 5);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->point(), QPointF(6, 7));
    for (int32_t radius : {-3, 0, 1, 4}) {
        SCOPED_TRACE(radius);
        const auto star = image.findStar({4, 4}, radius);
        ASSERT_NE(star, nullptr);
        EXPECT_EQ(star->point(), reference->point());
        EXPECT_EQ(star->fit(), reference->fit());
    }
    // The top-right corner likewise.
    FITSImage corner(40, 30, starPlane(40, 30, {{33, 24, 1.2, 1.2, 0, 8000}}, 100));
    const auto top = corner.findStar({37, 27}, 2);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->point(), QPointF(33, 24));
}

TEST(StarSearch, EmptyRangesAndImagesWithoutPlanesFindNothing)
{
    FITSImage image(64, 64, starPlane(64, 64, {{30, 30, 1.5, 1.5, 0, 8000}}, 100));
    EXPECT_EQ(image.findStar({200, 30}, 5), nullptr);
    EXPECT_EQ(image.findStar({30, -40}, 5), nullptr);
    EXPECT_EQ(image.findStar({std::nan(""), 30}, 5), nullptr);
    FITSImage empty;
    EXPECT_EQ(empty.findStar({30, 30}, 5), nullptr);
    EXPECT_TRUE(empty.findStarsWithRadius(5).empty());
}

TEST(StarSearch, GridSearchVisitsCellsColumnsFirstAndMarksEveryStar)
{
    // Radius 5 on 100 x 100: 9 x 9 cells of 11 pixels centred at 5, 16, ..., 93.
    const std::vector<GaussianStar> stars = {{93, 5, 1.0, 1.0, 0, 6000}, {16, 27, 1.0, 1.0, 0, 6000}, {16, 82, 1.0, 1.0, 0, 6000}};
    FITSImage image(100, 100, starPlane(100, 100, stars, 50));
    image.addMarker({1, 1});
    const auto found = image.findStarsWithRadius(5);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]->point(), QPointF(16, 27));
    EXPECT_EQ(found[1]->point(), QPointF(16, 82));
    EXPECT_EQ(found[2]->point(), QPointF(93, 5));
    const std::vector<QPointF> markers = image.markers();
    ASSERT_EQ(markers.size(), 3u);
    for (size_t i = 0; i < markers.size(); ++i)
        EXPECT_EQ(markers[i], found[i]->point());

    // A radius larger than the frame leaves no cell.
    EXPECT_TRUE(image.findStarsWithRadius(std::numeric_limits<int32_t>::max()).empty());
    EXPECT_TRUE(image.markers().empty());

    // The last column and row of cells end before the frame's last pixels: a star there is missed.
    FITSImage edge(100, 100, starPlane(100, 100, {{99, 50, 0.5, 0.5, 0, 6000}}, 50));
    EXPECT_TRUE(edge.findStarsWithRadius(5).empty());
    EXPECT_TRUE(edge.markers().empty());
}

TEST(StarPosition, CentroidFollowsTheStarAndStopsAtTheEdges)
{
    FITSImage image(64, 64, starPlane(64, 64, {{32.3, 31.6, 1.5, 1.5, 0, 20000}}, 300));
    auto star = FITSStar::starWithX(32, 32, 1000);
    image.updatePosition(*star);
    EXPECT_NEAR(star->x(), 32.3, 0.05);
    EXPECT_NEAR(star->y(), 31.6, 0.05);
    EXPECT_GT(star->total(), 10000.0);
    EXPECT_EQ(star->fit(), 1000.0);
    EXPECT_EQ(star->sx(), 0.0);

    // x must round into 4..width-5 and y into 5..height-5.
    for (QPointF p : {QPointF(3.4, 30), QPointF(59.6, 30), QPointF(30, 4.4), QPointF(30, 59.6)}) {
        auto outside = FITSStar::starWithX(p.x(), p.y(), 0);
        image.updatePosition(*outside);
        EXPECT_EQ(outside->point(), p);
        EXPECT_EQ(outside->total(), 0.0);
    }
    auto nowhere = FITSStar::starWithX(std::nan(""), 30, 0);
    image.updatePosition(*nowhere);
    EXPECT_TRUE(std::isnan(nowhere->x()));

    // A flat window has no centroid.
    FITSImage flat(64, 64, uniformPlane(64, 64, 700));
    auto still = FITSStar::starWithX(30, 30, 0);
    still->setTotal(5);
    flat.updatePosition(*still);
    EXPECT_EQ(still->point(), QPointF(30, 30));
    EXPECT_EQ(still->total(), 0.0);
}

TEST(StarProfile, FitsKnownGaussianStars)
{
    struct Case {
        const char *name;
        GaussianStar truth;
        bool round;
    };
    const Case cases[] = {
        {"round, centred on a pixel", {32, 32, 2.0, 2.0, 0, 20000}, true},
        {"round, 0.7 pixel right of the start", {32.7, 32, 2.0, 2.0, 0, 20000}, true},
        {"long axis at 30 degrees", {32, 32, 3.0, 1.5, PI / 6, 20000}, false},
        {"long axis at 120 degrees, off the pixel grid", {32.3, 31.6, 2.5, 1.6, 2 * PI / 3, 20000}, false},
        {"long axis at 170 degrees", {32, 32, 2.4, 1.4, 170 * PI / 180, 20000}, false},
        {"long axis along the x axis", {32, 32, 2.4, 1.4, 0, 20000}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FITSImage image(64, 64, starPlane(64, 64, {c.truth}, 500));
        auto star = FITSStar::starWithX(32, 32, 0);
        image.updatePSF(*star);
        // The 9 x 9 centroid pulls an off-grid star a little towards the window's centre.
        EXPECT_NEAR(star->x(), c.truth.x, 0.15);
        EXPECT_NEAR(star->y(), c.truth.y, 0.15);
        EXPECT_NEAR(star->sx(), c.truth.sx, 0.03);
        EXPECT_NEAR(star->sy(), c.truth.sy, 0.03);
        EXPECT_GE(star->sx(), star->sy());
        EXPECT_GE(star->theta(), 0.0);
        EXPECT_LT(star->theta(), PI);
        if (!c.round) {
            // Angles of an axis are equal modulo pi.
            const double apart = std::remainder(star->theta() - c.truth.angle, PI);
            EXPECT_NEAR(apart, 0.0, 0.02) << "theta " << star->theta();
        }
        EXPECT_EQ(star->peak(), sampleAt(image, 32, 32));
        double lowest = 65535;
        for (int32_t y = 28; y <= 36; ++y)
            for (int32_t x = 28; x <= 36; ++x)
                lowest = std::min<double>(lowest, sampleAt(image, x, y));
        EXPECT_EQ(star->background(), lowest);
    }
}

TEST(StarProfile, ThirtyDegreeStarReportsPiOverSix)
{
    FITSImage image(64, 64, starPlane(64, 64, {{32, 32, 3.0, 1.5, PI / 6, 20000}}, 0));
    auto star = FITSStar::starWithX(32, 32, 0);
    image.updatePSF(*star);
    EXPECT_NEAR(star->theta(), PI / 6, 0.01);
}

TEST(StarProfile, EdgesFlatWindowsAndHotPixelsGiveFiniteValues)
{
    FITSImage image(64, 64, starPlane(64, 64, {{3, 30, 2, 2, 0, 20000}}, 500));
    auto edge = FITSStar::starWithX(3, 30, 0);
    edge->setSx(2);
    edge->setSy(2);
    edge->setPeak(9);
    image.updatePSF(*edge);
    EXPECT_EQ(edge->sx(), 0.0);
    EXPECT_EQ(edge->sy(), 0.0);
    EXPECT_EQ(edge->point(), QPointF(3, 30));
    EXPECT_EQ(edge->peak(), 9.0);

    FITSImage flat(64, 64, uniformPlane(64, 64, 700));
    auto level = FITSStar::starWithX(30, 30, 0);
    level->setSx(2);
    level->setTheta(1);
    level->setPeak(9);
    level->setBackground(9);
    flat.updatePSF(*level);
    for (double value : {level->sx(), level->sy(), level->theta(), level->peak(), level->background(), level->total()})
        EXPECT_EQ(value, 0.0);
    EXPECT_EQ(level->point(), QPointF(30, 30));

    // A lone hot pixel drives both widths towards 0; saturated windows sit above the 64000 floor.
    FITSImage::Plane hot = uniformPlane(64, 64, 300);
    hot[size_t(64 - 30) * 64 + 30] = 65535;
    FITSImage hotPixel(64, 64, std::move(hot));
    FITSImage saturated(64, 64, starPlane(64, 64, {{30, 30, 3, 3, 0, 65535}}, 64500));
    for (FITSImage *frame : {&hotPixel, &saturated}) {
        auto star = FITSStar::starWithX(30, 30, 0);
        frame->updatePSF(*star);
        for (double value : {star->x(), star->y(), star->sx(), star->sy(), star->theta(), star->total()})
            EXPECT_TRUE(std::isfinite(value));
        // Widths reach neither 0 nor a negative value, where the model would be a division by zero.
        EXPECT_GT(star->sy(), 0.0);
        EXPECT_GE(star->sx(), star->sy());
        EXPECT_EQ(star->peak(), 65535.0);
    }
    // The first pass tries sy = 2.6 - 5 x 0.5 = 0.1, so a single pixel fits narrower than that.
    auto single = FITSStar::starWithX(30, 30, 0);
    hotPixel.updatePSF(*single);
    EXPECT_LT(single->sx(), 0.1);
    EXPECT_LT(single->sy(), 0.1);
    FITSImage saturatedCheck(64, 64, starPlane(64, 64, {{30, 30, 3, 3, 0, 65535}}, 64500));
    auto floor = FITSStar::starWithX(30, 30, 0);
    saturatedCheck.updatePSF(*floor);
    EXPECT_EQ(floor->background(), 64000.0);

    FITSImage empty;
    auto untouched = FITSStar::starWithX(30, 30, 0);
    untouched->setSx(2);
    empty.updatePSF(*untouched);
    EXPECT_EQ(untouched->sx(), 0.0);  // an empty image has no room for the window
}

TEST(StarProfile, ColourImagesAreMeasuredOnTheRedPlane)
{
    const GaussianStar truth{32.2, 31.8, 2.2, 1.7, PI / 4, 15000};
    FITSImage image(64, 64, starPlane(64, 64, {truth}, 400), uniformPlane(64, 64, 400), uniformPlane(64, 64, 400));
    const auto star = image.findStar({31, 33}, 5);
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(star->point(), QPointF(32, 32));
    image.updatePSF(*star);
    EXPECT_NEAR(star->x(), truth.x, 0.15);
    EXPECT_NEAR(star->sx(), truth.sx, 0.03);
    EXPECT_NEAR(star->sy(), truth.sy, 0.03);
    // A barely elongated star pins its axis down less tightly.
    EXPECT_NEAR(std::remainder(star->theta() - truth.angle, PI), 0.0, 0.05);
}
