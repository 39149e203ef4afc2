/*
 * Saves a benchmark frame under the given name and logs the saved path only when saving succeeds.
 */
#include "StandIns.h"

#include <QDebug>

void BatchListStandIn::save(std::shared_ptr<FITSImage> image, const QString &name)
{
    if (const std::optional<QString> path = image->saveTo(name, false))
        qInfo().noquote() << QStringLiteral("Image %1 saved").arg(*path);
}
