#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cstring>
#include <memory>

#include <cmath>
#include <limits>
#include <random>

namespace {

QRgb pixel(const QImage &image, int x, int y)
{
    return image.pixel(x, y) & 0xffffff;
}

} // namespace

TEST(FITSImageStatistics, LookAtEveryThirdPixelOnly)
{
    FITSImage flat(10, 10, FITSImage::Plane(100, 1000));
    EXPECT_EQ(flat.min(), 1000.0);
    EXPECT_EQ(flat.max(), 1000.0);
    EXPECT_EQ(flat.autoBlack(), 1000.0);
    EXPECT_EQ(flat.autoWhite(), 1000.0);

    FITSImage three(3, 1, {100, 200, 300});
    EXPECT_EQ(three.min(), 100.0);
    EXPECT_EQ(three.max(), 100.0);
    EXPECT_EQ(three.average(), 100.0);

    FITSImage square(2, 2, {1000, 1000, 1000, 1000});
    EXPECT_EQ(square.average(), 1000.0) << "two sampled pixels of four: their mean, not 3 x sum / 4";
}

TEST(FITSImageStatistics, AutomaticPointsCutOffThreeTenthsOfAPercentAtEachEnd)
{
    // 3000 pixels, threshold 9; the unsampled pixels are 65535 and must not count.
    FITSImage::Plane plane(3000, 65535);
    size_t sampled = 0;
    auto put = [&](int count, uint16_t value) {
        for (int i = 0; i < count; ++i, ++sampled)
            plane[sampled * 3] = value;
    };
    put(5, 0);
    put(20, 100);
    put(970, 900);
    put(5, 1000);
    FITSImage image(3000, 1, std::move(plane));
    EXPECT_EQ(image.min(), 0.0);
    EXPECT_EQ(image.max(), 1000.0);
    EXPECT_DOUBLE_EQ(image.average(), (20 * 100 + 970 * 900 + 5 * 1000) / 1000.0);
    EXPECT_EQ(image.autoBlack(), 100.0);
    EXPECT_EQ(image.autoWhite(), 900.0);
}

TEST(FITSImageStatistics, HistogramPictureIsFilledUpToSixtySevenPoints)
{
    // Bin width 60: the sampled values 0, 420 and 840 fill bins 0, 7 and 14, the first three columns.
    const uint16_t values[] = {0, 420, 840};
    FITSImage::Plane plane(3000);
    for (size_t i = 0; i < plane.size(); i += 3)
        plane[i] = values[(i / 3) % 3];
    plane[0] = 60000;
    FITSImage image(60, 50, std::move(plane));
    auto picture = image.histogramImage();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size(), QSize(143, 70));
    // The tallest columns reach 67 points above the bottom edge.
    EXPECT_EQ(qAlpha(picture->pixel(1, 69)), 255) << "filled at the bottom";
    EXPECT_GT(qAlpha(picture->pixel(1, 4)), 0) << "filled up to row 70 - 67 - 1";
    EXPECT_EQ(qAlpha(picture->pixel(1, 1)), 0) << "empty above 67 points";
    EXPECT_EQ(qAlpha(picture->pixel(70, 30)), 0) << "an empty middle column stays empty";
    EXPECT_EQ(qGray(picture->pixel(1, 69)), 0) << "filled in black";

    FITSImage none;
    none.histogram();
    EXPECT_FALSE(none.histogramImage());
}

TEST(FITSImageRendering, StretchesBetweenBlackAndWhiteAndMarksSaturation)
{
    FITSImage gray(5, 1, {1100, 900, 2000, 65535, 1000});
    gray.setBlack(1000);
    gray.setWhite(1255);
    auto rendering = gray.image();
    ASSERT_TRUE(rendering);
    EXPECT_EQ(rendering->size(), QSize(5, 1));
    EXPECT_EQ(pixel(*rendering, 0, 0), qRgb(100, 100, 100) & 0xffffff);
    EXPECT_EQ(pixel(*rendering, 1, 0), 0u);
    EXPECT_EQ(pixel(*rendering, 2, 0), qRgb(255, 255, 255) & 0xffffff);
    EXPECT_EQ(pixel(*rendering, 3, 0), qRgb(255, 0, 0) & 0xffffff);
    EXPECT_EQ(pixel(*rendering, 4, 0), 0u);

    FITSImage colour(1, 1, {65535}, {1100}, {900});
    colour.setBlack(1000);
    colour.setWhite(1255);
    rendering = colour.image();
    ASSERT_TRUE(rendering);
    EXPECT_EQ(pixel(*rendering, 0, 0), qRgb(255, 100, 0) & 0xffffff) << "no saturation mark in colour";

    EXPECT_FALSE(FITSImage().image());
}

TEST(FITSImageRendering, UniformStretchIsAThresholdAtTheBlackPoint)
{
    FITSImage image(3, 1, {499, 500, 501});
    image.setBlack(500);
    image.setWhite(500);
    auto rendering = image.image();
    ASSERT_TRUE(rendering);
    EXPECT_EQ(qRed(rendering->pixel(0, 0)), 0);
    EXPECT_EQ(qRed(rendering->pixel(1, 0)), 0);
    EXPECT_EQ(qRed(rendering->pixel(2, 0)), 255);
}

TEST(FITSImageRendering, FirstPlaneRowIsTheTopRowAndEarlierRenderingsStayIntact)
{
    FITSImage image(1, 2, {0, 255});
    image.setBlack(0);
    image.setWhite(255);
    auto first = image.image();
    ASSERT_TRUE(first);
    EXPECT_EQ(qRed(first->pixel(0, 0)), 0);
    EXPECT_EQ(qRed(first->pixel(0, 1)), 255);
    image.setWhite(510);
    auto second = image.image();
    ASSERT_TRUE(second);
    EXPECT_EQ(qRed(second->pixel(0, 1)), 128);
    EXPECT_EQ(qRed(first->pixel(0, 1)), 255) << "a rendering still held is not overwritten";
}

TEST(FITSImageRendering, ReadoutCountsRowsFromTheBottom)
{
    FITSImage gray(4, 3, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23});
    struct Case {
        QPointF point;
        QString text;
    };
    const std::vector<Case> cases{
        {{0.7, 0}, "[0, 0] = 20"},
        {{-0.5, 0}, "[0, 0] = 20"},
        {{3.9, 2.9}, "[3, 2] = 3"},
        {{1, 1}, "[1, 1] = 11"},
        {{4, 0}, ""},
        {{0, 3}, ""},
        {{-1, 0}, ""},
        {{std::nan(""), 0}, ""},
        {{0, std::nan("")}, ""},
        {{std::numeric_limits<double>::infinity(), 0}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gray.value(c.point), c.text) << c.point.x() << ", " << c.point.y();

    FITSImage colour(1, 1, {1}, {2}, {3});
    EXPECT_EQ(colour.value({0, 0}), "[0, 0] = 1:2:3");
    EXPECT_EQ(FITSImage().value({0, 0}), "");
}

TEST(FITSImageRendering, MarkerList)
{
    FITSImage image(4, 4, FITSImage::Plane(16, 0));
    image.addMarker({1, 1});
    image.addMarker({2, 2});
    EXPECT_EQ(image.markers().size(), 2u);
    image.setMarker({3, 3});
    ASSERT_EQ(image.markers().size(), 1u);
    EXPECT_EQ(image.markers().front(), QPointF(3, 3));
    image.clearMarkers();
    EXPECT_TRUE(image.markers().empty());
}

TEST(FITSImageRendering, ScaledRenderingDrawsMarkerFrameAndCrosshairInPictureCoordinates)
{
    FITSImage image(100, 50, FITSImage::Plane(5000, 0));
    image.setBlack(0);
    image.setWhite(255);
    FITSImage::setMarkerColor(QColor(255, 0, 255), 8.0);
    FITSImage::setCrosshairColor(QColor(0, 0, 255));
    image.setMarker({10, 20});
    auto picture = image.imageScaledBy(2.0);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->size(), QSize(200, 100));
    // Marker centre (21, 39) counted from the bottom is Qt's row 100 - 39 = 61.
    const QRgb magenta = qRgb(255, 0, 255) & 0xffffff;
    EXPECT_EQ(pixel(*picture, 21 - 5, 61), magenta) << "left tick";
    EXPECT_EQ(pixel(*picture, 21 + 5, 61), magenta) << "right tick";
    EXPECT_EQ(pixel(*picture, 21, 61 - 5), magenta) << "upper tick";
    EXPECT_EQ(pixel(*picture, 21, 61 + 5), magenta) << "lower tick";
    EXPECT_EQ(pixel(*picture, 21, 61), 0u) << "the centre stays clear";
    EXPECT_EQ(pixel(*picture, 21 - 10, 61), 0u) << "ticks end at the tick length";
    EXPECT_EQ(pixel(*picture, 21 + 5, 100 - 61), 0u) << "not mirrored";

    image.clearMarkers();
    image.setFrame(QRectF(10, 5, 20, 10));   // lower-left corner (10, 5) in picture coordinates
    image.setCrosshair(true);
    picture = image.imageScaledBy(2.0);
    ASSERT_TRUE(picture);
    const QRgb green = qRgb(0, 255, 0) & 0xffffff;
    // Scaled frame spans x 20..60 and, from the bottom, y 10..30: Qt rows 70..89.
    EXPECT_EQ(pixel(*picture, 40, 89), green) << "bottom edge inside the rectangle";
    EXPECT_EQ(pixel(*picture, 40, 70), green) << "top edge inside the rectangle";
    EXPECT_EQ(pixel(*picture, 20, 80), green) << "left edge";
    EXPECT_EQ(pixel(*picture, 59, 80), green) << "right edge";
    EXPECT_EQ(pixel(*picture, 40, 80), 0u) << "not filled";
    EXPECT_EQ(pixel(*picture, 40, 69), 0u) << "nothing outside";
    const QRgb blue = qRgb(0, 0, 255) & 0xffffff;
    EXPECT_EQ(pixel(*picture, 5, 50), blue) << "crosshair from the left edge";
    EXPECT_EQ(pixel(*picture, 100, 95), blue) << "crosshair from the bottom edge";
    EXPECT_EQ(pixel(*picture, 100, 50), 0u) << "the crosshair leaves the centre free";
    EXPECT_EQ(pixel(*picture, 95, 50), 0u) << "ten points short of the centre";

    FITSImage::setMarkerColor(QColor(255, 128, 0), 10.0);
    FITSImage::setCrosshairColor(QColor(0, 255, 0));
    EXPECT_FALSE(FITSImage().imageScaledBy(2.0));
    for (double scale : {std::nan(""), std::numeric_limits<double>::infinity(), 1e12})
        EXPECT_FALSE(image.imageScaledBy(scale)) << scale;
}

namespace {

// Noise with saturated pixels, so that every level and the red saturation mark occur.
FITSImage::Plane noisyPlane(int width, int height, unsigned seed)
{
    FITSImage::Plane plane(size_t(width) * size_t(height));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 70000);
    for (uint16_t &sample : plane)
        sample = uint16_t(std::min(level(random), 65535));
    return plane;
}

// The rendering as the painter scales it: the full 8-bit picture drawn into the scaled size.
QImage paintedScaled(FITSImage &image, double scale)
{
    const QImage full = *image.image();
    QImage picture(std::max(1, int(std::lround(image.width() * scale))), std::max(1, int(std::lround(image.height() * scale))),
                   QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.drawImage(QRectF(0, 0, image.width() * scale, image.height() * scale), full);
    return picture;
}

struct SamplingCase {
    int width;
    int height;
    double scale;
    bool colour;
};

class SampledRendering : public ::testing::TestWithParam<SamplingCase> {};

} // namespace

TEST_P(SampledRendering, PicksThePixelsThePainterPicks)
{
    const SamplingCase c = GetParam();
    std::unique_ptr<FITSImage> image;
    if (c.colour)
        image = std::make_unique<FITSImage>(c.width, c.height, noisyPlane(c.width, c.height, 1), noisyPlane(c.width, c.height, 2),
                                            noisyPlane(c.width, c.height, 3));
    else
        image = std::make_unique<FITSImage>(c.width, c.height, noisyPlane(c.width, c.height, 4));
    image->setBlack(5000);
    image->setWhite(60000);
    const std::optional<QImage> sampled = image->renderingScaledBy(c.scale);
    ASSERT_TRUE(sampled);
    const QImage painted = paintedScaled(*image, c.scale);
    ASSERT_EQ(sampled->size(), painted.size());
    ASSERT_EQ(sampled->format(), painted.format());
    for (int y = 0; y < painted.height(); ++y)
        ASSERT_EQ(0, std::memcmp(sampled->constScanLine(y), painted.constScanLine(y), size_t(painted.width()) * 4)) << "row " << y;
}

INSTANTIATE_TEST_SUITE_P(Scales, SampledRendering,
                         ::testing::Values(SamplingCase{3000, 2000, 1.0 / 3.0, false},   // fitted into 1000 x 800
                                           SamplingCase{3000, 2000, 1.0, false},         // actual size, on threads
                                           SamplingCase{2600, 90, 0.887161746, false},   // lines longer than 2048
                                           SamplingCase{601, 401, 0.5, false},
                                           SamplingCase{333, 222, 0.125, false},
                                           SamplingCase{1592, 64, 0.878768844, false},
                                           SamplingCase{300, 200, 0.37, true}));

TEST(SampledRendering, RefusesScalesItCannotSample)
{
    FITSImage image(10, 10, FITSImage::Plane(100, 7));
    for (double scale : {0.0, -0.5, 1.5, std::nan("")})
        EXPECT_FALSE(image.renderingScaledBy(scale)) << scale;
    EXPECT_FALSE(FITSImage().renderingScaledBy(0.5));
}

TEST(FITSImageStatistics, ThreadedPassesAgreeWithOnePlainPass)
{
    // 6.3 megapixels: over two million sampled pixels, enough to be shared among threads.
    const int width = 3000, height = 2100;
    FITSImage::Plane plane = noisyPlane(width, height, 9);
    uint16_t smallest = 65535, largest = 0;
    double sum = 0;
    size_t sampled = 0;
    for (size_t i = 0; i < plane.size(); i += 3, ++sampled) {
        smallest = std::min(smallest, plane[i]);
        largest = std::max(largest, plane[i]);
        sum += plane[i];
    }
    const float binWidth = (float(largest) - float(smallest)) / 1000.0f;
    std::vector<int64_t> bins(1001);
    for (size_t i = 0; i < plane.size(); i += 3)
        ++bins[size_t(std::clamp(std::lround((float(plane[i]) - float(smallest)) / binWidth), 0L, 1000L))];
    const int64_t threshold = int64_t(0.003 * double(plane.size()));
    int64_t total = 0;
    int black = 0;
    while ((total += bins[size_t(black)]) <= threshold)
        ++black;
    total = 0;
    int white = 1000;
    while ((total += bins[size_t(white)]) <= threshold)
        --white;

    FITSImage image(width, height, std::move(plane));
    EXPECT_EQ(image.min(), smallest);
    EXPECT_EQ(image.max(), largest);
    EXPECT_EQ(image.average(), sum / double(sampled));
    EXPECT_EQ(image.autoBlack(), double(float(black) * binWidth) + smallest);
    EXPECT_EQ(image.autoWhite(), double(float(white) * binWidth) + smallest);
}
