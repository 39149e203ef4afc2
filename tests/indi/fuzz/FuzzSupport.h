#pragma once

// What the INDI fuzz targets share: a private settings file, a byte source over the input, and a check
// that a text the program wrote parses cleanly.

#include "indi/INDIParser.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzz {

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

/// An application object and a settings folder of the fuzzer's own, made once.
inline void setUpProcess()
{
    static QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
    static int argc = 1;
    static char name[] = "fuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

/// The input in portions of varying size, then the end.
inline INDIParser::ByteSource inputSource(const uint8_t *data, size_t size)
{
    auto offset = std::make_shared<size_t>(0);
    return [data, size, offset](char *buffer, qsizetype capacity) -> qsizetype {
        const size_t count = std::min({size_t(capacity), size_t(1 + (*offset * 7919 + size) % 97), size - *offset});
        std::memcpy(buffer, data + *offset, count);
        *offset += count;
        return qsizetype(count);
    };
}

/// Counts what a parse of the program's own output reports; it must end only where the text ends.
class CleanEnd : public INDIParserDelegate {
public:
    void parserDidStartStream() override {}
    void parserDidStartElement(const QString &, const INDIAttributes &) override {}
    void parserFoundCharacters(const QString &) override {}
    void parserDidEndElement(const QString &) override {}
    void parserDidFinishStream(const QString &reason) override { reason_ = reason; }
    QString reason_;
};

/// Aborts unless the text, as it goes on the wire, is a sequence of well-formed elements.
inline void checkParsesCleanly(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    INDIParser parser([bytes, offset = qsizetype(0)](char *buffer, qsizetype capacity) mutable -> qsizetype {
        const qsizetype count = qMin(capacity, bytes.size() - offset);
        std::memcpy(buffer, bytes.constData() + offset, size_t(count));
        offset += count;
        return count;
    });
    auto end = std::make_shared<CleanEnd>();
    parser.parseWithDelegate(end);
    check(end->reason_ == QStringLiteral("no document tag found"));
}

} // namespace fuzz
