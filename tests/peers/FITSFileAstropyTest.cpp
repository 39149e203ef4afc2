/*
 * Checks that files FITSImage writes read back unchanged in astropy, top row first, and that
 * FITSImage loads what astropy writes. Astropy runs in a separate Python process. The python
 * helper passes a script as text and the file paths as its arguments, and returns the exit code
 * with the combined output. Each test asserts a zero exit code before it compares the printed text
 * or loads the files that the script wrote.
 */
#include "image/FITSImage.h"
#include "../image/FITSCard.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace {

// Debian's interpreter, where python3-astropy is installed.
struct Result {
    // Stays -1 when the script did not finish within the wait or did not exit normally; the
    // default Result returned on a timeout keeps it.
    int exitCode = -1;
    QString output;
};

// With -c, the arguments become sys.argv[1] onward. Standard error is appended after the trimmed
// standard output, so a traceback shows in an assertion's message and also makes an exact output
// comparison fail.
Result python(const QString &script, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), script} + arguments);
    if (!process.waitForFinished(120000))
        return {};
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed() + errors};
}

} // namespace

TEST(FITSFileAstropy, ReadsTheSamplesWeWriteTopRowFirst)
{
    QTemporaryDir folder;
    // Row 0 (the picture's top row) differs from row 1 so that a flipped file shows.
    auto gray = std::make_shared<FITSImage>(3, 2, FITSImage::Plane{0, 32767, 32768, 65535, 1, 2});
    // Astropy presents 16-bit data with BZERO 32768 and BSCALE 1 as unsigned, which is why the
    // expected dtype kind is 'u' and 65535 reads back whole.
    gray->header() << fitsCard("BZERO", "32768") << fitsCard("BSCALE", "1");
    // Three planes of 2 by 1: astropy's shape (3, 1, 2) lists planes, then rows, then columns.
    auto colour = std::make_shared<FITSImage>(2, 1, FITSImage::Plane{65535, 1}, FITSImage::Plane{2, 40000},
                                              FITSImage::Plane{3, 4});
    const auto grayPath = gray->saveTo(folder.filePath("gray.fits"), false);
    const auto colourPath = colour->saveTo(folder.filePath("colour.fits"), false);
    ASSERT_TRUE(grayPath && colourPath);

    const Result result = python(QStringLiteral(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as f:
    print(f[0].data.dtype.kind, f[0].data.shape, f[0].data.tolist())
with fits.open(sys.argv[2]) as f:
    print(f[0].data.shape, f[0].data.tolist())
)"), {*grayPath, *colourPath});
    ASSERT_EQ(result.exitCode, 0) << qPrintable(result.output);
    // Shape (2, 3) is two rows of three, with row 0 printed first; a file stored bottom row first
    // would print [[65535, 1, 2], [0, 32767, 32768]] instead.
    EXPECT_EQ(result.output,
              "u (2, 3) [[0, 32767, 32768], [65535, 1, 2]]\n"
              "(3, 1, 2) [[[65535, 1]], [[2, 40000]], [[3, 4]]]");
}

TEST(FITSFileAstropy, LoadsWhatAstropyWrites)
{
    QTemporaryDir folder;
    // The script writes every file into the temporary folder; only the cube is checked apart from
    // the table of cases.
    const Result result = python(QStringLiteral(R"(
import sys, os
import numpy as np
from astropy.io import fits
folder = sys.argv[1]
fits.PrimaryHDU(np.array([[0, 7], [200, 255]], dtype=np.uint8)).writeto(os.path.join(folder, 'u8.fits'))
fits.PrimaryHDU(np.array([[0, 40000], [65535, 1]], dtype=np.uint16)).writeto(os.path.join(folder, 'u16.fits'))
fits.PrimaryHDU(np.array([[-1000, 0], [3000, 1000]], dtype=np.int32)).writeto(os.path.join(folder, 'i32.fits'))
fits.PrimaryHDU(np.array([[-5.0, 1000.0], [np.nan, 497.5]], dtype=np.float32)).writeto(os.path.join(folder, 'f32.fits'))
fits.PrimaryHDU(np.array([[1e10, -1e10], [0.0, 5e9]], dtype=np.float64)).writeto(os.path.join(folder, 'f64.fits'))
fits.PrimaryHDU(np.full((2, 2), 3.25, dtype=np.float32)).writeto(os.path.join(folder, 'flat.fits'))
fits.PrimaryHDU(np.array([[-128, -1], [0, 127]], dtype=np.int8)).writeto(os.path.join(folder, 'i8.fits'))
fits.PrimaryHDU(np.array([[-1000, 0], [3000, 1000]], dtype=np.int16)).writeto(os.path.join(folder, 'i16.fits'))
u16 = np.array([[0, 40000], [65535, 1]], dtype=np.uint16)
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(u16)]).writeto(os.path.join(folder, 'tiles.fz'))
fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(u16)]).writeto(os.path.join(folder, 'extension.fits'))
cube = np.zeros((3, 1, 2), dtype=np.uint16)
cube[0] = [[1, 2]]; cube[1] = [[300, 400]]; cube[2] = [[65535, 0]]
fits.PrimaryHDU(cube).writeto(os.path.join(folder, 'cube.fits'))
)"), {folder.path()});
    ASSERT_EQ(result.exitCode, 0) << qPrintable(result.output);

    struct Case {
        const char *name;
        double depth;
        std::vector<uint16_t> samples;   // rows top first
    };
    // The expectations keep 8- and 16-bit unsigned data as they are and stretch other types
    // linearly, so the minimum becomes 0 and the maximum 65535, rounded down. For i32 {-1000, 0,
    // 3000, 1000}: 0 gives 1000/4000*65535 = 16383.75, so 16383. For i8, -1 gives 127*257 = 32639.
    // For f32, NaN gives 0, and the flat image, having no range, gives all zeros. Depth is the
    // file's BITPIX, negative for floating point.
    const std::vector<Case> cases{
        {"u8.fits", 8, {0, 7, 200, 255}},
        {"u16.fits", 16, {0, 40000, 65535, 1}},
        {"i32.fits", 32, {0, 16383, 65535, 32767}},
        {"f32.fits", -32, {0, 65535, 0, 32767}},
        {"f64.fits", -64, {65535, 0, 32767, 49151}},
        {"flat.fits", -32, {0, 0, 0, 0}},
        {"i8.fits", 8, {0, 32639, 32896, 65535}},
        {"i16.fits", 16, {0, 16383, 65535, 32767}},
        {"tiles.fz", 16, {0, 40000, 65535, 1}},
        {"extension.fits", 16, {0, 40000, 65535, 1}},
    };
    // tiles.fz and extension.fits put the image after an empty primary HDU, yet they must give the
    // u16 samples.
    for (const Case &c : cases) {
        auto image = FITSImage::initWithPath(folder.filePath(c.name));
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->depth(), c.depth) << c.name;
        ASSERT_NE(image->gray(), nullptr) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(image->gray(), image->gray() + 4), c.samples) << c.name;
    }
    auto cube = FITSImage::initWithPath(folder.filePath("cube.fits"));
    ASSERT_TRUE(cube);
    ASSERT_TRUE(cube->hasColour());
    // red, green and blue come from cube planes 0, 1 and 2 in order, so red()[1] is cube[0]'s
    // second sample, 2.
    EXPECT_EQ(cube->red()[1], 2);
    EXPECT_EQ(cube->green()[0], 300);
    EXPECT_EQ(cube->blue()[0], 65535);
}
