// The image window's redraw of a camera frame with a star selected: rendering, star refit, graphs and
// histogram picture together, beside the plain rendering of bench_image_FITSImageBench.
#include "StandIns.h"
#include "app/QKStatusController.h"
#include "app/QVImageController.h"
#include "app/QVImageWindow.h"
#include "image/FITSImage.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cmath>
#include <random>

namespace {

constexpr int frameWidth = 6000;
constexpr int frameHeight = 4000;

QApplication &application()
{
    // QApplication keeps references to argc and argv, so they are static and outlive it; the
    // environment variable is set before the one construction the static allows.
    static int argc = 1;
    static char name[] = "bench_app_ImageWindowBench";
    static char *argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

// A 24-megapixel sky with noise and one star of sigma 1.5 px in the middle.
std::shared_ptr<FITSImage> cameraFrame()
{
    // Noise around 1200 with sigma 40, then a 17 x 17 Gaussian patch of peak 20000 centred on
    // column 3000, row 2000.
    FITSImage::Plane plane(size_t(frameWidth) * frameHeight);
    std::mt19937 random(42);
    std::normal_distribution<float> noise(1200.0f, 40.0f);
    for (uint16_t &sample : plane)
        sample = uint16_t(std::clamp(noise(random), 0.0f, 65535.0f));
    for (int dy = -8; dy <= 8; ++dy)
        for (int dx = -8; dx <= 8; ++dx)
            plane[size_t(2000 + dy) * frameWidth + size_t(3000 + dx)] +=
                uint16_t(20000.0 * std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5)));
    return std::make_shared<FITSImage>(frameWidth, frameHeight, std::move(plane));
}

struct Window {
    Window()
    {
        window.ui.scrollView->resize(1000, 800);
        controller.initialize();
        controller.view(cameraFrame());
        controller.zoomActualSize();
        // frameHeight - 2000 is 2000 again, so the point lands on the star's centre row whichever
        // way the view counts rows.
        controller.selected(QPointF(3000, frameHeight - 2000));
    }
    PlateSolverStandIn solver;
    SequencerStandIn sequencer;
    QVImageWindow window;
    // status and controller come after window, solver and sequencer in the member list, so their
    // initialisers see constructed members.
    QKStatusController status{window.ui.statusText};
    QVImageController controller{QVImageController::outletsOf(window, &status, &solver, &sequencer)};
};

Window &imageWindow()
{
    application();
    static Window window;
    return window;
}

// zoom 0: fit into 1000 x 800 (zoom 6); otherwise the zoom in percent.
void RedrawWithSelectedStar(benchmark::State &state)
{
    Window &w = imageWindow();
    // The constructor's selection must have found the star; otherwise the run is skipped rather
    // than timed without one.
    if (!w.controller.marker()) {
        state.SkipWithError("no star selected");
        return;
    }
    if (state.range(0) == 0) {
        w.controller.zoomToFit();
    } else {
        w.controller.zoomActualSize();
        // Doubles from 100 until reaching the argument: Arg 400 calls zoomIn twice (at 100, then
        // 200); the label reports the zoom actually reached.
        for (int percent = 100; percent < state.range(0); percent *= 2)
            w.controller.zoomIn();
    }
    const auto frame = w.controller.current();
    // Viewing the current frame again repeats the whole redraw each iteration.
    for (auto _ : state)
        w.controller.view(frame);
    state.SetLabel(QStringLiteral("zoom %1, view %2 x %3")
                       .arg(w.controller.zoom())
                       .arg(w.window.ui.imageView->width())
                       .arg(w.window.ui.imageView->height())
                       .toStdString());
}
BENCHMARK(RedrawWithSelectedStar)->Arg(0)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

} // namespace
