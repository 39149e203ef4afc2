#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace {

constexpr double DEGREE = std::numbers::pi / 180;
const QRgb MAIN_IN_FOCUS = qRgb(0, 255, 0);
const QRgb MAIN_OUT_OF_FOCUS = qRgb(255, 128, 0);
const QRgb SIDE = qRgb(0, 0, 255);

QString card(const QString &keyword, const QString &value)
{
    return (keyword.leftJustified(8, QLatin1Char(' ')) + QStringLiteral("= ") + value).leftJustified(80, QLatin1Char(' '));
}

// Brightness of a Bahtinov pattern at offset (du, dv) from its centre, v downward as in a crop: the
// main spike 7 degrees from the vertical (97 degrees from the u axis) unless `mainAngle` says
// otherwise, the side spikes 20 degrees to either side of it, all through the centre; `shift` moves
// the main spike sideways by that many pixels.
double spikeBrightness(double du, double dv, double shift, double mainAngle = 97 * DEGREE)
{
    struct Spike {
        double angle;
        double offset;
        double peak;
    };
    const Spike spikes[] = {{mainAngle, shift, 250}, {mainAngle - 20 * DEGREE, 0, 160}, {mainAngle + 20 * DEGREE, 0, 160}};
    double brightness = 0;
    for (const Spike &spike : spikes) {
        const double distance = -du * std::sin(spike.angle) + dv * std::cos(spike.angle) - spike.offset;
        brightness = std::max(brightness, spike.peak * std::exp(-distance * distance / (2 * 0.8 * 0.8)));
    }
    return brightness;
}

QImage spikeCrop(int32_t radius, double shift, double mainAngle = 97 * DEGREE)
{
    const int32_t side = 2 * radius + 1;
    QImage crop(side, side, QImage::Format_RGB888);
    for (int32_t v = 0; v < side; ++v) {
        for (int32_t u = 0; u < side; ++u) {
            const auto gray = int(spikeBrightness(u - radius, v - radius, shift, mainAngle));
            crop.setPixel(u, v, qRgb(gray, gray, gray));
        }
    }
    return crop;
}

// Columns of row v that carry the colour, in ascending order.
std::vector<int32_t> columnsWithColour(const QImage &picture, int32_t v, QRgb colour)
{
    std::vector<int32_t> columns;
    for (int32_t u = 0; u < picture.width(); ++u)
        if (picture.pixel(u, v) == colour)
            columns.push_back(u);
    return columns;
}

// The direction of the drawn main spike, from where it leaves the top and bottom rows (crop angles:
// atan2 of the rows it spans over its column change).
double drawnAngle(const QImage &picture, QRgb colour)
{
    const int32_t last = picture.height() - 1;
    const auto top = columnsWithColour(picture, 0, colour);
    const auto bottom = columnsWithColour(picture, last, colour);
    if (top.empty() || bottom.empty())
        return std::nan("");
    return std::atan2(double(last), double(bottom.front() - top.front()));
}

// A gray frame with black 1000 and white 1255, so a sample of 1000 + b shows as b.
std::unique_ptr<FITSImage> stretchedFrame(int32_t width, int32_t height, const std::function<int(int32_t x, int32_t y)> &shown)
{
    FITSImage::Plane plane(size_t(width) * size_t(height));
    for (int32_t row = 0; row < height; ++row)
        for (int32_t column = 0; column < width; ++column)
            plane[size_t(row) * size_t(width) + size_t(column)] = uint16_t(1000 + shown(column, height - 1 - row));
    auto image = std::make_unique<FITSImage>(width, height, std::move(plane));
    image->setBlack(1000);
    image->setWhite(1255);
    return image;
}

// Optics with a critical focus zone of 1000 x 5 / 200 = 25 micrometres.
QStringList opticsCards()
{
    return {card("FOCALLEN", "1000"), card("APERTURE", "200"), card("XPIXSZ", "5"), card("YPIXSZ", "5")};
}

// The error scale of those optics: 0.28125 / F / P with F = 5 and P = 5 um, times
// (tan(20 deg) + 1) x 0.7071 + 1 for side spikes 40 degrees apart.
double micrometresPerPixelOfOptics()
{
    return 1.0 / (((std::tan(20 * DEGREE) + 1) * 0.707106781 + 1) * (0.28125 / 5 / 5));
}

} // namespace

TEST(BahtinovCrop, ShowsTheStretchedSquareAroundThePointWithBlackOutside)
{
    // Every picture point (x, y) shows as 60 + x + 10 y, so each crop pixel tells where it came from.
    const auto image = stretchedFrame(20, 10, [](int32_t x, int32_t y) { return 60 + x + 10 * y; });
    struct Case {
        QPointF centre;
        int32_t radius;
    };
    for (const Case &c : {Case{{12.7, 5.9}, 4}, Case{{0, 0}, 3}, Case{{19.9, 9.2}, 5}}) {
        SCOPED_TRACE(QStringLiteral("centre %1,%2").arg(c.centre.x()).arg(c.centre.y()).toStdString());
        const auto crop = image->bahtinovImage(c.centre, c.radius, false);
        ASSERT_TRUE(crop);
        const int32_t side = 2 * c.radius + 1;
        ASSERT_EQ(crop->size(), QSize(side, side));
        const auto px = int32_t(c.centre.x());
        const auto py = int32_t(c.centre.y());
        for (int32_t v = 0; v < side; ++v) {
            for (int32_t u = 0; u < side; ++u) {
                const int32_t x = px - c.radius + u;
                const int32_t y = py + c.radius - v;
                const int expected = (x >= 0 && x < 20 && y >= 0 && y < 10) ? 60 + x + 10 * y : 0;
                ASSERT_EQ(crop->pixel(u, v), qRgb(expected, expected, expected)) << "u " << u << " v " << v;
            }
        }
    }
}

TEST(BahtinovCrop, DropsFaintValuesClipsBrightOnesAndAveragesColour)
{
    FITSImage gray(4, 1, FITSImage::Plane{1040, 1050, 2000, 65535});
    gray.setBlack(1000);
    gray.setWhite(1255);
    const auto crop = gray.bahtinovImage({1, 0}, 2, false);
    ASSERT_TRUE(crop);
    const std::vector<int> expected = {0, 50, 255, 255};  // no red saturation mark in a crop
    for (int32_t u = 1; u < 5; ++u)
        EXPECT_EQ(crop->pixel(u, 2), qRgb(expected[size_t(u - 1)], expected[size_t(u - 1)], expected[size_t(u - 1)]));

    FITSImage colour(1, 1, {1100}, {1040}, {1200});
    colour.setBlack(1000);
    colour.setWhite(1255);
    const auto colourCrop = colour.bahtinovImage({0, 0}, 1, false);
    ASSERT_TRUE(colourCrop);
    EXPECT_EQ(colourCrop->pixel(1, 1), qRgb(100, 100, 100));  // (100 + 0 + 200) / 3

    // Black point equal to white point: above it white, the rest black.
    FITSImage flat(3, 1, FITSImage::Plane{999, 1000, 1001});
    flat.setBlack(1000);
    flat.setWhite(1000);
    const auto flatCrop = flat.bahtinovImage({1, 0}, 1, false);
    ASSERT_TRUE(flatCrop);
    EXPECT_EQ(flatCrop->pixel(0, 1), qRgb(0, 0, 0));
    EXPECT_EQ(flatCrop->pixel(1, 1), qRgb(0, 0, 0));
    EXPECT_EQ(flatCrop->pixel(2, 1), qRgb(255, 255, 255));
}

TEST(BahtinovCrop, RefusesCentresOutsideTheImageAndImagesWithoutPlanes)
{
    const auto image = stretchedFrame(20, 10, [](int32_t, int32_t) { return 100; });
    for (QPointF centre : {QPointF(-1, 10), QPointF(5, -1), QPointF(20, 5), QPointF(5, 10), QPointF(std::nan(""), 5)})
        EXPECT_FALSE(image->bahtinovImage(centre, 5, false)) << centre.x() << ", " << centre.y();
    // trunc(-0.5) is column 0.
    EXPECT_TRUE(image->bahtinovImage({-0.5, 3}, 5, false));
    FITSImage empty;
    EXPECT_FALSE(empty.bahtinovImage({0, 0}, 5, true));
}

TEST(BahtinovCrop, HalfSizesAreKeptBetweenOneAndOneHundredFifty)
{
    const auto image = stretchedFrame(400, 400, [](int32_t x, int32_t y) { return int(spikeBrightness(x - 200, 200 - y, 1)); });
    struct Case {
        int32_t radius;
        int32_t side;
    };
    for (const Case &c : {Case{-5, 3}, Case{0, 3}, Case{1, 3}, Case{150, 301}, Case{151, 301}, Case{100000, 301}}) {
        SCOPED_TRACE(c.radius);
        const auto crop = image->bahtinovImage({200, 200}, c.radius, true);
        ASSERT_TRUE(crop);
        EXPECT_EQ(crop->size(), QSize(c.side, c.side));
        EXPECT_TRUE(std::isfinite(image->focusError()));
    }
}

TEST(BahtinovAnalysis, FindsTheMainSpikeAndMeasuresItsDistanceFromTheCrossing)
{
    // The nearest candidate to the 97-degree spike runs from (34, 0) to (26, 60): 97.5 degrees.
    struct Case {
        double shift;
        double error;
        QRgb mainColour;
    };
    // The error is the crossing's signed distance from the main spike, negative when the crossing
    // lies to the right of a spike walked from top to bottom.
    for (const Case &c : {Case{0, 0, MAIN_IN_FOCUS}, Case{2, -2, MAIN_OUT_OF_FOCUS}, Case{-2, 2, MAIN_OUT_OF_FOCUS}}) {
        SCOPED_TRACE(c.shift);
        FITSImage image;
        QImage crop = spikeCrop(30, c.shift);
        image.error(crop);
        EXPECT_NEAR(image.focusError(), c.error, 0.1);
        EXPECT_NEAR(drawnAngle(crop, c.mainColour) / DEGREE, 97, 1);
        EXPECT_FALSE(columnsWithColour(crop, 0, SIDE).empty());
        EXPECT_FALSE(columnsWithColour(crop, 60, SIDE).empty());
    }
}

TEST(BahtinovAnalysis, CropOfAFrameFindsTheSameErrorAsThePattern)
{
    // The pattern centred on picture point (80, 50) of a frame; the crop puts it back the right way up.
    const auto frame = stretchedFrame(160, 120, [](int32_t x, int32_t y) { return int(spikeBrightness(x - 80, 50 - y, 2)); });
    const auto crop = frame->bahtinovImage({80.4, 50.6}, 30, true);
    ASSERT_TRUE(crop);
    EXPECT_NEAR(frame->focusError(), -2, 0.1);
    EXPECT_NEAR(drawnAngle(*crop, MAIN_OUT_OF_FOCUS) / DEGREE, 97, 1);

    // A crop without detection clears the error.
    EXPECT_TRUE(frame->bahtinovImage({80, 50}, 30, false));
    EXPECT_EQ(frame->focusError(), 0.0);
}

TEST(BahtinovAnalysis, ConvertsToMicrometresThroughTheCriticalFocusZone)
{
    // Zone = 1000 x 5 / 200 = 25 micrometres.
    const double micrometresPerPixel = micrometresPerPixelOfOptics();
    const QStringList optics = opticsCards();
    struct Case {
        const char *name;
        QStringList binning;
    };
    // Frames without binning cards were taken unbinned: the zone counts them as 1, so must the scale.
    for (const Case &c : {Case{"binning cards of 1", {card("XBINNING", "1"), card("YBINNING", "1")}}, Case{"no binning cards", {}}}) {
        SCOPED_TRACE(c.name);
        FITSImage image;
        image.header() = optics + c.binning;
        ASSERT_DOUBLE_EQ(image.criticalFocusZone(), 25.0);
        QImage shifted = spikeCrop(30, 2);
        image.error(shifted);
        EXPECT_NEAR(image.focusError(), -2 * micrometresPerPixel, 0.03 * 2 * micrometresPerPixel);
        // About 90 um lies outside the zone of 25 um.
        EXPECT_FALSE(columnsWithColour(shifted, 0, MAIN_OUT_OF_FOCUS).empty());

        QImage centred = spikeCrop(30, 0);
        image.error(centred);
        EXPECT_NEAR(image.focusError(), 0, 5);
        EXPECT_FALSE(columnsWithColour(centred, 0, MAIN_IN_FOCUS).empty());
    }
}

TEST(BahtinovAnalysis, MaskTurnedAQuarterTurnConvertsAsUpright)
{
    // A main spike near the horizontal puts one side spike just above 0 degrees and the other just
    // below 180: their angles lie 140 degrees apart, the spikes themselves 40.
    for (double mainAngle : {7 * DEGREE, 173 * DEGREE}) {
        SCOPED_TRACE(mainAngle / DEGREE);
        FITSImage inPixels;
        QImage crop = spikeCrop(30, 2, mainAngle);
        inPixels.error(crop);
        ASSERT_NEAR(std::abs(inPixels.focusError()), 2, 0.1);

        FITSImage inMicrometres;
        inMicrometres.header() = opticsCards();
        QImage again = spikeCrop(30, 2, mainAngle);
        inMicrometres.error(again);
        // The side spikes found lie only about 40 degrees apart: the scale holds to a few percent.
        const double expected = inPixels.focusError() * micrometresPerPixelOfOptics();
        EXPECT_NEAR(inMicrometres.focusError(), expected, 0.03 * std::abs(expected));
    }
}

TEST(BahtinovAnalysis, PatternsWithoutCrossingSideSpikesGiveZero)
{
    struct Case {
        const char *name;
        QImage crop;
    };
    QImage black(41, 41, QImage::Format_RGB888);
    black.fill(Qt::black);
    QImage lone = black.copy();  // a single vertical spike: no line qualifies as a side spike
    for (int32_t v = 0; v < 41; ++v)
        lone.setPixel(20, v, qRgb(200, 200, 200));
    QImage argb = spikeCrop(20, 0).convertToFormat(QImage::Format_ARGB32);
    QImage tiny(2, 2, QImage::Format_RGB888);
    tiny.fill(Qt::white);
    for (Case c : {Case{"black", black}, Case{"one spike", lone}, Case{"two by two", tiny}}) {
        SCOPED_TRACE(c.name);
        FITSImage image;
        image.header() = opticsCards();
        image.error(c.crop);
        EXPECT_EQ(image.focusError(), 0.0);
    }

    // Crops in another pixel format are read and drawn on as well.
    FITSImage image;
    image.error(argb);
    EXPECT_NEAR(image.focusError(), 0, 0.1);
    EXPECT_FALSE(columnsWithColour(argb, 0, MAIN_IN_FOCUS).empty());
}
