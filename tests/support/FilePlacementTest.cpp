#include "support/FilePlacement.h"

#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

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

using Move = Placement (*)(const QByteArray &, const QByteArray &);

} // namespace

// The rename and its fallback for file systems without it keep the same promise.
TEST_F(FilePlacement, WithoutReplacingNeverLandsOnAnything)
{
    const struct {
        const char *name;
        Move move;
    } moves[] = {{"renameat2", placeWithoutReplacing}, {"link", linkWithoutReplacing}};
    for (const auto &move : moves) {
        SCOPED_TRACE(move.name);
        ASSERT_TRUE(QDir(folder.path()).removeRecursively() && QDir().mkpath(folder.path()));

        write("new", "frame");
        EXPECT_EQ(move.move(at("new"), at("free")), Placement::Placed);
        EXPECT_EQ(contents("free"), "frame");
        EXPECT_FALSE(QFile::exists(QFile::decodeName(at("new")))) << "only one name is left";

        write("new", "frame");
        write("existing", "older frame");
        EXPECT_EQ(move.move(at("new"), at("existing")), Placement::NameTaken);
        EXPECT_EQ(contents("existing"), "older frame");
        EXPECT_EQ(contents("new"), "frame");

        // stat finds no file behind a dangling link, but the name is taken all the same.
        ASSERT_EQ(::symlink("nowhere", at("dangling").constData()), 0);
        EXPECT_EQ(move.move(at("new"), at("dangling")), Placement::NameTaken);
        EXPECT_EQ(linkTarget("dangling"), "nowhere");
        EXPECT_FALSE(QFile::exists(folder.filePath("nowhere")));

        EXPECT_EQ(move.move(at("new"), at("missing/folder")), Placement::Failed);
        EXPECT_EQ(contents("new"), "frame");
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
