/*
 * Fills a frame's FITS header from the camera's state and gives QKCamera the answers of a camera
 * that has no such setting. quotedCard builds one string card within 80 columns; addHeaders uses
 * it for every value that comes from the camera. markExposureStart stores the start time under a
 * mutex, and addHeaders takes it out once per frame. The delegate sits in an atomic pointer that
 * connectWithDelegate sets and disconnect takes back.
 */
#include "DriverAPI/CameraAPI.h"

#include "image/FITSImage.h"

namespace {

// The answer of every string setting a camera does not override; it ends up quoted in the SHUTTER,
// ISO and APERTURE cards.
const QString UNDEFINED = QStringLiteral("Undefined");
// Width of one FITS header card in characters.
constexpr qsizetype CARD_LENGTH = 80;

// Whole seconds in UTC with no zone suffix.
QString timestamp(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

} // namespace

const QString PROGRAM_ADDRESS = QStringLiteral("https://queltvor.example.org");

// Example: prefix "ISO     = " (10 characters) and suffix " / DSLR ISO" (11) leave room = 80 - 10
// - 2 - 11 = 57 characters between the quotes, and the text It's becomes 'It''s'.
QString quotedCard(const QString &prefix, const QString &text, const QString &suffix)
{
    QString tail = suffix;
    // Drops the suffix whenever prefix, quotes and suffix alone would pass 80 columns, so the
    // quotes still fit.
    if (prefix.size() + 2 + tail.size() > CARD_LENGTH)
        tail.clear();
    const qsizetype room = CARD_LENGTH - prefix.size() - 2 - tail.size();
    QString value;
    for (const QChar c : text) {
        const bool printable = c.unicode() >= 0x20 && c.unicode() <= 0x7e;
        // A doubled quote is one unit: never split it at the cut.
        const QString piece = !printable ? QStringLiteral("?") : c == u'\'' ? QStringLiteral("''") : QString(c);
        // Stops at the first piece that does not fit instead of skipping it, so the value stays a
        // leading part of the text. With 56 characters taken and a quote next (2 characters), 58 >
        // 57 ends the loop.
        if (value.size() + piece.size() > room)
            break;
        value += piece;
    }
    // The cut to 80 characters only bites when the prefix alone is longer than 78.
    return (prefix + u'\'' + value + u'\'' + tail).left(CARD_LENGTH);
}

void QKCamera::addHeaders(FITSImage &image, double duration)
{
    // Read once, so DATE and the fallback start come from the same moment.
    const QDateTime now = clock().now();
    std::optional<QDateTime> start;
    {
        std::lock_guard lock(exposureStartLock_);
        // Takes the stored start and leaves the field empty, so a later frame without its own
        // markExposureStart does not reuse it.
        start.swap(exposureStart_);
    }
    if (!start)
        start = duration > 0 ? now.addMSecs(-qint64(duration * 1000.0)) : now;
    if (!start->isValid())
        start = now;
    const QKPizelSize pixel = pixelSize();

    QStringList &cards = image.header();
    // The header is replaced as a whole; cards already in the image are lost.
    cards.clear();
    // With BITPIX 16, BZERO 32768 carries unsigned 16-bit pixels as signed values, as FITS
    // prescribes.
    cards << QStringLiteral("SIMPLE  =                    T / file does conform to FITS standard")
          << QStringLiteral("BITPIX  =                   16 / number of bits per data pixel")
          << QStringLiteral("NAXIS   =                    2 / number of data axes")
          << QString::asprintf("NAXIS1  =  %21lld / length of data axis 1", (long long)image.width())
          << QString::asprintf("NAXIS2  =  %21lld / length of data axis 2", (long long)image.height())
          << QStringLiteral("EXTEND  =                    T / FITS dataset may contain extensions")
          << QStringLiteral("COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy")
          << QStringLiteral("COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H")
          << quotedCard(QStringLiteral("PROGRAM = "), QStringLiteral("Queltpelm 1.0 (") + PROGRAM_ADDRESS + u')', {})
          << QStringLiteral("BZERO   =                32768 / offset data range to that of unsigned short")
          << QStringLiteral("BSCALE  =                    1 / default scaling factor")
          << QString::asprintf("XPIXSZ  = %21.3f / X pixel size microns", pixel.width)
          << QString::asprintf("YPIXSZ  = %21.3f / Y pixel size microns", pixel.height);
    // The base temperature() answers none, so such a camera gets no CCD-TEMP card.
    if (const std::optional<double> celsius = temperature())
        cards << QString::asprintf("CCD-TEMP=           %10.1f / CCD temp in C", *celsius);
    // Example: 30 seconds formats as "    30.000" in both EXPOSURE and EXPTIME.
    if (duration > 0) {
        const QString seconds = QString::asprintf("%10.3f", duration);
        cards << QStringLiteral("EXPOSURE=           ") + seconds + QStringLiteral(" / Exposure time [s]")
              << QStringLiteral("EXPTIME =           ") + seconds + QStringLiteral(" / Exposure time [s]")
              << QStringLiteral("SHUTTER = 'Bulb' / DSLR Shutter");
    } else {
        // A camera that keeps the base shutter() writes 'Undefined' here.
        cards << quotedCard(QStringLiteral("SHUTTER = "), shutter(), QStringLiteral(" / DSLR Shutter"));
    }
    // Settings and the name come from the camera, so they pass through quotedCard to replace
    // non-ASCII characters and double quotes.
    cards << quotedCard(QStringLiteral("ISO     = "), ISO(), QStringLiteral(" / DSLR ISO"))
          << quotedCard(QStringLiteral("APERTURE= "), aperture(), QStringLiteral(" / DSLR aperture"))
          << quotedCard(QStringLiteral("INSTRUME= "), name(), QStringLiteral("   / instrument name"))
          << quotedCard(QStringLiteral("DATE    = "), timestamp(now), QStringLiteral(" / UTC date that FITS file was created"))
          << quotedCard(QStringLiteral("DATE-OBS= "), timestamp(*start),
                        QStringLiteral(" / YYYY-MM-DDThh:mm:ss observation start, UT"));
}

void QKCamera::markExposureStart()
{
    // The clock is read before the lock is taken, so the lock covers only the assignment. A second
    // call before addHeaders overwrites the first.
    const QDateTime now = clock().now();
    std::lock_guard lock(exposureStartLock_);
    exposureStart_ = now;
}

std::vector<QKBinning> QKCamera::supportedBinning() const { return {}; }
QKBinning QKCamera::binning() const { return {}; }
void QKCamera::setBinning(QKBinning) {}
bool QKCamera::hasColourBinning() const { return false; }
// The whole sensor from its top-left corner, taken from resolution().
QKFrame QKCamera::frame() const
{
    const QKResolution size = resolution();
    return {0, 0, size.width, size.height};
}
void QKCamera::setFrame(QKFrame) {}
bool QKCamera::canSubframe() const { return false; }
bool QKCamera::hasShutter() const { return false; }
double QKCamera::gain() const { return 0.0; }
void QKCamera::setGain(double) {}
double QKCamera::gamma() const { return 0.0; }
void QKCamera::setGamma(double) {}

// An atomic store, so delegate() may be read on any thread.
bool QKCamera::connectWithDelegate(QKCameraDelegate &delegate)
{
    delegate_.store(&delegate);
    return true;
}

// The exchange hands the old delegate to one caller only: a second disconnect finds nullptr and
// notifies nobody.
void QKCamera::disconnect()
{
    if (QKCameraDelegate *delegate = delegate_.exchange(nullptr))
        delegate->cameraNotificationConnected(this, false);
}

void QKCamera::zoomPreview() {}
std::optional<double> QKCamera::temperature() const { return std::nullopt; }

QStringList QKCamera::supportedISO() const { return {}; }
QString QKCamera::ISO() const { return UNDEFINED; }
void QKCamera::setISO(const QString &) {}
QStringList QKCamera::supportedShutter() const { return {}; }
QString QKCamera::shutter() const { return UNDEFINED; }
void QKCamera::setShutter(const QString &) {}
QStringList QKCamera::supportedAperture() const { return {}; }
QString QKCamera::aperture() const { return UNDEFINED; }
void QKCamera::setAperture(const QString &) {}
QStringList QKCamera::supportedExposureCompensation() const { return {}; }
QString QKCamera::exposureCompensation() const { return UNDEFINED; }
void QKCamera::setExposureCompensation(const QString &) {}
QStringList QKCamera::supportedMetering() const { return {}; }
QString QKCamera::metering() const { return UNDEFINED; }
void QKCamera::setMetering(const QString &) {}
QStringList QKCamera::supportedFocusing() const { return {}; }
QString QKCamera::focusing() const { return UNDEFINED; }
void QKCamera::setFocusing(const QString &) {}
QStringList QKCamera::supportedWhiteBalance() const { return {}; }
QString QKCamera::whiteBalance() const { return UNDEFINED; }
void QKCamera::setWhiteBalance(const QString &) {}
QStringList QKCamera::supportedQuality() const { return {}; }
QString QKCamera::quality() const { return UNDEFINED; }
void QKCamera::setQuality(const QString &) {}
