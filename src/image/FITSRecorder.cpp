#include "image/FITSRecorder.h"

#include "image/FITSImage.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int ioBufferSize = 64 * 1024;

/// The samples of one frame as the recorder reads them: the gray plane, or else the three colour planes.
struct PlaneView {
    int32_t width = 0;
    int32_t height = 0;
    const uint16_t *gray = nullptr;
    const uint16_t *red = nullptr;
    const uint16_t *green = nullptr;
    const uint16_t *blue = nullptr;

    [[nodiscard]] bool hasSamples() const
    {
        return width > 0 && height > 0 && (gray || (red && green && blue));
    }
};

PlaneView planesOf(const FITSImage &image)
{
    PlaneView view;
    view.width = static_cast<int32_t>(image.width());
    view.height = static_cast<int32_t>(image.height());
    view.gray = image.gray();
    view.red = image.red();
    view.green = image.green();
    view.blue = image.blue();
    return view;
}

/// One frame as the worker takes it: the high bytes of the samples at the movie's even size, the last
/// column and row repeated into the padding. Gray frames hold one plane, colour frames green, blue, red
/// (FFmpeg's planar GBR order).
struct QueuedFrame {
    std::unique_ptr<uint8_t[]> bytes;
    bool colour = false;
};

void copyHighBytes(const uint16_t *plane, int32_t width, int32_t height, int32_t paddedWidth, int32_t paddedHeight,
                   uint8_t *out)
{
    for (int32_t y = 0; y < paddedHeight; ++y) {
        const uint16_t *__restrict row = plane + static_cast<size_t>(std::min(y, height - 1)) * width;
        uint8_t *__restrict target = out + static_cast<size_t>(y) * paddedWidth;
        int32_t x = 0;
        // Blocks of a fixed length let the compiler vectorise this at every optimisation level.
        constexpr int32_t block = 32;
        for (; x + block <= width; x += block)
            for (int32_t i = 0; i < block; ++i)
                target[x + i] = static_cast<uint8_t>(row[x + i] >> 8);
        for (; x < width; ++x)
            target[x] = static_cast<uint8_t>(row[x] >> 8);
        for (x = width; x < paddedWidth; ++x)
            target[x] = target[width - 1];
    }
}

QueuedFrame queuedFrame(const PlaneView &view, int32_t paddedWidth, int32_t paddedHeight)
{
    const size_t planeSize = static_cast<size_t>(paddedWidth) * paddedHeight;
    QueuedFrame frame;
    frame.colour = view.gray == nullptr;
    if (!frame.colour) {
        frame.bytes = std::make_unique_for_overwrite<uint8_t[]>(planeSize);
        copyHighBytes(view.gray, view.width, view.height, paddedWidth, paddedHeight, frame.bytes.get());
        return frame;
    }
    frame.bytes = std::make_unique_for_overwrite<uint8_t[]>(3 * planeSize);
    uint8_t *bytes = frame.bytes.get();
    copyHighBytes(view.green, view.width, view.height, paddedWidth, paddedHeight, bytes);
    copyHighBytes(view.blue, view.width, view.height, paddedWidth, paddedHeight, bytes + planeSize);
    copyHighBytes(view.red, view.width, view.height, paddedWidth, paddedHeight, bytes + 2 * planeSize);
    return frame;
}

QString errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

struct FormatContextDeleter {
    void operator()(AVFormatContext *context) const { avformat_free_context(context); }
};
struct IOContextDeleter {
    void operator()(AVIOContext *context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct ScaleContextDeleter {
    void operator()(SwsContext *context) const { sws_freeContext(context); }
};

/// A file descriptor closed when it goes out of scope, unless closed before (with its result checked).
class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int descriptor = -1) : descriptor(descriptor) {}
    UniqueDescriptor(const UniqueDescriptor &) = delete;
    UniqueDescriptor &operator=(const UniqueDescriptor &) = delete;
    ~UniqueDescriptor()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    [[nodiscard]] int get() const { return descriptor; }
    [[nodiscard]] bool isValid() const { return descriptor >= 0; }

    /// 0, or the errno of a failed close (a delayed write error on some file systems).
    [[nodiscard]] int close()
    {
        const int result = ::close(std::exchange(descriptor, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int descriptor;
};

// FFmpeg writes and seeks the movie only through these two callbacks, so it never opens anything by name.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int writeToDescriptor(void *opaque, const uint8_t *buffer, int size)
#else
int writeToDescriptor(void *opaque, uint8_t *buffer, int size)
#endif
{
    const int descriptor = *static_cast<const int *>(opaque);
    int written = 0;
    while (written < size) {
        const ssize_t result = ::write(descriptor, buffer + written, static_cast<size_t>(size - written));
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        written += static_cast<int>(result);
    }
    return written;
}

int64_t seekDescriptor(void *opaque, int64_t offset, int whence)
{
    const int descriptor = *static_cast<const int *>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat status {};
        return ::fstat(descriptor, &status) == 0 ? status.st_size : AVERROR(errno);
    }
    const off_t position = ::lseek(descriptor, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}

/// The FFmpeg side of one movie: the file, the MPEG-4 muxer, the H.264 encoder and the conversion to
/// yuv420p. Opened on the creating thread, then used by the worker alone.
class MovieEncoder {
public:
    /// nullptr when the file exists or cannot be created, or FFmpeg cannot be set up: logged.
    [[nodiscard]] static std::unique_ptr<MovieEncoder> open(const QString &path, int32_t width, int32_t height,
                                                            int32_t framerate);

    /// Converts and encodes one frame; false on failure (logged).
    [[nodiscard]] bool encode(const QueuedFrame &frame);

    /// Drains the encoder, writes the trailer and closes the file; false on failure (logged).
    [[nodiscard]] bool finish();

private:
    MovieEncoder(const QString &path, int descriptor) : path(path), file(descriptor), descriptorValue(descriptor) {}

    [[nodiscard]] bool setUp(int32_t width, int32_t height, int32_t framerate);
    [[nodiscard]] bool fail(const char *call, int code);
    [[nodiscard]] bool sendFrame(const AVFrame *frame);

    QString path;
    UniqueDescriptor file;
    int descriptorValue;
    std::unique_ptr<AVIOContext, IOContextDeleter> io;
    std::unique_ptr<AVFormatContext, FormatContextDeleter> muxer;
    AVStream *stream = nullptr;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> encoder;
    std::unique_ptr<AVFrame, FrameDeleter> picture;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwsContext, ScaleContextDeleter> scaler;
    int64_t currentTime = 0;
};

std::unique_ptr<MovieEncoder> MovieEncoder::open(const QString &path, int32_t width, int32_t height,
                                                 int32_t framerate)
{
    // O_EXCL: an earlier movie of the same name is never truncated.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        qWarning().noquote() << QStringLiteral("FITSRecorder: cannot create %1: %2")
                                    .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    std::unique_ptr<MovieEncoder> movie(new MovieEncoder(path, descriptor));
    if (!movie->setUp(width, height, framerate)) {
        // The file is ours and holds nothing usable.
        movie.reset();
        ::unlink(QFile::encodeName(path).constData());
        return nullptr;
    }
    return movie;
}

bool MovieEncoder::fail(const char *call, int code)
{
    qWarning().noquote() << QStringLiteral("FITSRecorder: %1 -> %2 (%3)")
                                .arg(QString::fromLatin1(call), errorText(code), path);
    return false;
}

bool MovieEncoder::setUp(int32_t width, int32_t height, int32_t framerate)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        qWarning().noquote() << QStringLiteral("FITSRecorder: the H.264 encoder libx264 is not available");
        return false;
    }
    auto *buffer = static_cast<unsigned char *>(av_malloc(ioBufferSize));
    if (!buffer)
        return fail("av_malloc", AVERROR(ENOMEM));
    io.reset(avio_alloc_context(buffer, ioBufferSize, 1, &descriptorValue, nullptr, writeToDescriptor,
                                seekDescriptor));
    if (!io) {
        av_free(buffer);
        return fail("avio_alloc_context", AVERROR(ENOMEM));
    }
    AVFormatContext *format = nullptr;
    if (const int result = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr); result < 0)
        return fail("avformat_alloc_output_context2", result);
    muxer.reset(format);
    muxer->pb = io.get();
    muxer->flags |= AVFMT_FLAG_CUSTOM_IO;

    encoder.reset(avcodec_alloc_context3(codec));
    if (!encoder)
        return fail("avcodec_alloc_context3", AVERROR(ENOMEM));
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = AVRational{1, framerate};
    encoder->framerate = AVRational{framerate, 1};
    if (muxer->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // swscale converts with the BT.601 matrix into limited range; say so, or players guess by the size.
    encoder->colorspace = AVCOL_SPC_SMPTE170M;
    encoder->color_range = AVCOL_RANGE_MPEG;
    // Live view must not fall behind the camera; the picture is a preview, not the science data.
    av_opt_set(encoder->priv_data, "preset", "veryfast", 0);
    // Warnings and errors only: the encoder's statistics would fill the log at every movie's end.
    av_opt_set(encoder->priv_data, "x264-params", "log=1", 0);
    if (const int result = avcodec_open2(encoder.get(), codec, nullptr); result < 0)
        return fail("avcodec_open2", result);

    stream = avformat_new_stream(muxer.get(), nullptr);
    if (!stream)
        return fail("avformat_new_stream", AVERROR(ENOMEM));
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = encoder->framerate;
    if (const int result = avcodec_parameters_from_context(stream->codecpar, encoder.get()); result < 0)
        return fail("avcodec_parameters_from_context", result);
    if (const int result = avformat_write_header(muxer.get(), nullptr); result < 0)
        return fail("avformat_write_header", result);

    picture.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!picture || !packet)
        return fail("av_frame_alloc", AVERROR(ENOMEM));
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (const int result = av_frame_get_buffer(picture.get(), 0); result < 0)
        return fail("av_frame_get_buffer", result);
    return true;
}

bool MovieEncoder::sendFrame(const AVFrame *frame)
{
    if (const int result = avcodec_send_frame(encoder.get(), frame); result < 0)
        return fail("avcodec_send_frame", result);
    for (;;) {
        const int result = avcodec_receive_packet(encoder.get(), packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0)
            return fail("avcodec_receive_packet", result);
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (const int written = av_interleaved_write_frame(muxer.get(), packet.get()); written < 0)
            return fail("av_interleaved_write_frame", written);
    }
}

bool MovieEncoder::encode(const QueuedFrame &frame)
{
    const int width = encoder->width;
    const int height = encoder->height;
    const size_t planeSize = static_cast<size_t>(width) * height;
    const AVPixelFormat format = frame.colour ? AV_PIX_FMT_GBRP : AV_PIX_FMT_GRAY8;
    scaler.reset(sws_getCachedContext(scaler.release(), width, height, format, width, height, AV_PIX_FMT_YUV420P,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler)
        return fail("sws_getCachedContext", AVERROR(EINVAL));
    if (const int result = av_frame_make_writable(picture.get()); result < 0)
        return fail("av_frame_make_writable", result);
    const uint8_t *planes[4] = {frame.bytes.get(), nullptr, nullptr, nullptr};
    int strides[4] = {width, 0, 0, 0};
    if (frame.colour) {
        planes[1] = frame.bytes.get() + planeSize;
        planes[2] = frame.bytes.get() + 2 * planeSize;
        strides[1] = strides[2] = width;
    }
    sws_scale(scaler.get(), planes, strides, 0, height, picture->data, picture->linesize);
    picture->pts = currentTime;
    if (!sendFrame(picture.get()))
        return false;
    // Only a frame the encoder took advances the time, so a skipped frame leaves no gap.
    ++currentTime;
    return true;
}

bool MovieEncoder::finish()
{
    bool complete = sendFrame(nullptr);
    if (complete) {
        if (const int result = av_write_trailer(muxer.get()); result < 0)
            complete = fail("av_write_trailer", result);
    }
    if (complete) {
        avio_flush(io.get());
        if (io->error < 0)
            complete = fail("avio_flush", io->error);
    }
    if (const int error = file.close(); error != 0 && complete)
        complete = fail("close", AVERROR(error));
    return complete;
}

/// The movies whose workers are still finishing them. The program waits for them when it ends, for a
/// few seconds at the most: a movie closed just before quitting would otherwise lose its index, and
/// with it every frame.
class FinishingMovies {
public:
    static FinishingMovies &instance()
    {
        // Never destroyed: a worker still running after the wait at exit may yet report its end.
        static FinishingMovies *const movies = [] {
            auto *created = new FinishingMovies;
            std::atexit([] { (void)instance().waitForAll(waitAtExit); });
            return created;
        }();
        return *movies;
    }

    void started()
    {
        std::lock_guard lock(mutex);
        ++running;
    }

    void ended()
    {
        std::lock_guard lock(mutex);
        --running;
        allEnded.notify_all();
    }

    /// True when no movie is being finished any more.
    [[nodiscard]] bool waitForAll(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return allEnded.wait_for(lock, timeout, [this] { return running == 0; });
    }

private:
    static constexpr std::chrono::seconds waitAtExit{10};

    std::mutex mutex;
    std::condition_variable allEnded;
    size_t running = 0;
};

} // namespace

/// What the recorder and its worker share; the worker keeps it alive until the file is finished.
struct FITSRecorder::Session {
    Session(const QString &path, int32_t width, int32_t height) : path(path), width(width), height(height) {}

    /// Runs on the worker: encodes queued frames in order until closed and drained, then finishes the file.
    void run(std::unique_ptr<MovieEncoder> movie)
    {
        for (;;) {
            QueuedFrame frame;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return !queue.empty() || closed; });
                if (queue.empty())
                    break;
                frame = std::move(queue.front());
                queue.pop_front();
            }
            if (!failed && !movie->encode(frame))
                failed = true;
        }
        if (!failed && !movie->finish())
            failed = true;
        movie.reset();
        {
            std::lock_guard lock(mutex);
            finished = true;
            changed.notify_all();
        }
        FinishingMovies::instance().ended();
    }

    /// True when the movie takes another frame. A full queue drops the frame; the first of a run of
    /// dropped frames is logged.
    [[nodiscard]] bool takesFrame()
    {
        std::lock_guard lock(mutex);
        if (closed || failed)
            return false;
        if (queue.size() < queueCapacity) {
            dropping = false;
            return true;
        }
        if (!dropping)
            qWarning().noquote() << QStringLiteral("FITSRecorder: encoder behind, frames dropped (%1)").arg(path);
        dropping = true;
        return false;
    }

    /// Queues a frame checked by takesFrame; the bound holds even when writers race.
    void enqueue(QueuedFrame frame)
    {
        std::lock_guard lock(mutex);
        if (closed || queue.size() >= queueCapacity)
            return;
        queue.push_back(std::move(frame));
        changed.notify_all();
    }

    const QString path;
    const int32_t width;
    const int32_t height;
    const int32_t paddedWidth = width + (width & 1);
    const int32_t paddedHeight = height + (height & 1);
    // Set by the worker at the first failure: that failure is logged and later frames are dropped.
    std::atomic<bool> failed = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QueuedFrame> queue;
    bool closed = false;
    bool finished = false;
    bool dropping = false;
};

std::unique_ptr<FITSRecorder> FITSRecorder::initWithStream(const QString &path, const FITSImage &image,
                                                           int32_t framerate)
{
    const PlaneView first = planesOf(image);
    if (!first.hasSamples()) {
        qWarning().noquote() << QStringLiteral("FITSRecorder: the first frame has no samples (%1)").arg(path);
        return nullptr;
    }
    auto session = std::make_shared<Session>(path, first.width, first.height);
    auto movie = MovieEncoder::open(path, session->paddedWidth, session->paddedHeight, std::max(framerate, 1));
    if (!movie)
        return nullptr;
    session->queue.push_back(queuedFrame(first, session->paddedWidth, session->paddedHeight));
    FinishingMovies::instance().started();
    try {
        std::thread([session, movie = std::move(movie)]() mutable { session->run(std::move(movie)); }).detach();
    } catch (const std::system_error &error) {
        FinishingMovies::instance().ended();
        // The encoder went down with the thread's closure; the file holds no movie.
        qWarning().noquote() << QStringLiteral("FITSRecorder: no worker thread: %1")
                                    .arg(QString::fromLocal8Bit(error.what()));
        ::unlink(QFile::encodeName(path).constData());
        return nullptr;
    }
    return std::unique_ptr<FITSRecorder>(new FITSRecorder(std::move(session)));
}

FITSRecorder::FITSRecorder(std::shared_ptr<Session> session) : session(std::move(session)) {}

FITSRecorder::~FITSRecorder()
{
    close();
}

int32_t FITSRecorder::width() const
{
    return session->width;
}

int32_t FITSRecorder::height() const
{
    return session->height;
}

QString FITSRecorder::path() const
{
    return session->path;
}

bool FITSRecorder::hasFailed() const
{
    return session->failed;
}

size_t FITSRecorder::queuedFrames() const
{
    std::lock_guard lock(session->mutex);
    return session->queue.size();
}

bool FITSRecorder::waitUntilFinished(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(session->mutex);
    return session->changed.wait_for(lock, timeout, [this] { return session->finished; });
}

void FITSRecorder::write(const FITSImage &image)
{
    // The failure has been logged; what follows is dropped without a word.
    if (session->failed)
        return;
    const PlaneView frame = planesOf(image);
    if (!frame.hasSamples()) {
        qWarning().noquote() << QStringLiteral("FITSRecorder: frame without samples skipped (%1)").arg(session->path);
        return;
    }
    if (frame.width != session->width || frame.height != session->height) {
        qWarning().noquote() << QStringLiteral("FITSRecorder: frame of %1 x %2 skipped, the movie is %3 x %4 (%5)")
                                    .arg(frame.width)
                                    .arg(frame.height)
                                    .arg(session->width)
                                    .arg(session->height)
                                    .arg(session->path);
        return;
    }
    // Checked before converting: a frame that will be dropped costs the caller nothing.
    if (session->takesFrame())
        session->enqueue(queuedFrame(frame, session->paddedWidth, session->paddedHeight));
}

void FITSRecorder::close()
{
    std::lock_guard lock(session->mutex);
    session->closed = true;
    session->changed.notify_all();
}
