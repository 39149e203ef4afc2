#include "support/FilePlacement.h"

#include <QtGlobal>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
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

int systemRenameNoReplace(const char *from, const char *to)
{
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

bool isUnsupported(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP;   // ENOTSUP is the same number on Linux
}

// Copies all of `in` from its current offset to `out`; false with errno set on failure.
bool copyAll(int in, int out)
{
    bool inKernel = true;
    for (;;) {
        if (inKernel) {
            const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                return true;
            if (errno == EINTR)
                continue;
            // File systems that cannot copy in the kernel: the offsets are where the last copy left them.
            if (!isUnsupported(errno) && errno != EINVAL && errno != EXDEV)
                return false;
            inKernel = false;
        }
        char buffer[1 << 16];
        const ssize_t length = ::read(in, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return length == 0;
        if (!writeAll(out, buffer, size_t(length)))
            return false;
    }
}

// Copies `in` into the name `to` that `out` reserved; removes the name and fails when the copy cannot be
// finished.
Placement copyInto(int in, int out, const QByteArray &from, const QByteArray &to)
{
    const char *failed = !copyAll(in, out) ? "copy" : ::fsync(out) != 0 ? "fsync" : nullptr;
    if (failed)
        logFailure(failed, from, to);
    if (::close(out) != 0 && !failed) {
        failed = "close";
        logFailure(failed, to);
    }
    if (failed) {
        ::unlink(to.constData());
        return Placement::Failed;
    }
    if (::unlink(from.constData()) != 0)
        logFailure("unlink", from);
    return Placement::Placed;
}

// For file systems with neither rename without replacing nor hard links. The name is reserved by
// creating it exclusively, so the file never lands on another one, and the file is then renamed over
// the reservation: a kill leaves at the name nothing, an empty file or the whole file, never part of
// it. Only where even that rename is missing is the file copied into the reservation.
Placement placeOverReservation(const QByteArray &from, const QByteArray &to, int (*rename)(const char *, const char *))
{
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        logFailure("open", from);
        return Placement::Failed;
    }
    struct stat status {};
    if (::fstat(in, &status) != 0) {
        logFailure("fstat", from);
        ::close(in);
        return Placement::Failed;
    }
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0777);
    if (out < 0) {
        const bool taken = errno == EEXIST;
        if (!taken)
            logFailure("open", to);
        ::close(in);
        return taken ? Placement::NameTaken : Placement::Failed;
    }
    if (rename(from.constData(), to.constData()) == 0) {
        ::close(out);
        ::close(in);
        return Placement::Placed;
    }
    Placement placed = Placement::Failed;
    if (errno == EPERM || isUnsupported(errno)) {
        placed = copyInto(in, out, from, to);
    } else {
        logFailure("rename", from, to);
        ::close(out);
        ::unlink(to.constData());
    }
    ::close(in);
    return placed;
}

bool isPrivateFolderName(const char *name, const QByteArray &prefix)
{
    if (std::strncmp(name, prefix.constData(), size_t(prefix.size())) != 0)
        return false;
    const char *suffix = name + prefix.size();
    if (std::strlen(suffix) != 6)
        return false;
    for (const char *c = suffix; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

// The entries of the open folder, when each is a plain entry named as a write stages its files and
// none changed after `changedBefore`.
std::optional<std::vector<std::string>> staleEntries(int folder, const QList<QByteArray> &stagedNames, time_t changedBefore)
{
    const int copy = ::dup(folder);
    DIR *listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        if (copy >= 0)
            ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    bool stale = true;
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (!stagedNames.contains(QByteArray(entry->d_name))) {
            stale = false;
            break;
        }
        struct stat status {};
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            stale = false;
            break;
        }
        if (S_ISDIR(status.st_mode) || status.st_mtime >= changedBefore) {
            stale = false;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return stale ? std::optional(std::move(names)) : std::nullopt;
}

// Removes the folder `name` of `parent` with its plain entries when it is abandoned.
void removeIfAbandoned(int parent, const QByteArray &parentPath, const char *name, const QList<QByteArray> &stagedNames,
                       time_t changedBefore)
{
    // Opened without following a link, and judged by what was opened.
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    struct stat status {};
    const bool abandoned = ::fstat(folder, &status) == 0 && status.st_uid == ::geteuid() && status.st_mtime < changedBefore;
    const std::optional<std::vector<std::string>> entries = abandoned ? staleEntries(folder, stagedNames, changedBefore) : std::nullopt;
    if (entries)
        for (const std::string &entry : *entries)
            if (::unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT)
                logFailure("unlinkat", parentPath + '/' + name + '/' + entry.c_str());
    ::close(folder);
    if (!entries)
        return;
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0)
        qInfo("Removed %s/%s, left behind by an interrupted write", parentPath.constData(), name);
    else if (errno != ENOENT)
        logFailure("rmdir", parentPath + '/' + name);
}

} // namespace

void removeAbandonedFolders(const QByteArray &folder, const QByteArray &prefix, const QList<QByteArray> &stagedNames,
                            std::chrono::seconds age, const QByteArray &madeNow)
{
    struct stat present {};
    if (::stat(madeNow.constData(), &present) != 0)
        return;
    DIR *listing = ::opendir(folder.constData());
    if (!listing)
        return;
    const time_t changedBefore = present.st_mtime - time_t(age.count());
    while (const dirent *entry = ::readdir(listing))
        if (isPrivateFolderName(entry->d_name, prefix))
            removeIfAbandoned(::dirfd(listing), folder, entry->d_name, stagedNames, changedBefore);
    ::closedir(listing);
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= size_t(written);
    }
    return true;
}

Placement placeWithoutReplacing(const QByteArray &from, const QByteArray &to, NoReplaceMoves moves)
{
    const auto renameNoReplace = moves.renameNoReplace ? moves.renameNoReplace : systemRenameNoReplace;
    const auto link = moves.link ? moves.link : ::link;
    if (renameNoReplace(from.constData(), to.constData()) == 0)
        return Placement::Placed;
    if (errno == EEXIST)
        return Placement::NameTaken;
    // Network and user-space file systems may not know the flag; a hard link never replaces either.
    if (errno != EINVAL && !isUnsupported(errno)) {
        logFailure("renameat2", from, to);
        return Placement::Failed;
    }
    if (link(from.constData(), to.constData()) == 0) {
        // The file is in place; a private name left over only costs its folder's removal.
        if (::unlink(from.constData()) != 0)
            logFailure("unlink", from);
        return Placement::Placed;
    }
    if (errno == EEXIST)
        return Placement::NameTaken;
    // Some user-space and FAT-like file systems refuse hard links with EPERM.
    if (errno == EPERM || isUnsupported(errno))
        return placeOverReservation(from, to, moves.rename ? moves.rename : ::rename);
    logFailure("link", from, to);
    return Placement::Failed;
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
