/*
 * Helpers for the FITS code paths. They split a trailing "[n]" unit selector off a path, turn a
 * path into an absolute local 8-bit name for cfitsio and stat, test whether files exist, and open
 * a unit read-only behind a unique_ptr whose deleter closes the file. openUnit and exists both go
 * through localPath. errorText also clears cfitsio's message stack, so a failure leaves no stale
 * text for the next report.
 */
#include "image/FITSFileAccess.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

#include <limits>

#include <sys/stat.h>

namespace fitsaccess {

UnitPath splitUnitSelector(const QString &path)
{
    // Checking the literal name first means a file actually named "a[1]" is opened as it is.
    if (!path.endsWith(QLatin1Char(']')) || exists(path))
        return {path, std::nullopt};
    const qsizetype open = path.lastIndexOf(QLatin1Char('['));
    if (open < 0)
        return {path, std::nullopt};
    bool isNumber = false;
    // The length counts the characters between the brackets. For "a.fits[12]" (size 10, '[' at 6),
    // this is mid(7, 2) = "12", giving {"a.fits", 12}. "a[]" and "a[-1]" keep no selector.
    const int unit = path.mid(open + 1, path.size() - open - 2).toInt(&isNumber);
    if (!isNumber || unit < 0)
        return {path, std::nullopt};
    return {path.left(open), unit};
}

QByteArray localPath(const QString &path)
{
    if (path.isEmpty())
        return {};   // names no file, not the current folder
    // For example, "//a/./b//" splits into "", "", "a", ".", "b", "", "". This becomes "/a/b/"
    // because the input ended in a slash. A bare "/" leaves no steps and stays "/".
    QString absolute = path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    // Only what never changes the file named: repeated slashes and "." steps ("..", after a
    // symbolic link, is not the lexical parent, so it stays).
    QStringList steps = absolute.split(QLatin1Char('/'));
    const bool folder = absolute.endsWith(QLatin1Char('/'));
    steps.removeIf([](const QString &step) { return step.isEmpty() || step == QLatin1String("."); });
    absolute = QLatin1Char('/') + steps.join(QLatin1Char('/'));
    if (folder && !steps.isEmpty())
        absolute += QLatin1Char('/');
    return QFile::encodeName(absolute);
}

bool exists(const QString &path)
{
    struct stat info;
    return ::stat(localPath(path).constData(), &info) == 0;
}

bool existsWithCompressedTwin(const QString &path)
{
    return exists(path) || exists(path + QStringLiteral(".gz")) || exists(path + QStringLiteral(".Z"));
}

QString errorText(int status)
{
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(text)).arg(status);
}

void Closer::operator()(fitsfile *file) const
{
    int status = 0;
    fits_close_file(file, &status);
}

File openUnit(const QString &file, int unit)
{
    fitsfile *raw = nullptr;
    int status = 0;
    fits_open_diskfile(&raw, localPath(file).constData(), READONLY, &status);
    if (status != 0) {
        qWarning("fits_open_diskfile(%s) -> %s", qUtf8Printable(file), qUtf8Printable(errorText(status)));
        return nullptr;
    }
    // The raw handle is wrapped at once, so every return below closes the file.
    File opened(raw);
    // Refused before unit + 1 is computed below.
    if (unit == std::numeric_limits<int>::max()) {
        qWarning("FITS unit %d of %s does not exist", unit, qUtf8Printable(file));
        return nullptr;   // cfitsio counts units from 1: one more would overflow
    }
    if (unit > 0) {
        int type = 0;
        // cfitsio numbers units from 1, so unit 2 is unit number 3. Unit 0 needs no move, because
        // opening leaves the file at the primary unit.
        fits_movabs_hdu(raw, unit + 1, &type, &status);
        if (status != 0) {
            qWarning("fits_movabs_hdu(%s, %d) -> %s", qUtf8Printable(file), unit + 1, qUtf8Printable(errorText(status)));
            return nullptr;
        }
    }
    return opened;
}

QStringList readHeader(fitsfile *file)
{
    QStringList cards;
    int status = 0;
    int count = 0;
    fits_get_hdrspace(file, &count, nullptr, &status);
    char card[FLEN_CARD];
    // The loop ends at the first failing read; cards read before it are kept.
    for (int n = 1; status == 0 && n <= count; ++n) {
        if (fits_read_record(file, n, card, &status) == 0)
            cards.append(QString::fromLatin1(card).leftJustified(80, QLatin1Char(' ')));
    }
    if (status != 0)
        fits_clear_errmsg();
    return cards;
}

} // namespace fitsaccess
