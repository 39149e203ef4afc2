#pragma once

#include "drivers/nikon/NikonObject.h"

#include <memory>

/// What a camera source reports to the camera it serves.
class NikonSourceDelegate {
public:
    virtual ~NikonSourceDelegate() = default;
    virtual void changed(uint32_t capability) = 0;
    virtual void changedValue(uint32_t capability) = 0;
    /// A captured image, or nullptr when its transfer failed or it did not decode.
    virtual void imageReceived(std::shared_ptr<FITSImage> image) = 0;
};

/// One camera attached to a module. Passes capability events on to its camera and transfers each
/// new item's file into a FITSImage.
class NikonSource : public NikonObject {
public:
    using NikonObject::NikonObject;

    [[nodiscard]] std::shared_ptr<NikonSourceDelegate> delegate() const;
    /// The camera, held weakly: the camera owns its source.
    void setDelegate(std::weak_ptr<NikonSourceDelegate> delegate);

    void handleCapChange(uint64_t capability) override;
    void handleCapChangeValueOnly(uint64_t capability) override;
    /// Opens the new item and its data object, transfers the file and closes both again. Every item
    /// ends in exactly one image report, nullptr when the transfer failed.
    void handleAddChild(uint64_t item) override;

    /// The module's data procedure; `ref` is the source. 0 to go on, kNkMAIDResult_OutOfMemory when
    /// the file does not fit in memory, kNkMAIDResult_BufferSize when a chunk runs past the file.
    static int32_t DataProc(NkMAIDParam ref, void *info, void *data);
    /// Whether images carry the camera's original file (set at every exposure start).
    static void setKeepOriginal(bool keep);
    [[nodiscard]] static bool keepOriginal();
    /// The extension of an original file of that type, dot included.
    [[nodiscard]] static QString originalExtension(uint32_t fileType);

private:
    mutable std::mutex delegateLock_;
    std::weak_ptr<NikonSourceDelegate> delegate_;
};
