#include "image/FITSImage.h"
#include "image/FITSFileAccess.h"
#include "support/FilePlacement.h"
#include "support/TextConversions.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

using namespace fitsaccess;

namespace {

// Samples are read as doubles in slices of this many, so scaled units never need a copy in doubles;
// they are written in slices of as many.
constexpr LONGLONG sliceSamples = 1 << 20;

// A save's private folder beside its file: this prefix and six random letters or digits. It holds
// nothing but the frame and the camera's original under these names.
const QByteArray stagingPrefix = QByteArrayLiteral(".Queltvor-");
const QByteArray stagedFITSName = QByteArrayLiteral("frame.fits");
const QByteArray stagedOriginalName = QByteArrayLiteral("original");
// How long a private folder stays untouched before it counts as left by a save that never ended, and how
// often one folder is looked through for such: a batch saves frame after frame into one folder.
constexpr std::chrono::hours abandonedAfter{1};

// True when `folder` has not been looked through for abandoned private folders within the last hour.
bool sweepDue(const QByteArray &folder)
{
    static std::mutex mutex;
    static QHash<QByteArray, std::chrono::steady_clock::time_point> lastSweep;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    const auto found = lastSweep.constFind(folder);
    if (found != lastSweep.constEnd() && now - *found < abandonedAfter)
        return false;
    lastSweep.insert(folder, now);
    return true;
}

// The integer at the start of a card's text from its tenth character on.
int32_t cardInteger(const QString &card)
{
    return int32_t(integerValue(card.mid(9)));
}

// Samples of 8 or 16 bits, through the unit's BZERO and BSCALE. False when some lie outside
// 0..65535 (signed samples without the unsigned offset, a scale that leaves the range).
bool readShortPlane(fitsfile *file, LONGLONG count, LONGLONG plane, FITSImage::Plane &samples, int &status)
{
    int anyNull = 0;
    fits_read_img(file, TUSHORT, plane * count + 1, count, nullptr, samples.data(), &anyNull, &status);
    if (status != NUM_OVERFLOW)
        return true;
    fits_clear_errmsg();
    status = 0;
    return false;
}

// Calls `visit(values, count, offset)` for slices of one plane, read as doubles.
template <typename Visit>
void readDeepPlane(fitsfile *file, LONGLONG count, LONGLONG plane, int &status, Visit visit)
{
    std::vector<double> values(size_t(std::min(count, sliceSamples)));
    for (LONGLONG offset = 0; status == 0 && offset < count; offset += sliceSamples) {
        const LONGLONG length = std::min(sliceSamples, count - offset);
        int anyNull = 0;
        fits_read_img(file, TDOUBLE, plane * count + offset + 1, length, nullptr, values.data(), &anyNull, &status);
        if (status == 0)
            visit(values.data(), size_t(length), size_t(offset));
    }
}

// Samples whose range is not 0..65535 map their finite range onto it; anything else (and a flat
// unit) reads as 0.
void readScaledPlanes(fitsfile *file, LONGLONG count, const std::vector<FITSImage::Plane *> &planes, int &status)
{
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    for (size_t p = 0; p < planes.size(); ++p)
        readDeepPlane(file, count, LONGLONG(p), status, [&](const double *values, size_t length, size_t) {
            for (size_t i = 0; i < length; ++i)
                if (std::isfinite(values[i])) {
                    lowest = std::min(lowest, values[i]);
                    highest = std::max(highest, values[i]);
                }
        });
    const bool flat = !(highest > lowest);
    const double scale = flat ? 0.0 : 65535.0 / (highest - lowest);
    for (size_t p = 0; p < planes.size(); ++p) {
        uint16_t *out = planes[p]->data();
        readDeepPlane(file, count, LONGLONG(p), status, [&](const double *values, size_t length, size_t offset) {
            for (size_t i = 0; i < length; ++i) {
                const double v = values[i];
                uint16_t sample = 0;
                if (!flat && std::isfinite(v))
                    sample = v >= highest ? 65535 : uint16_t(std::min(65535.0, std::trunc((v - lowest) * scale)));
                out[offset + i] = sample;
            }
        });
    }
}

// 8- and 16-bit samples stay exact when they fit 0..65535; signed ones (a calibrated frame) are
// scaled from their range like deeper samples, or every negative one would read as black.
void readPlanes(fitsfile *file, LONGLONG count, int bitpix, const std::vector<FITSImage::Plane *> &planes, int &status)
{
    bool exact = std::abs(bitpix) <= 16;
    for (size_t p = 0; exact && status == 0 && p < planes.size(); ++p)
        exact = readShortPlane(file, count, LONGLONG(p), *planes[p], status);
    if (!exact && status == 0)
        readScaledPlanes(file, count, planes, status);
}

// Room for every plane, without which the image is refused: at most 2^31 samples and half the
// machine's memory, so that a header's claim is never met by allocating whatever it asks.
bool planesFitInMemory(LONGLONG samplesPerPlane, LONGLONG planes)
{
    constexpr LONGLONG mostSamples = LONGLONG(1) << 31;
    if (samplesPerPlane > mostSamples / planes)
        return false;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return true;
    const auto bytes = double(samplesPerPlane) * double(planes) * sizeof(uint16_t);
    return bytes <= double(pages) * double(pageSize) / 2.0;
}

// Whether the current unit is an image with at least one sample.
bool holdsAnImage(fitsfile *file)
{
    int status = 0;
    int type = 0;
    int bitpix = 0;
    int axes = 0;
    LONGLONG lengths[9] = {};
    fits_get_hdu_type(file, &type, &status);
    fits_get_img_paramll(file, 9, &bitpix, &axes, lengths, &status);
    if (status != 0) {
        fits_clear_errmsg();
        return false;
    }
    return type == IMAGE_HDU && axes > 0 && std::all_of(lengths, lengths + std::min(axes, 9), [](LONGLONG n) { return n > 0; });
}

// Files that keep their image in an extension (every tile-compressed one) leave the primary unit
// without samples: as fits_open_image does, the first image unit with samples is read. Stays on
// the primary unit when there is none.
void moveToTheImage(fitsfile *file)
{
    if (holdsAnImage(file))
        return;
    int status = 0;
    int type = 0;
    for (int unit = 2; status == 0; ++unit) {
        fits_movabs_hdu(file, unit, &type, &status);
        if (status == 0 && holdsAnImage(file))
            return;
    }
    fits_clear_errmsg();
    status = 0;
    fits_movabs_hdu(file, 1, &type, &status);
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

// Writes all bytes to a file that must not exist yet and flushes them to the disk.
bool writeNewFile(const QByteArray &name, const char *data, size_t size)
{
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        qWarning("open(%s) failed - %s (%d)", name.constData(), std::strerror(errno), errno);
        return false;
    }
    const auto fail = [&](const char *call) {
        qWarning("%s(%s) failed - %s (%d)", call, name.constData(), std::strerror(errno), errno);
        return false;
    };
    if (!writeAll(fd, data, size)) {
        ::close(fd);
        return fail("write");
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        return fail("fsync");
    }
    if (::close(fd) != 0)
        return fail("close");
    return true;
}

// cfitsio writes the file straight to its disk, flushed: no copy of the samples is made on the way.
bool writeFITS(const FITSImage &image, const QByteArray &name)
{
    fitsfile *raw = nullptr;
    int status = 0;
    fits_create_diskfile(&raw, name.constData(), &status);
    if (status != 0) {
        qWarning("fits_create_diskfile(%s) -> %s", name.constData(), qUtf8Printable(errorText(status)));
        return false;
    }

    // A debayered frame keeps its gray plane beside the colour planes: the raw samples are what is saved.
    const bool colour = image.gray() == nullptr;
    long lengths[3] = {long(image.width()), long(image.height()), 3};
    fits_create_img(raw, USHORT_IMG, colour ? 3 : 2, lengths, &status);
    for (const QString &card : image.header()) {
        if (auto bytes = writableCard(card))
            fits_write_record(raw, bytes->constData(), &status);
    }
    if (image.bayerOffsetX() != -1) {
        int offset = image.bayerOffsetX();
        fits_write_key(raw, TINT, "XBAYROFF", &offset, "Bayer Mask Offset", &status);
    }
    if (image.bayerOffsetY() != -1) {
        int offset = image.bayerOffsetY();
        fits_write_key(raw, TINT, "YBAYROFF", &offset, "Bayer Mask Offset", &status);
    }
    const LONGLONG count = LONGLONG(lengths[0]) * lengths[1];
    const std::vector<const uint16_t *> planes = colour ? std::vector<const uint16_t *>{image.red(), image.green(), image.blue()}
                                                        : std::vector<const uint16_t *>{image.gray()};
    // In slices, each sent on to the disk while cfitsio converts the next: the flush at the end then
    // waits for the last slice only.
    FileFlusher flusher(name);
    for (size_t p = 0; p < planes.size(); ++p) {
        for (LONGLONG offset = 0; status == 0 && offset < count; offset += sliceSamples) {
            fits_write_img(raw, TUSHORT, LONGLONG(p) * count + offset + 1, std::min(sliceSamples, count - offset),
                           const_cast<uint16_t *>(planes[p] + offset), &status);
            flusher.startWriteback();
        }
    }
    // Closing writes what cfitsio still buffers, and a failure of its last writes goes unreported
    // (fsync then succeeds too): a full disk shows only in a file shorter than its unit.
    LONGLONG headStart = 0, dataStart = 0, unitEnd = 0;
    fits_get_hduaddrll(raw, &headStart, &dataStart, &unitEnd, &status);
    fits_close_file(raw, &status);
    if (status != 0) {
        qWarning("FITSImage: writing %s -> %s", name.constData(), qUtf8Printable(errorText(status)));
        return false;
    }
    if (!flusher.sync())
        return false;
    const qint64 written = flusher.size();
    if (written >= 0 && written < unitEnd)
        qWarning("FITSImage: writing %s -> only %lld of its %lld bytes reached the file; is the disk full?",
                 name.constData(), written, unitEnd);
    return written >= unitEnd;
}

// The folder part of a local path (the path names a file, never a folder).
QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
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
    if (!unitPath.unit)
        moveToTheImage(file.get());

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
        if (axes == 3 && lengths[2] == 1)
            axes = 2;   // a stack of one picture
        width_ = int32_t(std::clamp<LONGLONG>(lengths[0], 0, std::numeric_limits<int32_t>::max()));
        height_ = int32_t(std::clamp<LONGLONG>(lengths[1], 0, std::numeric_limits<int32_t>::max()));
        const LONGLONG count = LONGLONG(width_) * height_;
        const bool colour = axes == 3 && lengths[2] >= 3;
        const LONGLONG planeCount = colour ? 3 : axes == 2 ? 1 : 0;
        if (planeCount == 0) {
            qWarning("FITSImage: %s is neither a gray nor a three-plane image (%d axes); no samples read",
                     qUtf8Printable(path), axes);
        } else if (!holdsItsSamples(file.get(), count, planeCount, bitpix)) {
            qWarning("FITSImage: %s claims %d x %d samples but the file is shorter; no samples read",
                     qUtf8Printable(path), width_, height_);
        } else if (!planesFitInMemory(count, planeCount)) {
            qWarning("FITSImage: %s claims %d x %d x %lld samples, more than memory holds; not loaded",
                     qUtf8Printable(path), width_, height_, planeCount);
            return false;
        } else {
            try {
                std::vector<Plane *> planes = colour ? std::vector<Plane *>{&red_, &green_, &blue_} : std::vector<Plane *>{&gray_};
                for (Plane *plane : planes)
                    plane->assign(size_t(count), 0);
                depth_ = bitpix * double(planeCount);
                readPlanes(file.get(), count, bitpix, planes, status);
            } catch (const std::bad_alloc &) {
                status = MEMORY_ALLOCATION;
            }
            if (status == MEMORY_ALLOCATION) {
                qWarning("FITSImage: no memory for the %d x %d x %lld samples of %s; not loaded", width_, height_,
                         planeCount, qUtf8Printable(path));
                return false;
            }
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
    // Names found taken only when the files were moved there (a dangling link, a file made meanwhile).
    QSet<QString> taken;
    const auto isFree = [&](const QString &fitsPath) {
        return !taken.contains(fitsPath) && !existsWithCompressedTwin(fitsPath) && !(keepsOriginal && exists(originalFor(fitsPath)));
    };
    const auto freeName = [&]() -> QString {
        if (isFree(path))
            return path;
        const QString stem = stringByDeletingPathExtension(path);
        for (int n = 1; n <= 99; ++n) {
            const QString candidate = QStringLiteral("%1-%2.fits").arg(stem).arg(n, 3, 10, QLatin1Char('0'));
            if (isFree(candidate))
                return candidate;
        }
        qWarning("FITSImage: %s and all its numbered names are taken", qUtf8Printable(path));
        return {};
    };

    // Without replace a free name is taken now; with it the old files stay until the new ones are whole.
    QString target = replace ? path : freeName();
    if (target.isEmpty())
        return std::nullopt;

    // The files are made whole and flushed in a private folder beside their names, then moved there.
    const QByteArray folder = folderOf(localPath(target));
    QTemporaryDir staging(QFile::decodeName(folder + '/' + stagingPrefix) + QStringLiteral("XXXXXX"));
    if (!staging.isValid()) {
        qWarning("FITSImage: no private folder in %s - %s", folder.constData(), qUtf8Printable(staging.errorString()));
        return std::nullopt;
    }
    // Such folders of saves that never ended are cleared away; a save takes seconds at most.
    if (sweepDue(folder))
        removeAbandonedFolders(folder, stagingPrefix, {stagedFITSName, stagedOriginalName}, abandonedAfter,
                               QFile::encodeName(staging.path()));
    const QByteArray stagedFITS = QFile::encodeName(staging.path()) + '/' + stagedFITSName;
    const QByteArray stagedOriginal = QFile::encodeName(staging.path()) + '/' + stagedOriginalName;
    if (!writeFITS(*this, stagedFITS))
        return std::nullopt;
    if (keepsOriginal && !writeNewFile(stagedOriginal, rawImage_.constData(), size_t(rawImage_.size())))
        return std::nullopt;

    if (replace) {
        if (keepsOriginal && !placeReplacing(stagedOriginal, localPath(originalFor(target))))
            return std::nullopt;
        if (!placeReplacing(stagedFITS, localPath(target)))
            return std::nullopt;
        syncFolder(folder);
        return target;
    }

    // The original goes first, so that the FITS file, once it shows, has it beside it; both or neither.
    for (;;) {
        const QByteArray originalName = localPath(originalFor(target));
        Placement placed = keepsOriginal ? placeWithoutReplacing(stagedOriginal, originalName) : Placement::Placed;
        if (placed == Placement::Placed) {
            placed = placeWithoutReplacing(stagedFITS, localPath(target));
            if (placed != Placement::Placed && keepsOriginal && !placeReplacing(originalName, stagedOriginal)) {
                ::unlink(originalName.constData());
                return std::nullopt;
            }
        }
        if (placed == Placement::Placed)
            break;
        if (placed == Placement::Failed)
            return std::nullopt;
        qInfo("FITSImage: %s was taken while the frame was written; the next free name is used", qUtf8Printable(target));
        taken.insert(target);
        target = freeName();
        if (target.isEmpty())
            return std::nullopt;
    }
    syncFolder(folder);
    return target;
}
