#pragma once

#include "platform/dnssd/DNSSDService.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QList>
#include <QString>

/// The rows of the INDI window's server table as last shown: column "host" with a status image, column
/// "port". Filled by the INDI window controller on the main thread.
class INDIServerTable : public QAbstractTableModel {
    Q_OBJECT
public:
    /// Gives a cell's status image name ("NSStatusAvailable", ...) for the "host" column.
    static constexpr int ImageNameRole = Qt::UserRole;

    struct Row {
        DNSSDService record;
        bool handAdded = false;
        QString host;
        QString port;
        QString imageName;
        bool operator==(const Row &other) const = default;
    };

    /// The identifiers of the columns, in order.
    [[nodiscard]] static QString columnIdentifier(int column);

    explicit INDIServerTable(QObject *parent = nullptr);

    [[nodiscard]] const QList<Row> &rows() const { return rows_; }
    [[nodiscard]] const Row *row(int index) const;

    /// Replaces the rows; the view keeps its selection when the same servers stay in the same order.
    void setRows(const QList<Row> &rows);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<Row> rows_;
};

/// The picture shown for a status image name: a green, amber, red or grey dot.
[[nodiscard]] QIcon statusImage(const QString &name);
