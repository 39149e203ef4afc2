#include "image/FITSImage.h"

#include <QtGlobal>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// The number at the start of a card's value field (column 11 on), read in the C locale.
std::optional<double> cardNumber(const QString &card)
{
    if (card.size() <= 10)
        return std::nullopt;
    QByteArray text = card.mid(10).toLatin1();
    const char *begin = text.constData();
    const char *end = begin + text.size();
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    if (begin < end && *begin == '+')
        ++begin;
    double value = 0.0;
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop == begin || !std::isfinite(value))
        return std::nullopt;
    return value;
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
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    const size_t count = size_t(width_) * size_t(height_);
    const bool grayFits = gray.empty() || gray.size() == count;
    const bool colourGiven = !red.empty() || !green.empty() || !blue.empty();
    const bool colourFits = !colourGiven || (red.size() == count && green.size() == count && blue.size() == count);
    if (!grayFits || !colourFits) {
        qWarning("FITSImage: planes do not match the size %d x %d; the image holds no samples", width_, height_);
        return;
    }
    gray_ = std::move(gray);
    red_ = std::move(red);
    green_ = std::move(green);
    blue_ = std::move(blue);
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
        if (!image || image->gray_.empty() || image->width_ != width || image->height_ != height) {
            qWarning("FITSImage: images to combine must be gray and of one size");
            return nullptr;
        }
    }
    const size_t count = size_t(width) * size_t(height);
    std::vector<double> sums(count, 0.0);
    for (const auto &image : images)
        for (size_t i = 0; i < count; ++i)
            sums[i] += image->gray_[i];
    Plane gray(count);
    const double divisor = double(images.size());
    for (size_t i = 0; i < count; ++i) {
        const double value = average ? sums[i] / divisor : std::min(sums[i], 65535.0);
        gray[i] = uint16_t(std::trunc(value));
    }
    return std::make_shared<FITSImage>(width, height, std::move(gray));
}

double FITSImage::headerValue(const QString &key) const
{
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
    const double pixel = std::min(pixelWidth() * factor(horiznotalBinning()), pixelHeight() * factor(verticalBinning()));
    if (focal == 0.0 || ratio == 0.0 || pixel == 0.0)
        return 0.0;
    return focal * pixel / ratio;
}
