/*
 * Mirrors one camera source: capability events go to the weakly held camera, and a new item is
 * opened with its data object, given DataProc as data procedure and acquired. DataProc gathers the
 * file's chunks into one process-wide buffer under its lock until the announced length has
 * arrived, then decodes the bytes into a FITSImage outside the lock. A thread-local count of
 * reports lets handleAddChild see whether acquiring the item reported anything; if not, it reports
 * nullptr itself.
 */
#include "drivers/nikon/NikonSource.h"

#include "drivers/nikon/NikonModule.h"
#include "image/FITSImage.h"

#include <QDebug>

#include <cstring>
#include <new>

namespace {

std::atomic<bool> keepOriginalFlag = false;

// The one file transfer of the process, and how many images this thread's transfers delivered.
struct Transfer {
    std::mutex lock;
    bool active = false;
    QByteArray buffer;
    qint64 received = 0;
};

// Created on first use and never deleted, so its destructor never runs at exit.
Transfer &transfer()
{
    static Transfer *instance = new Transfer;
    return *instance;
}

thread_local int deliveredImages = 0;

// Counted even when the source or its camera is gone, so handleAddChild still sees that the item
// was answered.
void deliver(NikonSource *source, std::shared_ptr<FITSImage> image)
{
    ++deliveredImages;
    if (const std::shared_ptr<NikonSourceDelegate> camera = source ? source->delegate() : nullptr)
        camera->imageReceived(std::move(image));
}

} // namespace

std::shared_ptr<NikonSourceDelegate> NikonSource::delegate() const
{
    std::lock_guard lock(delegateLock_);
    return delegate_.lock();
}

void NikonSource::setDelegate(std::weak_ptr<NikonSourceDelegate> delegate)
{
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

void NikonSource::setKeepOriginal(bool keep)
{
    keepOriginalFlag.store(keep);
}

bool NikonSource::keepOriginal()
{
    return keepOriginalFlag.load();
}

QString NikonSource::originalExtension(uint32_t fileType)
{
    switch (fileType) {
    case kNkMAIDFileDataType_JPEG:
        return QStringLiteral(".jpg");
    case kNkMAIDFileDataType_TIFF:
        return QStringLiteral(".tif");
    case kNkMAIDFileDataType_NIKON:
        return QStringLiteral(".nef");
    case kNkMAIDFileDataType_NDF:
        return QStringLiteral(".ndf");
    default:
        return QStringLiteral(".dat");
    }
}

// The 64-bit event data is narrowed to the 32-bit capability number.
void NikonSource::handleCapChange(uint64_t capability)
{
    if (const auto camera = delegate())
        camera->changed(uint32_t(capability));
}

void NikonSource::handleCapChangeValueOnly(uint64_t capability)
{
    if (const auto camera = delegate())
        camera->changedValue(uint32_t(capability));
}

void NikonSource::handleAddChild(uint64_t itemID)
{
    NikonObject::handleAddChild(itemID);
    NikonModule *module = this->module();
    // Snapshot of this thread's count, compared at the end to see whether a report was made on
    // this thread during the acquisition.
    const int deliveredBefore = deliveredImages;
    {
        // A transfer that never completed belongs to an item that is gone: start afresh.
        std::lock_guard lock(transfer().lock);
        transfer().active = false;
        transfer().buffer.clear();
    }
    // The item is a child of this source, its ID narrowed from the 64-bit event data.
    auto item = std::make_shared<NikonObject>(shared_from_this(), uint32_t(itemID));
    if (module->open(*item, false)) {
        // The data object is always child 1 of the item and is opened as a leaf: no event
        // procedure, no child enumeration.
        auto data = std::make_shared<NikonObject>(item, 1);
        if (module->open(*data, true)) {
            // The source itself goes as the callback's reference, which DataProc casts back to
            // reach the camera.
            NkMAIDCallback callback{reinterpret_cast<void (*)()>(&NikonSource::DataProc), NkMAIDParam(this)};
            const int32_t installed = module->execSync(data.get(), kNkMAIDCommand_CapSet, kNkMAIDCapability_DataProc,
                                                       kNkMAIDDataType_CallbackPtr, NkMAIDParam(&callback));
            if (installed != kNkMAIDResult_NoError) {
                qWarning("NikonSource.handleAddChild: kNkMAIDCommand_CapSet kNkMAIDCapability_DataProc -> %d", installed);
            } else {
                const int32_t acquired =
                    module->execSync(data.get(), kNkMAIDCommand_CapStart, kNkMAIDCapability_Acquire, kNkMAIDDataType_Null, 0);
                if (acquired != kNkMAIDResult_NoError)
                    qWarning("NikonSource.handleAddChild: kNkMAIDCommand_CapStart kNkMAIDCapability_Acquire failed -> %d",
                             acquired);
                // Clears the data procedure once the acquisition request has returned, whether it
                // succeeded or failed; the result is not checked.
                module->execSync(data.get(), kNkMAIDCommand_CapSet, kNkMAIDCapability_DataProc, kNkMAIDDataType_Null, 0);
            }
        } else {
            // When the data object cannot be opened, the item is made the source's current item
            // and the module is asked to discard it.
            module->setCapability(kNkMAIDCapability_CurrentItem, uint32_t(itemID), *this);
            module->startProcess(kNkMAIDCapability_DiscardItem, *this);
        }
        // Also a data object that opened only half way: the module keeps nothing open for us.
        if (data->obj.refModule)
            module->close(*data);
    }
    if (item->obj.refModule)
        module->close(*item);
    // The camera waits for every item it started: a failed transfer still ends its wait.
    if (deliveredImages == deliveredBefore)
        deliver(this, nullptr);
}

int32_t NikonSource::DataProc(NkMAIDParam ref, void *info, void *data)
{
    const auto *file = static_cast<const NkMAIDFileInfo *>(info);
    // Null info and non-file data are accepted and ignored so the module goes on.
    if (!file || !(file->ulType & kNkMAIDDataObjType_File))
        return kNkMAIDResult_NoError;
    auto *source = reinterpret_cast<NikonSource *>(ref);
    QByteArray bytes;
    bool overrun = false;
    {
        Transfer &current = transfer();
        std::lock_guard lock(current.lock);
        // The first chunk of a file sizes the buffer to the announced total. A failed allocation
        // leaves active false and returns OutOfMemory, so a later chunk tries again. A total of 0
        // gives an empty buffer that completes at once and goes to the decoder.
        if (!current.active) {
            try {
                current.buffer = QByteArray(qsizetype(file->ulTotalLength), Qt::Uninitialized);
            } catch (const std::bad_alloc &) {
                current.buffer.clear();
            }
            if (current.buffer.size() != qsizetype(file->ulTotalLength)) {
                current.buffer.clear();
                return kNkMAIDResult_OutOfMemory;
            }
            current.active = true;
            current.received = 0;
            qInfo("DataProc init %d", int(file->ulTotalLength));
        }
        qInfo("DataProc %d+%d", int(current.received), int(file->ulLength));
        // Example: total 100, 90 received, a chunk of 20 gives 110 > 100, so the buffer is
        // dropped, a nullptr image is reported and BufferSize returned. A non-empty chunk without
        // data counts the same.
        overrun = current.received + file->ulLength > current.buffer.size() || (file->ulLength && !data);
        if (overrun) {
            qWarning("DataProc: a chunk of %d bytes runs past the file of %d bytes", int(file->ulLength),
                     int(current.buffer.size()));
            current.active = false;
            current.buffer.clear();
        } else {
            if (file->ulLength)
                std::memcpy(current.buffer.data() + current.received, data, file->ulLength);
            current.received += file->ulLength;
            // Partial file: keep the buffer and wait for the next chunk.
            if (current.received < current.buffer.size())
                return kNkMAIDResult_NoError;
            qInfo("DataProc done");
            // Swapping moves the finished file out and leaves the shared buffer empty for the next
            // one; decoding then runs without the lock.
            bytes.swap(current.buffer);
            current.active = false;
        }
    }
    if (overrun) {
        deliver(source, nullptr);
        return kNkMAIDResult_BufferSize;
    }
    // Raw files too are decoded from memory: no file of a fixed name in a shared folder.
    std::shared_ptr<FITSImage> image = FITSImage::initWithData(bytes);
    // A file that does not decode is reported as nullptr; the original bytes are attached only to
    // a decoded image while the flag is set.
    if (image && keepOriginal()) {
        image->setRawImage(bytes);
        image->setRawImageFileType(originalExtension(file->ulFileDataType));
    }
    deliver(source, std::move(image));
    return kNkMAIDResult_NoError;
}
