// The camera window's hot paths on the main thread: a large frame from its arrival to the saved file,
// and a recorded live-view frame (shown, rendered, handed to the movie) beside the simulator's frame interval.
#include "app/QVCameraController.h"

#include "StandIns.h"
#include "app/BatchListService.h"
#include "app/GuiderService.h"
#include "app/ImageWindowService.h"
#include "app/INDIDeviceService.h"
#include "app/SequencerService.h"
#include "drivers/simulator/SICamera.h"
#include "image/FITSImage.h"
#include "support/Defaults.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMainWindow>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

/// Renders every frame it is shown, as the image window does.
class RenderingImageWindow : public ImageWindowService {
public:
    // Counts each view only after the histogram and picture have been made; Window::deliver waits
    // on this count, so the timed path ends only once this work is done.
    void view(std::shared_ptr<FITSImage> image) override
    {
        image->histogram();
        // DoNotOptimize keeps the picture from being dropped as unused, so its cost stays in the
        // measurement.
        benchmark::DoNotOptimize(image->image());
        ++viewed;
    }
    void setMarker(std::optional<FITSStar>) override {}
    void setSubframe(std::optional<QRectF>) override {}
    int viewed = 0;
};

/// Saves as the batch list does, then removes the file so the disk does not fill.
class SavingBatchList : public BatchListService {
public:
    void reset() override {}
    // Only a save that returns a path counts, so BM_FrameArrivalToSavedFile's final check catches
    // a frame the window failed to write; false asks saveTo for a file under a new name rather
    // than replacing one.
    void save(std::shared_ptr<FITSImage> image, const QString &name) override
    {
        if (const auto path = image->saveTo(name, false)) {
            QFile::remove(*path);
            ++saved;
        }
    }
    int saved = 0;
};

class AnsweringChooser : public FolderChooser {
public:
    explicit AnsweringChooser(QString folder) : folder_(std::move(folder)) {}
    // Calls done at once, inside the call, with the temporary folder, so no dialog ever waits on
    // the main thread.
    void chooseFolder(QWidget *, const QString &, const QString &, std::function<void(std::optional<QString>)> done) override
    {
        done(folder_);
    }

private:
    QString folder_;
};

/// A camera whose exposures end only when the benchmark hands it a frame.
class HandCamera : public QKCamera {
public:
    explicit HandCamera(QString name = QStringLiteral("Bench Camera")) : name_(std::move(name)) {}
    QString name() const override { return name_; }
    QKResolution resolution() const override { return {6000, 4000}; }
    QKPizelSize pixelSize() const override { return {3.9, 3.9}; }
    // Reports connection, a manual mode and a temperature straight away, from inside the connect
    // call, so the window sees a ready camera without waiting on any device.
    bool connectWithDelegate(QKCameraDelegate &delegate) override
    {
        QKCamera::connectWithDelegate(delegate);
        delegate.cameraNotificationConnected(this, true);
        delegate.cameraNotificationMode(this, QStringLiteral("Manual"), true, true, false, false, false, false, false, false,
                                        false, false);
        delegate.cameraNotificationTemperature(this, 18.0);
        return true;
    }
    // Exposures start nothing; a frame reaches the window only through deliver.
    void startExposure(double, bool, bool) override {}
    void abortExposure() override {}
    // Goes through the delegate that connectWithDelegate stored, so it is used only after the
    // window has connected the camera.
    void deliver(std::shared_ptr<FITSImage> image) { delegate()->cameraNotificationImage(this, std::move(image)); }

private:
    QString name_;
};

class CameraDriverOfHand : public QKCameraDriver {
public:
    explicit CameraDriverOfHand(QKDriverDelegate &delegate) : QKCameraDriver(delegate) {}
    QString name() const override { return QStringLiteral("Bench Driver"); }
};

/// The window, its quiet neighbours and a connected hand-fed camera.
struct Window {
    explicit Window(std::shared_ptr<HandCamera> handCamera = std::make_shared<HandCamera>()) : camera(std::move(handCamera))
    {
        defaults().useFile(settings.filePath(QStringLiteral("bench.ini")));
        defaults().setBool(false, QStringLiteral("useSimulator"));
        defaults().setBool(true, QStringLiteral("useDefaultFolder"));
        window.setSequencerController(&sequencer);
        window.setImageController(&imageWindow);
        window.setServer(&server);
        window.setQbClient(&guider);
        window.setBatchController(&batchList);
        window.setFolderChooser(std::make_shared<AnsweringChooser>(folder.path()));
        window.setBeep([] {});
        Edition edition;
        edition.brandKey = QStringLiteral("useCanon");
        // The factory adds the hand camera to each driver it makes; it reads the camera member
        // through this, which works because camera is set in the member list before the body runs.
        edition.vendorDriverFactory = [this](QKDriverDelegate &delegate) {
            auto driver = std::make_shared<CameraDriverOfHand>(delegate);
            delegate.driverNotificationDeviceAdded(driver.get(), camera);
            return driver;
        };
        window.setEdition(edition);
        window.initialize();
        while (window.devices().empty())
            QCoreApplication::processEvents();
        window.cameraPopup()->setCurrentIndex(1);
        window.cameraSelected();
        while (!window.cameraConnected())
            QCoreApplication::processEvents();
        window.setFolder(folder.path());
    }
    // The body runs before any member is destroyed, so the defaults let go of the settings file
    // while its temporary folder still exists.
    ~Window() { defaults().useFile({}); }

    /// Hands the camera a frame and runs the main loop until the window has shown it.
    void deliver(const std::shared_ptr<FITSImage> &frame)
    {
        // Waiting until the view count changes times the frame from the camera's notification,
        // through the main loop, to the image window.
        const int before = imageWindow.viewed;
        camera->deliver(frame);
        while (imageWindow.viewed == before)
            QCoreApplication::processEvents();
    }

    QTemporaryDir settings;
    QTemporaryDir folder;
    SequencerStandIn sequencer;
    RenderingImageWindow imageWindow;
    INDIDeviceStandIn server;
    GuiderStandIn guider;
    SavingBatchList batchList;
    std::shared_ptr<HandCamera> camera;
    QVCameraController window;
};

/// A camera frame's samples and cards; each delivery gets a fresh frame made from them.
struct FrameSource {
    // Fills the samples with a fixed function of each index, so every run uses the same data, and
    // takes the header cards once from a 1 x 1 probe that HandCamera stamps, instead of building
    // them for each delivery.
    FrameSource(int32_t width, int32_t height) : width(width), height(height), samples(size_t(width) * size_t(height))
    {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint16_t((i * 2654435761u) >> 20);
        FITSImage probe(1, 1, FITSImage::Plane(1));
        HandCamera().addHeaders(probe, 0.0);
        header = probe.header();
    }
    [[nodiscard]] std::shared_ptr<FITSImage> frame() const
    {
        auto image = std::make_shared<FITSImage>(width, height, samples);
        image->header() = header;
        return image;
    }
    int32_t width;
    int32_t height;
    FITSImage::Plane samples;
    QStringList header;
};

void BM_FrameArrivalToSavedFile(benchmark::State &state)
{
    Window w;
    // With a count of a million, capture keeps going for as many iterations as the benchmark runs.
    w.window.countCombo()->setEditText(QStringLiteral("1000000"));
    w.window.captureAction();
    const FrameSource source(6000, 4000);
    for (auto _ : state) {
        // Building the 24-megapixel frame stays out of the timing; only delivery through to
        // display is measured.
        state.PauseTiming();
        auto frame = source.frame();
        state.ResumeTiming();
        w.deliver(frame);
    }
    // Each iteration should have saved one file; a shortfall fails the run instead of reporting a
    // time.
    if (w.batchList.saved != int(state.iterations()))
        state.SkipWithError("a frame was not saved");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameArrivalToSavedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The simulator's own size, from its sample frame.
QKResolution simulatorSize()
{
    // Falls back to 1280 x 960 when the sample file cannot be loaded.
    const auto sample = FITSImage::initWithPath(SICameraDriver::defaultSampleFolder() + QStringLiteral("/Mono.fits"));
    return sample ? QKResolution{int64_t(sample->width()), int64_t(sample->height())} : QKResolution{1280, 960};
}

void BM_RecordedLiveViewFrame(benchmark::State &state)
{
    Window w;
    // Recording starts before the loop, so each delivered frame is shown, rendered and handed to
    // the movie; frames take the simulator's size so the time compares with
    // BM_SimulatorFrameInterval.
    w.window.recordAction();
    const QKResolution size = simulatorSize();
    const FrameSource source(int32_t(size.width), int32_t(size.height));
    for (auto _ : state) {
        state.PauseTiming();
        auto frame = source.frame();
        state.ResumeTiming();
        w.deliver(frame);
    }
    // Without an open recorder the times would be those of plain viewing, so the run is failed;
    // abortAction then stops the recording.
    if (!w.window.isRecorderOpen())
        state.SkipWithError("the movie did not open");
    w.window.abortAction();
    state.counters["width"] = double(size.width);
    state.counters["height"] = double(size.height);
}
BENCHMARK(BM_RecordedLiveViewFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A camera named by a server with megabytes: the shown window's pop-up painted closed, then its list opened and
/// painted, as a person looking at it makes the main thread do.
void BM_CameraPopupOfANameOfMegabytes(benchmark::State &state)
{
    // One letter followed by two million copies of one character: 2,000,001 UTF-16 units, about 4
    // MB of name.
    Window w(std::make_shared<HandCamera>(u'x' + QString(2'000'000, QChar(0x301))));
    // Shown so that repaint draws real pixels on the offscreen platform that main selects.
    w.window.window()->show();
    QComboBox &popup = *w.window.cameraPopup();
    for (auto _ : state) {
        popup.repaint();
        popup.showPopup();
        popup.view()->repaint();
        popup.hidePopup();
    }
}
BENCHMARK(BM_CameraPopupOfANameOfMegabytes)->Unit(benchmark::kMillisecond)->UseRealTime();

/// What the main thread has per recorded frame: the time between two simulator frames.
void BM_SimulatorFrameInterval(benchmark::State &state)
{
    struct Collector : QKDriverDelegate, QKCameraDelegate {
        void driverNotificationDeviceAdded(QKDriver *, std::shared_ptr<QKDevice> device) override
        {
            // Null when the added device is not a camera, which the check after create turns into
            // a skipped run.
            camera = std::dynamic_pointer_cast<QKCamera>(device);
        }
        void driverNotificationDeviceRemoved(QKDriver *, std::shared_ptr<QKDevice>) override {}
        void driverNotificationMessage(QKDriver *, const QString &) override {}
        void deviceNotification(QKDevice *, bool, const QString &) override {}
        void guiderNotification(QKGuider *, bool) override {}
        void cameraNotificationConnected(QKCamera *, bool) override {}
        void cameraNotificationTemperature(QKCamera *, std::optional<double>) override {}
        void cameraNotificationRemainingTime(QKCamera *, double) override {}
        void cameraNotificationImage(QKCamera *, std::shared_ptr<FITSImage>) override
        {
            // Taken under the mutex the loop holds, so an increment cannot fall between the loop
            // reading before and starting to wait.
            std::lock_guard lock(mutex);
            ++frames;
            arrived.notify_all();
        }
        void cameraNotificationBatteryLevel(QKCamera *, int64_t) override {}
        void cameraNotificationIsoChanged(QKCamera *, bool, bool, bool, bool, bool, bool, bool, bool) override {}
        void cameraNotificationMode(QKCamera *, const QString &, bool, bool, bool, bool, bool, bool, bool, bool, bool,
                                    bool) override
        {
        }
        std::shared_ptr<QKCamera> camera;
        std::mutex mutex;
        std::condition_variable arrived;
        int frames = 0;
    } collector;
    // The simulator's camera, if any, is added to the collector during create; when none was, the
    // run is skipped.
    auto driver = SICameraDriver::create(collector);
    if (!collector.camera) {
        state.SkipWithError("simulator samples missing beside the benchmark");
        return;
    }
    collector.camera->connectWithDelegate(collector);
    for (auto _ : state) {
        // The lock is held from reading the count until wait releases it, so a frame that comes in
        // quickly is still seen and the wait cannot miss it.
        std::unique_lock lock(collector.mutex);
        const int before = collector.frames;
        collector.camera->startExposure(0.0, false, true);
        collector.arrived.wait(lock, [&] { return collector.frames > before; });
    }
    collector.camera->disconnect();
}
BENCHMARK(BM_SimulatorFrameInterval)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is built, so widgets are created and painted without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
