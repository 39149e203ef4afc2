#include "image/FITSImage.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace {

constexpr int32_t LARGEST_BAHTINOV_RADIUS = 150;
constexpr int32_t BAHTINOV_SIDE = 2 * LARGEST_BAHTINOV_RADIUS + 1;
constexpr qsizetype BAHTINOV_ROW_BYTES = BAHTINOV_SIDE * 3;
constexpr float DARKEST_SHOWN = 50.0f;
constexpr double SIDE_SPIKE_LEAST_ANGLE = std::numbers::pi / 12;
constexpr double SIDE_SPIKE_GREATEST_ANGLE = std::numbers::pi / 6;
const QColor MAIN_SPIKE_IN_FOCUS(0, 255, 0);
const QColor MAIN_SPIKE_OUT_OF_FOCUS(255, 128, 0);
const QColor SIDE_SPIKE(0, 0, 255);

// Gray values of a crop: N x N pixels of three equal bytes.
struct CropView {
    const uint8_t *bytes = nullptr;
    qsizetype bytesPerLine = 0;
    int32_t size = 0;

    double at(int32_t u, int32_t v) const
    {
        u = std::clamp(u, 0, size - 1);
        v = std::clamp(v, 0, size - 1);
        return bytes[qsizetype(v) * bytesPerLine + qsizetype(u) * 3];
    }

    // Bilinear value; a neighbour with weight 0 is never read, so whole coordinates on the last
    // row or column stay inside the crop.
    double interpolated(double u, double v) const
    {
        const double fu = std::floor(u);
        const double fv = std::floor(v);
        const double a = u - fu;
        const double b = v - fv;
        const auto iu = int32_t(fu);
        const auto iv = int32_t(fv);
        double value = (1 - a) * (1 - b) * at(iu, iv);
        if (a > 0)
            value += a * (1 - b) * at(iu + 1, iv);
        if (b > 0)
            value += (1 - a) * b * at(iu, iv + 1);
        if (a > 0 && b > 0)
            value += a * b * at(iu + 1, iv + 1);
        return value;
    }

    // Sum along the line, leaving out its middle third, where the star itself outshines the spikes.
    double lineIntegral(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const
    {
        const int32_t dx = x1 - x0;
        const int32_t dy = y1 - y0;
        int32_t steps = 0;
        double stepU = 1;
        double stepV = 1;
        if (std::abs(dx) > std::abs(dy)) {
            steps = dx;
            stepV = double(dy) / dx;
        } else {
            steps = dy;
            if (steps != 0)
                stepU = double(dx) / dy;
        }
        if (steps < 2)
            return 0;
        const int32_t third = steps / 3;
        double u = x0;
        double v = y0;
        double sum = 0;
        for (int32_t i = 1; i < steps; ++i) {
            if (i < third || i > 2 * third)
                sum += interpolated(u, v);
            u += stepU;
            v += stepV;
        }
        return sum;
    }
};

// A candidate spike from one crop edge to the opposite one; A u + B v + C = 0 on the line.
struct SpikeLine {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
    double integral = 0;
    double angle = 0;

    double A() const { return y0 - y1; }
    double B() const { return x1 - x0; }
    double C() const { return -(A() * x0 + B() * y0); }
};

struct Spikes {
    SpikeLine main;
    SpikeLine plus;
    SpikeLine minus;
};

// From each start on one edge, the brightest line to the opposite edge (index 0 when none is bright).
template <typename LineFromEnd>
void brightestLines(const CropView &crop, std::vector<SpikeLine> &lines, LineFromEnd lineFromEnd)
{
    const int32_t last = crop.size - 1;
    for (int32_t start = 0; start <= last; ++start) {
        SpikeLine best = lineFromEnd(start, 0);
        best.integral = 0;
        for (int32_t end = 0; end <= last; ++end) {
            SpikeLine line = lineFromEnd(start, end);
            line.integral = crop.lineIntegral(line.x0, line.y0, line.x1, line.y1);
            if (line.integral > best.integral)
                best = line;
        }
        lines.push_back(best);
    }
}

double angleWithin(double angle) { return std::fmod(angle + std::numbers::pi, std::numbers::pi); }

Spikes findSpikes(const CropView &crop)
{
    const int32_t last = crop.size - 1;
    const double n = crop.size;
    std::vector<SpikeLine> lines;
    lines.reserve(size_t(2 * crop.size));
    brightestLines(crop, lines, [&](int32_t i, int32_t j) {
        return SpikeLine{i, 0, j, last, 0, angleWithin(std::atan2(n, double(j - i)))};
    });
    brightestLines(crop, lines, [&](int32_t k, int32_t l) {
        return SpikeLine{0, k, last, l, 0, angleWithin(std::atan2(double(l - k), n))};
    });

    Spikes spikes;
    spikes.main = lines.front();
    for (const SpikeLine &line : lines)
        if (line.integral > spikes.main.integral)
            spikes.main = line;

    const auto brightestSide = [&](auto difference) {
        SpikeLine best = lines.front();
        bool found = false;
        for (const SpikeLine &line : lines) {
            const double apart = angleWithin(difference(line.angle));
            if (apart > SIDE_SPIKE_LEAST_ANGLE && apart < SIDE_SPIKE_GREATEST_ANGLE && (!found || line.integral > best.integral)) {
                best = line;
                found = true;
            }
        }
        return best;
    };
    const double mainAngle = spikes.main.angle;
    spikes.plus = brightestSide([&](double angle) { return angle - mainAngle; });
    spikes.minus = brightestSide([&](double angle) { return mainAngle - angle; });
    return spikes;
}

// Signed distance in pixels of the side spikes' crossing from the main spike; nothing when the side
// spikes do not cross (parallel) or the main spike has no direction.
std::optional<double> pixelError(const Spikes &spikes)
{
    const SpikeLine &p = spikes.plus;
    const SpikeLine &q = spikes.minus;
    const double determinant = p.A() * q.B() - q.A() * p.B();
    if (determinant == 0)
        return std::nullopt;
    const double y = (q.A() * p.C() - p.A() * q.C()) / determinant;
    // A horizontal spike has no column to give; the other one, which then is not horizontal, has.
    const double x = p.A() != 0 ? (-p.B() * y - p.C()) / p.A() : (-q.B() * y - q.C()) / q.A();
    const SpikeLine &m = spikes.main;
    const double length = std::hypot(m.A(), m.B());
    if (length == 0)
        return std::nullopt;
    const double error = (m.A() * x + m.B() * y + m.C()) / length;
    if (!std::isfinite(error))
        return std::nullopt;
    return error;
}

// The error in micrometres for a critical focus zone z (> 0). With F the focal ratio and P the
// pixel size the scale is 0.28125 / F / P; z = F x P, so using z keeps the binning the zone used.
double micrometreError(double pixels, const Spikes &spikes, double zone)
{
    // The side spikes' angles wrap at pi when the main spike lies near the horizontal; taken apart
    // modulo pi they span the same 30 to 60 degrees as around a vertical main spike.
    const double apart = angleWithin(spikes.plus.angle - spikes.minus.angle);
    const double slope = (std::tan(apart / 2) + 1) * 0.707106781 + 1;
    const double micrometres = pixels * zone / (slope * 0.28125);
    return std::isfinite(micrometres) ? micrometres : 0.0;
}

void drawSpike(QPainter &painter, const SpikeLine &line, const QColor &colour)
{
    // Crop row v is Qt's y = v: the edge a y-up drawing finds at N - v.
    painter.setPen(QPen(colour, 1));
    painter.drawLine(QPointF(line.x0, line.y0), QPointF(line.x1, line.y1));
}

// The gray value a crop pixel shows for a sample: the stretch, with the faintest values dropped.
uint8_t cropValue(uint16_t sample, float blackPoint, float step)
{
    // A zero step makes everything above the black point white and the rest (NaN included) black.
    const float value = std::round((float(sample) - blackPoint) / step);
    if (!(value >= DARKEST_SHOWN))
        return 0;
    if (value > 255.0f)
        return 255;
    return uint8_t(value);
}

} // namespace

std::optional<QImage> FITSImage::bahtinovImage(QPointF centre, int32_t size, bool detect)
{
    // The crop buffer holds 301 x 301 pixels, and a crop needs a centre and a neighbour on each side.
    const int32_t radius = std::clamp(size, 1, LARGEST_BAHTINOV_RADIUS);
    bahtinovRadius_ = radius;
    if (!hasPlanes())
        return std::nullopt;
    const double px = std::trunc(centre.x());
    const double py = std::trunc(centre.y());
    if (!(px >= 0 && py >= 0 && px < width_ && py < height_))
        return std::nullopt;

    bahtinov_.resize(size_t(BAHTINOV_SIDE * BAHTINOV_ROW_BYTES));
    const int32_t side = 2 * radius + 1;
    const auto step = float((white_ - black_) / 255.0);
    const auto blackPoint = float(std::trunc(black_));
    const bool colour = hasColour();
    for (int32_t v = 0; v < side; ++v) {
        const int32_t row = height_ - 1 - (int32_t(py) + radius - v);
        uint8_t *line = bahtinov_.data() + qsizetype(v) * BAHTINOV_ROW_BYTES;
        for (int32_t u = 0; u < side; ++u) {
            const int32_t column = int32_t(px) - radius + u;
            uint8_t gray = 0;
            if (column >= 0 && column < width_ && row >= 0 && row < height_) {
                const size_t index = size_t(row) * size_t(width_) + size_t(column);
                if (colour)
                    gray = uint8_t((cropValue(red_[index], blackPoint, step) + cropValue(green_[index], blackPoint, step)
                                    + cropValue(blue_[index], blackPoint, step)) / 3);
                else
                    gray = cropValue(gray_[index], blackPoint, step);
            }
            std::fill_n(line + qsizetype(u) * 3, 3, gray);
        }
    }

    QImage crop(bahtinov_.data(), side, side, BAHTINOV_ROW_BYTES, QImage::Format_RGB888);
    if (detect)
        error(crop);
    else
        focusError_ = 0;
    // The caller may keep the picture longer than this image lives.
    return crop.copy();
}

void FITSImage::error(QImage &crop)
{
    const int32_t radius = std::min((std::min(crop.width(), crop.height()) - 1) / 2, LARGEST_BAHTINOV_RADIUS);
    if (radius < 1) {
        focusError_ = 0;
        return;
    }
    Spikes spikes;
    {
        // Read through a view that shares the crop's bytes; it is gone before the drawing writes them.
        const QImage source = crop.format() == QImage::Format_RGB888 ? crop : crop.convertToFormat(QImage::Format_RGB888);
        spikes = findSpikes(CropView{source.constBits(), source.bytesPerLine(), 2 * radius + 1});
    }
    const std::optional<double> pixels = pixelError(spikes);
    const double zone = criticalFocusZone();
    // Side spikes that never cross give no error to measure.
    if (!pixels)
        focusError_ = 0;
    else if (zone == 0)
        focusError_ = *pixels;
    else
        focusError_ = micrometreError(*pixels, spikes, zone);

    QPainter painter(&crop);
    drawSpike(painter, spikes.main, zone >= std::abs(focusError_) ? MAIN_SPIKE_IN_FOCUS : MAIN_SPIKE_OUT_OF_FOCUS);
    drawSpike(painter, spikes.plus, SIDE_SPIKE);
    drawSpike(painter, spikes.minus, SIDE_SPIKE);
}
