/*
 * Sends blocking HTTP requests through libcurl and turns service replies into JSON values.
 * performHTTP sets up one easy handle per call. It streams the body, and counts the headers, into
 * a ReplyBuffer that ends the transfer at maximumReplySize, and it polls the request's stop token
 * from the progress callback. fetchJSON checks the address, GETs it through performHTTP and hands
 * the body to parseJSON. The member, text, integer and real helpers then read fields from the
 * result, giving none or undefined for a missing or mistyped one, and jsonText renders a value for
 * the log.
 */
#include "panels/AstrometryHTTP.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace {

// Every transfer calls this first, and call_once runs the global libcurl setup only once even when
// solves start on several threads together.
void initializeCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by the body and header callbacks, so both draw on one budget of maximumReplySize bytes.
struct ReplyBuffer {
    QByteArray data;
    qsizetype headerBytes = 0; // status line, headers and trailers, which libcurl keeps as well
    bool tooLarge = false;

    // False, marking the reply too large, when `length` more bytes would take it past the cap.
    bool takes(size_t length)
    {
        // headerBytes plus data.size() never passes the cap, because every append is checked here
        // first, so the difference cannot go negative before the cast. With a 4194304-byte cap and
        // 4194000 bytes taken, 304 remain: a chunk of 400 is refused and the reply is marked too
        // large.
        if (length <= size_t(maximumReplySize - headerBytes - data.size()))
            return true;
        tooLarge = true;
        return false;
    }
};

// A count other than the one given ends the transfer; no exception may cross libcurl's frames.
size_t appendReply(char *data, size_t size, size_t count, void *target) noexcept
{
    // target is the ReplyBuffer passed as CURLOPT_WRITEDATA.
    auto *reply = static_cast<ReplyBuffer *>(target);
    const size_t length = size * count;
    if (!reply->takes(length))
        return 0;
    // An allocation failure here becomes a short count, which libcurl reports as a write error
    // instead of an exception unwinding through C code.
    try {
        reply->data.append(data, qsizetype(length));
    } catch (...) {
        return 0;
    }
    return length;
}

// Header lines count against the cap as the body does: a reply whose trailers never end must stop too.
size_t countHeader(char *, size_t size, size_t count, void *target) noexcept
{
    auto *reply = static_cast<ReplyBuffer *>(target);
    const size_t length = size * count;
    if (!reply->takes(length))
        return 0;
    reply->headerBytes += qsizetype(length);
    return length;
}

// A nonzero return makes libcurl abort the transfer, so a stop request ends performHTTP at the
// next progress tick rather than after the timeouts.
int stopRequested(void *stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::stop_token *>(stop)->stop_requested() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// An empty list yields a null pointer, which the caller uses to skip CURLOPT_RESOLVE.
CurlList makeList(const QList<QByteArray> &lines)
{
    curl_slist *list = nullptr;
    for (const QByteArray &line : lines)
        list = curl_slist_append(list, line.constData());
    return CurlList(list);
}

} // namespace

bool isValidServiceURL(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && !parsed.host().isEmpty()
           && (parsed.scheme() == QLatin1String("http") || parsed.scheme() == QLatin1String("https"));
}

HTTPReply performHTTP(const HTTPRequest &request)
{
    initializeCurl();
    HTTPReply reply;
    // The handle is released by CurlDeleter on every return path, including the early error
    // returns below.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        reply.error = QStringLiteral("Failed to start a transfer");
        return reply;
    }
    const QByteArray url = request.url.toUtf8();
    ReplyBuffer body;
    // libcurl writes its own description here on failure; zero-filled so an untouched buffer reads
    // as empty.
    char errorText[CURL_ERROR_SIZE] = {};
    CurlList headers = makeList(request.headers);
    CurlList resolve = makeList(request.resolve);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.constData());
    // Limits the transfer, and any redirect it follows, to plain web protocols.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which matters when performHTTP runs off the
    // main thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendReply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, countHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 60L);
    // A reply that moves slower than 1 byte per second for 60 seconds is ended, so a stalled
    // service cannot hold the caller.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // Progress callbacks are off by default, and without this line stopRequested would never run.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, stopRequested);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, const_cast<std::stop_token *>(&request.stop));
    if (resolve)
        curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
    // Any other method sends request.body. CUSTOMREQUEST sets the verb, and POSTFIELDS points at
    // the body without copying it, which is fine because request outlives curl_easy_perform.
    if (request.method != "GET") {
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.constData());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.constData());
    }
    const CURLcode result = curl_easy_perform(curl.get());
    // Read even on failure, so a caller can see an HTTP status alongside an error.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    // Checked before the transfer result: the callback's short count makes libcurl report a
    // generic write error, and replyTooLarge is the more useful error.
    if (body.tooLarge) {
        qWarning("Astrometry service reply from %s is larger than %lld bytes; transfer ended", qUtf8Printable(request.url),
                 static_cast<long long>(maximumReplySize));
        reply.error = replyTooLarge;
        return reply;
    }
    if (result != CURLE_OK) {
        // Falls back to the generic text for the code when libcurl left the buffer empty.
        reply.error = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(result));
        return reply;
    }
    reply.data = std::move(body.data);
    return reply;
}

JSONReply parseJSON(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return {std::nullopt, error.errorString()};
    // Anything that parsed but is not an object is taken as an array.
    if (document.isObject())
        return {QJsonValue(document.object()), {}};
    return {QJsonValue(document.array()), {}};
}

JSONReply fetchJSON(const QString &url, const QList<QByteArray> &resolve, std::stop_token stop)
{
    if (!isValidServiceURL(url))
        return {std::nullopt, QStringLiteral("malformed URL")};
    const HTTPReply reply = performHTTP({"GET", url, {}, {}, resolve, std::move(stop)});
    // Passes the size error through unchanged so callers can tell it apart from an unreachable
    // address.
    if (!reply.data && reply.error == replyTooLarge)
        return {std::nullopt, replyTooLarge};
    // An error page is no reply of the service's: the address could not be read.
    if (!reply.data || reply.status >= 400)
        return {std::nullopt, QStringLiteral("Failed to conect")};
    return parseJSON(*reply.data);
}

// Lets callers chain lookups on a failed fetch: a missing value gives undefined, which every
// helper below rejects.
QJsonValue member(const std::optional<QJsonValue> &value, const QString &key)
{
    if (!value || !value->isObject())
        return QJsonValue(QJsonValue::Undefined);
    return value->toObject().value(key);
}

std::optional<QString> textMember(const std::optional<QJsonValue> &value, const QString &key)
{
    const QJsonValue found = member(value, key);
    if (!found.isString())
        return std::nullopt;
    return found.toString();
}

std::optional<qint64> integerValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Only finite whole numbers up to the bound are accepted, so toInteger returns exactly the
    // JSON number: 3.0 gives 3, while 3.5 and infinity give none.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.007199254740992e15)
        return std::nullopt;
    return value.toInteger();
}

std::optional<double> realValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

QString jsonText(const std::optional<QJsonValue> &value)
{
    if (!value)
        return QStringLiteral("null");
    if (value->isObject())
        return QString::fromUtf8(QJsonDocument(value->toObject()).toJson(QJsonDocument::Compact));
    if (value->isArray())
        return QString::fromUtf8(QJsonDocument(value->toArray()).toJson(QJsonDocument::Compact));
    // QJsonDocument holds only an object or an array, so a scalar is wrapped in a one-element
    // array: 5 is logged as "[5]" and a string as ["text"].
    return QString::fromUtf8(QJsonDocument(QJsonArray{*value}).toJson(QJsonDocument::Compact));
}
