#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <fitsio.h>

#include <memory>
#include <optional>

// What the FITS reader, writer and table reader share. cfitsio's extended file-name syntax is never
// used: names reach it verbatim, and a unit selector is split off here.
namespace fitsaccess {

struct UnitPath {
    QString file;                 // the file to open, verbatim
    std::optional<int> unit;      // the unit a trailing "[n]" names (0 = primary), when there is one
};

/// Splits a trailing "[n]" off the path unless a file of that literal name exists.
UnitPath splitUnitSelector(const QString &path);

/// The path made absolute and normalised, in the local 8-bit encoding, for cfitsio and the C
/// library: cfitsio still reads a leading "~" or blank of a relative name as its own syntax.
QByteArray localPath(const QString &path);

/// True when something exists at the literal path (asked of stat, never of cfitsio).
bool exists(const QString &path);

/// True when the path or its ".gz" or ".Z" twin exists.
bool existsWithCompressedTwin(const QString &path);

/// cfitsio's text for a status, with its error-message stack cleared.
QString errorText(int status);

struct Closer {
    void operator()(fitsfile *file) const;
};
using File = std::unique_ptr<fitsfile, Closer>;

/// Opens the file read-only and moves to the unit (0 = primary); nullptr (logged) on failure.
File openUnit(const QString &file, int unit);

/// Every card of the current unit's header, in order.
QStringList readHeader(fitsfile *file);

} // namespace fitsaccess
