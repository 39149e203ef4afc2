#include "image/FITSImage.h"

#include "image/RowBands.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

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
    painter.setTransform(QTransform(1.0, 0.0, 0.0, -1.0, 0.0, pictureHeight), true);
}

} // namespace

namespace {

// Colour pixels count by the mean of their three samples.
struct SampleReader {
    const uint16_t *gray;
    const uint16_t *red;
    const uint16_t *green;
    const uint16_t *blue;
    uint32_t operator()(size_t i) const
    {
        return gray ? gray[i] : (uint32_t(red[i]) + green[i] + blue[i]) / 3;
    }
};

} // namespace

void FITSImage::histogram()
{
    if (!hasPlanes()) {
        histogramImage_.reset();
        return;
    }
    const size_t count = size_t(width_) * size_t(height_);
    const SampleReader read{hasColour() ? nullptr : gray_.data(), red_.data(), green_.data(), blue_.data()};
    // Every third pixel is sampled: sampled pixel k is pixel 3 k. Threads take bands of them.
    const int64_t samples = int64_t((count + 2) / 3);
    std::mutex merging;
    uint16_t smallest = 65535;
    uint16_t largest = 0;
    uint64_t sum = 0;   // whole numbers: any order of adding gives the same total
    forEachRowBand(samples, 1, [&](int64_t first, int64_t last) {
        uint16_t bandSmallest = 65535;
        uint16_t bandLargest = 0;
        uint64_t bandSum = 0;
        for (size_t i = size_t(first) * 3; i < size_t(last) * 3; i += 3) {
            if (read.gray) {
                bandSmallest = std::min(bandSmallest, read.gray[i]);
                bandLargest = std::max(bandLargest, read.gray[i]);
            } else {
                // The extremes of a colour pixel are those of its three samples, not of their mean.
                bandSmallest = std::min({bandSmallest, read.red[i], read.green[i], read.blue[i]});
                bandLargest = std::max({bandLargest, read.red[i], read.green[i], read.blue[i]});
            }
            bandSum += read(i);
        }
        std::lock_guard guard(merging);
        smallest = std::min(smallest, bandSmallest);
        largest = std::max(largest, bandLargest);
        sum += bandSum;
    });
    if (samples == 0) {
        histogramImage_.reset();
        return;
    }
    min_ = smallest;
    max_ = largest;
    // The mean of the sampled pixels: scaling their sum by 3 / n instead overstates small frames
    // whose size is no multiple of 3 (a uniform 2 x 2 frame would average 1.5 times its value).
    average_ = double(sum) / double(samples);

    // The bin of every value that occurs, worked out once in the single-precision arithmetic that
    // defines it, so that the pass over the pixels only looks it up.
    const float binWidth = (float(largest) - float(smallest)) / 1000.0f;
    std::vector<uint16_t> binOf(size_t(largest - smallest) + 1, 0);
    if (binWidth > 0.0f)
        for (uint32_t value = smallest; value <= largest; ++value)
            binOf[value - smallest] = uint16_t(
                std::clamp(roundedFloat((float(value) - float(smallest)) / binWidth), 0L, long(histogramBins - 1)));
    std::array<int64_t, histogramBins> bins{};
    forEachRowBand(samples, 1, [&](int64_t first, int64_t last) {
        std::array<int64_t, histogramBins> bandBins{};
        for (size_t i = size_t(first) * 3; i < size_t(last) * 3; i += 3)
            ++bandBins[binOf[read(i) - smallest]];
        std::lock_guard guard(merging);
        for (size_t j = 0; j < bins.size(); ++j)
            bins[j] += bandBins[j];
    });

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

namespace {

// The run of whole source pixels [first, last) that one picture pixel shows.
struct SourceSpan {
    int32_t first;
    int32_t last;
};

// A source pixel belongs to the picture pixel its centre falls in, so a marker drawn at a pixel's
// centre lies over the picture pixel that averages it, and a scale of 1 maps pixel to pixel. With a
// scale of at most 1 every picture pixel receives at least one source pixel.
std::vector<SourceSpan> sourceSpans(int32_t targets, int32_t sources, double inverseScale)
{
    const auto firstCentreIn = [&](int32_t target) {
        return int32_t(std::clamp(std::ceil(target * inverseScale - 0.5), 0.0, double(sources)));
    };
    std::vector<SourceSpan> spans(static_cast<size_t>(targets));
    for (int32_t target = 0; target < targets; ++target) {
        SourceSpan &span = spans[size_t(target)];
        span.first = std::min(firstCentreIn(target), sources - 1);
        span.last = std::max(firstCentreIn(target + 1), span.first + 1);
    }
    return spans;
}

// Plain loops over one source row with unaliased arguments, which the compiler turns into vector
// code: only this pass of a reduced rendering reads every sample of the frame.
template <typename Sum>
void startColumns(const uint16_t *__restrict samples, Sum *__restrict sums, uint16_t *__restrict largest, size_t columns)
{
    for (size_t column = 0; column < columns; ++column) {
        sums[column] = samples[column];
        largest[column] = samples[column];
    }
}

template <typename Sum>
void addColumns(const uint16_t *__restrict samples, Sum *__restrict sums, uint16_t *__restrict largest, size_t columns)
{
    for (size_t column = 0; column < columns; ++column) {
        sums[column] += samples[column];
        largest[column] = std::max(largest[column], samples[column]);
    }
}

// The sums and the largest sample down each column of one plane over the source rows of one picture
// row; a band of picture rows reuses it. Sums of 32 bits, which hold 65536 rows of 65535, are
// twice as fast as sums of 64 bits, which only an absurdly tall frame needs.
template <typename Sum>
struct ColumnSums {
    std::vector<Sum> sum;
    std::vector<uint16_t> largest;

    explicit ColumnSums(size_t columns) : sum(columns), largest(columns) {}

    void add(const uint16_t *plane, SourceSpan rows)
    {
        const size_t columns = sum.size();
        startColumns(plane + size_t(rows.first) * columns, sum.data(), largest.data(), columns);
        for (int32_t row = rows.first + 1; row < rows.last; ++row)
            addColumns(plane + size_t(row) * columns, sum.data(), largest.data(), columns);
    }
    // The mean over the columns of `span`, rounded to the nearest whole sample value.
    uint16_t mean(SourceSpan span, uint64_t rowCount) const
    {
        uint64_t total = 0;
        for (int32_t column = span.first; column < span.last; ++column)
            total += sum[size_t(column)];
        const uint64_t count = rowCount * uint64_t(span.last - span.first);
        return uint16_t((total + count / 2) / count);
    }
    bool saturated(SourceSpan span) const
    {
        return std::any_of(largest.begin() + span.first, largest.begin() + span.last,
                           [](uint16_t sample) { return sample == 65535; });
    }
};

} // namespace

std::optional<QImage> FITSImage::renderingScaledBy(double scale) const
{
    if (!hasPlanes())
        return std::nullopt;
    if (!(scale > 0.0 && scale <= 1.0)) {
        qWarning("FITSImage: no sampled rendering at scale %g", scale);
        return std::nullopt;
    }
    const double pictureWidth = width_ * scale;
    const double pictureHeight = height_ * scale;
    QImage picture(std::max(1, int(std::lround(pictureWidth))), std::max(1, int(std::lround(pictureHeight))),
                   QImage::Format_RGB32);
    if (picture.isNull()) {
        qWarning("FITSImage: no memory for a rendering of %.0f x %.0f pixels", pictureWidth, pictureHeight);
        return std::nullopt;
    }
    const std::vector<uint8_t> levels = stretchTable(black_, white_);
    const bool colour = hasColour();
    const QRgb saturatedPixel = qRgb(255, 0, 0);
    std::vector<QRgb> grayPixels;
    if (!colour) {
        grayPixels.resize(levels.size());
        for (size_t sample = 0; sample < levels.size(); ++sample)
            grayPixels[sample] = qRgb(levels[sample], levels[sample], levels[sample]);
        grayPixels[65535] = saturatedPixel;
    }

    if (scale == 1.0) {
        // Pixel for pixel: nothing to average.
        forEachRowBand(height_, width_, [&](int64_t first, int64_t last) {
            for (int64_t row = first; row < last; ++row) {
                auto *out = reinterpret_cast<QRgb *>(picture.scanLine(int(row)));
                const size_t start = size_t(row) * size_t(width_);
                const size_t end = start + size_t(width_);
                if (colour) {
                    for (size_t i = start; i < end; ++i)
                        *out++ = qRgb(levels[red_[i]], levels[green_[i]], levels[blue_[i]]);
                } else {
                    for (size_t i = start; i < end; ++i)
                        *out++ = grayPixels[gray_[i]];
                }
            }
        });
        return picture;
    }

    const double inverseScale = 1.0 / scale;
    const std::vector<SourceSpan> columns = sourceSpans(picture.width(), width_, inverseScale);
    const std::vector<SourceSpan> rows = sourceSpans(picture.height(), height_, inverseScale);
    const size_t planeCount = colour ? 3 : 1;
    const uint16_t *planes[3] = {colour ? red_.data() : gray_.data(), green_.data(), blue_.data()};
    int64_t sourceRowsPerPictureRow = 0;
    for (const SourceSpan span : rows)
        sourceRowsPerPictureRow = std::max<int64_t>(sourceRowsPerPictureRow, span.last - span.first);
    const auto renderRows = [&]<typename Sum>(int64_t first, int64_t last, Sum) {
        std::vector<ColumnSums<Sum>> sums(planeCount, ColumnSums<Sum>(size_t(width_)));
        for (int64_t row = first; row < last; ++row) {
            const SourceSpan sourceRows = rows[size_t(row)];
            const uint64_t rowCount = uint64_t(sourceRows.last - sourceRows.first);
            for (size_t plane = 0; plane < planeCount; ++plane)
                sums[plane].add(planes[plane], sourceRows);
            auto *out = reinterpret_cast<QRgb *>(picture.scanLine(int(row)));
            if (colour) {
                for (const SourceSpan span : columns)
                    *out++ = qRgb(levels[sums[0].mean(span, rowCount)], levels[sums[1].mean(span, rowCount)],
                                  levels[sums[2].mean(span, rowCount)]);
            } else {
                // A saturated core stays red however far the frame is reduced.
                for (const SourceSpan span : columns)
                    *out++ = sums[0].saturated(span) ? saturatedPixel : grayPixels[sums[0].mean(span, rowCount)];
            }
        }
    };
    forEachRowBand(picture.height(), int64_t(width_) * sourceRowsPerPictureRow, [&](int64_t first, int64_t last) {
        if (sourceRowsPerPictureRow <= 65536)
            renderRows(first, last, uint32_t());
        else
            renderRows(first, last, uint64_t());
    });
    return picture;
}

std::optional<QImage> FITSImage::imageScaledBy(double scale)
{
    if (!hasPlanes())
        return std::nullopt;
    const double pictureWidth = width_ * scale;
    const double pictureHeight = height_ * scale;
    // Also turns away a NaN or infinite scale before it becomes a size.
    constexpr double largest = std::numeric_limits<int>::max();
    if (!(pictureWidth <= largest && pictureHeight <= largest)) {
        qWarning("FITSImage: no rendering at scale %g", scale);
        return std::nullopt;
    }
    std::optional<QImage> picture;
    if (scale > 0.0 && scale <= 1.0) {
        // Sampled straight from the planes: no full-size rendering on the way.
        picture = renderingScaledBy(scale);
    } else {
        std::optional<QImage> rendering = image();
        if (!rendering)
            return std::nullopt;
        picture = QImage(std::max(1, int(std::lround(pictureWidth))), std::max(1, int(std::lround(pictureHeight))),
                         QImage::Format_RGB32);
        if (picture->isNull()) {
            qWarning("FITSImage: no memory for a rendering of %.0f x %.0f pixels", pictureWidth, pictureHeight);
            return std::nullopt;
        }
        QPainter painter(&*picture);
        painter.drawImage(QRectF(0.0, 0.0, pictureWidth, pictureHeight), *rendering);
    }
    if (!picture)
        return std::nullopt;
    QPainter painter(&*picture);
    drawOverlays(painter, scale);
    painter.end();
    return picture;
}

void FITSImage::drawOverlays(QPainter &painter, double scale) const
{
    const double pictureWidth = width_ * scale;
    const double pictureHeight = height_ * scale;
    painter.save();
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
    painter.restore();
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
