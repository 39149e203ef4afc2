#include "image/FITSTable.h"
#include "image/FITSFileAccess.h"

#include <QtGlobal>

#include <algorithm>
#include <vector>

using namespace fitsaccess;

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
        fits_get_col_display_width(file.get(), column, &width, &status);
        std::vector<char> cell(size_t(std::max(width, 8) + 1));
        char *cells[] = {cell.data()};
        char nullText[] = "NULL";
        QStringList values;
        values.reserve(qsizetype(rows));
        for (LONGLONG row = 1; row <= rows; ++row) {
            int anyNull = 0;
            status = 0;
            fits_read_col(file.get(), TSTRING, column, row, 1, 1, nullText, cells, &anyNull, &status);
            if (status != 0) {
                qWarning("FITSTable: cell %lld of column %d of %s -> %s", row, column, qUtf8Printable(path),
                         qUtf8Printable(errorText(status)));
                values.append(QString());
            } else {
                values.append(QString::fromLatin1(cell.data()).trimmed());
            }
        }
        data_.insert(column - 1 < names_.size() ? names_.at(column - 1) : QString::number(column), values);
    }
}
