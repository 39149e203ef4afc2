#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

constexpr int32_t frameWidth = 6000;
constexpr int32_t frameHeight = 4000;
constexpr int32_t starCount = 300;

// A dark sky (60 plus a little noise) with a few hundred Gaussian stars of assorted widths, shapes
// and brightness. The matched filter answers a flat level L with about 0.376 L, so a sky above
// about 133 would pass the detection threshold of 50 in every cell.
FITSImage::Plane starField()
{
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> noise(-4, 4);
    FITSImage::Plane plane(size_t(frameWidth) * frameHeight);
    for (uint16_t &sample : plane)
        sample = uint16_t(60 + noise(generator));
    std::uniform_real_distribution<double> column(20, frameWidth - 20);
    std::uniform_real_distribution<double> row(20, frameHeight - 20);
    std::uniform_real_distribution<double> sigma(1.2, 3.0);
    std::uniform_real_distribution<double> roundness(0.6, 1.0);
    std::uniform_real_distribution<double> angle(0, 3.14159);
    std::uniform_real_distribution<double> amplitude(3000, 40000);
    for (int32_t n = 0; n < starCount; ++n) {
        const double x = column(generator);
        const double y = row(generator);
        const double sx = sigma(generator);
        const double sy = sx * roundness(generator);
        const double a = angle(generator);
        const double peak = amplitude(generator);
        for (int32_t r = int32_t(y) - 12; r <= int32_t(y) + 12; ++r) {
            for (int32_t c = int32_t(x) - 12; c <= int32_t(x) + 12; ++c) {
                const double u = (c - x) * std::cos(a) + (r - y) * std::sin(a);
                const double v = -(c - x) * std::sin(a) + (r - y) * std::cos(a);
                uint16_t &sample = plane[size_t(r) * frameWidth + size_t(c)];
                sample = uint16_t(std::min(65535.0, sample + peak * std::exp(-(u * u / (2 * sx * sx) + v * v / (2 * sy * sy)))));
            }
        }
    }
    return plane;
}

FITSImage &starFrame()
{
    static FITSImage image(frameWidth, frameHeight, starField());
    return image;
}

// The grid search over the whole frame (radius 5: cells of 11 x 11 pixels).
void searchFrame(benchmark::State &state)
{
    FITSImage &image = starFrame();
    size_t found = 0;
    for (auto _ : state) {
        const auto stars = image.findStarsWithRadius(5);
        found = stars.size();
        benchmark::DoNotOptimize(stars.data());
    }
    state.counters["stars"] = double(found);
    state.SetItemsProcessed(state.iterations() * int64_t(frameWidth) * frameHeight);
}
BENCHMARK(searchFrame)->Unit(benchmark::kMillisecond);

// The profile fit of every star the grid search found.
void fitFoundStars(benchmark::State &state)
{
    FITSImage &image = starFrame();
    const auto found = image.findStarsWithRadius(5);
    for (auto _ : state) {
        for (const auto &candidate : found) {
            FITSStar star = *candidate;
            image.updatePSF(star);
            benchmark::DoNotOptimize(star.sx());
        }
    }
    state.counters["stars"] = double(found.size());
    state.SetItemsProcessed(state.iterations() * int64_t(found.size()));
}
BENCHMARK(fitFoundStars)->Unit(benchmark::kMillisecond);

// What the image window does on a click: one search of radius 5, then one fit.
void clickAndFit(benchmark::State &state)
{
    FITSImage &image = starFrame();
    const auto found = image.findStarsWithRadius(5);
    if (found.empty()) {
        state.SkipWithError("no star in the frame");
        return;
    }
    const QPointF click = found.front()->point() + QPointF(2, -1);
    for (auto _ : state) {
        auto star = image.findStar(click, 5);
        if (star)
            image.updatePSF(*star);
        benchmark::DoNotOptimize(star.get());
    }
}
BENCHMARK(clickAndFit)->Unit(benchmark::kMicrosecond);

} // namespace
