#include "image/FITSTable.h"
#include "image/FITSFileAccess.h"

#include <QtGlobal>

#include <algorithm>
#include <vector>

using namespace fitsaccess;

namespace {

// Room for one cell of the column as text. cfitsio writes a string cell whole (its repeat count,
// or in a variable-length column that row's length), whatever its TDISPn display width claims;
// numbers it formats within the display width. A string longer than the whole file is refused
// (status BAD_DIMEN): only a damaged header or descriptor claims one.
LONGLONG cellCapacity(fitsfile *file, int column, LONGLONG row, int displayWidth, int &status)
{
    int type = 0;
    LONGLONG repeat = 0, width = 0;
    fits_get_coltypell(file, column, &type, &repeat, &width, &status);
    LONGLONG capacity = std::max(displayWidth, 8);
    if (std::abs(type) == TSTRING)
        capacity = std::max({capacity, repeat, width});
    if (type < 0) {
        LONGLONG length = 0, offset = 0;
        fits_read_descriptll(file, column, row, &length, &offset, &status);
        capacity = std::max(capacity, length);
    }
    if (status == 0 && capacity > std::max<LONGLONG>(file->Fptr->logfilesize, displayWidth + 8))
        status = BAD_DIMEN;
    return capacity + 1;
}

} // namespace

FITSTable::FITSTable() = default;

FITSTable::FITSTable(const QString &path)
    : FITSTable(path, splitUnitSelector(path).unit.value_or(1))
{
}

FITSTable::FITSTable(const QString &path, int32_t hdu)
    : path_(path)
{
    const UnitPath unitPath = splitUnitSelector(path);
    File file = openUnit(unitPath.file, unitPath.unit.value_or(hdu));
    if (!file)
        return;
    header_ = readHeader(file.get());

    int status = 0;
    LONGLONG rows = 0;
    int columns = 0;
    fits_get_num_rowsll(file.get(), &rows, &status);
    fits_get_num_cols(file.get(), &columns, &status);
    if (status != 0) {
        qWarning("FITSTable: %s is no table -> %s", qUtf8Printable(path), qUtf8Printable(errorText(status)));
        return;
    }
    rowCount_ = rows;
    columnCount_ = columns;

    // cfitsio reports COL_NOT_UNIQUE while further columns match and COL_NOT_FOUND after the last.
    char name[FLEN_VALUE];
    int number = 0;
    while (names_.size() < columns) {
        fits_get_colname(file.get(), CASEINSEN, const_cast<char *>("*"), name, &number, &status);
        if (status != 0 && status != COL_NOT_UNIQUE)
            break;
        names_.append(QString::fromLatin1(name));
    }
    status = 0;
    fits_clear_errmsg();

    for (int column = 1; column <= columns; ++column) {
        int width = 0;
        status = 0;
        fits_get_col_display_width(file.get(), column, &width, &status);
        std::vector<char> cell;
        char nullText[] = "NULL";
        QStringList values;
        values.reserve(qsizetype(rows));
        for (LONGLONG row = 1; row <= rows; ++row) {
            int anyNull = 0;
            const LONGLONG capacity = cellCapacity(file.get(), column, row, width, status);
            if (status == 0)
                cell.assign(size_t(capacity), '\0');
            char *cells[] = {cell.data()};
            if (status == 0)
                fits_read_col(file.get(), TSTRING, column, row, 1, 1, nullText, cells, &anyNull, &status);
            if (status != 0) {
                qWarning("FITSTable: cell %lld of column %d of %s -> %s", row, column, qUtf8Printable(path),
                         qUtf8Printable(errorText(status)));
                values.append(QString());
                status = 0;
            } else {
                values.append(QString::fromLatin1(cell.data()).trimmed());
            }
        }
        data_.insert(column - 1 < names_.size() ? names_.at(column - 1) : QString::number(column), values);
    }
}
