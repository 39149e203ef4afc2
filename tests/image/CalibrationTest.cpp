#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Samples = std::vector<uint16_t>;

Samples plane(const uint16_t *samples, const FITSImage &image)
{
    if (!samples)
        return {};
    return Samples(samples, samples + size_t(image.width() * image.height()));
}

Samples gray(const FITSImage &image) { return plane(image.gray(), image); }
Samples red(const FITSImage &image) { return plane(image.red(), image); }
Samples green(const FITSImage &image) { return plane(image.green(), image); }
Samples blue(const FITSImage &image) { return plane(image.blue(), image); }

void setMask(FITSImage &image, int32_t maskType, int32_t offsetX = 0, int32_t offsetY = 0)
{
    image.setMaskType(maskType);
    image.setBayerOffsetX(offsetX);
    image.setBayerOffsetY(offsetY);
}

} // namespace

TEST(CalibrationTest, DarkOfTheSameSizeIsSubtractedWhereItDoesNotExceed)
{
    FITSImage image(2, 2, {100, 50, 7, 65535});
    const FITSImage dark(2, 2, {30, 60, 7, 1});
    image.substractDarkFrame(dark);
    EXPECT_EQ(gray(image), Samples({70, 50, 0, 65534}));
}

TEST(CalibrationTest, DarkIsReadThroughItsFrameRectangle)
{
    // A 100 x 100 cut at (10, 20) out of a 400 x 300 dark uses its rows 180..279 and columns 10..109.
    Samples darks(400 * 300);
    for (int r = 0; r < 300; ++r)
        for (int c = 0; c < 400; ++c)
            darks[r * 400 + c] = uint16_t(r * 2 + c);
    FITSImage dark(400, 300, darks);
    dark.setFrame(QRectF(10, 20, 100, 100));
    FITSImage image(100, 100, Samples(100 * 100, 5000));
    image.substractDarkFrame(dark);
    const Samples result = gray(image);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j)
            ASSERT_EQ(result[i * 100 + j], 5000 - ((180 + i) * 2 + 10 + j)) << i << ", " << j;
}

TEST(CalibrationTest, DarkThatDoesNotFitChangesNothing)
{
    const Samples samples(4, 1000);
    const FITSImage colourDark(2, 2, Samples(4, 10), Samples(4, 10), Samples(4, 10));
    FITSImage colourFramedDark(4, 4, Samples(16, 10), Samples(16, 10), Samples(16, 10));
    colourFramedDark.setFrame(QRectF(0, 0, 2, 2));
    FITSImage outside(4, 4, Samples(16, 10));
    outside.setFrame(QRectF(3, 0, 2, 2)); // reaches past the dark's right edge
    FITSImage below(4, 4, Samples(16, 10));
    below.setFrame(QRectF(0, -1, 2, 2)); // reaches past the dark's bottom row
    FITSImage notANumber(4, 4, Samples(16, 10));
    notANumber.setFrame(QRectF(std::nan(""), 0, 2, 2));
    const FITSImage otherSize(3, 3, Samples(9, 10));
    const FITSImage *const darks[] = {&colourDark, &colourFramedDark, &outside, &below, &notANumber, &otherSize};
    for (const FITSImage *dark : darks) {
        FITSImage image(2, 2, samples);
        image.substractDarkFrame(*dark);
        EXPECT_EQ(gray(image), samples);
    }

    FITSImage colour(2, 2, Samples(4, 100), Samples(4, 100), Samples(4, 100));
    colour.substractDarkFrame(FITSImage(2, 2, Samples(4, 10)));
    EXPECT_EQ(red(colour), Samples(4, 100));
}

TEST(CalibrationTest, DeinterlaceScalesOddRowsToTheirNeighbours)
{
    struct {
        int width, height;
        Samples samples, expected;
    } const cases[] = {
        // row means 100, 50, 100: the middle row doubles
        {3, 3, {100, 100, 100, 40, 50, 60, 100, 100, 100}, {100, 100, 100, 80, 100, 120, 100, 100, 100}},
        // a last odd row is compared with the row above it alone
        {2, 2, {90, 90, 30, 30}, {90, 90, 60, 60}},
        // a result above 65535 is clamped
        {2, 3, {60000, 60000, 1000, 40000, 60000, 60000}, {60000, 60000, 2926, 65535, 60000, 60000}},
        // a factor of 0 or one that is not finite leaves the row as it is
        {2, 3, {0, 0, 50, 50, 0, 0}, {0, 0, 50, 50, 0, 0}},
        {2, 3, {100, 100, 0, 0, 100, 100}, {100, 100, 0, 0, 100, 100}},
    };
    for (const auto &c : cases) {
        FITSImage image(c.width, c.height, c.samples);
        image.deinterlace();
        EXPECT_EQ(gray(image), c.expected);
    }
}

TEST(CalibrationTest, DebayerFillsEachBorderCellFromItsOwnSamples)
{
    FITSImage image(4, 4, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160});
    setMask(image, 0);
    image.debayer();
    EXPECT_EQ(gray(image)[0], 10);
    EXPECT_EQ(red(image), Samples({10, 10, 30, 30, 10, 10, 30, 30, 90, 90, 110, 110, 90, 90, 110, 110}));
    EXPECT_EQ(green(image), Samples({35, 20, 55, 40, 50, 35, 70, 55, 115, 100, 135, 120, 130, 115, 150, 135}));
    EXPECT_EQ(blue(image), Samples({60, 60, 80, 80, 60, 60, 80, 80, 140, 140, 160, 160, 140, 140, 160, 160}));

    // Without a known mask the colour planes are dropped and the gray plane stays.
    image.setMaskType(-1);
    image.debayer();
    EXPECT_EQ(gray(image).size(), 16u);
    EXPECT_FALSE(image.hasColour());
    EXPECT_EQ(image.red(), nullptr);
}

TEST(CalibrationTest, DebayerInterpolatesInteriorCells)
{
    // Gray sample 100 + 10 r^2 + 3 c^2; the cell at row 2, column 2 is interior.
    Samples samples(36);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            samples[r * 6 + c] = uint16_t(100 + 10 * r * r + 3 * c * c);
    FITSImage image(6, 6, samples);
    setMask(image, 0);
    image.debayer();
    auto cell = [](const Samples &p) { return Samples({p[14], p[15], p[20], p[21]}); };
    EXPECT_EQ(cell(red(image)), Samples({152, 170, 212, 230}));
    EXPECT_EQ(cell(green(image)), Samples({158, 167, 202, 223}));
    EXPECT_EQ(cell(blue(image)), Samples({165, 177, 205, 217}));
}

TEST(CalibrationTest, DebayerGainsScaleAndClampAt65535)
{
    FITSImage image(2, 2, {40000, 100, 100, 50000});
    setMask(image, 0);
    image.setBayerRed(2.0);
    image.setBayerGreen(0.5);
    image.setBayerBlue(3.0);
    image.debayer();
    EXPECT_EQ(red(image), Samples(4, 65535));
    EXPECT_EQ(green(image), Samples(4, 50));
    EXPECT_EQ(blue(image), Samples(4, 65535));
}

TEST(CalibrationTest, DebayerStartsAtTheMaskOffsets)
{
    // Offsets (1, 1) on a 4 x 4 frame: one interior cell at row 1, column 1.
    Samples samples(16);
    for (int k = 0; k < 16; ++k)
        samples[k] = uint16_t(10 * k);
    FITSImage image(4, 4, samples);
    setMask(image, 0, 1, 1);
    image.debayer();
    EXPECT_EQ(red(image)[5], 50);
    EXPECT_EQ(red(image)[6], (50 + 70) / 2);
    EXPECT_EQ(blue(image)[10], 100);
    EXPECT_EQ(blue(image)[5], (100 + 0) / 2);

    // A negative offset other than -1 counts as unknown too: no cell may start outside the frame.
    FITSImage shifted(4, 4, samples);
    setMask(shifted, 0, -2, 0);
    shifted.debayer();
    EXPECT_FALSE(shifted.hasColour());
}

TEST(CalibrationTest, DebayerFourColourMask)
{
    FITSImage image(4, 4, {100, 400, 300, 200, 500, 250, 150, 350, 120, 480, 260, 340, 610, 90, 330, 270});
    setMask(image, 1);
    image.debayer();
    EXPECT_EQ(red(image), Samples({325, 325, 275, 275, 325, 325, 275, 275, 545, 545, 330, 305, 545, 545, 440, 335}));
    EXPECT_EQ(green(image), Samples({175, 175, 325, 325, 175, 175, 325, 325, 365, 365, 235, 310, 365, 365, 330, 295}));
    EXPECT_EQ(blue(image), Samples({437, 437, 150, 150, 437, 437, 150, 150, 65, 65, 353, 210, 65, 65, 167, 270}));

    // Odd sizes stop at the last whole cell: the 5 x 3 frame has two cells, in its first two rows.
    FITSImage odd(5, 3, {100, 400, 300, 200, 9, 500, 250, 150, 350, 9, 9, 9, 9, 9, 9});
    setMask(odd, 1);
    odd.debayer();
    const Samples oddRed = red(odd);
    EXPECT_EQ(Samples(oddRed.begin(), oddRed.begin() + 4), Samples({325, 325, 275, 275}));
    EXPECT_EQ(Samples(oddRed.begin() + 5, oddRed.begin() + 9), Samples({325, 325, 275, 275}));
}

TEST(CalibrationTest, DebayerWithAnUnknownMaskTypeLeavesEmptyPlanes)
{
    FITSImage image(2, 2, {1, 2, 3, 4});
    setMask(image, 7);
    image.debayer();
    EXPECT_EQ(red(image), Samples(4, 0));
    EXPECT_EQ(blue(image), Samples(4, 0));

    FITSImage colour(2, 2, Samples(4, 5), Samples(4, 6), Samples(4, 7));
    setMask(colour, 0);
    colour.debayer();
    EXPECT_EQ(colour.gray(), nullptr);
    EXPECT_EQ(green(colour), Samples(4, 6));
}

TEST(CalibrationTest, MedianEstimate)
{
    struct {
        int width, height;
        Samples samples;
        double expected, tolerance;
    } const cases[] = {
        {5, 1, {1, 2, 3, 4, 100}, 3.0, 2 * 39.02 / 1000}, // within one bin (2 sigma / 1000)
        {4, 1, {4, 1, 3, 2}, 2.5, 2 * 1.118 / 1000},      // even count: between the two middle samples
        {3, 1, {700, 700, 700}, 700.0, 0.0},               // no spread: that value
    };
    for (const auto &c : cases) {
        const FITSImage image(c.width, c.height, c.samples);
        EXPECT_NEAR(image.median(), c.expected, c.tolerance);
    }

    // Large frames: the sums stay exact, so the estimate lands in the right bin.
    Samples ramp(6000 * 1000);
    for (size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = uint16_t(60000 + k % 5000);
    EXPECT_NEAR(FITSImage(6000, 1000, ramp).median(), 62499.5, 2 * 1443.4 / 1000 + 0.5);

    EXPECT_NEAR(FITSImage(3, 1, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}).median(), 2.0, 0.01);
    EXPECT_EQ(FITSImage().median(), -1);
}
