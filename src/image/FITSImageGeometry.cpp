#include "image/FITSImage.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace {

using Plane = FITSImage::Plane;

/// Calls `operation` on every plane the image holds (gray and colour alike).
template <typename Operation>
void forEachPlane(std::array<Plane *, 4> planes, Operation operation)
{
    for (Plane *plane : planes) {
        if (!plane->empty())
            operation(*plane);
    }
}

/// Quarter turn of every plane: the new plane has oldWidth rows of oldHeight samples, and its
/// sample (row i, column j) is the old sample at index source(i, j).
template <typename Source>
void turnPlanes(std::array<Plane *, 4> planes, int64_t oldWidth, int64_t oldHeight, Source source)
{
    forEachPlane(planes, [&](Plane &plane) {
        Plane turned(plane.size());
        for (int64_t i = 0; i < oldWidth; ++i)
            for (int64_t j = 0; j < oldHeight; ++j)
                turned[i * oldHeight + j] = plane[source(i, j)];
        plane = std::move(turned);
    });
}

/// Rotates the plane as one sequence: new sample k = old sample (k + shift) modulo the length.
void rotateSequence(Plane &plane, int64_t shift)
{
    const auto count = int64_t(plane.size());
    shift %= count;
    if (shift < 0)
        shift += count;
    std::rotate(plane.begin(), plane.begin() + shift, plane.end());
}

/// round(sum / divisor) for a non-negative sum. An odd divisor never meets an exact half, and the
/// quotient stays far below the precision a double needs to get the rounding right.
inline uint16_t roundedMean(int64_t sum, double reciprocal)
{
    return uint16_t(double(sum) * reciprocal + 0.5);
}

/// Box pass of radius r along every row (in to out). Positions beyond a row's ends repeat its first
/// and last sample, so no index ever leaves the row, however large r is.
void boxRows(const Plane &in, Plane &out, int64_t width, int64_t height, int64_t r)
{
    const int64_t last = width - 1;
    const double reciprocal = 1.0 / double(2 * r + 1);
    for (int64_t row = 0; row < height; ++row) {
        const uint16_t *v = in.data() + row * width;
        uint16_t *o = out.data() + row * width;
        auto at = [&](int64_t k) { return int64_t(v[std::clamp<int64_t>(k, 0, last)]); };
        // The window of position -1, [-r - 1, r - 1], with the ends repeated.
        int64_t sum = (r + 1) * at(0);
        const int64_t inside = std::min(r - 1, last);
        for (int64_t j = 0; j <= inside; ++j)
            sum += at(j);
        if (r - 1 > last)
            sum += (r - 1 - last) * at(last);
        for (int64_t k = 0; k < width; ++k) {
            sum += at(k + r) - at(k - r - 1);
            o[k] = roundedMean(sum, reciprocal);
        }
    }
}

/// Box pass of radius r along every column (in to out), walking the plane row by row with one
/// running sum per column so that memory is read in order.
void boxColumns(const Plane &in, Plane &out, int64_t width, int64_t height, int64_t r)
{
    const int64_t last = height - 1;
    const double reciprocal = 1.0 / double(2 * r + 1);
    auto row = [&](int64_t k) { return in.data() + std::clamp<int64_t>(k, 0, last) * width; };
    std::vector<int64_t> sums(size_t(width), 0);
    const uint16_t *first = row(0);
    for (int64_t c = 0; c < width; ++c)
        sums[c] = (r + 1) * int64_t(first[c]);
    const int64_t inside = std::min(r - 1, last);
    for (int64_t j = 0; j <= inside; ++j) {
        const uint16_t *v = row(j);
        for (int64_t c = 0; c < width; ++c)
            sums[c] += v[c];
    }
    if (r - 1 > last) {
        const uint16_t *v = row(last);
        for (int64_t c = 0; c < width; ++c)
            sums[c] += (r - 1 - last) * int64_t(v[c]);
    }
    for (int64_t k = 0; k < height; ++k) {
        const uint16_t *entering = row(k + r);
        const uint16_t *leaving = row(k - r - 1);
        uint16_t *o = out.data() + k * width;
        for (int64_t c = 0; c < width; ++c) {
            sums[c] += int64_t(entering[c]) - int64_t(leaving[c]);
            o[c] = roundedMean(sums[c], reciprocal);
        }
    }
}

/// Radii of the three box passes whose sequence approximates a Gaussian of the given sigma.
std::array<int64_t, 3> boxRadii(int32_t sigma)
{
    const double s2 = double(sigma) * double(sigma);
    auto lower = int64_t(std::floor(std::sqrt(12.0 * s2 / 3.0 + 1.0)));
    if (lower % 2 == 0)
        --lower;
    const int64_t upper = lower + 2;
    const double wl = double(lower);
    const double m = std::round((12.0 * s2 - 3.0 * wl * wl - 12.0 * wl - 9.0) / (-4.0 * wl - 4.0));
    std::array<int64_t, 3> radii{};
    for (int pass = 0; pass < 3; ++pass)
        radii[pass] = ((double(pass) < m ? lower : upper) - 1) / 2;
    return radii;
}

/// Uniform numbers in [0, 1]; each thread draws from its own generator, so camera threads never
/// contend for one.
double defaultUniform()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return double(generator()) / double(std::mt19937::max());
}

/// Keeps an injected source's numbers inside [0, 1] so that no sample can overflow.
template <typename Uniform>
double boundedUniform(Uniform &uniform)
{
    const double u = uniform();
    return u >= 0.0 ? std::min(u, 1.0) : 0.0;
}

template <typename Uniform>
void addNoise(uint16_t &sample, bool replace, double spread, double offset, Uniform &uniform)
{
    if (replace)
        sample = uint16_t(spread * boundedUniform(uniform) + offset);
    else if (sample <= 9999)
        sample = uint16_t(double(sample) + spread * boundedUniform(uniform) + offset);
}

} // namespace

void FITSImage::scrollX(double x, double y)
{
    scrollX_ = x;
    scrollY_ = y;
    if (!hasPlanes() || !std::isfinite(x) || !std::isfinite(y))
        return;
    // fmod keeps any finite shift exact and below the size before it becomes an integer.
    const auto fy = int64_t(std::fmod(std::round(-y), double(height_)));
    const auto fx = int64_t(std::fmod(std::round(x), double(width_)));
    const int64_t shift = int64_t(width_) * fy + fx;
    if (!gray_.empty()) {
        rotateSequence(gray_, shift);
    } else if (hasColour()) {
        rotateSequence(red_, shift);
        rotateSequence(green_, shift);
        rotateSequence(blue_, shift);
    }
}

void FITSImage::subframe(const QRectF &rect)
{
    if (!hasPlanes())
        return;
    const double w = std::trunc(rect.width());
    const double h = std::trunc(rect.height());
    const double x0 = std::trunc(rect.x());
    const double r0 = std::trunc(double(height_) - rect.y() - h);
    // The part of the rectangle that lies inside the image; computed in reals so that no
    // out-of-range or non-finite value becomes an integer.
    const double left = std::max(x0, 0.0);
    const double right = std::min(x0 + w, double(width_));
    const double top = std::max(r0, 0.0);
    const double bottom = std::min(r0 + h, double(height_));
    if (!(right > left) || !(bottom > top)) {
        qWarning("Subframe %g, %g, %g x %g lies outside the %d x %d image; left unchanged", rect.x(),
                 rect.y(), rect.width(), rect.height(), width_, height_);
        return;
    }
    const auto column = int64_t(left);
    const auto row = int64_t(top);
    const auto newWidth = int64_t(right) - column;
    const auto newHeight = int64_t(bottom) - row;
    forEachPlane({&gray_, &red_, &green_, &blue_}, [&](Plane &plane) {
        Plane cut(size_t(newWidth * newHeight));
        for (int64_t i = 0; i < newHeight; ++i) {
            const auto from = plane.begin() + (row + i) * width_ + column;
            std::copy(from, from + newWidth, cut.begin() + i * newWidth);
        }
        plane = std::move(cut);
    });
    width_ = int32_t(newWidth);
    height_ = int32_t(newHeight);
    histogram();
}

void FITSImage::flipVertical()
{
    if (!hasPlanes())
        return;
    const int64_t width = width_;
    const int64_t height = height_;
    forEachPlane({&gray_, &red_, &green_, &blue_}, [&](Plane &plane) {
        for (int64_t i = 0; i < height / 2; ++i)
            std::swap_ranges(plane.begin() + i * width, plane.begin() + (i + 1) * width,
                             plane.begin() + (height - 1 - i) * width);
    });
}

void FITSImage::flipHorizontal()
{
    if (!hasPlanes())
        return;
    const int64_t width = width_;
    const int64_t height = height_;
    forEachPlane({&gray_, &red_, &green_, &blue_}, [&](Plane &plane) {
        for (int64_t i = 0; i < height; ++i)
            std::reverse(plane.begin() + i * width, plane.begin() + (i + 1) * width);
    });
}

void FITSImage::rotateLeft()
{
    if (!hasPlanes())
        return;
    const int64_t oldWidth = width_;
    const int64_t oldHeight = height_;
    turnPlanes({&gray_, &red_, &green_, &blue_}, oldWidth, oldHeight,
               [&](int64_t i, int64_t j) { return (oldHeight - 1 - j) * oldWidth + i; });
    std::swap(width_, height_);
}

void FITSImage::rotateRight()
{
    if (!hasPlanes())
        return;
    const int64_t oldWidth = width_;
    const int64_t oldHeight = height_;
    turnPlanes({&gray_, &red_, &green_, &blue_}, oldWidth, oldHeight,
               [&](int64_t i, int64_t j) { return j * oldWidth + (oldWidth - 1 - i); });
    std::swap(width_, height_);
}

void FITSImage::blur(int32_t sigma)
{
    if (!hasPlanes())
        return;
    const std::array<int64_t, 3> radii = boxRadii(sigma);
    Plane between;
    forEachPlane({&gray_, &red_, &green_, &blue_}, [&](Plane &plane) {
        between.resize(plane.size());
        for (int64_t r : radii) {
            if (r == 0)
                continue; // a box of width 1 leaves every sample as it is
            boxRows(plane, between, width_, height_, r);
            boxColumns(between, plane, width_, height_, r);
        }
    });
}

void FITSImage::randomNoise(bool replace)
{
    randomNoise(replace, defaultUniform);
}

void FITSImage::randomNoise(bool replace, double (*uniform)())
{
    if (!hasPlanes())
        return;
    const double offset = std::trunc(100.0 * boundedUniform(uniform));
    if (!gray_.empty()) {
        for (uint16_t &sample : gray_)
            addNoise(sample, replace, 500.0, offset, uniform);
    } else if (hasColour()) {
        for (size_t k = 0; k < red_.size(); ++k) {
            addNoise(red_[k], replace, 200.0, offset, uniform);
            addNoise(green_[k], replace, 200.0, offset, uniform);
            addNoise(blue_[k], replace, 200.0, offset, uniform);
        }
    }
    histogram();
}
