#pragma once

#include <QString>

namespace testkit {

/// Points the program's settings store at a fresh, empty file for the lifetime of this object,
/// then back at the file used before and removes the fresh one.
class ScopedSettings {
public:
    ScopedSettings();
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings &) = delete;
    ScopedSettings &operator=(const ScopedSettings &) = delete;

    /// The fresh settings file.
    [[nodiscard]] QString path() const { return path_; }

private:
    QString previousPath_;
    QString path_;
};

} // namespace testkit
