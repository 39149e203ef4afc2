#pragma once

#include <QString>

/// The path of a document installed beside the program ("WhatsNew", "pdf").
[[nodiscard]] QString applicationResource(const QString &name, const QString &type);
