#include "image/FITSImage.h"
#include "image/FITSFileAccess.h"
#include "support/TextConversions.h"

#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

using namespace fitsaccess;

namespace {

// Rows are read in slices of about this many samples, so deep units never need a copy in doubles.
constexpr LONGLONG sliceSamples = 1 << 20;

// The integer at the start of a card's text from its tenth character on.
int32_t cardInteger(const QString &card)
{
    return int32_t(integerValue(card.mid(9)));
}

// Samples of 8 or 16 bits, through the unit's BZERO and BSCALE.
void readShortPlane(fitsfile *file, LONGLONG width, LONGLONG height, LONGLONG plane, FITSImage::Plane &samples, int &status)
{
    LONGLONG first[3] = {1, 1, plane};
    int anyNull = 0;
    fits_read_pixll(file, TUSHORT, first, width * height, nullptr, samples.data(), &anyNull, &status);
    if (status == NUM_OVERFLOW) {
        // Signed samples below 0 without BZERO: cfitsio clips them to 0, which is the best 16 bits can do.
        qWarning("FITSImage: samples outside 0..65535 were clipped");
        fits_clear_errmsg();
        status = 0;
    }
}

// Calls `visit(values, count, row)` for slices of rows of one plane, read as doubles.
template <typename Visit>
void readDeepPlane(fitsfile *file, LONGLONG width, LONGLONG height, LONGLONG plane, int &status, Visit visit)
{
    const LONGLONG rowsPerSlice = std::max<LONGLONG>(1, sliceSamples / std::max<LONGLONG>(width, 1));
    std::vector<double> values(size_t(rowsPerSlice * width));
    for (LONGLONG row = 0; status == 0 && row < height; row += rowsPerSlice) {
        const LONGLONG rows = std::min(rowsPerSlice, height - row);
        LONGLONG first[3] = {1, row + 1, plane};
        int anyNull = 0;
        fits_read_pixll(file, TDOUBLE, first, rows * width, nullptr, values.data(), &anyNull, &status);
        if (status == 0)
            visit(values.data(), size_t(rows * width), size_t(row * width));
    }
}

// Deeper samples map their finite range onto 0..65535; anything else (and a flat unit) reads as 0.
void readDeepPlanes(fitsfile *file, LONGLONG width, LONGLONG height, std::vector<FITSImage::Plane *> planes, int &status)
{
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (size_t p = 0; p < planes.size(); ++p)
        readDeepPlane(file, width, height, LONGLONG(p + 1), status, [&](const double *values, size_t count, size_t) {
            for (size_t i = 0; i < count; ++i)
                if (std::isfinite(values[i])) {
                    lowest = std::min(lowest, values[i]);
                    highest = std::max(highest, values[i]);
                }
        });
    const bool flat = !(highest > lowest);
    const double scale = flat ? 0.0 : 65535.0 / (highest - lowest);
    for (size_t p = 0; p < planes.size(); ++p) {
        uint16_t *out = planes[p]->data();
        readDeepPlane(file, width, height, LONGLONG(p + 1), status, [&](const double *values, size_t count, size_t offset) {
            for (size_t i = 0; i < count; ++i) {
                const double v = values[i];
                uint16_t sample = 0;
                if (!flat && std::isfinite(v))
                    sample = v >= highest ? 65535 : uint16_t(std::min(65535.0, std::trunc((v - lowest) * scale)));
                out[offset + i] = sample;
            }
        });
    }
}

// A header from outside may claim any size: planes are only allocated for samples the file holds.
// (A tile-compressed unit is a table whose size says nothing about the image's.)
bool holdsItsSamples(fitsfile *file, LONGLONG samplesPerPlane, LONGLONG planes, int bitpix)
{
    int status = 0;
    if (fits_is_compressed_image(file, &status))
        return true;
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
    const LONGLONG available = file->Fptr->logfilesize - dataStart;
    const LONGLONG bytesPerSample = std::max(1, std::abs(bitpix) / 8);
    return status == 0 && available >= 0 && samplesPerPlane <= available / bytesPerSample / planes;
}

// Keywords the writer never copies: cfitsio writes the scaling of the unsigned unit itself, a
// checksum would be stale, and the Bayer offsets are written from the image's own fields.
bool isWrittenByTheWriter(const QByteArray &keyword)
{
    static const char *const keywords[] = {"BZERO", "BSCALE", "BLANK", "CHECKSUM", "DATASUM",
                                           "XBAYROFF", "YBAYROFF", "BAYOFFX", "BAYOFFY"};
    return std::any_of(std::begin(keywords), std::end(keywords), [&](const char *k) { return keyword == k; });
}

// A string value must close its quote within the card (embedded quotes doubled) and be followed by
// nothing but blanks or a comment; cfitsio's own parser forgives both faults, FITS readers do not.
bool hasWellFormedString(const QByteArray &card)
{
    if (card.mid(8, 2) != "= ")
        return true;
    qsizetype i = 10;
    while (i < card.size() && card.at(i) == ' ')
        ++i;
    if (i == card.size() || card.at(i) != '\'')
        return true;
    for (++i; i < card.size(); ++i) {
        if (card.at(i) != '\'')
            continue;
        if (i + 1 < card.size() && card.at(i + 1) == '\'') {
            ++i;
            continue;
        }
        const QByteArray rest = card.mid(i + 1).trimmed();
        return rest.isEmpty() || rest.startsWith('/');
    }
    return false;
}

// The card as cfitsio may take it: printable ASCII, 80 columns, a legal keyword and a value that
// parses (a string value closed by its quote). None for a card that must be left out.
std::optional<QByteArray> writableCard(const QString &card)
{
    QByteArray bytes(80, ' ');
    for (qsizetype i = 0; i < std::min<qsizetype>(80, card.size()); ++i) {
        const char16_t c = card.at(i).unicode();
        bytes[i] = (c >= 32 && c <= 126) ? char(c) : '?';
    }
    if (fits_get_keyclass(bytes.data()) <= TYP_CMPRS_KEY)
        return std::nullopt;
    QByteArray keyword = bytes.left(8).trimmed();
    if (isWrittenByTheWriter(keyword))
        return std::nullopt;
    int status = 0;
    char value[FLEN_VALUE];
    char comment[FLEN_COMMENT];
    if (!bytes.startsWith("HIERARCH"))
        fits_test_keyword(keyword.data(), &status);
    fits_parse_value(bytes.data(), value, comment, &status);
    if (status == 0 && !hasWellFormedString(bytes))
        status = NO_QUOTE;
    if (status != 0) {
        qWarning("FITSImage: card left out, it is not valid FITS: %s -> %s", bytes.constData(), qUtf8Printable(errorText(status)));
        return std::nullopt;
    }
    return bytes;
}

// The extension comes with a camera's file name: only its letters and digits reach the path, so the
// original always lands beside the FITS file.
QString safeExtension(const QString &extension)
{
    QString safe;
    for (QChar c : extension)
        if (c.unicode() < 128 && c.isLetterOrNumber())
            safe.append(c);
    return QLatin1Char('.') + (safe.isEmpty() ? QStringLiteral("raw") : safe.left(16));
}

// Writes all bytes to a file that must not exist yet; removes what it wrote when that fails.
bool writeNewFile(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = localPath(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        qWarning("open(%s) failed - %s (%d)", qUtf8Printable(path), std::strerror(errno), errno);
        return false;
    }
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            qWarning("write(%s) failed - %s (%d)", qUtf8Printable(path), std::strerror(errno), errno);
            ::close(fd);
            ::unlink(name.constData());
            return false;
        }
        data += written;
        left -= written;
    }
    if (::close(fd) != 0) {
        qWarning("close(%s) failed - %s (%d)", qUtf8Printable(path), std::strerror(errno), errno);
        ::unlink(name.constData());
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<FITSImage> FITSImage::initWithPath(const QString &path)
{
    return initWithPath(path, splitUnitSelector(path).unit.value_or(0));
}

std::shared_ptr<FITSImage> FITSImage::initWithPath(const QString &path, int32_t hdu)
{
    auto image = std::make_shared<FITSImage>();
    if (!image->readFITS(path, hdu))
        return nullptr;
    return image;
}

bool FITSImage::readFITS(const QString &path, int32_t hdu)
{
    path_ = path;
    const UnitPath unitPath = splitUnitSelector(path);
    File file = openUnit(unitPath.file, unitPath.unit.value_or(0));
    if (!file)
        return false;

    header_ = readHeader(file.get());
    for (const QString &card : std::as_const(header_)) {
        if (card.startsWith(QStringLiteral("BAYOFFX")) || card.startsWith(QStringLiteral("XBAYROFF")))
            bayerOffsetX_ = cardInteger(card);
        else if (card.startsWith(QStringLiteral("BAYOFFY")) || card.startsWith(QStringLiteral("YBAYROFF")))
            bayerOffsetY_ = cardInteger(card);
    }

    int status = 0;
    int bitpix = 0;
    int axes = 0;
    LONGLONG lengths[3] = {0, 0, 0};
    fits_get_img_paramll(file.get(), 3, &bitpix, &axes, lengths, &status);
    if (status == 0) {
        width_ = int32_t(std::clamp<LONGLONG>(lengths[0], 0, std::numeric_limits<int32_t>::max()));
        height_ = int32_t(std::clamp<LONGLONG>(lengths[1], 0, std::numeric_limits<int32_t>::max()));
        const size_t count = size_t(width_) * size_t(height_);
        const bool colour = axes == 3 && lengths[2] >= 3;
        std::vector<Plane *> planes;
        if ((colour || axes == 2) && !holdsItsSamples(file.get(), LONGLONG(count), colour ? 3 : 1, bitpix)) {
            qWarning("FITSImage: %s claims %d x %d samples but the file is shorter; no samples read",
                     qUtf8Printable(path), width_, height_);
        } else if (colour) {
            depth_ = bitpix * 3;
            red_.assign(count, 0);
            green_.assign(count, 0);
            blue_.assign(count, 0);
            planes = {&red_, &green_, &blue_};
        } else if (axes == 2) {
            depth_ = bitpix;
            gray_.assign(count, 0);
            planes = {&gray_};
        } else {
            qWarning("FITSImage: %s is neither a gray nor a three-plane image (%d axes); no samples read",
                     qUtf8Printable(path), axes);
        }
        if (std::abs(bitpix) <= 16) {
            for (size_t p = 0; p < planes.size(); ++p)
                readShortPlane(file.get(), width_, height_, LONGLONG(p + 1), *planes[p], status);
        } else if (!planes.empty()) {
            readDeepPlanes(file.get(), width_, height_, planes, status);
        }
    }
    if (status != 0) {
        qWarning("FITSImage: reading %s -> %s", qUtf8Printable(path), qUtf8Printable(errorText(status)));
        status = 0;
    }

    hduTypes_.assign(1, 0);
    hduCount_ = 1;
    if (hdu == 0) {
        int count = 0;
        fits_get_num_hdus(file.get(), &count, &status);
        for (int index = 1; status == 0 && index < count; ++index) {
            int type = 0;
            fits_movabs_hdu(file.get(), index + 1, &type, &status);
            hduTypes_.push_back(type);
        }
        if (status != 0)
            qWarning("FITSImage: listing the units of %s -> %s", qUtf8Printable(path), qUtf8Printable(errorText(status)));
        hduCount_ = int32_t(hduTypes_.size());
    }
    file.reset();
    histogram();
    return true;
}

std::optional<QString> FITSImage::saveTo(const QString &path, bool replace)
{
    if (!hasPlanes()) {
        qWarning("FITSImage: an image without samples is not saved to %s", qUtf8Printable(path));
        return std::nullopt;
    }
    const bool keepsOriginal = !rawImage_.isNull();
    const QString originalExtension = safeExtension(rawImageFileType_);
    const auto originalFor = [&](const QString &fitsPath) { return stringByDeletingPathExtension(fitsPath) + originalExtension; };
    const auto isFree = [&](const QString &fitsPath) {
        return !existsWithCompressedTwin(fitsPath) && !(keepsOriginal && exists(originalFor(fitsPath)));
    };

    QString target = path;
    if (replace) {
        ::unlink(localPath(path).constData());
        if (keepsOriginal)
            ::unlink(localPath(originalFor(path)).constData());
    } else if (!isFree(path)) {
        const QString stem = stringByDeletingPathExtension(path);
        target.clear();
        for (int n = 1; n <= 99 && target.isEmpty(); ++n) {
            const QString candidate = QStringLiteral("%1-%2.fits").arg(stem).arg(n, 3, 10, QLatin1Char('0'));
            if (isFree(candidate))
                target = candidate;
        }
        if (target.isEmpty()) {
            qWarning("FITSImage: %s and all its numbered names are taken", qUtf8Printable(path));
            return std::nullopt;
        }
    }

    const QByteArray name = localPath(target);
    fitsfile *raw = nullptr;
    int status = 0;
    fits_create_diskfile(&raw, name.constData(), &status);
    if (status != 0) {
        qWarning("fits_create_diskfile(%s) -> %s", qUtf8Printable(target), qUtf8Printable(errorText(status)));
        return std::nullopt;
    }
    File file(raw);

    // A debayered frame keeps its gray plane beside the colour planes: the raw samples are what is saved.
    const bool colour = gray_.empty();
    long lengths[3] = {width_, height_, 3};
    fits_create_img(raw, USHORT_IMG, colour ? 3 : 2, lengths, &status);
    for (const QString &card : std::as_const(header_)) {
        if (auto bytes = writableCard(card))
            fits_write_record(raw, bytes->constData(), &status);
    }
    if (bayerOffsetX_ != -1) {
        int offset = bayerOffsetX_;
        fits_write_key(raw, TINT, "XBAYROFF", &offset, "Bayer Mask Offset", &status);
    }
    if (bayerOffsetY_ != -1) {
        int offset = bayerOffsetY_;
        fits_write_key(raw, TINT, "YBAYROFF", &offset, "Bayer Mask Offset", &status);
    }
    const LONGLONG count = LONGLONG(width_) * height_;
    const std::vector<const Plane *> planes = colour ? std::vector<const Plane *>{&red_, &green_, &blue_}
                                                     : std::vector<const Plane *>{&gray_};
    for (size_t p = 0; p < planes.size(); ++p) {
        LONGLONG first[3] = {1, 1, LONGLONG(p + 1)};
        fits_write_pixll(raw, TUSHORT, first, count, const_cast<uint16_t *>(planes[p]->data()), &status);
    }
    fits_close_file(file.release(), &status);
    if (status != 0) {
        qWarning("FITSImage: writing %s -> %s", qUtf8Printable(target), qUtf8Printable(errorText(status)));
        ::unlink(name.constData());
        return std::nullopt;
    }

    if (keepsOriginal && !writeNewFile(originalFor(target), rawImage_)) {
        ::unlink(name.constData());
        return std::nullopt;
    }
    return target;
}
