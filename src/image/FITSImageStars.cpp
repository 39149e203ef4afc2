#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace {

// Samples of one plane, row 0 at the top of the picture.
struct PlaneView {
    const uint16_t *samples = nullptr;
    int32_t width = 0;
    int32_t height = 0;

    uint16_t at(int32_t column, int32_t row) const { return samples[size_t(row) * size_t(width) + size_t(column)]; }
};

constexpr int32_t SMALLEST_SEARCH_RADIUS = 5;
constexpr double DETECTION_THRESHOLD = 50.0;
constexpr int32_t WINDOW = 9;
constexpr int32_t HALF_WINDOW = 4;
constexpr int32_t WINDOW_SAMPLES = WINDOW * WINDOW;
constexpr double LOWEST_BACKGROUND = 64000.0;
constexpr float WEIGHT_SCALE = 10000.0f;

// Matched-filter groups by distance from the window centre. The nominal counts add up to 85, not 81:
// the response has always been computed with these counts.
constexpr int32_t GROUPS = 9;
constexpr std::array<double, GROUPS> GROUP_WEIGHTS = {0.906, 0.584, 0.365, 0.117, 0.049, -0.05, -0.064, -0.074, -0.094};
constexpr std::array<int32_t, GROUPS> GROUP_NOMINAL_COUNTS = {1, 4, 4, 4, 8, 4, 4, 8, 48};
constexpr double NOMINAL_TOTAL = 85.0;

// Response of the 9 x 9 window centred on (column, row); the window must lie inside the plane.
// Unrolled by group: the grid search runs it at almost every pixel of a frame.
double matchedFilterResponse(const PlaneView &plane, int32_t column, int32_t row)
{
    const auto width = ptrdiff_t(plane.width);
    const uint16_t *const c0 = plane.samples + ptrdiff_t(row) * width + column;
    const uint16_t *const up1 = c0 - width, *const down1 = c0 + width;
    const uint16_t *const up2 = c0 - 2 * width, *const down2 = c0 + 2 * width;
    const uint16_t *const up3 = c0 - 3 * width, *const down3 = c0 + 3 * width;
    const uint16_t *const up4 = c0 - 4 * width, *const down4 = c0 + 4 * width;
    int32_t all = 0;
    for (const uint16_t *line : {up4, up3, up2, up1, c0, down1, down2, down3, down4})
        for (ptrdiff_t dx = -HALF_WINDOW; dx <= HALF_WINDOW; ++dx)
            all += line[dx];
    const std::array<int32_t, GROUPS - 1> inner = {
        c0[0],
        c0[-1] + c0[1] + up1[0] + down1[0],
        up1[-1] + up1[1] + down1[-1] + down1[1],
        c0[-2] + c0[2] + up2[0] + down2[0],
        up1[-2] + up1[2] + down1[-2] + down1[2] + up2[-1] + up2[1] + down2[-1] + down2[1],
        up2[-2] + up2[2] + down2[-2] + down2[2],
        c0[-3] + c0[3] + up3[0] + down3[0],
        up1[-3] + up1[3] + down1[-3] + down1[3] + up3[-1] + up3[1] + down3[-1] + down3[1],
    };
    const double mean = double(all) / NOMINAL_TOTAL;
    double response = 0;
    int32_t innerSum = 0;
    for (size_t group = 0; group < inner.size(); ++group) {
        response += GROUP_WEIGHTS[group] * (double(inner[group]) - GROUP_NOMINAL_COUNTS[group] * mean);
        innerSum += inner[group];
    }
    const size_t outer = GROUPS - 1;
    return response + GROUP_WEIGHTS[outer] * (double(all - innerSum) - GROUP_NOMINAL_COUNTS[outer] * mean);
}

std::shared_ptr<FITSStar> findStarInPlane(const PlaneView &plane, QPointF point, int32_t radius)
{
    // A smaller radius would let the window reach past the bottom and right edges.
    radius = std::max(radius, SMALLEST_SEARCH_RADIUS);
    if (!std::isfinite(point.x()) || !std::isfinite(point.y()))
        return nullptr;
    const double firstColumn = std::trunc(std::max(point.x() - radius, double(radius)));
    const double endColumn = std::trunc(std::min(double(plane.width) - radius, point.x() + radius));
    const double firstY = std::trunc(std::max(point.y() - radius, double(radius)));
    const double endY = std::trunc(std::min(double(plane.height) - radius, point.y() + radius));
    if (!(firstColumn < endColumn) || !(firstY < endY) || plane.samples == nullptr)
        return nullptr;

    double best = 0;
    int32_t bestColumn = 0;
    int32_t bestY = 0;
    for (auto column = int32_t(firstColumn); column < int32_t(endColumn); ++column) {
        for (auto y = int32_t(firstY); y < int32_t(endY); ++y) {
            const double response = matchedFilterResponse(plane, column, plane.height - y);
            if (response > best) {
                best = response;
                bestColumn = column;
                bestY = y;
            }
        }
    }
    if (best > DETECTION_THRESHOLD)
        return FITSStar::starWithX(bestColumn, bestY, best);
    return nullptr;
}

// The 9 x 9 window around a star's rounded position, with the centroid weights of its samples.
struct StarWindow {
    int32_t xi = 0;
    int32_t yi = 0;
    // Samples by column offset i and row offset j (0..8), j = 0 at picture y = yi - 4.
    std::array<double, WINDOW_SAMPLES> samples{};
    std::array<int32_t, WINDOW_SAMPLES> weights{};
    double lo = 0;
    int64_t total = 0;

    double sample(int32_t i, int32_t j) const { return samples[size_t(j * WINDOW + i)]; }
};

// Whether the 9 x 9 window around the star's rounded position lies inside the plane.
bool windowInside(const PlaneView &plane, const FITSStar &star)
{
    const double x = std::round(star.x());
    const double y = std::round(star.y());
    return x >= HALF_WINDOW && x <= plane.width - 5.0 && y >= 5.0 && y <= plane.height - 5.0;
}

// The window around the star's rounded position, which must lie inside the plane.
StarWindow starWindow(const PlaneView &plane, const FITSStar &star)
{
    StarWindow window;
    window.xi = int32_t(std::round(star.x()));
    window.yi = int32_t(std::round(star.y()));
    double lo = std::numeric_limits<double>::max();
    double hi = 0;
    for (int32_t j = 0; j < WINDOW; ++j) {
        const int32_t row = plane.height - (window.yi - HALF_WINDOW + j);
        for (int32_t i = 0; i < WINDOW; ++i) {
            const double value = plane.at(window.xi - HALF_WINDOW + i, row);
            window.samples[size_t(j * WINDOW + i)] = value;
            lo = std::min(lo, value);
            hi = std::max(hi, value);
        }
    }
    window.lo = std::min(lo, LOWEST_BACKGROUND);
    const float scale = float(hi - window.lo) / WEIGHT_SCALE;
    // A flat window has no scale: every weight stays 0 instead of becoming NaN.
    if (scale > 0) {
        for (size_t index = 0; index < size_t(WINDOW_SAMPLES); ++index) {
            const float weight = std::round(float(window.samples[index] - window.lo) / scale);
            window.weights[index] = int32_t(std::clamp(weight, 0.0f, WEIGHT_SCALE));
            window.total += window.weights[index];
        }
    }
    return window;
}

// Moves the star to the weighted centre of the window, in picture coordinates; the window's total must be at least 1.
QPointF moveToCentroid(const StarWindow &window, FITSStar &star)
{
    int64_t sumX = 0;
    int64_t sumY = 0;
    for (int32_t j = 0; j < WINDOW; ++j) {
        for (int32_t i = 0; i < WINDOW; ++i) {
            const int64_t weight = window.weights[size_t(j * WINDOW + i)];
            sumX += (i - HALF_WINDOW) * weight;
            sumY += (j - HALF_WINDOW) * weight;
        }
    }
    const QPointF centre(window.xi + double(sumX) / double(window.total), window.yi + double(sumY) / double(window.total));
    star.setX(centre.x());
    star.setY(centre.y());
    star.setTotal(double(window.total));
    return centre;
}

struct Profile {
    double sx = 2.6;
    double sy = 2.6;
    double angle = std::numbers::pi / 2;
};

// One grid pass of the elliptical Gaussian fit around the previous pass's values.
// W holds the window's samples minus its lowest sample; the model is centred on (x, y).
Profile fitPass(const std::array<double, WINDOW_SAMPLES> &W, const StarWindow &window, QPointF centre,
                const Profile &start, double step)
{
    std::array<double, WINDOW_SAMPLES> dx2{}, dxdy{}, dy2{};
    for (int32_t j = 0; j < WINDOW; ++j) {
        for (int32_t i = 0; i < WINDOW; ++i) {
            const double dx = window.xi - HALF_WINDOW + i - centre.x();
            const double dy = window.yi - HALF_WINDOW + j - centre.y();
            const auto index = size_t(j * WINDOW + i);
            dx2[index] = dx * dx;
            dxdy[index] = dx * dy;
            dy2[index] = dy * dy;
        }
    }
    const double background = std::min(W[0], W[WINDOW_SAMPLES - 1]);
    const double amplitude = W[size_t(HALF_WINDOW * WINDOW + HALF_WINDOW)];
    const double angleStep = std::numbers::pi * step / 3;
    // Equal values of sy and sx count as "sy <= sx" despite rounding in their sums.
    const double tolerance = step * 1e-6;

    Profile best = start;
    double bestRms = std::numeric_limits<float>::max();
    std::array<double, WINDOW_SAMPLES> residuals{};
    for (int32_t angleIndex = -5; angleIndex < 5; ++angleIndex) {
        const double angle = start.angle + angleIndex * angleStep;
        const double cos2 = std::cos(angle) * std::cos(angle);
        const double sin2 = std::sin(angle) * std::sin(angle);
        const double sinDouble = std::sin(2 * angle);
        for (int32_t sxIndex = -5; sxIndex < 5; ++sxIndex) {
            const double sx = start.sx + sxIndex * step;
            if (sx < start.sy - 5 * step)
                continue;
            for (int32_t syIndex = -5;; ++syIndex) {
                const double sy = start.sy + syIndex * step;
                if (syIndex > -5 && sy > sx + tolerance)
                    break;
                // A width of 0 divides by zero and a negative one is no width: a hot pixel drives sy below 0.
                if (sy <= tolerance)
                    continue;
                const double a = cos2 / (2 * sx * sx) + sin2 / (2 * sy * sy);
                const double c = sin2 / (2 * sx * sx) + cos2 / (2 * sy * sy);
                const double b = sinDouble / (4 * sy * sy) - sinDouble / (4 * sx * sx);
                double sum = 0;
                for (size_t index = 0; index < size_t(WINDOW_SAMPLES); ++index) {
                    const double model = amplitude * std::exp(-(a * dx2[index] + 2 * b * dxdy[index] + c * dy2[index]));
                    residuals[index] = std::trunc(W[index] - background - model);
                    sum += residuals[index];
                }
                const double mean = sum / WINDOW_SAMPLES;
                double squares = 0;
                for (double residual : residuals)
                    squares += (residual - mean) * (residual - mean);
                const double rms = std::sqrt(squares / WINDOW_SAMPLES);
                if (rms < bestRms) {
                    bestRms = rms;
                    best = {sx, sy, angle};
                }
            }
        }
    }
    return best;
}

// Direction of the long axis: the model's angle runs clockwise, the star's counter-clockwise, in [0, pi).
double majorAxisAngle(double modelAngle)
{
    double theta = std::fmod(std::numbers::pi - modelAngle, std::numbers::pi);
    if (theta < 0)
        theta += std::numbers::pi;
    return theta >= std::numbers::pi ? 0.0 : theta;
}

void updatePositionInPlane(const PlaneView &plane, FITSStar &star)
{
    if (plane.samples == nullptr || !windowInside(plane, star))
        return;
    const StarWindow window = starWindow(plane, star);
    if (window.total < 1) {
        star.setTotal(0);
        return;
    }
    moveToCentroid(window, star);
}

void updatePSFInPlane(const PlaneView &plane, FITSStar &star)
{
    // No samples: no room for the window, however large the size a header claimed.
    if (plane.samples == nullptr || !windowInside(plane, star)) {
        star.setSx(0);
        star.setSy(0);
        return;
    }
    const StarWindow window = starWindow(plane, star);
    if (window.total < 1) {
        star.setTotal(0);
        star.setBackground(0);
        star.setPeak(0);
        star.setTheta(0);
        star.setSy(0);
        star.setSx(0);
        return;
    }
    const QPointF centre = moveToCentroid(window, star);

    std::array<double, WINDOW_SAMPLES> W{};
    for (size_t index = 0; index < size_t(WINDOW_SAMPLES); ++index)
        W[index] = window.samples[index] - window.lo;
    Profile profile;
    for (double step : {0.5, 0.05, 0.005})
        profile = fitPass(W, window, centre, profile, step);

    star.setSx(profile.sx);
    star.setSy(profile.sy);
    star.setTheta(majorAxisAngle(profile.angle));
    star.setPeak(window.sample(HALF_WINDOW, HALF_WINDOW));
    star.setBackground(window.lo);
}

// Stars are measured on the gray plane, or on the red one of a colour image.
PlaneView measuredPlane(const FITSImage &image)
{
    const uint16_t *samples = image.gray() != nullptr ? image.gray() : image.red();
    return {samples, int32_t(image.width()), int32_t(image.height())};
}

} // namespace

std::shared_ptr<FITSStar> FITSImage::findStar(QPointF point, int32_t radius)
{
    if (!hasPlanes())
        return nullptr;
    return findStarInPlane(measuredPlane(*this), point, radius);
}

std::vector<std::shared_ptr<FITSStar>> FITSImage::findStarsWithRadius(int32_t radius)
{
    clearMarkers();
    // A header may claim a size the file never held: without samples there is no grid to search.
    if (!hasPlanes())
        return {};
    radius = std::max(radius, SMALLEST_SEARCH_RADIUS);
    const PlaneView plane = measuredPlane(*this);
    // 64 bits: a huge radius must end the grid, not overflow it.
    const int64_t cell = 2 * int64_t(radius) + 1;
    std::vector<std::shared_ptr<FITSStar>> stars;
    for (int64_t column = 0; (column + 1) * cell < width_; ++column) {
        for (int64_t row = 0; (row + 1) * cell < height_; ++row) {
            const QPointF centre(double(radius + column * cell), double(radius + row * cell));
            if (auto star = findStarInPlane(plane, centre, radius)) {
                addMarker(star->point());
                stars.push_back(std::move(star));
            }
        }
    }
    return stars;
}

void FITSImage::updatePosition(FITSStar &star)
{
    if (!hasPlanes())
        return;
    updatePositionInPlane(measuredPlane(*this), star);
}

void FITSImage::updatePSF(FITSStar &star)
{
    updatePSFInPlane(measuredPlane(*this), star);
}
