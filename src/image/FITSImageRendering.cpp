#include "image/FITSImage.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr int histogramBins = 1001;
constexpr int histogramWidth = 143;
constexpr int histogramHeight = 70;

// Round halves away from zero in single precision, as the bin and stretch arithmetic is defined.
inline long roundedFloat(float value)
{
    return std::lround(value);
}

// Drawing coordinates count y upward from the bottom edge; Qt counts downward from the top. This is
// the one place where the two meet: everything drawn after it uses picture coordinates.
void usePictureCoordinates(QPainter &painter, double pictureHeight)
{
    painter.setTransform(QTransform(1.0, 0.0, 0.0, -1.0, 0.0, pictureHeight));
}

} // namespace

void FITSImage::histogram()
{
    if (!hasPlanes()) {
        histogramImage_.reset();
        return;
    }
    const size_t count = size_t(width_) * size_t(height_);
    const bool colour = gray_.empty();
    uint16_t smallest = 65535;
    uint16_t largest = 0;
    double sum = 0.0;
    size_t sampled = 0;
    for (size_t i = 0; i < count; i += 3) {
        if (colour) {
            const uint16_t r = red_[i], g = green_[i], b = blue_[i];
            smallest = std::min({smallest, r, g, b});
            largest = std::max({largest, r, g, b});
            sum += (uint32_t(r) + g + b) / 3;
        } else {
            smallest = std::min(smallest, gray_[i]);
            largest = std::max(largest, gray_[i]);
            sum += gray_[i];
        }
        ++sampled;
    }
    if (sampled == 0) {
        histogramImage_.reset();
        return;
    }
    min_ = smallest;
    max_ = largest;
    average_ = sum / double(sampled);

    const float binWidth = (float(largest) - float(smallest)) / 1000.0f;
    std::array<int64_t, histogramBins> bins{};
    for (size_t i = 0; i < count; i += 3) {
        const uint32_t value = colour ? (uint32_t(red_[i]) + green_[i] + blue_[i]) / 3 : gray_[i];
        long bin = 0;
        if (binWidth > 0.0f)
            bin = std::clamp(roundedFloat((float(value) - float(smallest)) / binWidth), 0L, long(histogramBins - 1));
        ++bins[size_t(bin)];
    }

    // The threshold counts all pixels although the bins count every third one.
    const int64_t threshold = int64_t(0.003 * double(count));
    autoBlack_ = min_;
    int64_t total = 0;
    for (int j = 0; j < histogramBins; ++j) {
        total += bins[size_t(j)];
        if (total > threshold) {
            autoBlack_ = double(float(j) * binWidth) + min_;
            break;
        }
    }
    autoWhite_ = max_;
    total = 0;
    for (int j = histogramBins - 1; j >= 0; --j) {
        total += bins[size_t(j)];
        if (total > threshold) {
            autoWhite_ = double(float(j) * binWidth) + min_;
            break;
        }
    }

    const int64_t peak = *std::max_element(bins.begin(), bins.end());
    const double unit = (std::log(double(peak) + 2.0) - 1.0) / 67.0;
    QPainterPath outline(QPointF(0.0, 0.0));
    for (int k = 0; k < histogramWidth; ++k) {
        double tallest = 0.0;
        for (int j = 7 * k; j < 7 * k + 7; ++j)
            tallest = std::max(tallest, std::log(double(bins[size_t(j)]) + 2.0));
        outline.lineTo(k, (tallest - 1.0) / unit);
    }
    outline.lineTo(histogramWidth, 0.0);
    outline.closeSubpath();

    QImage picture(histogramWidth, histogramHeight, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    usePictureCoordinates(painter, histogramHeight);
    painter.fillPath(outline, Qt::black);
    painter.end();
    histogramImage_ = std::move(picture);
}

std::optional<QImage> FITSImage::histogramImage() const
{
    return histogramImage_;
}
