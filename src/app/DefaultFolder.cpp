/*
 * Reads the batch folder setting, treats an empty entry like "~", and expands it.
 */
#include "app/DefaultFolder.h"

#include "support/Defaults.h"
#include "support/TextConversions.h"

QString defaultFolderPath()
{
    const QString typed = defaults().stringForKey(QStringLiteral("defaultFolder"), QStringLiteral("~"));
    return stringByStandardizingPath(typed.isEmpty() ? QStringLiteral("~") : typed);
}
