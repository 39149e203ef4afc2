#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <stop_token>

/// One HTTP request to an astrometry service.
struct HTTPRequest {
    QByteArray method = "GET";
    QString url;
    /// Extra header lines; "Name:" alone removes a header the transfer would add.
    QList<QByteArray> headers;
    QByteArray body;
    /// "host:port:address" entries that pin a host to the address DNS-SD resolved.
    QList<QByteArray> resolve;
    /// Ends the transfer early when a stop is requested.
    std::stop_token stop;
};

/// What came back: the reply's body, or none with the transfer's description of what went wrong.
struct HTTPReply {
    std::optional<QByteArray> data;
    QString error;
    long status = 0;
};

/// The largest reply taken, in bytes, headers and trailers included: a real one is a few kilobytes, and a
/// service that streams without end must not exhaust the memory.
inline constexpr qsizetype maximumReplySize = 4 * 1024 * 1024;
/// The error of a reply cut off at maximumReplySize.
inline const QString replyTooLarge = QStringLiteral("Reply too large");

/// True for an http or https address with a host.
[[nodiscard]] bool isValidServiceURL(const QString &url);

/// Sends the request and waits for the reply, on the calling thread. Gives up when connecting takes a
/// minute or the transfer stalls for a minute, so a hung service cannot hold a solve for ever, and when
/// the reply grows past maximumReplySize (logged).
[[nodiscard]] HTTPReply performHTTP(const HTTPRequest &request);

/// A fetched and parsed reply, or the description of why there is none: "Failed to conect" when the
/// address cannot be read, replyTooLarge, "malformed URL" for an invalid address, the parser's text
/// for bad JSON.
struct JSONReply {
    std::optional<QJsonValue> value;
    QString error;
};

/// Parses the bytes; none with the parser's description when they are not JSON.
[[nodiscard]] JSONReply parseJSON(const QByteArray &data);
/// GETs the address and parses the reply.
[[nodiscard]] JSONReply fetchJSON(const QString &url, const QList<QByteArray> &resolve, std::stop_token stop = {});

/// The value's member, or an undefined value when the value is no object or lacks it.
[[nodiscard]] QJsonValue member(const std::optional<QJsonValue> &value, const QString &key);
/// The member's text; none when it is not a string.
[[nodiscard]] std::optional<QString> textMember(const std::optional<QJsonValue> &value, const QString &key);
/// A number that is a whole 64-bit integer; none for booleans, texts and fractions.
[[nodiscard]] std::optional<qint64> integerValue(const QJsonValue &value);
/// A number; none for booleans and everything else.
[[nodiscard]] std::optional<double> realValue(const QJsonValue &value);
/// The value as compact JSON text, for the log.
[[nodiscard]] QString jsonText(const std::optional<QJsonValue> &value);
