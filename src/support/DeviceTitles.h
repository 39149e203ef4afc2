#pragma once

#include <QString>
#include <QtGlobal>

class QComboBox;

/// How long a device's name is shown in a pop-up before it ends in "…": longer than a real camera's name, or an INDI
/// device's name with its host.
constexpr qsizetype listedNameLength = 128;

/// Lists a device in a pop-up under its title: its name, or the name and " (n)" that tells equal names apart.
/// The item shows the name as one bounded line and the suffix, for a server may name a device with megabytes or
/// many lines, which would hold the main thread at every paint; the whole title stays with the item.
void addDeviceItem(QComboBox &popup, const QString &name, const QString &title);

/// The whole title of the item at the index: what addDeviceItem was given, or the text of an item of the
/// window's own ("No Camera").
[[nodiscard]] QString itemTitle(const QComboBox &popup, int index);

/// The index of the item of that whole title, or -1.
[[nodiscard]] int indexOfTitle(const QComboBox &popup, const QString &title);
