#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>

/// The header, column names and cells (as text) of one FITS table unit.
class FITSTable {
public:
    /// Empty table.
    FITSTable();
    /// The table unit a trailing "[n]" names, the first unit after the primary one when there is none.
    explicit FITSTable(const QString &path);
    /// The unit the path's "[n]" names, else unit `hdu`; an empty table (logged) when it cannot be read.
    FITSTable(const QString &path, int32_t hdu);

    const QString &path() const { return path_; }
    const QStringList &header() const { return header_; }
    int32_t columnCount() const { return columnCount_; }
    int64_t rowCount() const { return rowCount_; }
    /// Column names in column order.
    const QStringList &names() const { return names_; }
    /// Each column's cells by column name, row 1 first; a null cell reads "NULL".
    const QHash<QString, QStringList> &data() const { return data_; }

private:
    int32_t columnCount_ = 0;
    QString path_;
    QStringList header_;
    int64_t rowCount_ = 0;
    QStringList names_;
    QHash<QString, QStringList> data_;
};
