#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>

// A file that must appear whole is written under a private name in its own folder's file system,
// flushed, and only then given its name: a reader never meets half a file under the name, and a
// new name never lands on another file. Paths are in the local 8-bit encoding.

enum class Placement {
    Placed,      // the file now has its name and no other
    NameTaken,   // something exists at the name; both are as they were
    Failed,      // logged; the file keeps its private name
};

/// How a file system gives a file a free name: each returns 0, or -1 with errno set, as the system's
/// calls do. A null member is the system's own (renameat2 with RENAME_NOREPLACE, link, rename); tests
/// stand in for file systems that lack them.
struct NoReplaceMoves {
    int (*renameNoReplace)(const char *from, const char *to) = nullptr;
    int (*link)(const char *from, const char *to) = nullptr;
    int (*rename)(const char *from, const char *to) = nullptr;
};

/// Gives the file at `from` the name `to`, which must be on the same file system, unless something
/// (even a dangling symbolic link) is there already. Where the file system cannot rename without
/// replacing, a hard link is made instead; where it has neither, the name is created exclusively and
/// the file renamed over it (a kill in between leaves an empty file at the name); where it cannot even
/// rename, the file is copied into the name and flushed (a reader may then meet it while it grows).
[[nodiscard]] Placement placeWithoutReplacing(const QByteArray &from, const QByteArray &to, NoReplaceMoves moves = {});

/// Writes all `size` bytes to the descriptor, retrying interrupted and partial writes; false with errno
/// set on failure (ENOSPC for a write that takes nothing).
[[nodiscard]] bool writeAll(int fd, const char *data, size_t size);

/// Renames `from` over whatever is at `to` in one step; false (logged) on failure.
[[nodiscard]] bool placeReplacing(const QByteArray &from, const QByteArray &to);

/// Flushes a file that a library writes through a handle of its own. Each `startWriteback` sends
/// what has reached the file so far on its way to the disk without waiting, so that the final `sync`
/// waits only for the last part instead of the whole file.
class FileFlusher {
public:
    /// Opens the file that is being written; `isOpen` false (logged) when it cannot.
    explicit FileFlusher(const QByteArray &path);
    ~FileFlusher();
    FileFlusher(const FileFlusher &) = delete;
    FileFlusher &operator=(const FileFlusher &) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void startWriteback();
    /// Waits until all the file's data is on its disk; false (logged) on failure.
    [[nodiscard]] bool sync();
    /// The file's length in bytes now; -1 (logged) when it cannot be told.
    [[nodiscard]] qint64 size() const;

private:
    QByteArray path_;
    int fd_ = -1;
};

/// Flushes a folder's entries to its disk, so that names just given survive a power cut; false
/// (logged) on failure.
bool syncFolder(const QByteArray &path);

/// Removes the private folders of writes that a crash, a kill or a power cut interrupted: the folders
/// in `folder` named `prefix` and six letters or digits, of this user, in which nothing has changed for
/// `age` and which hold nothing but files named as in `stagedNames`, with those files. A folder in use
/// changes while it is used, so it stays; so do links, and folders that hold anything else: a user's
/// own folder may look like one. `madeNow` is something just made in `folder`: its time stamp is the
/// present on the file system's own clock (a file server's may differ from this machine's). Each
/// removal is logged.
void removeAbandonedFolders(const QByteArray &folder, const QByteArray &prefix, const QList<QByteArray> &stagedNames,
                            std::chrono::seconds age, const QByteArray &madeNow);
