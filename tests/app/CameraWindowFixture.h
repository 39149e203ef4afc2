#pragma once
// Fake cameras and drivers that report from threads of their own, a folder chooser the test answers,
// and a batch list that saves as the real one does: the camera window's test bench.

#include "app/QVCameraController.h"
#include "image/FITSImage.h"

#include "AppFakes.h"
#include "DriverKit.h"
#include "EventLoop.h"
#include "Settings.h"

#include <QComboBox>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace camerawindow {

/// Runs the report on a thread of its own and waits for it, as a camera's worker would send it.
inline void fromThread(const std::function<void()> &report)
{
    std::thread(report).join();
}

/// A camera whose reports the test sends; it records what the window asks of it.
class FakeCamera : public QKCamera {
public:
    explicit FakeCamera(QString name) : name_(std::move(name)) {}

    QString name() const override { return name_; }
    QKResolution resolution() const override { return {64, 48}; }
    QKPizelSize pixelSize() const override { return {4.0, 4.0}; }

    bool connectWithDelegate(QKCameraDelegate &delegate) override
    {
        QKCamera::connectWithDelegate(delegate);
        record(QStringLiteral("connect"));
        if (reportsConnection) {
            fromThread([this, &delegate] {
                delegate.cameraNotificationConnected(this, true);
                delegate.cameraNotificationMode(this, mode, flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6],
                                                flags[7], flags[8], flags[9]);
            });
        }
        return true;
    }
    void disconnect() override
    {
        record(QStringLiteral("disconnect"));
        fromThread([this] { QKCamera::disconnect(); });
    }
    void startExposure(double duration, bool dark, bool preview) override
    {
        record(QStringLiteral("startExposure %1 %2 %3").arg(duration).arg(int(dark)).arg(int(preview)));
    }
    void abortExposure() override { record(QStringLiteral("abortExposure")); }
    void zoomPreview() override { record(QStringLiteral("zoomPreview")); }

    QStringList supportedISO() const override { return {QStringLiteral("100"), QStringLiteral("800")}; }
    QString ISO() const override { return iso; }
    void setISO(const QString &value) override { record(QStringLiteral("setISO ") + value); }
    QStringList supportedShutter() const override { return {QStringLiteral("1/100"), QStringLiteral("Bulb")}; }
    QString shutter() const override { return shutterValue; }
    void setShutter(const QString &value) override { record(QStringLiteral("setShutter ") + value); }

    /// Sends a frame (none: the exposure was aborted).
    void deliver(std::shared_ptr<FITSImage> image)
    {
        fromThread([this, image] {
            if (QKCameraDelegate *d = delegate())
                d->cameraNotificationImage(this, image);
        });
    }
    void remaining(double seconds)
    {
        fromThread([this, seconds] {
            if (QKCameraDelegate *d = delegate())
                d->cameraNotificationRemainingTime(this, seconds);
        });
    }
    /// Any other report, sent from the camera's thread.
    void report(const std::function<void(QKCameraDelegate &, FakeCamera &)> &send)
    {
        fromThread([this, send] {
            if (QKCameraDelegate *d = delegate())
                send(*d, *this);
        });
    }

    QStringList calls() const
    {
        std::lock_guard lock(lock_);
        return calls_;
    }
    QStringList callsStartingWith(const QString &prefix) const
    {
        return calls().filter(QRegularExpression(u'^' + QRegularExpression::escape(prefix)));
    }

    bool reportsConnection = true;
    QString mode = QStringLiteral("Manual");
    // tethering, preview, ISO, shutter, aperture, compensation, metering, focusing, white balance, quality
    std::array<bool, 10> flags{true, true, false, false, false, false, false, false, false, false};
    QString iso = QStringLiteral("800");
    QString shutterValue = QStringLiteral("1/100");

private:
    void record(const QString &call)
    {
        std::lock_guard lock(lock_);
        calls_ << call;
    }

    QString name_;
    mutable std::mutex lock_;
    QStringList calls_;
};

/// A driver that adds and removes the cameras the test gives it, from a thread of its own.
class FakeDriver : public QKCameraDriver {
public:
    explicit FakeDriver(QKDriverDelegate &delegate, QString name = QStringLiteral("Fake Driver"))
        : QKCameraDriver(delegate), name_(std::move(name))
    {
    }
    QString name() const override { return name_; }
    void add(const std::shared_ptr<QKCamera> &camera)
    {
        fromThread([this, camera] { delegate().driverNotificationDeviceAdded(this, camera); });
    }
    void remove(const std::shared_ptr<QKCamera> &camera)
    {
        fromThread([this, camera] { delegate().driverNotificationDeviceRemoved(this, camera); });
    }
    void message(const QString &text)
    {
        fromThread([this, text] { delegate().driverNotificationMessage(this, text); });
    }

private:
    QString name_;
};

/// An edition whose vendor driver is a FakeDriver, kept in `driver` once the window has made it.
inline Edition fakeVendorEdition(std::shared_ptr<FakeDriver> &driver)
{
    Edition edition;
    edition.brandKey = QStringLiteral("useCanon");
    edition.vendorDriverFactory = [&driver](QKDriverDelegate &delegate) {
        auto made = std::make_shared<FakeDriver>(delegate);
        driver = made;
        return made;
    };
    return edition;
}

/// A folder sheet that the test answers.
class FakeFolderChooser : public FolderChooser {
public:
    void chooseFolder(QWidget *, const QString &prompt, const QString &start,
                      std::function<void(std::optional<QString>)> done) override
    {
        prompts << prompt + u' ' + start;
        pending = std::move(done);
    }
    /// Answers the open sheet: none is Cancel.
    void answer(std::optional<QString> path)
    {
        ASSERT_TRUE(pending) << "no folder sheet is open";
        auto done = std::exchange(pending, nullptr);
        done(std::move(path));
    }
    QStringList prompts;
    std::function<void(std::optional<QString>)> pending;
};

/// Saves as the batch list does: through FITSImage::saveTo, never replacing a file.
class SavingBatchList : public BatchListService {
public:
    void reset() override { saved.clear(); }
    void save(std::shared_ptr<FITSImage> image, const QString &name) override
    {
        names << name;
        if (const std::optional<QString> path = image->saveTo(name, false))
            saved << *path;
    }
    QStringList names; // every name handed over
    QStringList saved; // the files written since the last reset
};

/// A small gray frame with the scaling cards of a camera.
inline std::shared_ptr<FITSImage> testFrame(int32_t width = 64, int32_t height = 48)
{
    FITSImage::Plane samples(size_t(width) * size_t(height), 1000);
    auto image = std::make_shared<FITSImage>(width, height, samples);
    image->header() << QStringLiteral("SIMPLE  =                    T / file does conform to FITS standard")
                    << QStringLiteral("BZERO   =                32768 / offset data range to that of unsigned short")
                    << QStringLiteral("BSCALE  =                    1 / default scaling factor");
    return image;
}

/// The camera window with recording neighbours, a folder sheet the test answers, a manual clock for
/// the time-lapse wait and a counted beep.
class CameraWindowBench {
public:
    CameraWindowBench()
    {
        window.setSequencerController(&sequencer);
        window.setImageController(&imageWindow);
        window.setServer(&server);
        window.setQbClient(&guider);
        window.setFolderChooser(chooser);
        window.setClock(clock);
        window.setBeep([this] { ++beeps; });
    }

    testkit::ScopedSettings settings;
    testkit::CallLog log;
    testkit::RecordingSequencer sequencer{log};
    testkit::RecordingImageWindow imageWindow{log};
    testkit::RecordingINDIDevice server{log};
    testkit::RecordingGuider guider{log};
    std::shared_ptr<FakeFolderChooser> chooser = std::make_shared<FakeFolderChooser>();
    std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
    int beeps = 0;
    QVCameraController window;
};

/// Runs the main loop until the window has `count` entries in its camera list.
[[nodiscard]] inline bool waitForCameras(QVCameraController &window, size_t count)
{
    return testkit::runUntil([&] { return window.devices().size() == count; });
}

/// Selects the pop-up item as a person does and waits for the camera's connection report.
[[nodiscard]] inline bool selectCamera(QVCameraController &window, int item)
{
    window.cameraPopup()->setCurrentIndex(item);
    window.cameraSelected();
    return testkit::runUntil([&] { return window.cameraConnected(); });
}

} // namespace camerawindow
