/*
 * Each ScopedSettings gets its own numbered file in the private folder, counted atomically across
 * threads.
 */
#include "Settings.h"

#include "support/Defaults.h"
#include "support/PrivateFolder.h"

#include <QFile>

#include <atomic>

namespace testkit {

ScopedSettings::ScopedSettings()
{
    static std::atomic<int> counter{0};
    previousPath_ = defaults().fileName();
    path_ = privateFolder() + QStringLiteral("/settings-%1.ini").arg(++counter);
    // Any file left over with the same number is removed, so it cannot seed the fresh settings.
    QFile::remove(path_);
    defaults().useFile(path_);
}

ScopedSettings::~ScopedSettings()
{
    defaults().useFile(previousPath_);
    QFile::remove(path_);
    QFile::remove(path_ + QStringLiteral(".lock"));
}

} // namespace testkit
