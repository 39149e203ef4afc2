#pragma once

#include "indi/INDIParser.h"

#include <QByteArray>

#include <cstring>
#include <memory>

namespace testkit {

/// A parser byte source that delivers the bytes in portions of at most the given size, then the end.
inline INDIParser::ByteSource memorySource(const QByteArray &bytes, qsizetype portion = 1 << 20)
{
    auto offset = std::make_shared<qsizetype>(0);
    return [bytes, portion, offset](char *buffer, qsizetype capacity) -> qsizetype {
        const qsizetype count = qMin(qMin(capacity, portion), bytes.size() - *offset);
        std::memcpy(buffer, bytes.constData() + *offset, size_t(count));
        *offset += count;
        return count;
    };
}

} // namespace testkit
