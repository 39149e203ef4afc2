#pragma once

#include "image/FITSImage.h"

#include <QString>

#include <memory>

/// What the camera window uses of the batch list. Main thread only.
class BatchListService {
public:
    virtual ~BatchListService() = default;
    /// Empties the list of the current batch's files.
    virtual void reset() = 0;
    /// Writes the frame to the path without replacing a file and lists the file actually written;
    /// a failure shows on the status line.
    virtual void save(std::shared_ptr<FITSImage> image, const QString &name) = 0;
};
