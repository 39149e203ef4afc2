#pragma once

#include <QString>
#include <QStringList>

#include <memory>

/// A bundle: a folder "<name>.bundle" holding one shared library (a file ending in ".so") that the
/// program loads at run time. A loaded library stays loaded for the life of the process.
class Bundle {
public:
    /// Loads the bundle's library (every symbol resolved now, none shared with later libraries);
    /// nullptr (logged) when the folder holds no single library or it does not load.
    [[nodiscard]] static std::unique_ptr<Bundle> load(const QString &folder);
    /// The folders ending in ".bundle" at the top level of `folder`, as full paths sorted by name.
    [[nodiscard]] static QStringList bundlesIn(const QString &folder);

    /// The address of an exported function or variable; nullptr when the library has none of that name.
    [[nodiscard]] void *symbol(const char *name) const;
    /// The library file inside the bundle.
    [[nodiscard]] const QString &libraryPath() const { return libraryPath_; }

private:
    Bundle(QString libraryPath, void *handle) : libraryPath_(std::move(libraryPath)), handle_(handle) {}

    QString libraryPath_;
    void *handle_ = nullptr; // never closed: code of the library may still run (timers, callbacks)
};
