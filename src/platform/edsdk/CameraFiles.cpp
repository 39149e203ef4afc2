// The files the virtual camera hands out: a JPEG with a Canon maker note and a small DNG.
#include "platform/edsdk/VirtualEdsdk.h"

#include <QBuffer>
#include <QDebug>
#include <QImage>
#include <QImageWriter>

#include <exiv2/exiv2.hpp>

#include <cstring>

namespace edsdk {
namespace {

// A gentle gradient with a few bright dots, so the frame is not flat.
QImage testPicture(int width, int height)
{
    // Pixels where (x*7 + y*13) % 97 is 0 are bright dots, for example (0,0). The rest range from
    // 20 to 59, with blue 5 higher: (1,0) gives 21, 21, 26.
    QImage picture(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool star = (x * 7 + y * 13) % 97 == 0;
            const int level = star ? 250 : 20 + (x + y) % 40;
            picture.setPixel(x, y, qRgb(level, level, level + (star ? 0 : 5)));
        }
    return picture;
}

// Writes the lowest byte first: 0x1234 with size 2 gives 0x34 then 0x12.
void appendLittle(QByteArray &bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += char((value >> (8 * i)) & 0xff);
}

} // namespace

QByteArray cameraJpeg(int width, int height, const QString &model, int temperatureCode)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Returns an empty array if the JPEG writer fails.
    if (!writer.write(testPicture(width, height)))
        return {};
    // Without a model, the plain JPEG is returned with no metadata added.
    if (model.isEmpty())
        return jpeg;
    try {
        // Exiv2 works on the bytes in memory. writeMetadata() rewrites its memory io, which is
        // then read back whole.
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(jpeg.constData()), long(jpeg.size()));
        image->readMetadata();
        Exiv2::ExifData &exif = image->exifData();
        exif["Exif.Image.Make"] = "Canon";
        exif["Exif.Image.Model"] = model.toStdString();
        Exiv2::UShortValue temperature;
        // The code is parsed from its decimal text into an unsigned short value for the Canon tag.
        temperature.read(std::to_string(temperatureCode));
        exif.add(Exiv2::ExifKey("Exif.CanonSi.CameraTemperature"), &temperature);
        image->writeMetadata();
        Exiv2::BasicIo &io = image->io();
        io.open();
        const Exiv2::DataBuf data = io.read(io.size());
        io.close();
        return QByteArray(reinterpret_cast<const char *>(data.pData_), qsizetype(data.size_));
    } catch (const Exiv2::AnyError &error) {
        qWarning("Virtual camera: cannot write the maker note -> %s", error.what());
        return jpeg;
    }
}

QByteArray dngFile(int width, int height, const std::vector<uint16_t> &mosaic, const QString &make, const QString &model)
{
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        QByteArray value;
    };
    // Both helpers pack little-endian values, matching the "II" byte order in the header.
    const auto shorts = [](std::initializer_list<uint32_t> values) {
        QByteArray bytes;
        for (uint32_t v : values)
            appendLittle(bytes, v, 2);
        return bytes;
    };
    const auto longs = [](std::initializer_list<uint32_t> values) {
        QByteArray bytes;
        for (uint32_t v : values)
            appendLittle(bytes, v, 4);
        return bytes;
    };
    // String values carry their terminating NUL, and their counts include it.
    const QByteArray maker = make.toLatin1() + '\0';
    const QByteArray name = model.toLatin1() + '\0';
    const QByteArray unique = (make + u' ' + model).toLatin1() + '\0';
    QByteArray identity;
    // Nine numerator/denominator pairs: 1/1 at i = 0, 4 and 8, and 0/1 elsewhere, which is a 3×3
    // identity.
    for (int i = 0; i < 9; ++i)
        identity += longs({uint32_t(i % 4 == 0 ? 1 : 0), 1});
    // Two bytes per 16-bit sample.
    const uint32_t dataSize = uint32_t(width) * uint32_t(height) * 2;

    // Entries are kept in ascending tag order, as TIFF requires.
    std::vector<Entry> entries{
        {254, 4, 1, longs({0})},
        {256, 4, 1, longs({uint32_t(width)})},
        {257, 4, 1, longs({uint32_t(height)})},
        {258, 3, 1, shorts({16})},
        {259, 3, 1, shorts({1})},
        {262, 3, 1, shorts({32803})},
        {271, 2, uint32_t(maker.size()), maker},
        {272, 2, uint32_t(name.size()), name},
        {273, 4, 1, QByteArray()}, // strip offset, filled in below
        {274, 3, 1, shorts({1})},
        {277, 3, 1, shorts({1})},
        {278, 4, 1, longs({uint32_t(height)})},
        {279, 4, 1, longs({dataSize})},
        {284, 3, 1, shorts({1})},
        {33421, 3, 2, shorts({2, 2})},
        {33422, 1, 4, QByteArray("\x00\x01\x01\x02", 4)},
        {50706, 1, 4, QByteArray("\x01\x04\x00\x00", 4)},
        {50708, 2, uint32_t(unique.size()), unique},
        {50717, 4, 1, longs({65535})},
        {50721, 10, 9, identity},
        {50728, 5, 3, longs({1, 1, 1, 1, 1, 1})},
        {50778, 3, 1, shorts({21})},
    };
    // The single directory follows the 8-byte header.
    const uint32_t ifdOffset = 8;
    // With 22 entries: 8 + 2 + 22*12 + 4 = 278, where values longer than 4 bytes begin.
    const uint32_t extraOffset = ifdOffset + 2 + uint32_t(entries.size()) * 12 + 4;
    uint32_t extraSize = 0;
    // Padding each long value to an even size here mirrors the writing loop below, so the pixel
    // offset predicted here equals the start used later.
    for (const Entry &e : entries)
        if (e.value.size() > 4)
            extraSize += uint32_t(e.value.size() + (e.value.size() & 1));
    // Index 8 is the strip-offset entry, so this index must change if entries are added before it.
    entries[8].value = longs({extraOffset + extraSize});

    // Little-endian TIFF header, followed by the offset of the directory.
    QByteArray file("II*\0", 4);
    appendLittle(file, ifdOffset, 4);
    appendLittle(file, uint32_t(entries.size()), 2);
    QByteArray extra;
    for (const Entry &e : entries) {
        appendLittle(file, e.tag, 2);
        appendLittle(file, e.type, 2);
        appendLittle(file, e.count, 4);
        // Values of 4 bytes or fewer sit in the entry itself, padded with zeros.
        if (e.value.size() <= 4) {
            file += e.value.leftJustified(4, '\0');
        } else {
            // Longer values are stored by offset into the area that follows the directory.
            appendLittle(file, extraOffset + uint32_t(extra.size()), 4);
            extra += e.value;
            if (extra.size() & 1)
                extra += '\0';
        }
    }
    // A next-directory offset of zero ends the chain after one directory.
    appendLittle(file, 0, 4);
    file += extra;
    const qsizetype start = file.size();
    file.resize(start + qsizetype(dataSize));
    auto *sample = reinterpret_cast<uchar *>(file.data() + start);
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i, sample += 2) {
        // A mosaic shorter than width*height leaves the remaining samples at 0.
        const uint16_t level = i < mosaic.size() ? mosaic[i] : 0;
        sample[0] = uchar(level & 0xff);
        sample[1] = uchar(level >> 8);
    }
    return file;
}

QByteArray cameraDng(int width, int height, const QString &model)
{
    // Values run from 1000 to 10950. For example, (1,0) gives 1000 + 31*50 = 2550.
    std::vector<uint16_t> mosaic(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            mosaic[size_t(y) * size_t(width) + size_t(x)] = uint16_t(1000 + ((x * 31 + y * 17) % 200) * 50);
    return dngFile(width, height, mosaic, QStringLiteral("Canon"), model);
}

} // namespace edsdk
