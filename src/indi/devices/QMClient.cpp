/*
 * Sends SYNC and SLEW coordinates and the camera's field of view to the "Queltmar" application as
 * number requests, each with a readable message ending in the signature. The last field of view is
 * stored under fovMutex_, because setFOV and connected may run on different threads. connected
 * reads it back and sends it again, so the application learns it even when the connection comes up
 * later.
 */
#include "indi/devices/QMClient.h"

#include "indi/INDIXML.h"
#include "support/TextConversions.h"

#include <cmath>

namespace {

const QString fovProperty = QStringLiteral("FOV");
const QString signature = QStringLiteral(" from Queltpelm");

// Degrees as arcminutes rounded to two decimals; std::round takes halves away from zero.
QString arcminutes(double degrees)
{
    return numberText(std::round(degrees * 6000.0) / 100.0);
}

QString sexagesimal(double value)
{
    return sexagesimalString(value, QStringLiteral(":"), QStringLiteral(":"));
}

} // namespace

QMClient::QMClient(QObject *parent) : INDIApplicationClient(QStringLiteral("Queltmar"), parent) {}

void QMClient::sync(double ra, double dec)
{
    sendPosition(QStringLiteral("SYNC"), ra, dec);
}

void QMClient::slew(double ra, double dec)
{
    sendPosition(QStringLiteral("SLEW"), ra, dec);
}

// The message shows RA and DEC in colon-separated sexagesimal form, but the request carries the
// plain numbers.
void QMClient::sendPosition(const QString &property, double ra, double dec)
{
    const QString message = property + QStringLiteral(" RA=") + sexagesimal(ra) + QStringLiteral(", DEC=") + sexagesimal(dec)
                            + signature;
    (void)newNumberVector(property, {{QStringLiteral("RA"), ra}, {QStringLiteral("DEC"), dec}}, message);
}

// The values are stored first and sent after the lock is released, so the send never runs under
// fovMutex_; the stored angle is kept.
void QMClient::setFOV(double width, double height)
{
    {
        std::lock_guard lock(fovMutex_);
        width_ = width;
        height_ = height;
    }
    (void)newNumberVector(fovProperty, {{QStringLiteral("WIDTH"), width}, {QStringLiteral("HEIGHT"), height}},
                          fovMessage(width, height));
}

void QMClient::setFOV(double width, double height, double angle)
{
    {
        std::lock_guard lock(fovMutex_);
        width_ = width;
        height_ = height;
        angle_ = angle;
    }
    (void)newNumberVector(fovProperty,
                          {{QStringLiteral("WIDTH"), width}, {QStringLiteral("HEIGHT"), height}, {QStringLiteral("ANGLE"), angle}},
                          fovMessage(width, height, angle));
}

QString QMClient::fovMessage(double width, double height)
{
    return QStringLiteral("FOV WIDTH=") + arcminutes(width) + QStringLiteral(", HEIGHT=") + arcminutes(height) + signature;
}

QString QMClient::fovMessage(double width, double height, double angle)
{
    return QStringLiteral("FOV WIDTH=") + arcminutes(width) + QStringLiteral(", HEIGHT=") + arcminutes(height)
           + QStringLiteral(" ANGLE=") + numberText(std::round(angle)) + signature;
}

void QMClient::connected()
{
    // Copied under the lock so that setFOV, which takes the same lock, is called without holding
    // it.
    double width, height, angle;
    {
        std::lock_guard lock(fovMutex_);
        width = width_;
        height = height_;
        angle = angle_;
    }
    // All three still at zero means no field of view has been set yet, so nothing is sent.
    if (width == 0 && height == 0 && angle == 0)
        return;
    setFOV(width, height, angle);
}
