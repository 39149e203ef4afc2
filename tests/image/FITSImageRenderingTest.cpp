/*
 * Checks FITSImage from the outside: statistics drawn from every third sample, the histogram
 * picture, the black-to-white stretch with its red saturation mark, the readout text, markers, and
 * scaled renderings with marker, frame and crosshair overlays. Reduced renderings are compared
 * byte for byte with averagedByHand, which averages by hand and then lets a small FITSImage of the
 * means do the stretching, so only the averaging is under test. Marker and crosshair colours are
 * static, so a test that changes them sets them back to (255, 128, 0) with length 10 and green
 * before it ends. Pixels are compared with alpha masked off.
 */
#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

// Drops the alpha byte so results compare with qRgb(...) & 0xffffff whatever alpha the rendering
// format carries.
QRgb pixel(const QImage &image, int x, int y)
{
    return image.pixel(x, y) & 0xffffff;
}

} // namespace

// Only the samples at indices 0, 3, 6, ... count: the 3 x 1 image shows only 100 at index 0, so
// min, max and average are all 100, and the 2 x 2 image shows only indices 0 and 3.
TEST(FITSImageStatistics, LookAtEveryThirdPixelOnly)
{
    // All 100 samples equal 1000, so the automatic black and white points collapse onto that
    // single value.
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

// Worked case: 1000 of the 3000 samples are seen and the threshold is 0.003 x 3000 = 9, taken from
// all samples. With min 0 and max 1000 each bin is one level wide. From below, the 5 zeros stay
// within 9 but adding the 20 at 100 gives 25, so black is 100. From above, the 5 at 1000 stay
// within 9 and the 970 at 900 pass it, so white is 900.
TEST(FITSImageStatistics, AutomaticPointsCutOffThreeTenthsOfAPercentAtEachEnd)
{
    // 3000 pixels, threshold 9; the unsampled pixels are 65535 and must not count.
    FITSImage::Plane plane(3000, 65535);
    // Counts the sampled slots written so far; put fills the next count of them, each at index
    // sampled x 3.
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
    // The zeros add nothing, so the other sampled values are summed and divided by all 1000
    // sampled.
    EXPECT_DOUBLE_EQ(image.average(), (20 * 100 + 970 * 900 + 5 * 1000) / 1000.0);
    EXPECT_EQ(image.autoBlack(), 100.0);
    EXPECT_EQ(image.autoWhite(), 900.0);
}

// Expected picture: 143 x 70 points, with black columns growing up from the bottom row.
TEST(FITSImageStatistics, HistogramPictureIsFilledUpToSixtySevenPoints)
{
    // Bin width 60: the sampled values 0, 420 and 840 fill bins 0, 7 and 14, the first three columns.
    const uint16_t values[] = {0, 420, 840};
    FITSImage::Plane plane(3000);
    for (size_t i = 0; i < plane.size(); i += 3)
        plane[i] = values[(i / 3) % 3];
    // Replaces the first sampled 0 with 60000, making the range 0..60000 so the bins come out 60
    // wide; 0 is still sampled at index 9.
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

    // A default image has no samples; histogram() on it must not fail and histogramImage() must
    // stay empty.
    FITSImage none;
    none.histogram();
    EXPECT_FALSE(none.histogramImage());
}

// Black 1000 and white 1255 span 255 levels, so a sample maps to sample - 1000. 1100 gives 100,
// 900 and 1000 clamp to 0, and 2000 clamps to 255. In a gray image 65535 is drawn pure red instead
// of white.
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

    // The planes are red, green, blue: 65535 in red renders 255 without the mark, green 1100
    // renders 100 and blue 900 renders 0.
    FITSImage colour(1, 1, {65535}, {1100}, {900});
    colour.setBlack(1000);
    colour.setWhite(1255);
    rendering = colour.image();
    ASSERT_TRUE(rendering);
    EXPECT_EQ(pixel(*rendering, 0, 0), qRgb(255, 100, 0) & 0xffffff) << "no saturation mark in colour";

    // An image without samples has no rendering.
    EXPECT_FALSE(FITSImage().image());
}

// With black equal to white the range is zero: samples at or below 500 render 0, anything above
// renders 255.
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

// Plane row 0 becomes Qt row 0 at the top. Raising white to 510 halves the slope, so 255 maps to
// 255 x 255 / 510 = 127.5, expected as 128. The first QImage is still held and must keep 255, so a
// new rendering must not write into its pixels.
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

// The readout takes x from the left and y from the bottom, drops the fraction, and shows "[x, y] =
// value" from plane row height - 1 - y. In this 4 x 3 image (0.7, 0) reads the last plane row, 20,
// and (3.9, 2.9) reads plane row 0, column 3, value 3. An x of -0.5 still reads column 0, while -1
// is outside. Points past the edges, NaN and infinity give an empty string.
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

    // A colour pixel reads as red:green:blue; an image without samples reads empty.
    FITSImage colour(1, 1, {1}, {2}, {3});
    EXPECT_EQ(colour.value({0, 0}), "[0, 0] = 1:2:3");
    EXPECT_EQ(FITSImage().value({0, 0}), "");
}

// addMarker appends, setMarker leaves only the one point given, and clearMarkers empties the list.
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

// Scaling by 2 turns 100 x 50 into 200 x 100. The magenta marker with tick length 8 is four ticks
// around its centre. Pixels 5 points away are lit, while the centre and pixels 10 points away are
// not. The pixel mirrored about the middle row stays clear, which shows that y counts from the
// bottom.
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
    // The frame is a green outline inside its scaled rectangle: columns 20 and 59 and rows 70 and
    // 89 are lit, while row 69 and the middle are not.
    const QRgb green = qRgb(0, 255, 0) & 0xffffff;
    // Scaled frame spans x 20..60 and, from the bottom, y 10..30: Qt rows 70..89.
    EXPECT_EQ(pixel(*picture, 40, 89), green) << "bottom edge inside the rectangle";
    EXPECT_EQ(pixel(*picture, 40, 70), green) << "top edge inside the rectangle";
    EXPECT_EQ(pixel(*picture, 20, 80), green) << "left edge";
    EXPECT_EQ(pixel(*picture, 59, 80), green) << "right edge";
    EXPECT_EQ(pixel(*picture, 40, 80), 0u) << "not filled";
    EXPECT_EQ(pixel(*picture, 40, 69), 0u) << "nothing outside";
    // The crosshair runs in blue from the edges toward the centre (100, 50) and stops 10 points
    // short, so (95, 50) stays clear.
    const QRgb blue = qRgb(0, 0, 255) & 0xffffff;
    EXPECT_EQ(pixel(*picture, 5, 50), blue) << "crosshair from the left edge";
    EXPECT_EQ(pixel(*picture, 100, 95), blue) << "crosshair from the bottom edge";
    EXPECT_EQ(pixel(*picture, 100, 50), 0u) << "the crosshair leaves the centre free";
    EXPECT_EQ(pixel(*picture, 95, 50), 0u) << "ten points short of the centre";

    // Back to the colours the other tests start from.
    FITSImage::setMarkerColor(QColor(255, 128, 0), 10.0);
    FITSImage::setCrosshairColor(QColor(0, 255, 0));
    // No picture for an image without samples, nor for a scale that is NaN, infinite or 1e12.
    EXPECT_FALSE(FITSImage().imageScaledBy(2.0));
    for (double scale : {std::nan(""), std::numeric_limits<double>::infinity(), 1e12})
        EXPECT_FALSE(image.imageScaledBy(scale)) << scale;
}

namespace {

// Noise over most of the range with a saturated sample now and then, so that every level occurs and
// some reduced pixels are marked while most are not.
FITSImage::Plane noisyPlane(int width, int height, unsigned seed)
{
    // Seeded mt19937, so a seed always yields the same plane. rare draws 0..499, so each sample
    // has a 1 in 500 chance of being 65535.
    FITSImage::Plane plane(size_t(width) * size_t(height));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 60000);
    std::uniform_int_distribution<int> rare(0, 499);
    for (uint16_t &sample : plane)
        sample = rare(random) == 0 ? 65535 : uint16_t(level(random));
    return plane;
}

// The reduced rendering worked out the plain way: every sample adds to the picture pixel its centre
// falls in; the means are stretched by the image's own full-size rendering.
QImage averagedByHand(const std::vector<const FITSImage::Plane *> &planes, int width, int height, double scale,
                      double black, double white)
{
    // The picture is the frame size times the scale, rounded and at least 1: 601 x 401 at 0.37
    // gives 222 x 148, and 5 x 3 at 0.1 gives 1 x 1.
    const int pictureWidth = std::max(1, int(std::lround(width * scale)));
    const int pictureHeight = std::max(1, int(std::lround(height * scale)));
    const size_t pictureSize = size_t(pictureWidth) * size_t(pictureHeight);
    std::vector<std::vector<uint64_t>> sums(planes.size(), std::vector<uint64_t>(pictureSize));
    std::vector<uint64_t> counts(pictureSize);
    std::vector<bool> saturated(pictureSize);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Each sample goes to the picture pixel holding its centre. At 0.37, sample 600 has
            // its centre at 600.5 x 0.37 = 222.19, which floors to 222. That lies past a 222-wide
            // picture, so the sample is left out.
            const int px = int(std::floor((x + 0.5) * scale));
            const int py = int(std::floor((y + 0.5) * scale));
            if (px >= pictureWidth || py >= pictureHeight)
                continue;   // beyond a picture rounded down
            // Picture and plane are both row-major with y = 0 first, so plane row 0 lands in
            // picture row 0.
            const size_t target = size_t(py) * size_t(pictureWidth) + size_t(px);
            const size_t source = size_t(y) * size_t(width) + size_t(x);
            for (size_t p = 0; p < planes.size(); ++p)
                sums[p][target] += (*planes[p])[source];
            // Saturation looks at the first plane only, and only gray pictures use it below.
            saturated[target] = saturated[target] || (*planes[0])[source] == 65535;
            ++counts[target];
        }
    std::vector<FITSImage::Plane> means(planes.size(), FITSImage::Plane(pictureSize));
    for (size_t t = 0; t < pictureSize; ++t)
        for (size_t p = 0; p < planes.size(); ++p)
            means[p][t] = counts[t] ? uint16_t((sums[p][t] + counts[t] / 2) / counts[t]) : 0;
    const bool colour = planes.size() == 3;
    // The means are stretched by a FITSImage of their own, so the expected picture uses the same
    // stretch code as the reduced one, and a mismatch points at the averaging.
    FITSImage reduced = colour ? FITSImage(pictureWidth, pictureHeight, means[0], means[1], means[2])
                               : FITSImage(pictureWidth, pictureHeight, means[0]);
    reduced.setBlack(black);
    reduced.setWhite(white);
    // Converted to RGB32, four bytes a pixel, the layout compared with memcmp; the reduced
    // rendering must have the same format.
    QImage picture = reduced.image()->convertToFormat(QImage::Format_RGB32);
    // A gray picture pixel that took in any 65535 sample is red, whatever its mean.
    for (size_t t = 0; t < pictureSize; ++t)
        if (!colour && saturated[t])
            picture.setPixel(int(t % size_t(pictureWidth)), int(t / size_t(pictureWidth)), qRgb(255, 0, 0));
    return picture;
}

// One reduction to test: frame size, scale and whether the frame has three planes.
struct ReductionCase {
    int width;
    int height;
    double scale;
    bool colour;
};

// Lets gtest print a case readably, such as "601 x 401 gray at 0.37", in its failure output.
void PrintTo(const ReductionCase &c, std::ostream *out)
{
    *out << c.width << " x " << c.height << (c.colour ? " colour" : " gray") << " at " << c.scale;
}

class ReducedRendering : public ::testing::TestWithParam<ReductionCase> {};

} // namespace

// Builds one noisy plane per channel from seeds 1 to 3, stretches 5000..60000, and demands that
// renderingScaledBy match averagedByHand byte for byte in every row. Any difference in box edges,
// rounding or saturation marks fails.
TEST_P(ReducedRendering, ShowsTheMeanOfTheSamplesEachPixelCovers)
{
    const ReductionCase c = GetParam();
    std::vector<FITSImage::Plane> planes;
    for (unsigned seed = 1; seed <= (c.colour ? 3u : 1u); ++seed)
        planes.push_back(noisyPlane(c.width, c.height, seed));
    // The pointers are taken only after every push_back, so no reallocation can move the planes
    // under them.
    std::vector<const FITSImage::Plane *> planePointers;
    for (const FITSImage::Plane &plane : planes)
        planePointers.push_back(&plane);
    std::unique_ptr<FITSImage> image = c.colour ? std::make_unique<FITSImage>(c.width, c.height, planes[0], planes[1], planes[2])
                                                : std::make_unique<FITSImage>(c.width, c.height, planes[0]);
    image->setBlack(5000);
    image->setWhite(60000);
    const std::optional<QImage> reduced = image->renderingScaledBy(c.scale);
    ASSERT_TRUE(reduced);
    const QImage expected = averagedByHand(planePointers, c.width, c.height, c.scale, 5000, 60000);
    ASSERT_EQ(reduced->size(), expected.size());
    ASSERT_EQ(reduced->format(), expected.format());
    // Compared row by row, width x 4 bytes each, so any padding after a QImage row is not
    // compared.
    for (int y = 0; y < expected.height(); ++y)
        ASSERT_EQ(0, std::memcmp(reduced->constScanLine(y), expected.constScanLine(y), size_t(expected.width()) * 4))
            << "row " << y;
}

// At scale 1.0 each sample is its own box, so the reduced picture must equal the full-size
// rendering.
INSTANTIATE_TEST_SUITE_P(Scales, ReducedRendering,
                         ::testing::Values(ReductionCase{3000, 2000, 1.0 / 3.0, false},   // fitted into 1000 x 800, on threads
                                           ReductionCase{3000, 2000, 1.0, false},         // actual size: pixel for pixel
                                           ReductionCase{2600, 90, 0.887161746, false},   // boxes of one and two pixels
                                           ReductionCase{601, 401, 0.5, false},
                                           ReductionCase{601, 401, 0.37, false},          // picture rounded down
                                           ReductionCase{333, 222, 0.125, false},
                                           ReductionCase{5, 3, 0.1, false},               // one pixel for the whole frame
                                           ReductionCase{300, 200, 0.37, true},           // no saturation mark in colour
                                           ReductionCase{300, 200, 1.0, true}));

namespace {

// Level of a gray picture pixel (red is 255 for a saturated one, so the tests keep stars below 65535).
int level(const QImage &picture, int x, int y)
{
    return qGreen(picture.pixel(x, y));
}

} // namespace

// Fills 400 x 400 with normal noise, then adds gaussian stars peaking 3000 above it and reduces by
// 4. Each star's picture pixel must be brighter than 99 % of the pixels away from stars. Then each
// star is found from a click, and its marker must land on the star's picture pixel.
TEST(ReducedRendering, StarsStandOutOfNoiseThatFillsTheStretch)
{
    // Noise as wide as half the stretch range, so every full-size pixel is a random level, and stars
    // of sigma 1.5 px that a reduction by 4 must keep.
    const int width = 400, height = 400, reduction = 4;
    FITSImage::Plane plane(size_t(width) * height);
    std::mt19937 random(27);
    std::normal_distribution<double> noise(1000.0, 400.0);
    for (uint16_t &sample : plane)
        sample = uint16_t(std::clamp(noise(random), 0.0, 60000.0));
    // Picture pixels of the stars; each star sits in the middle of the 4 x 4 samples of its pixel.
    const std::vector<QPoint> stars{{10, 10}, {50, 20}, {80, 75}, {25, 60}, {60, 45}};
    for (const QPoint star : stars) {
        // Samples 4s to 4s + 3 form the star's box, so 4s + 1.5 is the box middle: star x 10 puts
        // the centre at 41.5.
        const double cx = star.x() * reduction + 1.5, cy = star.y() * reduction + 1.5;
        // Eight samples each way reach past five sigma; star (10, 10) spans samples 33..49, all
        // inside the frame.
        for (int y = int(cy) - 8; y <= int(cy) + 8; ++y)
            for (int x = int(cx) - 8; x <= int(cx) + 8; ++x) {
                const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                uint16_t &sample = plane[size_t(y) * width + size_t(x)];
                // Capped at 60000 so no sample becomes 65535 and no star pixel turns red.
                sample = uint16_t(std::min(60000.0, sample + 3000.0 * std::exp(-r2 / (2 * 1.5 * 1.5))));
            }
    }
    FITSImage image(width, height, std::move(plane));
    image.setBlack(600);
    image.setWhite(1400);
    const std::optional<QImage> picture = image.imageScaledBy(1.0 / reduction);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->size(), QSize(width / reduction, height / reduction));

    std::vector<int> background;
    for (int y = 0; y < picture->height(); ++y)
        for (int x = 0; x < picture->width(); ++x) {
            // A pixel within one picture pixel of a star, diagonals included, is left out of the
            // background.
            const bool nearStar = std::any_of(stars.begin(), stars.end(), [&](QPoint star) {
                return std::abs(star.x() - x) <= 1 && std::abs(star.y() - y) <= 1;
            });
            if (!nearStar)
                background.push_back(level(*picture, x, y));
        }
    std::sort(background.begin(), background.end());
    // Index size x 99 / 100 of the sorted levels: only about one background pixel in a hundred is
    // brighter.
    const int percentile99 = background[background.size() * 99 / 100];
    for (const QPoint star : stars)
        EXPECT_GT(level(*picture, star.x(), star.y()), percentile99) << "star at " << star.x() << ", " << star.y();

    // A click's star, found on the frame, has its marker centred on the star's screen pixel.
    FITSImage::setMarkerColor(QColor(255, 0, 255), 10.0);
    for (const QPoint star : stars) {
        // The click is in frame coordinates with y from the bottom: star (10, 10) becomes (42, 400
        // - 42 = 358).
        const QPointF clicked((star.x() + 0.5) * reduction, height - (star.y() + 0.5) * reduction);
        // Searches within 5 of the click; the marker goes at the point the found star reports, not
        // at the click.
        const std::shared_ptr<FITSStar> found = image.findStar(clicked, 5);
        ASSERT_TRUE(found) << "star at " << star.x() << ", " << star.y();
        image.addMarker(found->point());
    }
    const std::optional<QImage> marked = image.imageScaledBy(1.0 / reduction);
    // The colour is restored before the ASSERT below, which would otherwise skip the reset on
    // failure.
    FITSImage::setMarkerColor(QColor(255, 128, 0), 10.0);
    ASSERT_TRUE(marked);
    const QRgb magenta = qRgb(255, 0, 255) & 0xffffff;
    // In Qt coordinates, the ticks 5 points around each star pixel must be magenta. This shows
    // that a marker placed from a bottom-up frame point lands on the top-down picture pixel the
    // star was built in.
    for (const QPoint star : stars)
        for (const QPoint tick : {QPoint(-5, 0), QPoint(5, 0), QPoint(0, -5), QPoint(0, 5)})
            EXPECT_EQ(marked->pixel(star + tick) & 0xffffff, magenta)
                << "tick " << tick.x() << ", " << tick.y() << " of the star at " << star.x() << ", " << star.y();
}

// A flat 1100 frame must render level 100 everywhere at 0.3, whatever box sizes the reduction
// uses.
TEST(ReducedRendering, FlatFrameRendersFlatAndOneSaturatedSampleMarksItsPixel)
{
    // Scale 0.3 gives boxes of three and four samples a side: a flat frame must not show them.
    FITSImage flat(100, 70, FITSImage::Plane(7000, 1100));
    flat.setBlack(1000);
    flat.setWhite(1255);
    std::optional<QImage> picture = flat.renderingScaledBy(0.3);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->size(), QSize(30, 21));
    for (int y = 0; y < picture->height(); ++y)
        for (int x = 0; x < picture->width(); ++x)
            ASSERT_EQ(picture->pixel(x, y) & 0xffffff, qRgb(100, 100, 100) & 0xffffff) << x << ", " << y;

    // One saturated sample in the 4 x 4 block of picture pixel (1, 1), away from the block's middle.
    FITSImage::Plane plane(64, 1100);
    // Plane row 4, column 7: at 0.25, floor(4.5 x 0.25) = 1 and floor(7.5 x 0.25) = 1, so this is
    // picture pixel (1, 1). The box mean, (15 x 1100 + 65535) / 16 ≈ 5127, would render white, so
    // red can only come from the mark.
    plane[4 * 8 + 7] = 65535;
    FITSImage block(8, 8, std::move(plane));
    block.setBlack(1000);
    block.setWhite(1255);
    picture = block.imageScaledBy(0.25);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->size(), QSize(2, 2));
    EXPECT_EQ(picture->pixel(1, 1) & 0xffffff, qRgb(255, 0, 0) & 0xffffff) << "the block with the 65535 sample";
    for (const QPoint other : {QPoint(0, 0), QPoint(1, 0), QPoint(0, 1)})
        EXPECT_EQ(picture->pixel(other) & 0xffffff, qRgb(100, 100, 100) & 0xffffff) << other.x() << ", " << other.y();
}

// renderingScaledBy takes only scales in (0, 1]: zero, negative, above one and NaN give nothing,
// as does an image without samples. imageScaledBy above accepts 2.0.
TEST(ReducedRendering, RefusesScalesOutsideZeroToOne)
{
    FITSImage image(10, 10, FITSImage::Plane(100, 7));
    for (double scale : {0.0, -0.5, 1.5, std::nan("")})
        EXPECT_FALSE(image.renderingScaledBy(scale)) << scale;
    EXPECT_FALSE(FITSImage().renderingScaledBy(0.5));
}

// Recomputes every statistic in one sequential pass and demands exact equality over 6.3 million
// samples, so sharing the work among threads must not change any result, down to the last bit of
// the average.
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
    // 1000 bin widths across the sampled range, in float. A sample's bin is its rounded offset
    // divided by the width, giving 1001 bins with min in bin 0 and max in bin 1000.
    const float binWidth = (float(largest) - float(smallest)) / 1000.0f;
    std::vector<int64_t> bins(1001);
    for (size_t i = 0; i < plane.size(); i += 3)
        ++bins[size_t(std::clamp(std::lround((float(plane[i]) - float(smallest)) / binWidth), 0L, 1000L))];
    // As in the small test, 0.3 % of all samples: 18900 of the 6.3 million, not of the 2.1 million
    // sampled.
    const int64_t threshold = int64_t(0.003 * double(plane.size()));
    int64_t total = 0;
    int black = 0;
    // Black is the first bin, scanning up, at which the running count passes the threshold; white
    // is found the same way scanning down from bin 1000.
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
    // Computed in float and then widened, so the image must form the same float product to match
    // exactly.
    EXPECT_EQ(image.autoBlack(), double(float(black) * binWidth) + smallest);
    EXPECT_EQ(image.autoWhite(), double(float(white) * binWidth) + smallest);
}
