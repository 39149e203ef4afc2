/*
 * One 24-megapixel synthetic frame is built once and shared by every benchmark here. It goes
 * through statistics and histogram, rendering at a quarter scale with crosshair and marker, saving
 * as FITS both over one path and under new names, a direct cfitsio write of the same samples as a
 * yardstick, and loading back. Each benchmark takes the frame from frame(), so settings one of
 * them makes, such as the crosshair and marker, stay on it for those that run later. Files go to
 * temporary folders.
 */
#include "image/FITSImage.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <fitsio.h>

#include <random>

#include <unistd.h>

namespace {

constexpr int frameWidth = 6000;
constexpr int frameHeight = 4000;

// A 24-megapixel camera frame: sky background with noise and a few saturated stars.
std::shared_ptr<FITSImage> cameraFrame()
{
    FITSImage::Plane plane(size_t(frameWidth) * frameHeight);
    std::mt19937 random(42);
    std::normal_distribution<float> noise(1200.0f, 40.0f);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(std::clamp(noise(random), 0.0f, 65535.0f));
    for (int star = 0; star < 200; ++star)
        plane[size_t(random() % plane.size())] = 65535;
    auto image = std::make_shared<FITSImage>(frameWidth, frameHeight, std::move(plane));
    // Each card is padded to the FITS card length of 80 characters.
    image->header() << QStringLiteral("BZERO   =                32768").leftJustified(80)
                    << QStringLiteral("BSCALE  =                    1").leftJustified(80);
    // Black and white come from the frame's own automatic levels.
    image->setBlack(image->autoBlack());
    image->setWhite(image->autoWhite());
    return image;
}

FITSImage &frame()
{
    static std::shared_ptr<FITSImage> image = cameraFrame();
    return *image;
}

void StatisticsAndHistogram(benchmark::State &state)
{
    FITSImage &image = frame();
    for (auto _ : state) {
        image.histogram();
        benchmark::DoNotOptimize(image.autoWhite());
    }
}
BENCHMARK(StatisticsAndHistogram)->Unit(benchmark::kMillisecond);

// The image window fits the frame into about 1500 x 1000 points.
void RenderAtFitZoom(benchmark::State &state)
{
    FITSImage &image = frame();
    image.setCrosshair(true);
    image.setMarker(QPointF(3000, 2000));
    for (auto _ : state) {
        // A scale of 0.25 turns 6000 x 4000 into 1500 x 1000.
        auto picture = image.imageScaledBy(0.25);
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(RenderAtFitZoom)->Unit(benchmark::kMillisecond);

// Replacing the same file, and as a batch frame: a new name each time, removed again outside the
// timing so the disk does not fill.
void SaveFITS(benchmark::State &state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("frame.fits"));
    const bool replace = state.range(0) != 0;
    FITSImage &image = frame();
    for (auto _ : state) {
        auto written = image.saveTo(path, replace);
        state.PauseTiming();
        // A failed save, or a new-name file that cannot be removed, fails the run.
        if (!written || (!replace && !QFile::remove(*written)))
            state.SkipWithError("saving failed");
        state.ResumeTiming();
    }
}
BENCHMARK(SaveFITS)->ArgName("replace")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// What SaveFITS is measured against: cfitsio creating and writing the same frame itself.
void CfitsioCreateAndWrite(benchmark::State &state)
{
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("frame.fits")));
    FITSImage &image = frame();
    long lengths[2] = {long(image.width()), long(image.height())};
    const LONGLONG count = LONGLONG(lengths[0]) * lengths[1];
    for (auto _ : state) {
        fitsfile *file = nullptr;
        // cfitsio calls do nothing while status is nonzero, so one check after close covers all
        // four.
        int status = 0;
        fits_create_diskfile(&file, path.constData(), &status);
        fits_create_img(file, USHORT_IMG, 2, lengths, &status);
        fits_write_img(file, TUSHORT, 1, count, const_cast<uint16_t *>(image.gray()), &status);
        fits_close_file(file, &status);
        state.PauseTiming();
        // Removing the file lets the next create succeed, since cfitsio will not create over an
        // existing file.
        if (status != 0 || ::unlink(path.constData()) != 0)
            state.SkipWithError("cfitsio failed");
        state.ResumeTiming();
    }
}
BENCHMARK(CfitsioCreateAndWrite)->Unit(benchmark::kMillisecond);

void LoadFITS(benchmark::State &state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("frame.fits"));
    // Written once outside the loop, so each iteration times only loading.
    if (!frame().saveTo(path, true)) {
        state.SkipWithError("saving failed");
        return;
    }
    for (auto _ : state) {
        auto loaded = FITSImage::initWithPath(path);
        if (!loaded)
            state.SkipWithError("loading failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(LoadFITS)->Unit(benchmark::kMillisecond);

} // namespace
