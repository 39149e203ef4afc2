#include "support/FilePlacement.h"

#include "FileSizeLimit.h"
#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <ostream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

void PrintTo(Placement placement, std::ostream *out)
{
    static const char *const names[] = {"Placed", "NameTaken", "Failed"};
    *out << names[int(placement)];
}

namespace {

class FilePlacement : public ::testing::Test {
protected:
    QByteArray at(const char *name) const { return QFile::encodeName(folder.filePath(QString::fromLatin1(name))); }

    void write(const char *name, const QByteArray &bytes) const
    {
        QFile file(QFile::decodeName(at(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QByteArray contents(const char *name) const
    {
        QFile file(QFile::decodeName(at(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }

    QByteArray linkTarget(const char *name) const
    {
        char target[256] = {};
        const ssize_t length = ::readlink(at(name).constData(), target, sizeof target - 1);
        return length < 0 ? QByteArray("(no link)") : QByteArray(target, length);
    }

    QTemporaryDir folder;
};

// A file system whose call fails with `error`.
template <int error>
int failsWith(const char *, const char *)
{
    errno = error;
    return -1;
}

constexpr NoReplaceMoves withoutRenameNoReplace{.renameNoReplace = failsWith<EINVAL>};
constexpr NoReplaceMoves withoutRenameNoReplaceOrLinks{.renameNoReplace = failsWith<EINVAL>, .link = failsWith<EPERM>};
constexpr NoReplaceMoves withoutAnyRename{.renameNoReplace = failsWith<EINVAL>, .link = failsWith<EPERM>, .rename = failsWith<EPERM>};

mode_t permissions(const QByteArray &path)
{
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

} // namespace

// The rename and its fallbacks for file systems without it keep the same promise.
TEST_F(FilePlacement, WithoutReplacingNeverLandsOnAnything)
{
    const struct {
        const char *name;
        NoReplaceMoves moves;
    } fileSystems[] = {{"renameat2", {}},
                       {"link", withoutRenameNoReplace},
                       {"rename over a reservation", withoutRenameNoReplaceOrLinks},
                       {"copy", withoutAnyRename}};
    for (const auto &fileSystem : fileSystems) {
        SCOPED_TRACE(fileSystem.name);
        const auto move = [&](const char *from, const char *to) { return placeWithoutReplacing(at(from), at(to), fileSystem.moves); };
        ASSERT_TRUE(QDir(folder.path()).removeRecursively() && QDir().mkpath(folder.path()));

        // Larger than a copy's buffer, in a pattern that shows a block lost or repeated.
        QByteArray frame(200000, '\0');
        for (int i = 0; i < frame.size(); ++i)
            frame[i] = char(i * 7 % 251);
        write("new", frame);
        ASSERT_EQ(::chmod(at("new").constData(), 0640), 0);
        EXPECT_EQ(move("new", "free"), Placement::Placed);
        EXPECT_TRUE(contents("free") == frame) << "the file is whole";
        EXPECT_EQ(permissions(at("free")), mode_t(0640));
        EXPECT_FALSE(QFile::exists(QFile::decodeName(at("new")))) << "only one name is left";

        write("new", "frame");
        write("existing", "older frame");
        EXPECT_EQ(move("new", "existing"), Placement::NameTaken);
        EXPECT_EQ(contents("existing"), "older frame");
        EXPECT_EQ(contents("new"), "frame");

        // stat finds no file behind a dangling link, but the name is taken all the same.
        ASSERT_EQ(::symlink("nowhere", at("dangling").constData()), 0);
        EXPECT_EQ(move("new", "dangling"), Placement::NameTaken);
        EXPECT_EQ(linkTarget("dangling"), "nowhere");
        EXPECT_FALSE(QFile::exists(folder.filePath("nowhere")));

        EXPECT_EQ(move("new", "missing/folder"), Placement::Failed);
        EXPECT_EQ(contents("new"), "frame");
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
                  (QStringList{"dangling", "existing", "free", "new"}));
    }
}

// Only a file system that lacks a move is worked around; one that refuses it for another reason
// fails the move and leaves everything as it was.
TEST_F(FilePlacement, WithoutReplacingFallsBackOnlyWhereAMoveIsMissing)
{
    const struct {
        const char *name;
        NoReplaceMoves moves;
        Placement placed;
    } cases[] = {
        {"rename refused", {.renameNoReplace = failsWith<EACCES>, .link = failsWith<EPERM>}, Placement::Failed},
        {"rename not implemented", {.renameNoReplace = failsWith<ENOSYS>, .link = failsWith<EPERM>}, Placement::Placed},
        {"link refused", {.renameNoReplace = failsWith<EINVAL>, .link = failsWith<EACCES>}, Placement::Failed},
        {"link not permitted", {.renameNoReplace = failsWith<EINVAL>, .link = failsWith<EPERM>}, Placement::Placed},
        {"link not implemented", {.renameNoReplace = failsWith<EOPNOTSUPP>, .link = failsWith<ENOSYS>}, Placement::Placed},
        {"link not supported", {.renameNoReplace = failsWith<EINVAL>, .link = failsWith<EOPNOTSUPP>}, Placement::Placed},
        {"plain rename refused", {failsWith<EINVAL>, failsWith<EPERM>, failsWith<EACCES>}, Placement::Failed},
        {"plain rename not permitted", {failsWith<EINVAL>, failsWith<EPERM>, failsWith<EPERM>}, Placement::Placed},
        {"plain rename not implemented", {failsWith<EINVAL>, failsWith<EPERM>, failsWith<ENOSYS>}, Placement::Placed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QFile::decodeName(at("free")));
        write("new", "frame");
        EXPECT_EQ(placeWithoutReplacing(at("new"), at("free"), c.moves), c.placed);
        EXPECT_EQ(contents("free"), QByteArray(c.placed == Placement::Placed ? "frame" : "(none)"));
        EXPECT_EQ(QFile::exists(QFile::decodeName(at("new"))), c.placed != Placement::Placed);
    }
}

// A copy that cannot be finished (a full disk) leaves no part of it at the name.
TEST_F(FilePlacement, CopyCutShortLeavesNothingAtTheName)
{
    const QByteArray frame(100000, 'f');
    write("new", frame);
    {
        const testkit::ScopedFileSizeLimit fullDisk(20000);
        ASSERT_TRUE(fullDisk.active());
        EXPECT_EQ(placeWithoutReplacing(at("new"), at("free"), withoutAnyRename), Placement::Failed);
    }
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(at("free"))));
    EXPECT_TRUE(contents("new") == frame) << "the file keeps its private name";
}

namespace {

// Where a save on a file system with neither rename without replacing nor hard links is killed.
enum class KillAt { Never, SeekingTheName, Linking, WritingTheName, Renaming, Renamed };
KillAt killAt = KillAt::Never;
rlim_t halfTheFrame = 0;

void killIf(KillAt point)
{
    if (killAt == point)
        ::raise(SIGKILL);
}

int renameNoReplaceMissing(const char *, const char *)
{
    killIf(KillAt::SeekingTheName);
    errno = EINVAL;
    return -1;
}

int linkMissing(const char *, const char *)
{
    killIf(KillAt::Linking);
    if (killAt == KillAt::WritingTheName) {
        // From here on, writing half the frame to any file kills the process, as a kill in the middle of
        // writing the frame to its name would.
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
            limit.rlim_cur = halfTheFrame;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    }
    errno = EPERM;
    return -1;
}

int renameKilled(const char *from, const char *to)
{
    killIf(KillAt::Renaming);
    const int result = ::rename(from, to);
    killIf(KillAt::Renamed);
    return result;
}

} // namespace

// Killed at any step, a save on such a file system leaves at the frame's name no frame or the whole one,
// never a part of it; and what a later sweep of abandoned private folders removes is never the only copy
// of a frame reported saved.
TEST_F(FilePlacement, KilledWhereOnlyAPlainRenameExistsLeavesNoPartOfTheFrame)
{
    const NoReplaceMoves onlyRename{renameNoReplaceMissing, linkMissing, renameKilled};
    const struct {
        KillAt at;
        const char *name;
        bool killed;
        const char *left;   // at the frame's name: "nothing", "empty" or "frame"
    } cases[] = {
        {KillAt::SeekingTheName, "while a free name is sought", true, "nothing"},
        {KillAt::Linking, "while linking", true, "nothing"},
        {KillAt::WritingTheName, "while writing the frame to its name", false, "frame"},
        {KillAt::Renaming, "before the rename", true, "empty"},
        {KillAt::Renamed, "after the rename", true, "frame"},
        {KillAt::Never, "never", false, "frame"},
    };
    QByteArray frame(300000, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char(i * 7 % 251);
    halfTheFrame = rlim_t(frame.size() / 2);
    const QByteArray staging = at(".Queltvor-Ab12Cd");
    const QByteArray name = at("M31_001.fits");
    const auto state = [&]() -> std::string {
        if (!QFileInfo::exists(QFile::decodeName(name)))
            return "nothing";
        const QByteArray held = contents("M31_001.fits");
        return held.isEmpty() ? "empty" : held == frame ? "frame" : "part of the frame: " + std::to_string(held.size()) + " bytes";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(folder.path()).removeRecursively() && QDir().mkpath(QFile::decodeName(staging)));
        write(".Queltvor-Ab12Cd/frame.fits", frame);

        killAt = c.at;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(placeWithoutReplacing(staging + "/frame.fits", name, onlyRename) == Placement::Placed ? 0 : 1);
        killAt = KillAt::Never;
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_EQ(WIFSIGNALED(status), c.killed) << "status " << status;
        EXPECT_EQ(state(), c.left);

        // An hour later the next save sweeps the private folder away, with whatever it still holds.
        const timespec longAgo[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
        ::utimensat(AT_FDCWD, (staging + "/frame.fits").constData(), longAgo, 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, staging.constData(), longAgo, 0), 0);
        write("now", "");
        removeAbandonedFolders(QFile::encodeName(folder.path()), ".Queltvor-", {"frame.fits", "original"}, std::chrono::hours(1), at("now"));
        EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(staging)));
        EXPECT_EQ(state(), saved ? "frame" : c.left) << "a frame reported saved stays";
    }
}

TEST_F(FilePlacement, ReplacingRenamesOverTheOldFileOrLeavesBoth)
{
    write("new", "frame");
    write("old", "older frame");
    EXPECT_TRUE(placeReplacing(at("new"), at("old")));
    EXPECT_EQ(contents("old"), "frame");
    EXPECT_FALSE(QFile::exists(QFile::decodeName(at("new"))));

    write("new", "frame");
    EXPECT_FALSE(placeReplacing(at("new"), at("missing/old")));
    EXPECT_EQ(contents("new"), "frame");
}

TEST_F(FilePlacement, FlushingReportsWhatCannotBeFlushed)
{
    write("frame", "data");
    FileFlusher flusher(at("frame"));
    EXPECT_TRUE(flusher.isOpen());
    flusher.startWriteback();
    EXPECT_TRUE(flusher.sync());
    EXPECT_TRUE(syncFolder(QFile::encodeName(folder.path())));

    FileFlusher missing(at("missing"));
    EXPECT_FALSE(missing.isOpen());
    missing.startWriteback();
    EXPECT_FALSE(missing.sync());
    EXPECT_FALSE(syncFolder(at("missing")));
    EXPECT_FALSE(syncFolder(at("frame"))) << "a file is not a folder";
}
