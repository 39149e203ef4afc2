#pragma once

#include <QByteArray>
#include <QString>

/// The libgphoto2 calls made on one camera, each returning libgphoto2's result code (below GP_OK
/// on failure, logged). Used from one thread at a time; a fake stands in for the library in tests.
class GPhotoHandle {
public:
    virtual ~GPhotoHandle();

    /// Model and port, for the log.
    [[nodiscard]] virtual QString description() const = 0;

    /// Opens the camera; the handle is closed before.
    [[nodiscard]] virtual int open() = 0;
    /// Does nothing when nothing is open.
    virtual void close() = 0;
    /// Takes a picture and tells where the camera stored it.
    [[nodiscard]] virtual int capture(QString &folder, QString &name) = 0;
    [[nodiscard]] virtual int fileGet(const QByteArray &folder, const QByteArray &name, QByteArray &data) = 0;
    [[nodiscard]] virtual int fileDelete(const QByteArray &folder, const QByteArray &name) = 0;
};

/// True for the I/O errors that say the link to the camera broke in the middle of a call (a USB
/// glitch): the handle's session may be out of step with the camera and is only good again once
/// reopened. Time-outs, the camera's own refusals (busy, no such file) and the port's set-up
/// failures, which opening retries anyway, are not among them.
[[nodiscard]] bool isLinkFailure(int result);
