#include "support/FilePlacement.h"

#include "FileSizeLimit.h"
#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>

#include <sys/stat.h>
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
    } fileSystems[] = {{"renameat2", {}}, {"link", withoutRenameNoReplace}, {"copy", withoutRenameNoReplaceOrLinks}};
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
        EXPECT_EQ(placeWithoutReplacing(at("new"), at("free"), withoutRenameNoReplaceOrLinks), Placement::Failed);
    }
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(at("free"))));
    EXPECT_TRUE(contents("new") == frame) << "the file keeps its private name";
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
