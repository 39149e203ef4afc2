#pragma once

#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <QRectF>

#include <memory>
#include <optional>

/// What the camera window and the batch list use of the image window. Main thread only.
class ImageWindowService {
public:
    virtual ~ImageWindowService() = default;
    /// Makes the frame the current image and redraws what depends on it.
    virtual void view(std::shared_ptr<FITSImage> image) = 0;
    /// The star being measured; set without a redraw.
    virtual void setMarker(std::optional<FITSStar> marker) = 0;
    /// The selected rectangle in image pixels; set without a redraw.
    virtual void setSubframe(std::optional<QRectF> subframe) = 0;
};
