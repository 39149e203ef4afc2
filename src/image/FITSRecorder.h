#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

class FITSImage;

/// Writes frames of one size into an MPEG-4 movie with H.264 video at a fixed frame rate; frame n is
/// presented at n / rate seconds, whatever the real time between frames.
///
/// Encoding runs on a worker thread of the recorder's own behind a small queue, so `write` and `close`
/// never wait for the encoder or the disk. The worker outlives the recorder object: dropping the
/// recorder closes the movie and the worker finishes the file on its own. The program's exit waits
/// up to 10 s for movies still being finished.
class FITSRecorder {
public:
    /// Frames that may wait for the encoder; `write` drops frames beyond them rather than wait.
    static constexpr size_t queueCapacity = 8;

    /// Creates the movie file at `path` (never replacing an existing file; the name is only ever a file
    /// name), opens the encoder and queues `image` as the first frame. A frame rate below 1 counts as 1.
    /// The movie's size is the first frame's, padded to even numbers. nullptr when the file exists or
    /// cannot be created, the image has no samples, or the encoder cannot be opened: logged.
    [[nodiscard]] static std::unique_ptr<FITSRecorder> initWithStream(const QString &path, const FITSImage &image,
                                                                      int32_t framerate);

    FITSRecorder(const FITSRecorder &) = delete;
    FITSRecorder &operator=(const FITSRecorder &) = delete;
    /// Closes the movie without waiting for the worker.
    ~FITSRecorder();

    /// Frame size in pixels, from the first frame.
    [[nodiscard]] int32_t width() const;
    [[nodiscard]] int32_t height() const;

    /// The movie's file.
    [[nodiscard]] QString path() const;

    /// Frames written but not yet taken by the encoder.
    [[nodiscard]] size_t queuedFrames() const;

    /// True once writing the movie has failed (a full disk, logged): no later frame reaches it. The worker
    /// writes on its own, so a failure shows here some frames after the one that met it.
    [[nodiscard]] bool hasFailed() const;

    /// Waits at most `timeout` for the worker to finish the file after `close`; true when it has
    /// (written completely or given up after a failure).
    [[nodiscard]] bool waitUntilFinished(std::chrono::milliseconds timeout) const;

    /// Queues a frame. It is skipped, with a log line, when its size is not the first frame's, when it has
    /// no samples, or when the encoder is behind by a full queue; after a write failure of the movie
    /// (logged once) every frame is dropped.
    void write(const FITSImage &image);

    /// Ends the movie: the worker encodes what is queued, flushes the encoder and writes the trailer.
    /// Returns at once; later frames are ignored.
    void close();

private:
    struct Session;

    explicit FITSRecorder(std::shared_ptr<Session> session);

    std::shared_ptr<Session> session;
};
