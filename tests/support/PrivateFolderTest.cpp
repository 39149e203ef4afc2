/*
 * Tests privateFolder(). Within one process it returns the same existing folder under the temp
 * path, with mode 0700, owned by the current user. A child process writes a file into its own
 * folder and prints the path, and the parent then checks that the folder was removed when the
 * child ended.
 */
#include "support/PrivateFolder.h"

#include "ChildProcess.h"
#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

TEST(PrivateFolder, IsOneFolderOnlyItsOwnerCanEnter)
{
    const QString folder = privateFolder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(privateFolder(), folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(folder.startsWith(QDir::tempPath() + '/'));
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::getuid());
}

TEST(PrivateFolder, IsRemovedWithWhatItHoldsWhenTheProcessEnds)
{
    if (testkit::inChildProcess()) {
        // A file is written so the removal must take the folder's contents with it.
        QFile file(privateFolder() + "/frame.fits");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("SIMPLE");
        std::printf("folder=%s\n", qPrintable(privateFolder()));
        return;
    }
    const testkit::ChildResult child =
        testkit::runTestInChild("PrivateFolder.IsRemovedWithWhatItHoldsWhenTheProcessEnds");
    ASSERT_EQ(child.exitCode, 0) << child.output.constData();
    const qsizetype start = child.output.indexOf("folder=");
    ASSERT_GE(start, 0) << child.output.constData();
    // Skips the 7 characters of "folder=" and keeps the rest of that output line.
    const QString folder = QString::fromLocal8Bit(child.output.mid(start + 7).split('\n').first());
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_NE(folder, privateFolder()) << "each process has its own";
    EXPECT_FALSE(QFileInfo::exists(folder)) << folder;
}
