/*
 * Loads the one shared library inside a bundle folder with dlopen and looks symbols up in it;
 * bundlesIn lists a directory's "*.bundle" folders in name order. A folder holding zero or several
 * ".so" files, hidden ones included, or a library dlopen rejects, gives nullptr and a warning.
 */
#include "platform/bundle/Bundle.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <dlfcn.h>

std::unique_ptr<Bundle> Bundle::load(const QString &folder)
{
    const QFileInfoList libraries = QDir(folder).entryInfoList({QStringLiteral("*.so")}, QDir::Files | QDir::Hidden, QDir::Name);
    if (libraries.size() != 1) {
        qWarning().noquote()
            << QStringLiteral("Bundle: %1 holds %2 libraries instead of one").arg(QDir(folder).dirName()).arg(libraries.size());
        return nullptr;
    }
    const QString path = libraries.first().absoluteFilePath();
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here and not at a
    // later call; RTLD_LOCAL keeps this library's symbols out of other libraries' lookups.
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        qWarning().noquote()
            << QStringLiteral("Bundle: cannot load %1 -> %2").arg(path, QString::fromLocal8Bit(error ? error : "unknown error"));
        return nullptr;
    }
    return std::unique_ptr<Bundle>(new Bundle(path, handle));
}

QStringList Bundle::bundlesIn(const QString &folder)
{
    QStringList paths;
    const QDir dir(folder);
    for (const QFileInfo &entry : dir.entryInfoList({QStringLiteral("*.bundle")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        paths << entry.absoluteFilePath();
    return paths;
}

void *Bundle::symbol(const char *name) const
{
    // Clears any earlier error, so after a null result the caller can use dlerror to tell a failed
    // lookup from a symbol whose value is null.
    dlerror();
    return dlsym(handle_, name);
}
