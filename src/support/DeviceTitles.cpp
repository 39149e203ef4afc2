/*
 * Shows each device as a bounded name plus suffix, keeps its whole title as item data, and finds
 * items by that title.
 */
#include "support/DeviceTitles.h"

#include "support/TextConversions.h"

#include <QComboBox>

namespace {
constexpr int titleRole = Qt::UserRole;
}

void addDeviceItem(QComboBox &popup, const QString &name, const QString &title)
{
    // Name "Cam" with title "Cam (2)" gives " (2)"; a title not starting with the name gives no
    // suffix.
    const QString suffix = title.startsWith(name) ? title.sliced(name.size()) : QString();
    popup.addItem(boundedLine(name, listedNameLength) + suffix, title);
}

QString itemTitle(const QComboBox &popup, int index)
{
    // Items added without data fall back to their shown text.
    const QVariant title = popup.itemData(index, titleRole);
    return title.isValid() ? title.toString() : popup.itemText(index);
}

int indexOfTitle(const QComboBox &popup, const QString &title)
{
    for (int index = 0; index < popup.count(); ++index)
        if (itemTitle(popup, index) == title)
            return index;
    return -1;
}
