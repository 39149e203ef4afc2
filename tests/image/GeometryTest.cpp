/*
 * Checks FITSImage's geometry and pixel operations (scrolling, cutting a subframe, flips, quarter
 * turns, box blur and random noise) by reading planes back and comparing them with traced sample
 * lists. The helpers build ascending planes and copy a plane out as width × height samples. A
 * naive blur applies each box by its definition, so the fast blur must match it sample for sample.
 * The noise tests pass fixed or counting uniform generators, so every noisy sample can be worked
 * out by hand.
 */
#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

namespace {

using Samples = std::vector<uint16_t>;

// Each sample is one more than the last, so sequence(8, 10) gives 10 to 17 and a moved sample
// shows where it came from.
Samples sequence(size_t count, uint16_t first = 0)
{
    Samples samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

Samples plane(const uint16_t *samples, const FITSImage &image)
{
    // A missing plane gives an empty list, which compares unequal to any expected non-empty plane.
    if (!samples)
        return {};
    // The plane is read as width × height samples in row order, with row 0 first.
    return Samples(samples, samples + size_t(image.width() * image.height()));
}

Samples gray(const FITSImage &image) { return plane(image.gray(), image); }

/// Box pass by its definition: every window summed in full, ends repeated.
Samples naiveBox(const Samples &in, int width, int height, int r, bool alongRows)
{
    Samples out(in.size());
    // The window runs along a row when alongRows is true and down a column otherwise, so its clamp
    // limit is that line's length.
    const int length = alongRows ? width : height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int position = alongRows ? x : y;
            int64_t sum = 0;
            for (int k = position - r; k <= position + r; ++k) {
                // Clamping repeats the end sample for each window position past the line, so any
                // radius stays inside the plane. With r = 1 at x = 0 on a row {0, 10, 20}, the
                // window sums 0 + 0 + 10 = 10, and 10 / 3 rounds to 3.
                const int c = std::clamp(k, 0, length - 1);
                sum += alongRows ? in[y * width + c] : in[c * width + x];
            }
            // The mean of the 2r + 1 samples is rounded half away from zero after every pass, so
            // the fast blur must round at the same points to match exactly.
            out[y * width + x] = uint16_t(std::lround(double(sum) / (2 * r + 1)));
        }
    }
    return out;
}

Samples naiveBlur(Samples samples, int width, int height, std::initializer_list<int> radii)
{
    // Each radius makes one pass along rows, then one down columns. An empty list returns the
    // samples unchanged.
    for (int r : radii)
        samples = naiveBox(naiveBox(samples, width, height, r, true), width, height, r, false);
    return samples;
}

} // namespace

struct ScrollCase {
    double x, y;
    Samples expected;
};

TEST(GeometryTest, ScrollRotatesThePlaneAsOneSequence)
{
    // The 4 × 2 plane shifts as one 8-sample ring by x + 4y, taken modulo 8. For (-9, -3) that is
    // -21, which is 3 mod 8, so the output starts at sample 3. Both y = 1 and y = -1 shift by half
    // the ring. Halves round away from zero, and NaN or infinite shifts leave the plane as it was.
    const ScrollCase cases[] = {
        {0, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {1, 0, {1, 2, 3, 4, 5, 6, 7, 0}},
        {0, -1, {4, 5, 6, 7, 0, 1, 2, 3}},
        {0, 1, {4, 5, 6, 7, 0, 1, 2, 3}},
        {-1, 0, {7, 0, 1, 2, 3, 4, 5, 6}},
        {-9, -3, {3, 4, 5, 6, 7, 0, 1, 2}}, // beyond the size in the negative direction
        {1.5, 0, {2, 3, 4, 5, 6, 7, 0, 1}}, // halves round away from zero
        {-1.5, 0, {6, 7, 0, 1, 2, 3, 4, 5}},
        {1e300, 0, {0, 1, 2, 3, 4, 5, 6, 7}}, // a multiple of the width
        {std::nan(""), 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {std::numeric_limits<double>::infinity(), 0, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const ScrollCase &c : cases) {
        // A fresh image per case keeps the shifts from adding up.
        FITSImage image(4, 2, sequence(8));
        image.scrollX(c.x, c.y);
        EXPECT_EQ(gray(image), c.expected) << "shift " << c.x << ", " << c.y;
    }
}

TEST(GeometryTest, ScrollMovesColourPlanesWhenThereIsNoGrayPlane)
{
    // With no gray plane, each colour plane takes the same one-sample shift.
    FITSImage image(4, 2, sequence(8), sequence(8, 10), sequence(8, 20));
    image.scrollX(1, 0);
    EXPECT_EQ(plane(image.red(), image), Samples({1, 2, 3, 4, 5, 6, 7, 0}));
    EXPECT_EQ(plane(image.green(), image), Samples({11, 12, 13, 14, 15, 16, 17, 10}));
    EXPECT_EQ(plane(image.blue(), image), Samples({21, 22, 23, 24, 25, 26, 27, 20}));
}

struct SubframeCase {
    QRectF rect;
    int width, height;
    Samples expected;
};

TEST(GeometryTest, SubframeCutsTheRectangleClippedToTheImage)
{
    // 4 x 4 image holding 0..15, row 0 at the top; rectangles have their origin at the lower left.
    const Samples whole = sequence(16);
    // The first row cut is height - y - h, clipped to the image. Example: (-1, -1, 3, 3) clips to
    // x 0..1 and y 0..1, so its first row is 4 - 0 - 2 = 2, giving samples 8, 9, 12 and 13.
    // Rectangles that are empty, negative, NaN or wholly outside leave the 4 × 4 image as it was.
    const SubframeCase cases[] = {
        {QRectF(1, 1, 2, 2), 2, 2, {5, 6, 9, 10}},
        {QRectF(0, 0, 4, 1), 4, 1, {12, 13, 14, 15}},
        {QRectF(1.7, 1.2, 2.9, 1.9), 2, 1, {5, 6}}, // truncated: x 1, w 2, h 1, first row trunc(4 - 1.2 - 1) = 1
        {QRectF(-1, -1, 3, 3), 2, 2, {8, 9, 12, 13}},
        {QRectF(3, 3, 5, 5), 1, 1, {3}},
        {QRectF(-5, -5, 100, 100), 4, 4, whole},
        {QRectF(10, 10, 2, 2), 4, 4, whole},   // wholly outside: unchanged
        {QRectF(1, 1, 0, 2), 4, 4, whole},     // empty
        {QRectF(1, 1, -2, 2), 4, 4, whole},    // negative size
        {QRectF(std::nan(""), 0, 2, 2), 4, 4, whole},
    };
    for (const SubframeCase &c : cases) {
        FITSImage image(4, 4, whole);
        image.subframe(c.rect);
        EXPECT_EQ(image.width(), c.width) << c.rect.x() << ", " << c.rect.y();
        EXPECT_EQ(image.height(), c.height) << c.rect.x() << ", " << c.rect.y();
        EXPECT_EQ(gray(image), c.expected) << c.rect.x() << ", " << c.rect.y();
    }
}

TEST(GeometryTest, SubframeCutsEveryPlaneAndRecomputesTheStatistics)
{
    FITSImage image(4, 4, sequence(16), sequence(16, 100), sequence(16, 200));
    // The frame set before the cut is expected back unchanged after it.
    image.setFrame(QRectF(1, 1, 2, 2));
    image.subframe(QRectF(1, 1, 2, 2));
    EXPECT_EQ(plane(image.red(), image), Samples({5, 6, 9, 10}));
    EXPECT_EQ(plane(image.green(), image), Samples({105, 106, 109, 110}));
    EXPECT_EQ(plane(image.blue(), image), Samples({205, 206, 209, 210}));
    // Statistics sample every third pixel (5 and 10 here) over the three colours.
    EXPECT_EQ(image.min(), 5);
    // The maximum 210 is the last blue sample of the cut, and the minimum 5 is the first red one.
    EXPECT_EQ(image.max(), 210);
    EXPECT_EQ(image.frame(), QRectF(1, 1, 2, 2));
}

TEST(GeometryTest, FlipsReverseRowsOrColumnsOfEveryPlane)
{
    FITSImage image(3, 2, sequence(6, 1), sequence(6, 11), sequence(6, 21));
    // Each row {1, 2, 3} and {4, 5, 6} is reversed in place, and a second flip restores it.
    image.flipHorizontal();
    EXPECT_EQ(plane(image.red(), image), Samples({3, 2, 1, 6, 5, 4}));
    EXPECT_EQ(plane(image.blue(), image), Samples({23, 22, 21, 26, 25, 24}));
    image.flipHorizontal();
    EXPECT_EQ(plane(image.red(), image), sequence(6, 1));

    FITSImage tall(2, 3, sequence(6, 1));
    // On 2 × 3, the rows {1, 2}, {3, 4} and {5, 6} swap top to bottom.
    tall.flipVertical();
    EXPECT_EQ(gray(tall), Samples({5, 6, 3, 4, 1, 2}));
    tall.flipVertical();
    EXPECT_EQ(gray(tall), sequence(6, 1));
}

TEST(GeometryTest, QuarterTurnsSwapTheSizeAndUndoEachOther)
{
    FITSImage left(3, 2, sequence(6, 1));
    // The new 2 × 3 rows are the old columns read bottom to top: column {1, 4} becomes row {4, 1}.
    left.rotateLeft();
    EXPECT_EQ(left.width(), 2);
    EXPECT_EQ(left.height(), 3);
    EXPECT_EQ(gray(left), Samples({4, 1, 5, 2, 6, 3}));
    left.rotateRight();
    EXPECT_EQ(left.width(), 3);
    EXPECT_EQ(gray(left), sequence(6, 1));

    FITSImage right(3, 2, sequence(6, 1), sequence(6, 11), sequence(6, 21));
    // After rotateRight, the first new row is the old last column read top to bottom, {3, 6}.
    right.rotateRight();
    EXPECT_EQ(plane(right.red(), right), Samples({3, 6, 2, 5, 1, 4}));
    EXPECT_EQ(plane(right.green(), right), Samples({13, 16, 12, 15, 11, 14}));
    // Three more right turns after the first make four, which brings back the original order.
    for (int turn = 0; turn < 3; ++turn)
        right.rotateRight();
    EXPECT_EQ(plane(right.blue(), right), sequence(6, 21));
}

TEST(GeometryTest, BlurMatchesThreeBoxPassesOfTheGaussianWidths)
{
    // Sigma 2 uses boxes 3, 3 and 5 wide; sigma 1 boxes 1, 1 and 3 (the first two change nothing).
    constexpr int width = 9, height = 7;
    // The spikes at the centre and at both corners make the repeated ends and the rounding of each
    // pass visible in the comparison.
    Samples samples(width * height, 1000);
    samples[3 * width + 4] = 60000;
    samples[0] = 30000;
    samples[width * height - 1] = 7;
    struct {
        int32_t sigma;
        std::initializer_list<int> radii;
    } const cases[] = {{2, {1, 1, 2}}, {-2, {1, 1, 2}}, {1, {1}}, {0, {}}, {5, {4, 4, 5}}};
    for (const auto &c : cases) {
        FITSImage image(width, height, samples);
        image.blur(c.sigma);
        // Exact equality requires that the fast blur round after every pass, just as naiveBox
        // does.
        EXPECT_EQ(gray(image), naiveBlur(samples, width, height, c.radii)) << "sigma " << c.sigma;
    }
}

TEST(GeometryTest, BlurWithRadiiBeyondTheImageStaysInsideIt)
{
    // Radii larger than the lines: every window repeats the ends (the simulator asks for any sigma).
    constexpr int width = 5, height = 3;
    const Samples samples = {0, 10, 20, 30, 40, 100, 0, 0, 0, 900, 5, 5, 5, 5, 5};
    FITSImage image(width, height, samples);
    // Radii 11 and 12 exceed both the 5-sample rows and the 3-sample columns, so every window is
    // mostly repeated end samples.
    image.blur(12);
    EXPECT_EQ(gray(image), naiveBlur(samples, width, height, {11, 11, 12}));

    // At the largest sigma each line settles on the mean of its two end samples.
    FITSImage pair(2, 1, {0, 100});
    pair.blur(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(gray(pair), Samples({50, 50}));
    FITSImage lowest(1, 2, {100, 0});
    // The most negative sigma, whose magnitude has no int32 value, is expected to act like the
    // largest.
    lowest.blur(std::numeric_limits<int32_t>::min());
    EXPECT_EQ(gray(lowest), Samples({50, 50}));
}

TEST(GeometryTest, BlurKeepsUniformPlanesUniformAndBlursColourPlanes)
{
    // Any box mean of equal samples is that sample, so uniform planes at 65535 and at 1 must come
    // back exactly, with no rounding or overflow drift.
    FITSImage image(6, 4, Samples(24, 60000), Samples(24, 65535), Samples(24, 1));
    image.blur(3);
    EXPECT_EQ(plane(image.red(), image), Samples(24, 60000));
    EXPECT_EQ(plane(image.green(), image), Samples(24, 65535));
    EXPECT_EQ(plane(image.blue(), image), Samples(24, 1));
}

namespace {

double half() { return 0.5; }
double one() { return 1.0; }
double tooLarge() { return 7.0; }
double notANumber() { return std::nan(""); }

/// 0 for the offset, then 0.1, 0.2, 0.3, ... in the order the samples draw them.
int drawn = 0;
// The counter is shared, so it must be reset before each use that needs the sequence to start at
// 0.
double rising() { return 0.1 * drawn++; }

} // namespace

TEST(GeometryTest, NoiseFollowsTheDrawnNumbers)
{
    struct {
        double (*uniform)();
        bool replace;
        Samples expected;
    } const cases[] = {
        // offset trunc(100 u), then 500 u + offset per sample; samples above 9999 keep their value
        {half, false, {400, 10299, 10000, 300}},
        {half, true, {300, 300, 300, 300}},
        {one, true, {600, 600, 600, 600}},
        {one, false, {700, 10599, 10000, 600}},
        {tooLarge, true, {600, 600, 600, 600}},
        {notANumber, false, {100, 9999, 10000, 0}},
    };
    for (const auto &c : cases) {
        FITSImage image(2, 2, {100, 9999, 10000, 0});
        image.randomNoise(c.replace, c.uniform);
        EXPECT_EQ(gray(image), c.expected);
    }

    FITSImage statistics(3, 1, {5, 5, 5});
    // The statistics are recomputed after noise, so both the minimum and the maximum become the
    // replaced value 300.
    statistics.randomNoise(true, half);
    EXPECT_EQ(statistics.min(), 300);
    EXPECT_EQ(statistics.max(), 300);
}

TEST(GeometryTest, ColourNoiseDrawsRedGreenBlueForEachPixel)
{
    // Colour noise draws one offset (0 here), then red, green and blue for each pixel in turn.
    // Each gets 200 u plus the offset, so draws 0.1 to 0.6 give 20 to 120.
    drawn = 0;
    FITSImage image(2, 1, {0, 0}, {0, 0}, {0, 0});
    image.randomNoise(true, rising);
    EXPECT_EQ(plane(image.red(), image), Samples({20, 80}));
    EXPECT_EQ(plane(image.green(), image), Samples({40, 100}));
    EXPECT_EQ(plane(image.blue(), image), Samples({60, 120}));

    FITSImage added(1, 1, {1000}, {20000}, {0});
    // A draw of 1 makes the offset 100 and adds 200 + 100 = 300. Green at 20000 is above 9999 and
    // is kept.
    added.randomNoise(false, one);
    EXPECT_EQ(plane(added.red(), added), Samples({1300}));
    EXPECT_EQ(plane(added.green(), added), Samples({20000}));
    EXPECT_EQ(plane(added.blue(), added), Samples({300}));
}

TEST(GeometryTest, DefaultNoiseStaysInItsRange)
{
    const Samples samples = {100, 10000, 100, 10000, 100, 100};
    FITSImage light(3, 2, samples);
    light.randomNoise(false);
    const Samples lit = gray(light);
    for (size_t k = 0; k < samples.size(); ++k) {
        if (samples[k] == 10000)
            EXPECT_EQ(lit[k], 10000);
        else
            EXPECT_TRUE(lit[k] >= 100 && lit[k] <= 700) << lit[k];
    }

    FITSImage dark(64, 64, Samples(64 * 64, 30000));
    dark.randomNoise(true);
    const Samples noise = gray(dark);
    // Replacing a 30000 plane leaves only noise, which is at most 600.
    EXPECT_LE(*std::max_element(noise.begin(), noise.end()), 600);
    // Fresh numbers per sample: a 64 x 64 plane of noise is not flat.
    EXPECT_GT(std::set<uint16_t>(noise.begin(), noise.end()).size(), 100u);
}

TEST(GeometryTest, OperationsOnAnImageWithoutPlanesChangeNothing)
{
    // A default-constructed image has no planes, and every operation below must leave it with size
    // 0 × 0.
    FITSImage empty;
    empty.scrollX(1, 1);
    empty.subframe(QRectF(0, 0, 1, 1));
    empty.flipVertical();
    empty.flipHorizontal();
    empty.rotateLeft();
    empty.rotateRight();
    empty.blur(3);
    empty.randomNoise(true);
    EXPECT_FALSE(empty.hasPlanes());
    EXPECT_EQ(empty.width(), 0);
    EXPECT_EQ(empty.height(), 0);
}
