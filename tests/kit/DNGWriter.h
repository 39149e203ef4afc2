#pragma once

#include "platform/edsdk/VirtualEdsdk.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace testkit {

// A minimal uncompressed DNG: 16-bit RGGB mosaic, identity colour matrix, neutral white balance.
// The virtual Canon camera's own writer, so tests and the camera make one kind of raw file.
class DNGWriter {
public:
    QByteArray write(int width, int height, const std::vector<uint16_t> &mosaic)
    {
        return edsdk::dngFile(width, height, mosaic, QStringLiteral("Queltvor"), QStringLiteral("Test"));
    }
};

} // namespace testkit
