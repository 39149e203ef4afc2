#include "image/FITSImage.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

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
    const bool colour = hasColour();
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
    // The mean of the sampled pixels: scaling their sum by 3 / n instead overstates small frames
    // whose size is no multiple of 3 (a uniform 2 x 2 frame would average 1.5 times its value).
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

namespace {

struct OverlayColours {
    std::mutex lock;
    QColor marker{255, 128, 0};
    double markerSize = 10.0;
    QColor crosshair{0, 255, 0};
};

OverlayColours &overlayColours()
{
    static OverlayColours colours;
    return colours;
}

// Stretch table: sample value -> 8-bit level, the same arithmetic for every pixel of one rendering.
std::vector<uint8_t> stretchTable(double black, double white)
{
    std::vector<uint8_t> table(65536);
    const float step = float(white - black) / 255.0f;
    const float base = float(std::trunc(black));
    for (int sample = 0; sample < 65536; ++sample) {
        const float offset = float(sample) - base;
        long level;
        if (step == 0.0f)
            level = offset > 0.0f ? 255 : 0;   // a uniform stretch shows a threshold
        else
            level = std::clamp(roundedFloat(offset / step), 0L, 255L);
        table[size_t(sample)] = uint8_t(level);
    }
    return table;
}

} // namespace

void FITSImage::setMarkerColor(const QColor &color, double size)
{
    OverlayColours &colours = overlayColours();
    std::lock_guard guard(colours.lock);
    colours.marker = color;
    colours.markerSize = size;
}

void FITSImage::setCrosshairColor(const QColor &color)
{
    OverlayColours &colours = overlayColours();
    std::lock_guard guard(colours.lock);
    colours.crosshair = color;
}

std::optional<QImage> FITSImage::image()
{
    if (!hasPlanes())
        return std::nullopt;
    if (rgb_.isNull() || rgb_.width() != width_ || rgb_.height() != height_)
        rgb_ = QImage(width_, height_, QImage::Format_RGB888);
    if (rgb_.isNull()) {
        qWarning("FITSImage: no memory for a rendering of %d x %d pixels", width_, height_);
        return std::nullopt;
    }
    const std::vector<uint8_t> table = stretchTable(black_, white_);
    const bool colour = hasColour();
    for (int32_t row = 0; row < height_; ++row) {
        uint8_t *out = rgb_.scanLine(row);
        const size_t first = size_t(row) * size_t(width_);
        if (colour) {
            for (int32_t column = 0; column < width_; ++column) {
                const size_t i = first + size_t(column);
                *out++ = table[red_[i]];
                *out++ = table[green_[i]];
                *out++ = table[blue_[i]];
            }
        } else {
            for (int32_t column = 0; column < width_; ++column) {
                const uint16_t sample = gray_[first + size_t(column)];
                if (sample == 65535) {
                    *out++ = 255;
                    *out++ = 0;
                    *out++ = 0;
                } else {
                    const uint8_t level = table[sample];
                    *out++ = level;
                    *out++ = level;
                    *out++ = level;
                }
            }
        }
    }
    return rgb_;
}

std::optional<QImage> FITSImage::imageScaledBy(double scale)
{
    std::optional<QImage> rendering = image();
    if (!rendering)
        return std::nullopt;
    const double pictureWidth = width_ * scale;
    const double pictureHeight = height_ * scale;
    // Also turns away a NaN or infinite scale before it becomes a size.
    constexpr double largest = std::numeric_limits<int>::max();
    if (!(pictureWidth <= largest && pictureHeight <= largest)) {
        qWarning("FITSImage: no rendering at scale %g", scale);
        return std::nullopt;
    }
    QImage picture(std::max(1, int(std::lround(pictureWidth))), std::max(1, int(std::lround(pictureHeight))),
                   QImage::Format_RGB32);
    if (picture.isNull()) {
        qWarning("FITSImage: no memory for a rendering of %.0f x %.0f pixels", pictureWidth, pictureHeight);
        return std::nullopt;
    }
    QPainter painter(&picture);
    painter.drawImage(QRectF(0.0, 0.0, pictureWidth, pictureHeight), *rendering);
    usePictureCoordinates(painter, pictureHeight);

    OverlayColours &colours = overlayColours();
    QColor markerColour, crosshairColour;
    double tick;
    {
        std::lock_guard guard(colours.lock);
        markerColour = colours.marker;
        crosshairColour = colours.crosshair;
        tick = colours.markerSize;
    }
    {
        std::lock_guard guard(markersLock_);
        painter.setPen(QPen(markerColour, 1.0));
        for (const QPointF &marker : markers_) {
            const double cx = (marker.x() + 0.5) * scale;
            const double cy = (marker.y() - 0.5) * scale;
            painter.drawLine(QLineF(cx - 3.0, cy, cx - tick, cy));
            painter.drawLine(QLineF(cx + 3.0, cy, cx + tick, cy));
            painter.drawLine(QLineF(cx, cy - 3.0, cx, cy - tick));
            painter.drawLine(QLineF(cx, cy + 3.0, cx, cy + tick));
        }
    }
    if (frame_.width() > 0.0 && frame_.height() > 0.0) {
        const QRectF scaled(frame_.x() * scale, frame_.y() * scale, frame_.width() * scale, frame_.height() * scale);
        painter.setPen(QPen(Qt::green, 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(scaled.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (crosshair_) {
        const double cx = pictureWidth / 2.0;
        const double cy = pictureHeight / 2.0;
        painter.setPen(QPen(crosshairColour, 1.0));
        painter.drawLine(QLineF(0.0, cy, cx - 10.0, cy));
        painter.drawLine(QLineF(pictureWidth, cy, cx + 10.0, cy));
        painter.drawLine(QLineF(cx, 0.0, cx, cy - 10.0));
        painter.drawLine(QLineF(cx, pictureHeight, cx, cy + 10.0));
    }
    painter.end();
    return picture;
}

void FITSImage::clearMarkers()
{
    std::lock_guard guard(markersLock_);
    markers_.clear();
}

void FITSImage::setMarker(QPointF point)
{
    std::lock_guard guard(markersLock_);
    markers_.assign(1, point);
}

void FITSImage::addMarker(QPointF point)
{
    std::lock_guard guard(markersLock_);
    markers_.push_back(point);
}

std::vector<QPointF> FITSImage::markers() const
{
    std::lock_guard guard(markersLock_);
    return markers_;
}

QString FITSImage::value(QPointF point) const
{
    const double x = std::trunc(point.x());
    const double y = std::trunc(point.y());
    // Written so that a NaN coordinate fails the test too and never becomes an index.
    if (!hasPlanes() || !(x >= 0.0 && x < width_ && y >= 0.0 && y < height_))
        return QString();
    const int column = int(x);
    const int row = int(y);
    const size_t index = size_t(column) + size_t(height_ - row - 1) * size_t(width_);
    if (hasColour())
        return QStringLiteral("[%1, %2] = %3:%4:%5").arg(column).arg(row).arg(red_[index]).arg(green_[index]).arg(blue_[index]);
    return QStringLiteral("[%1, %2] = %3").arg(column).arg(row).arg(gray_[index]);
}
