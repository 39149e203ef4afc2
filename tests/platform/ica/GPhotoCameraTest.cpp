// The camera's thread with a stand-in for libgphoto2: which calls reach the handle, in which order,
// and what each caller is told.
#include "platform/ica/GPhotoCamera.h"

#include "QtPrinters.h"

#include <QStringList>

#include <gphoto2/gphoto2-result.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace {

/// What the stand-in did and what the callers were told, shared between the camera's thread and the test.
struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<int> openResults; // of the next opens; GP_OK once used up
    std::deque<int> callResults; // of the next captures, downloads and deletions; GP_OK once used up
    QStringList calls;           // "open -> 0", "capture -> -7", "close", ...
    std::vector<int> told;       // the results handed to the callers, in order

    void tell(int result)
    {
        std::lock_guard guard(lock);
        told.push_back(result);
        changed.notify_all();
    }

    /// Waits until the callers were told `count` results; the calls made, or empty on time-out.
    QStringList callsOnceTold(size_t count)
    {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return told.size() >= count; }))
            return {};
        return calls;
    }
};

class FakeHandle : public GPhotoHandle {
public:
    explicit FakeHandle(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    QString description() const override { return QStringLiteral("Fake on usb:001,004"); }
    int open() override
    {
        const int result = next(record_->openResults);
        open_ = result >= GP_OK;
        return note(QStringLiteral("open"), result);
    }
    void close() override
    {
        // As libgphoto2's: nothing to close unless it opened.
        if (!std::exchange(open_, false))
            return;
        std::lock_guard guard(record_->lock);
        record_->calls << QStringLiteral("close");
    }
    int capture(QString &folder, QString &name) override
    {
        folder = QStringLiteral("/DCIM");
        name = QStringLiteral("IMG_0001.JPG");
        return call(QStringLiteral("capture"));
    }
    int fileGet(const QByteArray &, const QByteArray &, QByteArray &data) override
    {
        data = "picture";
        return call(QStringLiteral("fileGet"));
    }
    int fileDelete(const QByteArray &, const QByteArray &) override { return call(QStringLiteral("fileDelete")); }

private:
    int call(const QString &what)
    {
        // The camera never calls a handle that did not open.
        return note(open_ ? what : what + QStringLiteral(" while closed"), next(record_->callResults));
    }
    int next(std::deque<int> &results)
    {
        std::lock_guard guard(record_->lock);
        if (results.empty())
            return GP_OK;
        const int result = results.front();
        results.pop_front();
        return result;
    }
    int note(const QString &what, int result)
    {
        std::lock_guard guard(record_->lock);
        record_->calls << QStringLiteral("%1 -> %2").arg(what).arg(result);
        return result;
    }

    const std::shared_ptr<Record> record_;
    bool open_ = false;
};

/// Asks the camera for the call ("init", "capture", "fileGet" or "fileDelete"); its result goes to the record.
void ask(GPhotoCamera &camera, const std::shared_ptr<Record> &record, const QString &call)
{
    if (call == "init")
        camera.init([record](int result) { record->tell(result); });
    else if (call == "capture")
        camera.capture([record](int result, QString, QString) { record->tell(result); });
    else if (call == "fileGet")
        camera.fileGet("/DCIM", "IMG_0001.JPG", [record](int result, QByteArray) { record->tell(result); });
    else
        camera.fileDelete("/DCIM", "IMG_0001.JPG", [record](int result) { record->tell(result); });
}

TEST(GPhotoCamera, BrokenLinkReopensTheCameraOnceAndTheFailureIsStillReported)
{
    struct Case {
        QString call;
        int failure;
        bool reopens;
    };
    const Case cases[] = {
        {"capture", GP_ERROR_IO, true},
        {"fileGet", GP_ERROR_IO_READ, true},
        {"fileDelete", GP_ERROR_IO_WRITE, true},
        {"capture", GP_ERROR_TIMEOUT, false}, // the camera may still be exposing
        {"capture", GP_ERROR_CAMERA_BUSY, false},
        {"fileGet", GP_ERROR_FILE_NOT_FOUND, false},
        {"capture", GP_ERROR_NOT_SUPPORTED, false},
    };
    for (const Case &c : cases) {
        const auto record = std::make_shared<Record>();
        record->callResults = {c.failure};
        GPhotoCamera camera(std::make_unique<FakeHandle>(record));
        ask(camera, record, "init");
        ask(camera, record, c.call);
        ask(camera, record, "capture");

        QStringList expected{"open -> 0", QStringLiteral("%1 -> %2").arg(c.call).arg(c.failure)};
        if (c.reopens)
            expected << "close"
                     << "open -> 0";
        expected << "capture -> 0";
        const QString what = QStringLiteral("%1 failing with %2").arg(c.call).arg(c.failure);
        EXPECT_EQ(record->callsOnceTold(3), expected) << what;
        std::lock_guard guard(record->lock);
        EXPECT_EQ(record->told, (std::vector<int>{GP_OK, c.failure, GP_OK})) << what;
    }
}

TEST(GPhotoCamera, ReopenThatFailsIsTriedAgainByTheNextCallOnly)
{
    const auto record = std::make_shared<Record>();
    record->callResults = {GP_ERROR_IO};
    // The reopen and the next call's open fail; the call after that finds the camera back.
    record->openResults = {GP_OK, GP_ERROR_IO_USB_CLAIM, GP_ERROR_IO_USB_CLAIM};
    GPhotoCamera camera(std::make_unique<FakeHandle>(record));
    for (const QString call : {"capture", "capture", "fileGet"})
        ask(camera, record, call);

    const QStringList expected{"open -> 0", "capture -> -7", "close", "open -> -53", "open -> -53", "open -> 0", "fileGet -> 0"};
    EXPECT_EQ(record->callsOnceTold(3), expected);
    std::lock_guard guard(record->lock);
    EXPECT_EQ(record->told, (std::vector<int>{GP_ERROR_IO, GP_ERROR_IO_USB_CLAIM, GP_OK}));
}

} // namespace
