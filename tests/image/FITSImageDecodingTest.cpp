/*
 * Checks how FITSImage::initWithData and initWithURL turn encoded bytes into sample planes. 8-bit
 * PNG and TIFF bitmaps become three colour planes with each byte scaled by 256, and 16-bit bitmaps
 * keep their values. A JPEG's Exif orientation tag is not applied, and a DNG raw file is developed
 * to 16-bit colour both from memory and from a local file URL. Bytes that decode to nothing give a
 * null pointer. Fixtures are encoded in memory with QImageWriter, except the DNG, which comes from
 * a test helper.
 */
#include "image/FITSImage.h"

#include "DNGWriter.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QUrl>

#include <cstring>

namespace {

// Encodes the image in the named Qt format into a byte array. A failed write is only a non-fatal
// failure, so the test goes on with the bytes returned.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image)) << format << ": " << qPrintable(writer.errorString());
    return bytes;
}

// The JPEG with an Exif segment whose orientation tag asks for a quarter turn (value 6).
QByteArray withOrientationTag(const QByteArray &jpeg)
{
    const QByteArray tiff("II*\0\x08\0\0\0" "\x01\0" "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0" "\0\0\0\0", 26);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The segment length counts its own two length bytes but not the marker, hence the added 2; it
    // is stored high byte first.
    const int length = int(payload.size()) + 2;
    QByteArray segment("\xff\xe1", 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    // The segment goes right after the first two bytes, the JPEG start-of-image marker, so it
    // comes ahead of every other segment.
    return jpeg.left(2) + segment + payload + jpeg.mid(2);
}

} // namespace

TEST(FITSImageDecoding, EightBitBitmapsScaleEachByteBy256)
{
    QImage source(3, 2, QImage::Format_RGB888);
    source.fill(QColor(0, 0, 0));
    source.setPixelColor(0, 0, QColor(10, 20, 30));
    source.setPixelColor(2, 1, QColor(255, 128, 1));
    // A 32-bit format with alpha, so the third case also covers a four-channel PNG.
    QImage withAlpha = source.convertToFormat(QImage::Format_ARGB32);   // 32 bits a pixel
    for (const auto &[format, image] : {std::pair{"png", source}, std::pair{"tiff", source}, std::pair{"png", withAlpha}}) {
        auto decoded = FITSImage::initWithData(encoded(image, format));
        ASSERT_TRUE(decoded) << format;
        EXPECT_EQ(decoded->width(), 3.0);
        EXPECT_EQ(decoded->height(), 2.0);
        ASSERT_TRUE(decoded->hasColour());
        // 10 * 256 = 2560: each 8-bit channel is scaled by 256 into the 16-bit range, so 255
        // becomes 65280, not 65535.
        EXPECT_EQ(decoded->red()[0], 2560) << format;
        EXPECT_EQ(decoded->green()[0], 5120);
        EXPECT_EQ(decoded->blue()[0], 7680);
        // Index 5 is row 1 * width 3 + column 2, the pixel set to (255, 128, 1).
        EXPECT_EQ(decoded->red()[5], 65280) << "last pixel of the bottom row";
        EXPECT_EQ(decoded->green()[5], 32768);
        EXPECT_EQ(decoded->blue()[5], 256);
        EXPECT_GT(decoded->max(), 0.0) << "statistics computed";
    }
}

TEST(FITSImageDecoding, SixteenBitBitmapsKeepTheirValues)
{
    QImage source(2, 1, QImage::Format_RGBX64);
    source.setPixelColor(0, 0, QColor::fromRgba64(1000, 40000, 65535));
    source.setPixelColor(1, 0, QColor::fromRgba64(1, 2, 3));
    auto decoded = FITSImage::initWithData(encoded(source, "png"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->red()[0], 1000);
    EXPECT_EQ(decoded->green()[0], 40000);
    EXPECT_EQ(decoded->blue()[0], 65535);
    EXPECT_EQ(decoded->blue()[1], 3);
}

TEST(FITSImageDecoding, OrientationTagIsNotApplied)
{
    QImage source(4, 2, QImage::Format_RGB888);
    source.fill(Qt::white);
    const QByteArray tagged = withOrientationTag(encoded(source, "jpeg"));
    QBuffer buffer;
    buffer.setData(tagged);
    // Reading with auto-transform on first proves the fixture's tag works, so the 4 x 2 size
    // expected below shows that initWithData does not apply it.
    QImageReader rotating(&buffer);
    rotating.setAutoTransform(true);
    ASSERT_EQ(rotating.read().size(), QSize(2, 4)) << "the fixture carries a working orientation tag";

    auto decoded = FITSImage::initWithData(tagged);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 4.0);
    EXPECT_EQ(decoded->height(), 2.0);
}

TEST(FITSImageDecoding, RawFileDevelopsToSixteenBitColour)
{
    const int width = 64, height = 48;
    std::vector<uint16_t> mosaic(size_t(width * height));
    // The left half of the mosaic is bright (30001) and the right half dim (3001).
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            mosaic[size_t(row * width + column)] = column < width / 2 ? 30001 : 3001;
    const QByteArray dng = testkit::DNGWriter().write(width, height, mosaic);

    auto decoded = FITSImage::initWithData(dng);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), double(width));
    EXPECT_EQ(decoded->height(), double(height));
    ASSERT_TRUE(decoded->hasColour());
    // Indices eight columns in from each edge on the middle row, well inside each half.
    const size_t left = size_t(height / 2 * width + 8);
    const size_t right = size_t(height / 2 * width + width - 8);
    for (const uint16_t *plane : {decoded->red(), decoded->green(), decoded->blue()}) {
        EXPECT_GT(plane[left], plane[right]) << "the bright half stays brighter";
        EXPECT_GT(plane[right], 0);
    }
    bool beyondEightBits = false;
    // Any green sample not divisible by 256 shows the raw data was developed at 16 bits rather
    // than expanded from bytes.
    for (size_t i = 0; i < size_t(width * height); ++i)
        beyondEightBits = beyondEightBits || (decoded->green()[i] % 256 != 0);
    EXPECT_TRUE(beyondEightBits) << "samples are 16-bit, not bytes times 256";

    QTemporaryDir folder;
    QFile file(folder.filePath("frame.dng"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(dng);
    file.close();
    // Loading the same DNG through a file URL must give the same developed sample as loading it
    // from memory.
    auto fromFile = FITSImage::initWithURL(QUrl::fromLocalFile(file.fileName()));
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->green()[left], decoded->green()[left]);
}

TEST(FITSImageDecoding, BytesThatDoNotDecodeGiveNoImage)
{
    // Text, an empty array and a missing file all give a null pointer, not an empty image.
    EXPECT_FALSE(FITSImage::initWithData(QByteArray("certainly not an image")));
    EXPECT_FALSE(FITSImage::initWithData(QByteArray()));
    EXPECT_FALSE(FITSImage::initWithURL(QUrl::fromLocalFile("/nonexistent/frame.jpg")));
}
