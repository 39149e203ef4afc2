/*
 * Builds FITSImage objects from encoded camera or bitmap bytes, from local files and from stacks
 * of gray frames, and reads numbers from header cards. Bytes that do not start like JPEG or PNG go
 * to LibRaw first, then to Qt's reader. Both decoders end in three 16-bit colour planes passed to
 * the constructor. The constructor checks plane sizes in adoptPlanes, then computes statistics
 * with histogram(). Header lookups scan cards in order through cardNumber, and criticalFocusZone
 * combines focal length, aperture, pixel size and binning from them.
 */
#include "image/FITSImage.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QUrl>
#include <QtGlobal>

#include <libraw/libraw.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// The number at the start of a card's value field (column 11 on), read in the C locale.
std::optional<double> cardNumber(const QString &card)
{
    if (card.size() <= 10)
        return std::nullopt;
    // The Latin-1 copy is kept in a local so the pointers below stay valid.
    QByteArray text = card.mid(10).toLatin1();
    const char *begin = text.constData();
    const char *end = begin + text.size();
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    // from_chars accepts a leading minus but not a plus, so the plus is skipped by hand.
    if (begin < end && *begin == '+')
        ++begin;
    double value = 0.0;
    // from_chars ignores the locale and stops at the first character that is not part of the
    // number. So "   30.5 / seconds" gives 30.5, while a quoted string value leaves stop == begin
    // and yields no number.
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop == begin || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Raw camera files (CR2, NEF, DNG): 16-bit linear RGB, no automatic brightening, so samples keep
// their proportion to the light for star and focus measurement. nullptr when LibRaw cannot decode them.
std::shared_ptr<FITSImage> decodeRaw(const QByteArray &data)
{
    auto raw = std::make_unique<LibRaw>();
    // 16 bits per sample, gamma 1 on both parameters for a linear curve, and the camera's white
    // balance.
    raw->imgdata.params.output_bps = 16;
    raw->imgdata.params.gamm[0] = 1.0;
    raw->imgdata.params.gamm[1] = 1.0;
    raw->imgdata.params.no_auto_bright = 1;
    raw->imgdata.params.use_camera_wb = 1;
    // LibRaw only reads from the buffer.
    if (raw->open_buffer(const_cast<char *>(data.constData()), size_t(data.size())) != LIBRAW_SUCCESS)
        return nullptr;
    // Each stage runs only if the one before succeeded, so result carries the first failure into
    // the log below.
    int result = raw->unpack();
    if (result == LIBRAW_SUCCESS)
        result = raw->dcraw_process();
    libraw_processed_image_t *processed = nullptr;
    if (result == LIBRAW_SUCCESS)
        processed = raw->dcraw_make_mem_image(&result);
    if (!processed || result != LIBRAW_SUCCESS) {
        qWarning("LibRaw: cannot develop the raw file -> %s", libraw_strerror(result));
        if (processed)
            LibRaw::dcraw_clear_mem(processed);
        return nullptr;
    }
    std::shared_ptr<FITSImage> image;
    // LibRaw returns interleaved samples: pixel i is at 3i (red), 3i + 1 (green) and 3i + 2
    // (blue). Any other developed layout is logged and gives nullptr.
    if (processed->type == LIBRAW_IMAGE_BITMAP && processed->colors == 3 && processed->bits == 16) {
        const size_t count = size_t(processed->width) * processed->height;
        FITSImage::Plane red(count), green(count), blue(count);
        const auto *samples = reinterpret_cast<const uint16_t *>(processed->data);
        for (size_t i = 0; i < count; ++i) {
            red[i] = samples[3 * i];
            green[i] = samples[3 * i + 1];
            blue[i] = samples[3 * i + 2];
        }
        image = std::make_shared<FITSImage>(processed->width, processed->height, std::move(red), std::move(green), std::move(blue));
    } else {
        qWarning("LibRaw: unexpected developed image (%d colours, %d bits)", processed->colors, processed->bits);
    }
    // The planes hold copies, so the developed image is freed in both branches.
    LibRaw::dcraw_clear_mem(processed);
    return image;
}

// Bitmaps that Qt decodes, as the file stores them (no rotation by its orientation tag).
std::shared_ptr<FITSImage> decodeBitmap(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    // 16-bit TIFFs of today's sensors exceed Qt's default limit of 256 MB.
    reader.setAllocationLimit(1024);
    QImage decoded = reader.read();
    if (decoded.isNull()) {
        qWarning("FITSImage: the bytes do not decode as an image -> %s", qUtf8Printable(reader.errorString()));
        return nullptr;
    }
    const int width = decoded.width();
    const int height = decoded.height();
    const size_t count = size_t(width) * size_t(height);
    FITSImage::Plane red(count), green(count), blue(count);
    // 16-bit grayscale is counted as deep so its low bits are not lost in the 8-bit RGB
    // conversion.
    const bool deep = decoded.depth() > 32 || decoded.format() == QImage::Format_Grayscale16;
    // A 32-bit QImage is B, G, R, A in memory; converted forms have a known order.
    const QImage::Format format = deep ? QImage::Format_RGBX64 : QImage::Format_RGB888;
    decoded.convertTo(format);
    // convertTo works in place, so failure shows as a different format or a null image afterwards.
    if (decoded.format() != format || decoded.isNull()) {
        qWarning("FITSImage: no memory to convert a %d x %d bitmap", width, height);
        return nullptr;
    }
    size_t i = 0;
    // i runs on across rows, filling the planes top row first. Each row is read from its own scan
    // line because QImage rows can carry padding.
    for (int row = 0; row < height; ++row) {
        if (deep) {
            const auto *pixel = reinterpret_cast<const uint16_t *>(decoded.constScanLine(row));
            // RGBX64 stores four 16-bit values per pixel; the fourth is skipped.
            for (int column = 0; column < width; ++column, ++i, pixel += 4) {
                red[i] = pixel[0];
                green[i] = pixel[1];
                blue[i] = pixel[2];
            }
        } else {
            const uint8_t *pixel = decoded.constScanLine(row);
            for (int column = 0; column < width; ++column, ++i, pixel += 3) {
                // The shift maps 8-bit samples onto the 16-bit range: 255 becomes 65280, not
                // 65535.
                red[i] = uint16_t(pixel[0] << 8);
                green[i] = uint16_t(pixel[1] << 8);
                blue[i] = uint16_t(pixel[2] << 8);
            }
        }
    }
    return std::make_shared<FITSImage>(width, height, std::move(red), std::move(green), std::move(blue));
}

} // namespace

FITSImage::FITSImage() = default;

FITSImage::FITSImage(int32_t width, int32_t height, Plane gray)
{
    adoptPlanes(width, height, std::move(gray), {}, {}, {});
    histogram();
}

FITSImage::FITSImage(int32_t width, int32_t height, Plane red, Plane green, Plane blue)
{
    adoptPlanes(width, height, {}, std::move(red), std::move(green), std::move(blue));
    histogram();
}

FITSImage::~FITSImage() = default;

void FITSImage::adoptPlanes(int32_t width, int32_t height, Plane gray, Plane red, Plane green, Plane blue)
{
    // A negative width or height counts as 0, so the expected sample count is 0.
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    const size_t count = size_t(width_) * size_t(height_);
    const bool grayFits = gray.empty() || gray.size() == count;
    const bool colourGiven = !red.empty() || !green.empty() || !blue.empty();
    const bool colourFits = !colourGiven || (red.size() == count && green.size() == count && blue.size() == count);
    // A single mismatch refuses every plane. For a 3 x 2 image, a gray plane of 5 samples also
    // drops colour planes of 6 samples each.
    if (!grayFits || !colourFits) {
        qWarning("FITSImage: planes do not match the size %d x %d; the image holds no samples", width_, height_);
        return;
    }
    gray_ = std::move(gray);
    red_ = std::move(red);
    green_ = std::move(green);
    blue_ = std::move(blue);
}

std::shared_ptr<FITSImage> FITSImage::initWithData(const QByteArray &data)
{
    // Live-view frames are JPEG at many frames a second: spare them LibRaw's format probe.
    const bool plainBitmap = data.startsWith("\xff\xd8") || data.startsWith("\x89PNG");
    if (!plainBitmap)
        if (auto image = decodeRaw(data))
            return image;
    return decodeBitmap(data);
}

std::shared_ptr<FITSImage> FITSImage::initWithURL(const QUrl &url)
{
    QFile file(url.toLocalFile());
    // The short-circuit keeps a non-local URL from being opened at all.
    if (!url.isLocalFile() || !file.open(QIODevice::ReadOnly)) {
        qWarning("FITSImage: cannot read %s", qUtf8Printable(url.toString()));
        return nullptr;
    }
    return initWithData(file.readAll());
}

std::shared_ptr<FITSImage> FITSImage::initWithImages(const std::vector<std::shared_ptr<FITSImage>> &images, bool average)
{
    if (images.empty() || !images.front()) {
        qWarning("FITSImage: no images to combine");
        return nullptr;
    }
    const int32_t width = images.front()->width_;
    const int32_t height = images.front()->height_;
    for (const auto &image : images) {
        // The first image is checked too, because the size is taken from it before any gray plane
        // has been confirmed.
        if (!image || image->gray_.empty() || image->width_ != width || image->height_ != height) {
            qWarning("FITSImage: images to combine must be gray and of one size");
            return nullptr;
        }
    }
    const size_t count = size_t(width) * size_t(height);
    // Sums are kept in double so that adding many 16-bit frames cannot overflow.
    std::vector<double> sums(count, 0.0);
    for (const auto &image : images)
        for (size_t i = 0; i < count; ++i)
            sums[i] += image->gray_[i];
    Plane gray(count);
    const double divisor = double(images.size());
    for (size_t i = 0; i < count; ++i) {
        // For samples 40000, 30000 and 10000, the sum is 80000. Averaging gives 26666.67,
        // truncated to 26666; summing clips to 65535. The result carries no header or path.
        const double value = average ? sums[i] / divisor : std::min(sums[i], 65535.0);
        gray[i] = uint16_t(std::trunc(value));
    }
    return std::make_shared<FITSImage>(width, height, std::move(gray));
}

double FITSImage::headerValue(const QString &key) const
{
    // The first card starting with the key decides, even when it holds no number. aperture()
    // differs: it goes on to later cards.
    for (const QString &card : header_)
        if (card.startsWith(key))
            return cardNumber(card).value_or(0.0);
    return 0.0;
}

double FITSImage::exposure() const
{
    return headerValue(QStringLiteral("EXPOSURE"));
}

double FITSImage::pixelWidth() const
{
    const double value = headerValue(QStringLiteral("XPIXSZ"));
    // A missing or zero XPIXSZ falls back to PIXSIZE1.
    return value != 0.0 ? value : headerValue(QStringLiteral("PIXSIZE1"));
}

double FITSImage::pixelHeight() const
{
    const double value = headerValue(QStringLiteral("YPIXSZ"));
    return value != 0.0 ? value : headerValue(QStringLiteral("PIXSIZE2"));
}

double FITSImage::horiznotalBinning() const
{
    return headerValue(QStringLiteral("XBINNING"));
}

double FITSImage::verticalBinning() const
{
    return headerValue(QStringLiteral("YBINNING"));
}

double FITSImage::focalLength() const
{
    return headerValue(QStringLiteral("FOCALLEN"));
}

double FITSImage::aperture() const
{
    for (const QString &card : header_)
        if (card.startsWith(QStringLiteral("APERTURE")))
            if (auto value = cardNumber(card))
                return *value;
    return 0.0;
}

double FITSImage::criticalFocusZone() const
{
    // Frames without binning cards were taken unbinned.
    const auto factor = [](double binning) { return binning > 0.0 ? binning : 1.0; };
    const double focal = focalLength();
    const double ratio = aperture();
    // The smaller binned pixel size is used. For FOCALLEN 800, APERTURE 200, XPIXSZ 3.76 and
    // XBINNING 2 (Y the same), pixel is 7.52 and the result is 800 x 7.52 / 200 = 30.08.
    const double pixel = std::min(pixelWidth() * factor(horiznotalBinning()), pixelHeight() * factor(verticalBinning()));
    // Returning 0 here also avoids dividing by a zero aperture.
    if (focal == 0.0 || ratio == 0.0 || pixel == 0.0)
        return 0.0;
    return focal * pixel / ratio;
}
