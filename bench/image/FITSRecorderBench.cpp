// A live-view movie of 100 frames of 1920 x 1280, gray or colour, from the first write to the finished file.
#include "image/FITSImage.h"
#include "image/FITSRecorder.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

constexpr int32_t width = 1920;
constexpr int32_t height = 1280;
constexpr int frameCount = 100;

/// A sky-like frame: a gradient with a moving pattern, so every frame differs from the last.
std::shared_ptr<FITSImage> frame(int index, bool colour)
{
    FITSImage::Plane plane(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            plane[static_cast<size_t>(y) * width + x] =
                static_cast<uint16_t>(8000 + 20 * y + ((x * 7 + y * 13 + index * 31) % 257) * 16);
    if (!colour)
        return std::make_shared<FITSImage>(width, height, std::move(plane));
    FITSImage::Plane red = plane;
    FITSImage::Plane green = plane;
    return std::make_shared<FITSImage>(width, height, std::move(red), std::move(green), std::move(plane));
}

void BM_Movie100Frames(benchmark::State &state)
{
    const bool colour = state.range(0) != 0;
    std::vector<std::shared_ptr<FITSImage>> frames;
    for (int i = 0; i < 8; ++i)
        frames.push_back(frame(i, colour));
    QTemporaryDir folder;
    int movie = 0;
    for (auto _ : state) {
        auto recorder = FITSRecorder::initWithStream(folder.filePath(QStringLiteral("movie%1.mp4").arg(movie++)),
                                                     *frames[0], 30);
        if (!recorder) {
            state.SkipWithError("no recorder");
            return;
        }
        for (int i = 1; i < frameCount; ++i) {
            // Wait for room: the benchmark measures encoding, not the frames a full queue drops.
            while (recorder->queuedFrames() >= FITSRecorder::queueCapacity)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            recorder->write(*frames[static_cast<size_t>(i) % frames.size()]);
        }
        recorder->close();
        if (!recorder->waitUntilFinished(std::chrono::minutes(2))) {
            state.SkipWithError("movie not finished");
            return;
        }
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frameCount, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Movie100Frames)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// What `write` costs the window's thread for one frame the movie takes.
void BM_WriteOnCallerThread(benchmark::State &state)
{
    const auto image = frame(0, state.range(0) != 0);
    QTemporaryDir folder;
    auto recorder = FITSRecorder::initWithStream(folder.filePath(QStringLiteral("movie.mp4")), *image, 30);
    if (!recorder) {
        state.SkipWithError("no recorder");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        while (recorder->queuedFrames() >= FITSRecorder::queueCapacity)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        recorder->write(*image);
    }
    recorder->close();
    (void)recorder->waitUntilFinished(std::chrono::minutes(2));
}
BENCHMARK(BM_WriteOnCallerThread)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
