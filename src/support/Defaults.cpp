/*
 * Keeps the program's settings as text values in one INI file through QSettings, guarded by one
 * mutex, and reads them back as strings, integers, doubles, flags or colours, with a default used
 * only when a key is absent. Every write goes through store, which marks the data dirty and queues
 * a single sync on the main queue. syncLocked makes the file owner-only before the first write of
 * changes and then lets QSettings write it. The shared store from defaults() is never freed and
 * writes pending changes when the application object goes away. The file also publishes this
 * machine's host names once and keeps a snapshot of the process environment.
 */
#include "support/Defaults.h"

#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUELTVOR_VERSION
#define QUELTVOR_VERSION ""
#endif

const QString SPACES = QStringLiteral("        ");

namespace {

// QSettings writes itself from the event loop of its thread, outside our lock; the store writes it
// under the lock instead, so that request is swallowed.
class LockedSettings : public QSettings {
public:
    using QSettings::QSettings;

protected:
    bool event(QEvent *event) override
    {
        // Returning true marks the event handled, so QSettings never runs its own deferred write;
        // every other event goes through normally.
        if (event->type() == QEvent::UpdateRequest)
            return true;
        return QSettings::event(event);
    }
};

// QSettings reads "/" and "\" as group separators; keys made from device titles must stay one key.
QString encodedKey(const QString &key)
{
    // Percent is encoded first, so "a/b" becomes "a%2Fb" while a title already holding "a%2Fb"
    // becomes "a%252Fb"; the two stay distinct keys.
    QString encoded;
    encoded.reserve(key.size());
    for (QChar c : key) {
        if (c == u'%')
            encoded += QStringLiteral("%25");
        else if (c == u'/')
            encoded += QStringLiteral("%2F");
        else if (c == u'\\')
            encoded += QStringLiteral("%5C");
        else
            encoded += c;
    }
    return encoded;
}

std::unique_ptr<QSettings> makeSettings(const QString &path)
{
    std::unique_ptr<QSettings> settings;
    // An empty path picks the per-user INI file named by the organisation and application; any
    // other path is used as given.
    if (path.isEmpty())
        settings = std::make_unique<LockedSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                    QStringLiteral("Queltvor"), QCoreApplication::applicationName());
    else
        settings = std::make_unique<LockedSettings>(path, QSettings::IniFormat);
    // With fallbacks off, reads see only this one file, not organisation-wide or system-wide
    // files.
    settings->setFallbacksEnabled(false);
    // The object's events, including the swallowed update request, are then handled on the
    // application's thread rather than on the thread that made the store.
    if (QCoreApplication *application = QCoreApplication::instance())
        settings->moveToThread(application->thread());
    return settings;
}

// Makes the file, or narrows an existing one, to mode 0600 before QSettings writes it: QSettings
// keeps the mode of an existing file but makes a new one readable by all.
bool prepareOwnerOnlyFile(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        qWarning("Defaults: cannot make the settings folder %s", qPrintable(folder));
        return false;
    }
    const QByteArray localPath = QFile::encodeName(path);
    // O_CREAT without O_TRUNC keeps the contents of an existing file; the 0600 here applies only
    // when the file is new, hence the fchmod below.
    const int fd = ::open(localPath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning("Defaults: cannot create the settings file %s: %s", qPrintable(path), std::strerror(errno));
        return false;
    }
    const bool narrowed = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!narrowed)
        qWarning("Defaults: cannot make the settings file %s private: %s", qPrintable(path), std::strerror(errno));
    return narrowed;
}

QString textOfVariant(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));  // a hand-edited line with commas
    return value.toString();
}

// "true" or "yes" in any case, with surrounding spaces, count as true; any other text is true only
// when doubleValue reads it as a nonzero number.
bool flagValue(const QString &text)
{
    const QString word = text.trimmed();
    if (word.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0
        || word.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0)
        return true;
    return doubleValue(text) != 0.0;
}

// A colour word must be a number as a whole: digits with an optional fraction and exponent.
std::optional<double> strictNumber(const QString &word)
{
    static const QString allowed = QStringLiteral("+-0123456789.eE");
    if (word.isEmpty())
        return std::nullopt;
    // This first pass also ensures the Latin-1 conversion below loses nothing.
    for (QChar c : word)
        if (!allowed.contains(c))
            return std::nullopt;
    const QByteArray bytes = word.toLatin1();
    const char *begin = bytes.constData();
    const char *p = begin;
    if (*p == '+' || *p == '-')
        ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            ++p;
            ++digits;
        }
    }
    // At least one digit is needed before the exponent, so "." and "+" fail while ".5" and "5."
    // pass.
    if (digits == 0)
        return std::nullopt;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        // An exponent needs a digit: "1e3" passes, "1e" and "1e+" fail; "1-2" fails at the end
        // check because '-' is left over.
        if (!(*p >= '0' && *p <= '9'))
            return std::nullopt;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    if (*p != '\0')
        return std::nullopt;
    return doubleValue(word);
}

// The shortest text (at most 15 significant digits) that reads back as the same colour channel.
QString componentText(double component, int channel)
{
    QString text;
    // Stops at the first digit count whose value times 65535 rounds to the 16-bit channel; a
    // channel of 32768 gives 0.500007..., and "0.5" gives 32767.5, which rounds to 32768, so "0.5"
    // is kept. If no count matches, the 15-digit text stays.
    for (int digits = 1; digits <= 15; ++digits) {
        text = QString::number(component, 'g', digits);
        if (qRound(doubleValue(text) * 65535.0) == channel)
            break;
    }
    // Whole values such as "1" become "1.0"; exponent forms are left alone.
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}

// Set at most once by initialize and read by localHosts; the published list is never freed.
std::atomic<const QStringList *> publishedLocalHosts{nullptr};

} // namespace

Defaults::Defaults() : settings_(makeSettings(QString())) {}

Defaults::~Defaults()
{
    synchronizeIfChanged();  // here, so that the file is prepared owner-only before QSettings writes it
}

QString Defaults::textForKey(const QString &key) const
{
    // The caller must hold mutex_. A null result means the key is absent; a stored empty value
    // comes back empty but not null, so the default overloads apply only to absent keys.
    const QVariant value = settings_->value(encodedKey(key));
    if (!value.isValid())
        return QString();
    QString text = textOfVariant(value);
    if (text.isNull())
        text = QStringLiteral("");  // present but empty is still a value
    return text;
}

bool Defaults::hasKey(const QString &key) const
{
    std::lock_guard lock(mutex_);
    return settings_->contains(encodedKey(key));
}

QString Defaults::stringForKey(const QString &key) const
{
    std::lock_guard lock(mutex_);
    return textForKey(key);
}

QString Defaults::stringForKey(const QString &key, const QString &defaultValue) const
{
    const QString text = stringForKey(key);
    return text.isNull() ? defaultValue : text;
}

qint64 Defaults::integerForKey(const QString &key) const
{
    // An absent key gives integerValue of a null string.
    return integerValue(stringForKey(key));
}

qint64 Defaults::integerForKey(const QString &key, qint64 defaultValue) const
{
    const QString text = stringForKey(key);
    return text.isNull() ? defaultValue : integerValue(text);
}

double Defaults::doubleForKey(const QString &key) const
{
    return doubleValue(stringForKey(key));
}

double Defaults::doubleForKey(const QString &key, double defaultValue) const
{
    const QString text = stringForKey(key);
    return text.isNull() ? defaultValue : doubleValue(text);
}

bool Defaults::boolForKey(const QString &key) const
{
    const QString text = stringForKey(key);
    return !text.isNull() && flagValue(text);
}

bool Defaults::boolForKey(const QString &key, bool defaultValue) const
{
    const QString text = stringForKey(key);
    return text.isNull() ? defaultValue : flagValue(text);
}

QColor Defaults::colorForKey(const QString &key, const QColor &defaultValue) const
{
    const QString text = stringForKey(key);
    if (text.isNull())
        return defaultValue;
    // Only the first three words are read, as setColor writes them; a double space yields an empty
    // word, which fails strictNumber and returns the default.
    const QStringList words = text.split(u' ');
    if (words.size() < 3)
        return defaultValue;
    double components[3];
    for (int i = 0; i < 3; ++i) {
        const std::optional<double> number = strictNumber(words[i]);
        if (!number)
            return defaultValue;
        // Out-of-range channels are clamped, so "2 0.5 -1" reads as red 1, green 0.5, blue 0;
        // alpha is always opaque.
        components[i] = std::clamp(*number, 0.0, 1.0);
    }
    return QColor::fromRgbF(float(components[0]), float(components[1]), float(components[2]), 1.0f);
}

void Defaults::store(const QString &key, const QString &text)
{
    {
        std::lock_guard lock(mutex_);
        // A null text removes the key, while an empty non-null text stores an empty value.
        if (text.isNull())
            settings_->remove(encodedKey(key));
        else
            settings_->setValue(encodedKey(key), text);
        dirty_ = true;
    }
    // scheduleSync takes mutex_ itself, so it is called only after the lock above is released.
    scheduleSync();
}

void Defaults::setObject(const QString &value, const QString &key)
{
    store(key, value);
}

void Defaults::setInteger(qint64 value, const QString &key)
{
    store(key, QString::number(value));
}

void Defaults::setDouble(double value, const QString &key)
{
    // Plain digits, never an exponent: the integer read of "1e-05" would be 1.
    store(key, QString::number(value, 'f', QLocale::FloatingPointShortest));
}

void Defaults::setBool(bool value, const QString &key)
{
    store(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void Defaults::setColor(const QColor &color, const QString &key)
{
    // Converting to RGB first makes the float and 16-bit values describe the same channels.
    const QColor rgb = color.toRgb();
    const QString text = componentText(rgb.redF(), rgb.rgba64().red()) + u' '
                         + componentText(rgb.greenF(), rgb.rgba64().green()) + u' '
                         + componentText(rgb.blueF(), rgb.rgba64().blue());
    store(key, text);
}

void Defaults::removeObjectForKey(const QString &key)
{
    store(key, QString());
}

bool Defaults::syncLocked()
{
    // The caller holds mutex_. The scheduled flag is cleared first, so a sync already queued on
    // the main queue finds nothing to do.
    syncScheduled_ = false;
    // The file is prepared once per file and only when there are changes; if that fails, nothing
    // is written and the changes stay dirty for a later try.
    if (dirty_ && !fileReady_)
        fileReady_ = prepareOwnerOnlyFile(settings_->fileName());
    if (dirty_ && !fileReady_)
        return false;
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        qWarning("Defaults: cannot write the settings file %s", qPrintable(settings_->fileName()));
        return false;
    }
    // dirty_ is cleared only after a clean write, so a failed write is retried on the next sync.
    dirty_ = false;
    return true;
}

void Defaults::synchronizeIfChanged()
{
    std::lock_guard lock(mutex_);
    if (dirty_)
        syncLocked();
}

bool Defaults::synchronize()
{
    std::lock_guard lock(mutex_);
    // Unlike synchronizeIfChanged, this syncs even with no changes, which also rereads the file.
    return syncLocked();
}

void Defaults::scheduleSync()
{
    {
        std::lock_guard lock(mutex_);
        // At most one sync is queued at a time; stores made before it runs share it.
        if (syncScheduled_)
            return;
        syncScheduled_ = true;
    }
    // The task holds only a weak pointer, so if the store is gone before the queue runs it returns
    // without touching this.
    runOnMainQueue([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (alive.expired())
            return;
        std::lock_guard lock(mutex_);
        if (syncScheduled_)
            syncLocked();
    });
}

bool Defaults::initialize()
{
    // Builds the name list once; a host "box.lan" gives "localhost", "box.lan" and "box.local".
    if (!publishedLocalHosts.load(std::memory_order_acquire)) {
        auto *hosts = new QStringList{QStringLiteral("localhost")};
        const QString hostName = QSysInfo::machineHostName();
        if (!hostName.isEmpty()) {
            hosts->append(hostName);
            // The network names this machine by the first label of its host name in the .local domain.
            const QString multicastName = hostName.section(u'.', 0, 0) + QStringLiteral(".local");
            if (!hosts->contains(multicastName, Qt::CaseInsensitive))
                hosts->append(multicastName);
        }
        const QStringList *expected = nullptr;
        // Only the first caller to publish wins, so readers in localHosts see a single list that
        // never changes.
        if (!publishedLocalHosts.compare_exchange_strong(expected, hosts, std::memory_order_acq_rel))
            delete hosts;  // another caller published first; the list is never replaced
    }

    const QString version = QStringLiteral(QUELTVOR_VERSION);
    // A build without a version records nothing and always returns false.
    if (version.isEmpty())
        return false;
    const QString key = QStringLiteral("initialized_") + version;
    {
        std::lock_guard lock(mutex_);
        // Returns true only the first time this version runs with this settings file; the mark is
        // written like any other change.
        if (!textForKey(key).isNull())
            return false;
        settings_->setValue(encodedKey(key), QStringLiteral("YES"));
        dirty_ = true;
    }
    scheduleSync();
    return true;
}

QString Defaults::fileName() const
{
    std::lock_guard lock(mutex_);
    return settings_->fileName();
}

void Defaults::useFile(const QString &path)
{
    std::lock_guard lock(mutex_);
    // Pending changes go to the old file before it is replaced.
    if (dirty_)
        syncLocked();
    settings_ = makeSettings(path);
    // The new file must be prepared owner-only again before its first write, and it starts with no
    // changes.
    fileReady_ = false;
    dirty_ = false;
}

Defaults &defaults()
{
    // Never destroyed: workers may still use it while the process ends. Changes left unwritten are
    // written when the application object goes away.
    static Defaults *store = [] {
        auto *made = new Defaults;
        // The post routine runs when the application object is destroyed, writing only if
        // something changed.
        qAddPostRoutine([] { defaults().synchronizeIfChanged(); });
        return made;
    }();
    return *store;
}

QStringList localHosts()
{
    const QStringList *hosts = publishedLocalHosts.load(std::memory_order_acquire);
    // Empty until initialize has run; callers get their own copy.
    return hosts ? *hosts : QStringList();
}

const QHash<QString, QString> &environment()
{
    // The snapshot is taken on the first call; later changes to the process environment are not
    // seen.
    static const QHash<QString, QString> variables = [] {
        QHash<QString, QString> result;
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        for (const QString &name : system.keys())
            result.insert(name, system.value(name));
        return result;
    }();
    return variables;
}
