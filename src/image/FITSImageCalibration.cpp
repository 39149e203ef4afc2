#include "image/FITSImage.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

using Plane = FITSImage::Plane;

/// A computed value as a sample: truncated, clamped to 0..65535 (NaN gives 0).
inline uint16_t clampedSample(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 65535.0)
        return 65535;
    return uint16_t(value);
}

/// Subtracts the dark's samples from the image's, starting at the dark's (row, column); a sample
/// below its dark keeps its value.
void subtractDark(Plane &image, int64_t width, int64_t height, const Plane &dark, int64_t darkWidth,
                  int64_t row, int64_t column)
{
    for (int64_t i = 0; i < height; ++i) {
        uint16_t *samples = image.data() + i * width;
        const uint16_t *darks = dark.data() + (row + i) * darkWidth + column;
        for (int64_t j = 0; j < width; ++j) {
            if (samples[j] >= darks[j])
                samples[j] = uint16_t(samples[j] - darks[j]);
        }
    }
}

/// The red/green/blue mask: cells of red and green over green and blue, the red sample at
/// (offsetY, offsetX). Pixels that no whole cell covers stay 0.
void debayerRGB(const Plane &gray, int64_t width, int64_t height, int64_t offsetX, int64_t offsetY,
                std::array<double, 3> gains, Plane &red, Plane &green, Plane &blue)
{
    const auto [gR, gG, gB] = gains;
    auto g = [&](int64_t r, int64_t c) { return double(gray[r * width + c]); };
    auto at = [&](Plane &plane, int64_t r, int64_t c) -> uint16_t & { return plane[r * width + c]; };
    for (int64_t i = offsetY; i <= height - 2; i += 2) {
        for (int64_t x = offsetX; x <= width - 2; x += 2) {
            at(red, i, x) = clampedSample(g(i, x) * gR);
            at(green, i, x + 1) = clampedSample(g(i, x + 1) * gG);
            at(green, i + 1, x) = clampedSample(g(i + 1, x) * gG);
            at(blue, i + 1, x + 1) = clampedSample(g(i + 1, x + 1) * gB);
            const bool interior = i != 0 && i != height - 2 && x != 0 && x != width - 2;
            if (interior) {
                at(red, i, x + 1) = clampedSample((g(i, x) + g(i, x + 2)) * gR / 2);
                at(red, i + 1, x) = clampedSample((g(i, x) + g(i + 2, x)) * gR / 2);
                at(red, i + 1, x + 1) = clampedSample((g(i, x) + g(i + 2, x + 2)) * gR / 2);
                at(green, i, x) = clampedSample(
                    (g(i, x + 1) + g(i + 1, x) + g(i, x - 1) + g(i - 1, x)) * gG / 4);
                at(green, i + 1, x + 1) = clampedSample(
                    (g(i, x + 1) + g(i + 1, x) + g(i + 1, x + 2) + g(i + 2, x + 1)) * gG / 4);
                at(blue, i, x) = clampedSample((g(i + 1, x + 1) + g(i - 1, x - 1)) * gB / 2);
                at(blue, i, x + 1) = clampedSample((g(i + 1, x + 1) + g(i - 1, x + 1)) * gB / 2);
                at(blue, i + 1, x) = clampedSample((g(i + 1, x + 1) + g(i + 1, x - 1)) * gB / 2);
            } else {
                at(red, i, x + 1) = at(red, i + 1, x) = at(red, i + 1, x + 1) = at(red, i, x);
                at(green, i, x) = at(green, i + 1, x + 1) =
                    clampedSample((g(i, x + 1) + g(i + 1, x)) * gG / 2);
                at(blue, i, x) = at(blue, i, x + 1) = at(blue, i + 1, x) = at(blue, i + 1, x + 1);
            }
        }
    }
}

/// The four-colour mask, cell by cell over the whole cells only (a last odd row or column stays 0).
void debayerFourColour(const Plane &gray, int64_t width, int64_t height, std::array<double, 3> gains,
                       Plane &red, Plane &green, Plane &blue)
{
    const auto [gR, gG, gB] = gains;
    auto g = [&](int64_t r, int64_t c) { return double(gray[r * width + c]); };
    for (int64_t i = 0; i + 1 < height; i += 2) {
        for (int64_t k = 0; k + 1 < width; k += 2) {
            const double a = g(i, k);
            const double b = g(i, k + 1);
            // The lower row's two colours swap places every second row pair.
            const bool straight = i % 4 == 0;
            const double t = straight ? g(i + 1, k) : g(i + 1, k + 1);
            const double u = straight ? g(i + 1, k + 1) : g(i + 1, k);
            const double v = a + b + t + u;
            const std::array<uint16_t, 3> values = {
                clampedSample(std::trunc(((b - a - t + u) + gR * v) / 4)),
                clampedSample(std::trunc(((a - b - t + u) + gG * v) / 4)),
                clampedSample(std::trunc((gB * v - 2 * (u - t)) / 4)),
            };
            const std::array<Plane *, 3> planes = {&red, &green, &blue};
            for (size_t p = 0; p < planes.size(); ++p) {
                uint16_t *upper = planes[p]->data() + i * width;
                uint16_t *lower = upper + width;
                const int X = values[p];
                if (i == 0 || k == 0) {
                    upper[k] = upper[k + 1] = lower[k] = lower[k + 1] = uint16_t(X);
                } else {
                    // Halfway towards the neighbours already written, above and to the left.
                    const uint16_t *above = upper - width;
                    upper[k] = uint16_t((X + above[k - 1]) / 2);
                    upper[k + 1] = uint16_t((X + above[k + 1]) / 2);
                    lower[k] = uint16_t((X + lower[k - 1]) / 2);
                    lower[k + 1] = uint16_t(X);
                }
            }
        }
    }
}

} // namespace

void FITSImage::substractDarkFrame(const FITSImage &dark)
{
    if (gray_.empty() || dark.gray_.empty())
        return;
    if (dark.width_ == width_ && dark.height_ == height_) {
        subtractDark(gray_, width_, height_, dark.gray_, dark.width_, 0, 0);
        return;
    }
    const QRectF &frame = dark.frame_;
    if (frame.width() != width_ || frame.height() != height_)
        return;
    const double row = std::trunc(double(dark.height_) - frame.y() - frame.height());
    const double column = std::trunc(frame.x());
    // The frame must lie inside the dark (this also turns away non-finite origins).
    if (!(row >= 0 && column >= 0 && row + height_ <= dark.height_ && column + width_ <= dark.width_)) {
        qWarning("Dark frame rectangle %g, %g, %g x %g lies outside the %d x %d dark; not subtracted",
                 frame.x(), frame.y(), frame.width(), frame.height(), dark.width_, dark.height_);
        return;
    }
    subtractDark(gray_, width_, height_, dark.gray_, dark.width_, int64_t(row), int64_t(column));
}

void FITSImage::deinterlace()
{
    if (gray_.empty())
        return;
    const int64_t width = width_;
    const int64_t height = height_;
    std::vector<double> means(size_t(height + 1));
    for (int64_t i = 0; i < height; ++i) {
        const auto row = gray_.begin() + i * width;
        int64_t sum = 0;
        for (auto sample = row; sample != row + width; ++sample)
            sum += *sample;
        means[i] = double(sum) / double(width);
    }
    means[height] = means[height - 1];
    for (int64_t i = 1; i < height; i += 2) {
        const double factor = means[i] / ((means[i - 1] + means[i + 1]) * 0.5);
        // A dark row or dark neighbours give no usable factor; such a row stays as it is.
        if (!(factor > 0.0) || !std::isfinite(factor))
            continue;
        for (auto sample = gray_.begin() + i * width; sample != gray_.begin() + (i + 1) * width; ++sample)
            *sample = clampedSample(double(*sample) / factor);
    }
}

void FITSImage::debayer()
{
    if (gray_.empty())
        return;
    red_ = Plane();
    green_ = Plane();
    blue_ = Plane();
    // Offsets come from file cards: any negative one counts as unknown, so no cell starts outside.
    if (maskType_ == -1 || bayerOffsetX_ < 0 || bayerOffsetY_ < 0)
        return;
    red_.assign(gray_.size(), 0);
    green_.assign(gray_.size(), 0);
    blue_.assign(gray_.size(), 0);
    const std::array<double, 3> gains = {bayerRed_, bayerGreen_, bayerBlue_};
    if (maskType_ == 0)
        debayerRGB(gray_, width_, height_, bayerOffsetX_, bayerOffsetY_, gains, red_, green_, blue_);
    else if (maskType_ == 1)
        debayerFourColour(gray_, width_, height_, gains, red_, green_, blue_);
}

double FITSImage::median() const
{
    const Plane &plane = !gray_.empty() ? gray_ : red_;
    if (plane.empty())
        return -1;
    const auto n = int64_t(plane.size());
    // The sums are exact (integers, doubles); the estimate itself is taken in single precision.
    int64_t sum = 0;
    for (uint16_t sample : plane)
        sum += sample;
    const double exactMean = double(sum) / double(n);
    double deviations = 0;
    for (uint16_t sample : plane)
        deviations += (sample - exactMean) * (sample - exactMean);
    const auto mean = float(exactMean);
    const auto sigma = float(std::sqrt(deviations / double(n)));
    if (sigma == 0.0f)
        return mean; // every sample equal: that value is the median
    const float lo = mean - sigma;
    const float hi = mean + sigma;
    const float q = 1000.0f / (2.0f * sigma);
    std::array<int64_t, 1001> bins{};
    int64_t below = 0;
    for (uint16_t sample : plane) {
        const auto s = float(sample);
        if (s < lo)
            ++below;
        else if (s < hi)
            ++bins[std::min<size_t>(size_t((s - lo) * q), 1000)];
    }
    int64_t total = below;
    if (n % 2 == 1) {
        for (size_t i = 0; i < bins.size(); ++i) {
            total += bins[i];
            if (total >= (n + 1) / 2)
                return lo + (float(i) + 0.5f) / q;
        }
        return -1;
    }
    for (size_t e = 0; e < bins.size(); ++e) {
        total += bins[e];
        if (total < n / 2)
            continue;
        size_t f = e;
        if (total == n / 2) {
            // The upper middle sample is in the next non-empty bin (or, failing one, in this bin).
            const auto next = std::find_if(bins.begin() + e + 1, bins.end(), [](int64_t c) { return c > 0; });
            if (next != bins.end())
                f = size_t(next - bins.begin());
        }
        return lo + float(e + f + 1) / (2.0f * q);
    }
    return -1;
}
