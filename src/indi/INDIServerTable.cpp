/*
 * Presents a list of server rows as a two-column Qt table model: column 0 ("host") gives the host
 * text, a drawn status dot and the raw image name, and column 1 ("port") gives the port text.
 * setRows compares the DNS-SD records of the old and new rows, in order, to choose between a full
 * model reset and a plain dataChanged signal. data resolves each column through columnIdentifier,
 * and statusImage draws and caches one dot per image name.
 */
#include "indi/INDIServerTable.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

// Any column other than 0 or 1 gives an empty identifier, which data matches with neither branch,
// so such cells return nothing.
QString INDIServerTable::columnIdentifier(int column)
{
    switch (column) {
    case 0:
        return QStringLiteral("host");
    case 1:
        return QStringLiteral("port");
    default:
        return QString();
    }
}

INDIServerTable::INDIServerTable(QObject *parent) : QAbstractTableModel(parent) {}

const INDIServerTable::Row *INDIServerTable::row(int index) const
{
    // Null for a negative or past-the-end index; the pointer refers into rows_ and is invalidated
    // by the next setRows.
    return index >= 0 && index < rows_.size() ? &rows_[index] : nullptr;
}

void INDIServerTable::setRows(const QList<Row> &rows)
{
    // Only the record members are compared, so rows whose host text, port, image name or handAdded
    // flag differ still count as the same servers.
    const bool sameServers = rows.size() == rows_.size()
                             && std::equal(rows.begin(), rows.end(), rows_.begin(),
                                           [](const Row &a, const Row &b) { return a.record == b.record; });
    if (!sameServers) {
        // A different count or order of records resets the model, and views drop their selection.
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    // Same records and same cells: no signal is emitted.
    if (rows == rows_)
        return;
    rows_ = rows;
    // Reached only with at least one row, because two empty lists are equal and return above;
    // covers every cell, e.g. 3 rows give (0,0) to (2,1).
    emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, columnCount() - 1));
}

int INDIServerTable::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int INDIServerTable::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant INDIServerTable::data(const QModelIndex &index, int role) const
{
    const Row *cells = row(index.row());
    if (!cells)
        return {};
    const QString column = columnIdentifier(index.column());
    if (column == QLatin1String("host")) {
        if (role == Qt::DisplayRole)
            return cells->host;
        if (role == Qt::DecorationRole)
            return statusImage(cells->imageName);
        if (role == ImageNameRole)
            return cells->imageName;
    } else if (column == QLatin1String("port") && role == Qt::DisplayRole) {
        return cells->port;
    }
    return {};
}

QVariant INDIServerTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    if (section == 0)
        return tr("Host");
    if (section == 1)
        return tr("Port");
    return {};
}

// Each name is drawn once and then served from the function-local cache; any name other than the
// three listed stays grey.
QIcon statusImage(const QString &name)
{
    static QHash<QString, QIcon> cache;
    if (const auto it = cache.constFind(name); it != cache.constEnd())
        return *it;
    QColor fill(QStringLiteral("#9e9e9e"));
    if (name == QLatin1String("NSStatusAvailable"))
        fill = QColor(QStringLiteral("#2fb344"));
    else if (name == QLatin1String("NSStatusPartiallyAvailable"))
        fill = QColor(QStringLiteral("#f2a900"));
    else if (name == QLatin1String("NSStatusUnavailable"))
        fill = QColor(QStringLiteral("#d63939"));
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(fill.darker(140));
    // "NSStatusNone" gets only the darker outline, with no fill.
    painter.setBrush(name == QLatin1String("NSStatusNone") ? QBrush(Qt::NoBrush) : QBrush(fill));
    // The 2.5 offset centres the 11-pixel circle in the 16-pixel square (2.5 + 5.5 = 8).
    painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    painter.end();
    // insert returns an iterator to the stored entry, so the cached icon is what gets returned.
    return cache.insert(name, QIcon(pixmap)).value();
}
