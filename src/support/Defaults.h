#pragma once

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class QSettings;

/// The application's one user-defaults store: an INI file per edition (organisation "Queltvor",
/// application name as set on the application object before first use), readable by its owner only.
/// Safe from any thread. Values are kept as text; the typed getters read that text.
/// A key stays one key even when it holds "/" or "\".
class Defaults {
public:
    Defaults();
    ~Defaults();
    Defaults(const Defaults &) = delete;
    Defaults &operator=(const Defaults &) = delete;

    /// The text under the key; a null QString when the key is absent.
    [[nodiscard]] QString stringForKey(const QString &key) const;
    /// The text under the key; the default only when the key is absent.
    [[nodiscard]] QString stringForKey(const QString &key, const QString &defaultValue) const;
    /// The integer the stored text begins with (0 when none, also when absent).
    [[nodiscard]] qint64 integerForKey(const QString &key) const;
    /// As above, but the default when the key is absent; a stored 0 wins over the default.
    [[nodiscard]] qint64 integerForKey(const QString &key, qint64 defaultValue) const;
    /// The number the stored text begins with (0 when none, also when absent).
    [[nodiscard]] double doubleForKey(const QString &key) const;
    [[nodiscard]] double doubleForKey(const QString &key, double defaultValue) const;
    /// True for "true" or "yes" in any case, or a text beginning with a non-zero number; false when absent.
    [[nodiscard]] bool boolForKey(const QString &key) const;
    [[nodiscard]] bool boolForKey(const QString &key, bool defaultValue) const;
    /// The colour kept as "red green blue" (each 0 to 1, single blanks), alpha 1; the default when the
    /// key is absent or one of the first three words is not a number.
    [[nodiscard]] QColor colorForKey(const QString &key, const QColor &defaultValue) const;
    /// True when the key holds a value, whatever it is.
    [[nodiscard]] bool hasKey(const QString &key) const;

    /// Stores the text; a null QString removes the key.
    void setObject(const QString &value, const QString &key);
    void setInteger(qint64 value, const QString &key);
    void setDouble(double value, const QString &key);
    void setBool(bool value, const QString &key);
    void setColor(const QColor &color, const QString &key);
    void removeObjectForKey(const QString &key);

    /// Writes pending changes to disk now; false when the file could not be written (logged).
    /// Changes are also written shortly after they are made and when the application object ends.
    bool synchronize();
    /// Writes only when something changed since the last write (at the end of the application object).
    void synchronizeIfChanged();

    /// Fills localHosts() and reports whether this version of the program runs for the first time,
    /// marking it as launched (not written to disk here). False when the build carries no version.
    bool initialize();

    /// The settings file in use.
    [[nodiscard]] QString fileName() const;
    /// Points the store at another INI file (tests use a fresh file each); pending changes of the
    /// current file are written first. An empty path returns to the edition's own file.
    void useFile(const QString &path);

private:
    [[nodiscard]] QString textForKey(const QString &key) const;  // null when absent; caller holds the lock
    void store(const QString &key, const QString &text);
    bool syncLocked();
    void scheduleSync();

    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    bool fileReady_ = false;
    bool dirty_ = false;
    bool syncScheduled_ = false;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // a scheduled write skips a store that is gone
};

/// The store shared by the whole program, made on first use.
[[nodiscard]] Defaults &defaults();

/// Eight blanks: FITS keywords shorter than eight characters are padded with it.
extern const QString SPACES;

/// The names that mean this machine: empty until Defaults::initialize, then "localhost", the host
/// name and "<host name>.local".
[[nodiscard]] QStringList localHosts();

/// The process's environment variables, read once.
[[nodiscard]] const QHash<QString, QString> &environment();
