#pragma once

#include <QString>

class QLabel;

/// Shows one of the window's named pictures in the label: the status lights "NSStatusNone",
/// "NSStatusAvailable", "NSStatusPartiallyAvailable", "NSStatusUnavailable" and the battery levels
/// "BatNone", "Bat0", "Bat25", "Bat50", "Bat100". The name stays readable as the label's
/// "imageName" property.
void showNamedImage(QLabel *label, const QString &name);
/// The name of the picture the label shows; empty when none.
[[nodiscard]] QString namedImage(const QLabel *label);
