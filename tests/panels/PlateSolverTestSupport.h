#pragma once

// What the plate solver's tests share: a telescope that records, a clock whose second lasts a
// millisecond, and frames.

#include "DriverAPI/DeviceClock.h"
#include "app/TelescopeService.h"
#include "image/FITSImage.h"

#include <QStringList>

#include <memory>
#include <thread>

namespace solvertest {

/// Records each request as text, numbers kept whole in the members.
class RecordingTelescope : public TelescopeService {
public:
    void sync(double ra, double dec) override { calls << QStringLiteral("sync"), position = {ra, dec}; }
    void slew(double ra, double dec) override { calls << QStringLiteral("slew"), position = {ra, dec}; }
    void setFOV(double width, double height) override
    {
        calls << QStringLiteral("setFOV");
        fov = {width, height};
    }
    void setFOV(double width, double height, double angle) override
    {
        calls << QStringLiteral("setFOV");
        fov = {width, height, angle};
    }

    QStringList calls;
    std::vector<double> position;
    std::vector<double> fov;
};

/// Every pause takes a millisecond, so the one-second polls run at once.
class FastClock : public DeviceClock {
public:
    bool sleepFor(std::chrono::microseconds, std::stop_token stop) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !stop.stop_requested();
    }
};

/// A gray frame with a gradient, so its rendering is not empty.
inline std::shared_ptr<FITSImage> makeFrame(int width, int height)
{
    FITSImage::Plane plane(size_t(width) * size_t(height));
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(i * 37 % 60000);
    return std::make_shared<FITSImage>(width, height, std::move(plane));
}

} // namespace solvertest
