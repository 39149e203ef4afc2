#include "support/FilePlacement.h"

#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void logFailure(const char *call, const QByteArray &path)
{
    const int error = errno;
    qWarning("%s(%s) failed - %s (%d)", call, path.constData(), std::strerror(error), error);
}

void logFailure(const char *call, const QByteArray &from, const QByteArray &to)
{
    const int error = errno;
    qWarning("%s(%s, %s) failed - %s (%d)", call, from.constData(), to.constData(), std::strerror(error), error);
}

} // namespace

Placement placeWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return Placement::Placed;
    if (errno == EEXIST)
        return Placement::NameTaken;
    // Network and user-space file systems may not know the flag; a hard link never replaces either.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return linkWithoutReplacing(from, to);
    logFailure("renameat2", from, to);
    return Placement::Failed;
}

Placement linkWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::link(from.constData(), to.constData()) != 0) {
        if (errno == EEXIST)
            return Placement::NameTaken;
        logFailure("link", from, to);
        return Placement::Failed;
    }
    // The file is in place; a private name left over only costs its folder's removal.
    if (::unlink(from.constData()) != 0)
        logFailure("unlink", from);
    return Placement::Placed;
}

bool placeReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::rename(from.constData(), to.constData()) == 0)
        return true;
    logFailure("rename", from, to);
    return false;
}

FileFlusher::FileFlusher(const QByteArray &path) : path_(path), fd_(::open(path.constData(), O_RDONLY | O_CLOEXEC))
{
    if (fd_ < 0)
        logFailure("open", path);
}

FileFlusher::~FileFlusher()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void FileFlusher::startWriteback()
{
    // Only a hint: the final sync reports what did not reach the disk.
    if (fd_ >= 0)
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool FileFlusher::sync()
{
    if (fd_ < 0)
        return false;
    if (::fsync(fd_) == 0)
        return true;
    logFailure("fsync", path_);
    return false;
}

qint64 FileFlusher::size() const
{
    if (fd_ < 0)
        return -1;
    struct stat status {};
    if (::fstat(fd_, &status) == 0)
        return qint64(status.st_size);
    logFailure("fstat", path_);
    return -1;
}

bool syncFolder(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        logFailure("open", path);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced)
        logFailure("fsync", path);
    ::close(fd);
    return synced;
}
