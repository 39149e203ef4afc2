/*
 * Times blurring and debayering a 6000 x 4000 frame of uniform random samples from a fixed seed,
 * each reporting pixels processed per second.
 */
#include "image/FITSImage.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int32_t frameWidth = 6000;
constexpr int32_t frameHeight = 4000;

FITSImage::Plane noisyFrame()
{
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> sample(500, 60000);
    FITSImage::Plane plane(size_t(frameWidth) * frameHeight);
    for (uint16_t &s : plane)
        s = uint16_t(sample(generator));
    return plane;
}

// Blurring an already blurred frame costs the same: the running sums make the cost independent of
// the data and of sigma.
void blurFrame(benchmark::State &state)
{
    FITSImage image(frameWidth, frameHeight, noisyFrame());
    for (auto _ : state) {
        image.blur(int32_t(state.range(0)));
        benchmark::DoNotOptimize(image.gray());
    }
    // Items are pixels: 24 million per iteration.
    state.SetItemsProcessed(state.iterations() * int64_t(frameWidth) * frameHeight);
}
BENCHMARK(blurFrame)->Arg(2)->Arg(20)->Arg(5000)->Unit(benchmark::kMillisecond);

void debayerFrame(benchmark::State &state)
{
    FITSImage image(frameWidth, frameHeight, noisyFrame());
    // Mask types 0 and 1 with the Bayer offsets at zero; debayer runs again on the same image each
    // iteration.
    image.setMaskType(int32_t(state.range(0)));
    image.setBayerOffsetX(0);
    image.setBayerOffsetY(0);
    for (auto _ : state) {
        image.debayer();
        benchmark::DoNotOptimize(image.red());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(frameWidth) * frameHeight);
}
BENCHMARK(debayerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
