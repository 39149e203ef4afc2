/*
 * Exercises FITSImage and FITSTable against real files in a per-test temporary folder, saving with
 * saveTo and loading with initWithPath. The tests cover the unsigned-16-bit scaling and Bayer
 * cards, the numbered names used when a target is taken, and how the FITS file is paired with the
 * camera's original file. They also show that a failed replace leaves the old pair intact.
 * Fixtures are often written straight with cfitsio, some with damaged headers that claim more
 * samples than the file holds, so the reader meets files it did not write itself.
 * ScopedFileSizeLimit stands in for a full disk, and LogRecorder captures the warnings a save or
 * load logs.
 */
#include "image/FITSImage.h"
#include "FITSCard.h"
#include "image/FITSStar.h"
#include "image/FITSTable.h"

#include "FileSizeLimit.h"
#include "LogRecorder.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fitsio.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A camera frame: gray, with the unsigned 16-bit scaling cards the camera composes.
std::shared_ptr<FITSImage> cameraFrame(int width = 4, int height = 3)
{
    // Samples run 0, 1000, 2000, ... by index, and the last is forced to 65535 so the top of the
    // range is present; for the default 4 x 3 frame tests check gray()[11] == 65535.
    FITSImage::Plane plane(size_t(width) * height);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(i * 1000);
    plane.back() = 65535;
    auto image = std::make_shared<FITSImage>(width, height, std::move(plane));
    // BZERO 32768 with BSCALE 1 is the FITS convention for storing unsigned 16-bit samples as
    // signed 16-bit integers.
    image->header() << fitsCard("BZERO", "32768") << fitsCard("BSCALE", "1") << fitsCard("EXPOSURE", "30.") << fitsCard("OBJECT", "'M42'");
    return image;
}

// Creates or truncates the file with the single byte "x", so later checks can tell an untouched
// file from one a save wrote.
void touch(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
    file.write("x");
}

// Gives an empty array for a file that cannot be opened, so a missing file and an empty one
// compare alike.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes a primary unit with cfitsio directly: the fixtures the reader must understand.
template <typename T>
void writeUnit(const QString &path, int bitpix, int datatype, std::vector<long> axes, std::vector<T> samples,
               const std::vector<std::pair<const char *, int>> &keys = {})
{
    // cfitsio carries status through every call and does nothing once it is nonzero, so the one
    // check after closing catches any failure; the disk-file call takes the name literally,
    // without extended-name syntax.
    fitsfile *file = nullptr;
    int status = 0;
    fits_create_diskfile(&file, QFile::encodeName(path).constData(), &status);
    fits_create_img(file, bitpix, int(axes.size()), axes.data(), &status);
    for (const auto &[keyword, value] : keys) {
        int v = value;
        // Each key becomes an integer card with no comment.
        fits_write_key(file, TINT, keyword, &v, nullptr, &status);
    }
    // Writing starts at the first pixel; datatype names the C type of the samples, which cfitsio
    // converts to the unit's bitpix.
    fits_write_img(file, datatype, 1, LONGLONG(samples.size()), samples.data(), &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0) << qPrintable(path);
}

// Each test gets its own temporary folder, which QTemporaryDir deletes with the fixture.
class FITSImageFile : public ::testing::Test {
protected:
    QString at(const QString &name) const { return folder.filePath(name); }
    /// Everything in the folder, hidden files and folders included.
    QStringList entries() const
    {
        // Hidden and system entries are listed too, so a leftover dot-named private folder shows
        // up in comparisons.
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    QTemporaryDir folder;
};

} // namespace

TEST_F(FITSImageFile, CameraFrameRoundTripsEverySampleAndItsCards)
{
    auto frame = cameraFrame();
    frame->setBayerOffsetX(1);
    frame->setBayerOffsetY(0);
    // The name is free and replace is false, so the requested path itself comes back.
    auto written = frame->saveTo(at("frame.fits"), false);
    ASSERT_EQ(written, at("frame.fits"));

    auto loaded = FITSImage::initWithPath(at("frame.fits"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->width(), 4.0);
    EXPECT_EQ(loaded->height(), 3.0);
    EXPECT_EQ(loaded->depth(), 16.0);
    ASSERT_NE(loaded->gray(), nullptr);
    EXPECT_TRUE(std::equal(frame->gray(), frame->gray() + 12, loaded->gray()));
    EXPECT_EQ(loaded->path(), at("frame.fits"));
    EXPECT_EQ(loaded->exposure(), 30.0);
    EXPECT_EQ(loaded->bayerOffsetX(), 1);
    EXPECT_EQ(loaded->bayerOffsetY(), 0);
    // Samples are 0, 1000, ..., 10000 and then 65535; taking indices 0, 3, 6 and 9 gives 0, 3000,
    // 6000 and 9000, so max is 9000.
    EXPECT_EQ(loaded->max(), 9000.0) << "statistics computed (every third sample)";
    // The offset set before saving is written as an XBAYROFF card carrying that comment.
    EXPECT_EQ(loaded->header().filter(QRegularExpression("^XBAYROFF=\\s+1 / Bayer Mask Offset")).size(), 1);

    // Stored integer = sample - 32768.
    fitsfile *file = nullptr;
    int status = 0;
    fits_open_diskfile(&file, QFile::encodeName(at("frame.fits")).constData(), READONLY, &status);
    // Scale 1 and zero 0 make cfitsio return the stored integers as they are instead of adding
    // BZERO.
    fits_set_bscale(file, 1.0, 0.0, &status);
    short stored[12];
    int anyNull = 0;
    fits_read_img(file, TSHORT, 1, 12, nullptr, stored, &anyNull, &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);
    // 65535 - 32768 = 32767 and 0 - 32768 = -32768.
    EXPECT_EQ(stored[11], 32767);
    EXPECT_EQ(stored[0], -32768);

    // Saving what was read does not repeat the scaling or the Bayer cards.
    auto again = loaded->saveTo(at("again.fits"), false);
    ASSERT_TRUE(again);
    auto reloaded = FITSImage::initWithPath(*again);
    ASSERT_TRUE(reloaded);
    // The loaded header already holds these cards, so a second save must keep exactly one of each.
    for (const char *keyword : {"BZERO", "BSCALE", "XBAYROFF", "YBAYROFF"})
        EXPECT_EQ(reloaded->header().filter(QRegularExpression(QStringLiteral("^%1\\s*=").arg(keyword))).size(), 1) << keyword;
    EXPECT_TRUE(std::equal(frame->gray(), frame->gray() + 12, reloaded->gray()));
}

TEST_F(FITSImageFile, FrameWithoutScalingCardsKeepsSamplesAbove32767)
{
    FITSImage image(3, 1, {0, 40000, 65535});
    // The header says no offset and carries a BLANK value and a checksum; samples above 32767 must
    // still read back exactly, and BLANK and CHECKSUM must be gone.
    image.header() << fitsCard("BZERO", "0") << fitsCard("BSCALE", "1") << fitsCard("BLANK", "-32768") << fitsCard("CHECKSUM", "'0000'");
    auto written = image.saveTo(at("bitmap.fits"), false);
    ASSERT_TRUE(written);
    auto loaded = FITSImage::initWithPath(*written);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->gray()[1], 40000);
    EXPECT_EQ(loaded->gray()[2], 65535);
    EXPECT_TRUE(loaded->header().filter(QRegularExpression("^(BLANK|CHECKSUM)")).isEmpty());
}

TEST_F(FITSImageFile, ColourImageHasThreeAxesAndReadsBackAsThreePlanes)
{
    FITSImage image(2, 1, {1, 2}, {300, 400}, {65535, 0});
    auto written = image.saveTo(at("colour.fits"), false);
    ASSERT_TRUE(written);
    auto loaded = FITSImage::initWithPath(*written);
    ASSERT_TRUE(loaded);
    // Colour is written as one three-axis unit, NAXIS = 3 and NAXIS3 = 3, one slice a plane.
    EXPECT_EQ(loaded->header().filter(QRegularExpression("^NAXIS\\s*=\\s+3 ")).size(), 1);
    EXPECT_EQ(loaded->header().filter(QRegularExpression("^NAXIS3\\s*=\\s+3 ")).size(), 1);
    ASSERT_TRUE(loaded->hasColour());
    EXPECT_EQ(loaded->gray(), nullptr);
    // Depth counts 16 bits for each of the three planes, 48 in all.
    EXPECT_EQ(loaded->depth(), 48.0);
    EXPECT_EQ(loaded->red()[1], 2);
    EXPECT_EQ(loaded->green()[0], 300);
    EXPECT_EQ(loaded->blue()[0], 65535);

    // A debayered frame holds its gray plane beside the colour planes: the gray plane is saved.
    FITSImage debayered(2, 2, {10, 20, 30, 40});
    debayered.setMaskType(0);
    debayered.setBayerOffsetX(0);
    debayered.setBayerOffsetY(0);
    debayered.debayer();
    ASSERT_TRUE(debayered.hasColour());
    written = debayered.saveTo(at("debayered.fits"), false);
    ASSERT_TRUE(written);
    loaded = FITSImage::initWithPath(*written);
    ASSERT_TRUE(loaded);
    // The reloaded file holds only the gray plane: the colour planes were not written.
    EXPECT_FALSE(loaded->hasColour());
    ASSERT_NE(loaded->gray(), nullptr);
    EXPECT_EQ(std::vector<uint16_t>(loaded->gray(), loaded->gray() + 4), (std::vector<uint16_t>{10, 20, 30, 40}));
}

TEST_F(FITSImageFile, NeverOverwritesWithoutReplace)
{
    auto frame = cameraFrame();
    touch(at("a.fits"));
    touch(at("a-001.fits"));
    // a.fits and a-001.fits both exist, so the first free numbered name, a-002.fits, is used and
    // a.fits keeps its byte.
    EXPECT_EQ(frame->saveTo(at("a.fits"), false), at("a-002.fits"));
    EXPECT_EQ(contents(at("a.fits")), "x");

    touch(at("b.fit"));
    // Numbered names always end in .fits, even when the requested name ended in .fit.
    EXPECT_EQ(frame->saveTo(at("b.fit"), false), at("b-001.fits")) << "numbered names end in .fits";

    touch(at("c.fits.gz"));
    // c.fits.gz counts as a copy of c.fits, so the numbered name is chosen.
    EXPECT_EQ(frame->saveTo(at("c.fits"), false), at("c-001.fits")) << "a compressed copy counts as existing";

    touch(at("full.fits"));
    // With full.fits and full-001 to full-099 all taken, no numbered name is left, so the save
    // fails.
    for (int n = 1; n <= 99; ++n)
        touch(at(QStringLiteral("full-%1.fits").arg(n, 3, 10, QLatin1Char('0'))));
    EXPECT_FALSE(frame->saveTo(at("full.fits"), false));
    // Still 100 entries, the base name and 99 numbered ones, and full-099 keeps its byte: nothing
    // was written.
    EXPECT_EQ(QDir(folder.path()).entryList({"full*"}, QDir::Files).size(), 100);
    EXPECT_EQ(contents(at("full-099.fits")), "x");

    // With replace true the existing a.fits is written over and the requested name returned.
    EXPECT_EQ(frame->saveTo(at("a.fits"), true), at("a.fits"));
    auto replaced = FITSImage::initWithPath(at("a.fits"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->gray()[11], 65535);
}

TEST_F(FITSImageFile, OriginalFileGoesBesideTheFileWrittenAndNeverOverwrites)
{
    QDir(folder.path()).mkdir("x");
    auto frame = cameraFrame();
    frame->setRawImage("raw bytes");
    frame->setRawImageFileType(".CR2");
    // The original goes beside the FITS file, with the same base name and the camera's extension.
    EXPECT_EQ(frame->saveTo(at("x/frame_001.fits"), false), at("x/frame_001.fits"));
    EXPECT_EQ(contents(at("x/frame_001.CR2")), "raw bytes");

    // The second save finds frame_001.fits taken and moves both files to the -001 name.
    EXPECT_EQ(frame->saveTo(at("x/frame_001.fits"), false), at("x/frame_001-001.fits"));
    EXPECT_EQ(contents(at("x/frame_001-001.CR2")), "raw bytes");

    // Only the original name is taken: the next name whose both files are free is used.
    touch(at("x/frame_002.CR2"));
    EXPECT_EQ(frame->saveTo(at("x/frame_002.fits"), false), at("x/frame_002-001.fits"));
    // The user's file at the original's name keeps its byte, and nothing is written at the FITS
    // name.
    EXPECT_EQ(contents(at("x/frame_002.CR2")), "x");
    EXPECT_FALSE(QFile::exists(at("x/frame_002.fits")));
    EXPECT_EQ(contents(at("x/frame_002-001.CR2")), "raw bytes");

    // The extension comes from the camera: it never leads out of the folder.
    frame->setRawImageFileType("/../../escape");
    // Only the part after the last separator is used as extension, so the file is frame_003.escape
    // in the same folder.
    EXPECT_EQ(frame->saveTo(at("x/frame_003.fits"), false), at("x/frame_003.fits"));
    EXPECT_EQ(contents(at("x/frame_003.escape")), "raw bytes");
    EXPECT_FALSE(QFile::exists(QDir(folder.path()).filePath("../escape")));
}

TEST_F(FITSImageFile, FailedWritesLeaveNothingBehind)
{
    FITSImage none;
    // A default-constructed image has no planes, so there is nothing to write.
    EXPECT_FALSE(none.saveTo(at("none.fits"), false)) << "no planes";
    // The target folder does not exist, and the save fails without making it.
    EXPECT_FALSE(cameraFrame()->saveTo(at("missing/folder/a.fits"), false));

    // 200 x 200 samples at 2 bytes are 80000 bytes, four times the 20000-byte limit set below.
    auto big = cameraFrame(200, 200);   // 80 kB of samples
    {
        // The limit holds only within this block, so the checks after it are not cut short.
        const testkit::ScopedFileSizeLimit limit(20000);
        EXPECT_FALSE(big->saveTo(at("full-disk.fits"), false));
    }
    EXPECT_FALSE(QFile::exists(at("full-disk.fits")));

    auto small = cameraFrame();
    // The small FITS file fits under the limit but the 100000-byte original does not, so the pair
    // fails on its second file.
    small->setRawImage(QByteArray(100000, 'r'));
    small->setRawImageFileType(".NEF");
    {
        const testkit::ScopedFileSizeLimit limit(20000);
        EXPECT_FALSE(small->saveTo(at("half.fits"), false));
    }
    EXPECT_FALSE(QFile::exists(at("half.fits"))) << "FITS and original are written both or neither";
    EXPECT_FALSE(QFile::exists(at("half.NEF")));
    // Not even a hidden staging folder remains in the directory.
    EXPECT_EQ(entries(), QStringList()) << "no private file or folder left";
}

// A save killed halfway leaves its private folder; the next save in that folder clears such folders away,
// but never one a running save may still use, nor anything that only looks like one.
TEST_F(FITSImageFile, PrivateFoldersOfInterruptedSavesAreRemovedByTheNextSave)
{
    QTemporaryDir elsewhere;
    // Sets both access and change times of the path itself, not of a link's target, to that many
    // seconds before now.
    const auto age = [](const QString &path, int seconds) {
        const timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0) << qPrintable(path);
    };
    // The files a save's staging folder holds in these cases: the frame and the original.
    const QStringList staged{"frame.fits", "original"};
    // A folder of the given name holding these files, all last changed that many seconds ago but for the
    // first file, changed `firstAge` ago.
    const auto leftover = [&](const QString &path, const QStringList &files, int folderAge, int firstAge) {
        ASSERT_TRUE(QDir().mkpath(path));
        for (const QString &file : files) {
            touch(path + '/' + file);
            age(path + '/' + file, file == files.first() ? firstAge : folderAge);
        }
        // The folder's time is set last, because making files inside it changes it.
        age(path, folderAge);
    };
    constexpr int hours = 3600;
    struct Case {
        const char *name;
        QStringList files;
        std::function<void()> make;
        bool kept;
    };
    // Builds a case whose folder and every file in it are ten hours old.
    const auto staleFolder = [&](const char *name, const QStringList &files) {
        return [&, name, files] { leftover(at(name), files, 10 * hours, 10 * hours); };
    };
    // Two folders should go: a staged pair two hours old and an empty folder ten hours old. The
    // rest must stay: one ten seconds old, one whose file was changed just now, one named unlike a
    // save's folder, ones holding files a save never stages, and a link.
    const Case cases[] = {
        {".Queltvor-a1B2c3", staged, [&] { leftover(at(".Queltvor-a1B2c3"), staged, 2 * hours, 2 * hours); }, false},
        {".Queltvor-Empty4", {}, staleFolder(".Queltvor-Empty4", {}), false},
        {".Queltvor-Fresh1", staged, [&] { leftover(at(".Queltvor-Fresh1"), staged, 10, 10); }, true},
        // An old folder whose frame is being written right now.
        {".Queltvor-Busy22", staged, [&] { leftover(at(".Queltvor-Busy22"), staged, 2 * hours, 0); }, true},
        {".Queltvor-notes", staged, [&] { leftover(at(".Queltvor-notes"), staged, 2 * hours, 2 * hours); }, true},
        // A user's own folders named like a save's: only what a save stages goes.
        {".Queltvor-backup", {"M31_001.fits", "M31_002.fits", "M31_003.fits"},
         staleFolder(".Queltvor-backup", {"M31_001.fits", "M31_002.fits", "M31_003.fits"}), true},
        {".Queltvor-darks1", {"README.txt", "dark_001.fits"}, staleFolder(".Queltvor-darks1", {"README.txt", "dark_001.fits"}), true},
        {".Queltvor-Mixed5", {"frame.fits", "notes.txt", "original"},
         staleFolder(".Queltvor-Mixed5", {"frame.fits", "notes.txt", "original"}), true},
        {".Queltvor-Link33",
         {},
         [&] {
             // The stale-looking folder is made in another directory, and only a symbolic link to
             // it is put in this folder.
             leftover(elsewhere.filePath(".Queltvor-Else44"), staged, 2 * hours, 2 * hours);
             ASSERT_TRUE(QFile::link(elsewhere.filePath(".Queltvor-Else44"), at(".Queltvor-Link33")));
         },
         true},
    };
    // ASSERT_NO_FATAL_FAILURE stops the test if any fixture's own assertions failed.
    for (const Case &c : cases)
        ASSERT_NO_FATAL_FAILURE(c.make());

    testkit::LogRecorder log;
    // A save to a new name in the folder is what clears the stale folders.
    ASSERT_EQ(cameraFrame()->saveTo(at("next.fits"), false), at("next.fits"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // exists follows links, so isSymLink is checked too to count the link itself as present.
        EXPECT_EQ(QFileInfo::exists(at(c.name)) || QFileInfo(at(c.name)).isSymLink(), c.kept);
        if (c.kept && !c.files.isEmpty()) {
            // A kept folder must hold exactly its files: nothing was deleted out of it.
            EXPECT_EQ(QDir(at(c.name)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), c.files)
                << "kept whole";
        }
    }
    EXPECT_EQ(QDir(elsewhere.filePath(".Queltvor-Else44")).entryList(QDir::Files, QDir::Name), staged) << "a link is never followed";
    // One warning for each of the two folders removed.
    EXPECT_EQ(log.linesContaining("left behind by an interrupted write").size(), 2);
}

TEST_F(FITSImageFile, NamesAreTakenLiterallyAndMayBeNonAscii)
{
    QDir(folder.path()).mkdir(QStringLiteral("józef"));
    // Spaces, brackets, a leading "!" and non-ASCII letters are all special in cfitsio names or
    // encodings; each must become a file of exactly that name.
    const QStringList names{"M42 (Orion).fits", "x[1]", "x[1].fits", "!bang.fits", "józef/Ωmega.fits", "a+b-c.fits"};
    auto frame = cameraFrame();
    for (const QString &name : names) {
        auto written = frame->saveTo(at(name), false);
        ASSERT_EQ(written, at(name)) << qPrintable(name);
        ASSERT_TRUE(QFile::exists(at(name))) << qPrintable(name);
        auto loaded = FITSImage::initWithPath(at(name));
        ASSERT_TRUE(loaded) << qPrintable(name);
        EXPECT_EQ(loaded->gray()[11], 65535) << qPrintable(name);
        EXPECT_EQ(loaded->path(), at(name));
    }
    EXPECT_FALSE(FITSImage::initWithPath(at("absent.fits")));
    // A bracket suffix on a missing file does not make the path loadable.
    EXPECT_FALSE(FITSImage::initWithPath(at("absent.fits[1]")));
}

TEST_F(FITSImageFile, RelativeNamesCfitsioWouldReadAsSyntaxNameTheFileItself)
{
    // cfitsio expands a leading "~" (and crashes on it), drops leading blanks and reads "-" as a stream.
    const QString saved = QDir::currentPath();
    // Working from inside the folder keeps the names relative, the form in which cfitsio would
    // read them as syntax.
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    const QStringList names{"~tilde.fits", " lead space.fits", "trail space.fits ", "-", "!bang.fits", "./dot.fits"};
    auto frame = cameraFrame();
    for (const QString &name : names) {
        for (bool replace : {false, true}) {
            // Replace false on a free name and then replace true over the file just written both
            // return the name as given.
            EXPECT_EQ(frame->saveTo(name, replace), name) << qPrintable(name) << " replace " << replace;
            EXPECT_TRUE(QFileInfo::exists(at(name))) << qPrintable(name);
            auto loaded = FITSImage::initWithPath(name);
            ASSERT_TRUE(loaded) << qPrintable(name);
            EXPECT_EQ(loaded->gray()[11], 65535) << qPrintable(name);
        }
    }
    // An empty path is refused for both saving and loading.
    EXPECT_FALSE(frame->saveTo(QString(), false)) << "an empty name is no name";
    EXPECT_FALSE(FITSImage::initWithPath(QString()));
    // One entry for each name: the two saves of each name made no numbered copies or other files.
    EXPECT_EQ(entries().size(), names.size()) << "nothing else written";
    QDir::setCurrent(saved);
}

TEST_F(FITSImageFile, ReplaceKeepsTheOldFilesUntilTheNewOnesAreWhole)
{
    auto old = cameraFrame();
    old->setRawImage("old original");
    old->setRawImageFileType(".NEF");
    ASSERT_TRUE(old->saveTo(at("frame.fits"), false));
    // The old bytes are kept to prove the failed replaces below leave them as they were.
    const QByteArray oldFits = contents(at("frame.fits"));

    auto big = cameraFrame(200, 200);   // 80 kB of samples
    auto bigOriginal = cameraFrame();
    bigOriginal->setRawImage(QByteArray(100000, 'r'));
    bigOriginal->setRawImageFileType(".NEF");
    // Both saves fail under the limit, one for its large FITS file, the other for its 100000-byte
    // original.
    for (const auto &frame : {big, bigOriginal}) {
        const testkit::ScopedFileSizeLimit limit(20000);   // a nearly full disk
        EXPECT_FALSE(frame->saveTo(at("frame.fits"), true));
    }
    EXPECT_EQ(contents(at("frame.fits")), oldFits);
    EXPECT_EQ(contents(at("frame.NEF")), "old original");
    // Only the old pair remains: neither failed save left a staged or partial file.
    EXPECT_EQ(entries(), (QStringList{"frame.NEF", "frame.fits"})) << "no new file left behind";

    bigOriginal->setRawImage("new original");
    // With room to write, replace puts the new original over the old one at the same name.
    ASSERT_EQ(bigOriginal->saveTo(at("frame.fits"), true), at("frame.fits"));
    EXPECT_EQ(contents(at("frame.NEF")), "new original");
    ASSERT_EQ(big->saveTo(at("frame.fits"), true), at("frame.fits"));
    auto replaced = FITSImage::initWithPath(at("frame.fits"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->width(), 200.0);
    // After both replaces only the one pair exists, with no staging leftovers.
    EXPECT_EQ(entries(), (QStringList{"frame.NEF", "frame.fits"}));
}

// cfitsio does not report a failure of the last writes it makes when it closes the file: a disk
// that fills within the last blocks leaves a short file that must not count as saved.
TEST_F(FITSImageFile, FileCutShortByAFullDiskIsNotSaved)
{
    auto frame = cameraFrame(200, 200);   // 80 kB of samples
    ASSERT_TRUE(frame->saveTo(at("whole.fits"), false));
    const qint64 whole = QFileInfo(at("whole.fits")).size();
    // FITS files are written in whole 2880-byte blocks, so the full size is a multiple of 2880.
    ASSERT_EQ(whole % 2880, 0);
    // Only the size was needed; the file is removed so it does not count among the entries
    // compared below.
    ASSERT_TRUE(QFile::remove(at("whole.fits")));

    auto old = cameraFrame();
    old->setRawImage("old original");
    old->setRawImageFileType(".NEF");
    ASSERT_TRUE(old->saveTo(at("frame.fits"), false));
    const QByteArray oldFits = contents(at("frame.fits"));
    // The entries before the failing saves, against which each failed save is checked.
    const QStringList before = entries();

    // Short of the padding's last byte, within the padding, short of the last samples, most of a block short.
    for (const qint64 cut : {1, 100, 520, 1520, 2780}) {
        for (const bool original : {false, true}) {
            for (const bool replace : {false, true}) {
                SCOPED_TRACE(testing::Message() << whole - cut << " bytes, original " << original << ", replace " << replace);
                frame->setRawImage(original ? QByteArray("raw bytes") : QByteArray());
                frame->setRawImageFileType(".NEF");
                {
                    // The size limit stops the file just short of its full length; active()
                    // confirms the limit was applied.
                    const testkit::ScopedFileSizeLimit fullDisk(rlim_t(whole - cut));
                    ASSERT_TRUE(fullDisk.active());
                    // Replace targets the old frame.fits, and no replace a new name; both must
                    // fail.
                    EXPECT_FALSE(frame->saveTo(at(replace ? "frame.fits" : "new.fits"), replace));
                }
                EXPECT_EQ(entries(), before) << "no file is left, nor its original, nor a private folder";
                EXPECT_TRUE(contents(at("frame.fits")) == oldFits) << "the old file is untouched";
                EXPECT_EQ(contents(at("frame.NEF")), "old original");
            }
        }
    }

    // A disk with just room for the whole file takes it.
    {
        // A limit equal to the whole size lets the save through, so only a short file is refused.
        const testkit::ScopedFileSizeLimit fullDisk{rlim_t(whole)};
        EXPECT_EQ(frame->saveTo(at("frame.fits"), true), at("frame.fits"));
    }
    auto saved = FITSImage::initWithPath(at("frame.fits"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(std::equal(frame->gray(), frame->gray() + 200 * 200, saved->gray()));
}

// A name stat calls free may still be taken when the finished file is moved to it (a file made
// meanwhile; here a dangling link, which stat sees through): the pair goes to the next free name.
TEST_F(FITSImageFile, NameTakenWhenTheFileIsMovedThereGoesToTheNextFreeName)
{
    const struct {
        const char *link;
        bool original;
        QString written;
    } cases[] = {
        {"a.fits", false, "a-001.fits"},
        {"b.fits", true, "b-001.fits"},
        {"c.CR2", true, "c-001.fits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        // A dangling link: stat through it finds nothing, so the name looks free, yet a name is
        // there.
        ASSERT_EQ(::symlink("nowhere", QFile::encodeName(at(c.link)).constData()), 0);
        auto frame = cameraFrame();
        if (c.original) {
            frame->setRawImage("raw bytes");
            frame->setRawImageFileType(".CR2");
        }
        // The stem is the link's first letter, so the save asks for a.fits, b.fits or c.fits.
        const QString stem = QString::fromLatin1(c.link).left(1);
        // For c the link holds the original's name c.CR2, not the FITS name, and the pair still
        // moves to -001.
        EXPECT_EQ(frame->saveTo(at(stem + ".fits"), false), at(c.written));
        EXPECT_EQ(QFileInfo(at(c.link)).symLinkTarget(), at("nowhere")) << "the link is left as it was";
        // Nothing was written through the link to its target.
        EXPECT_FALSE(QFileInfo::exists(at("nowhere")));
        auto loaded = FITSImage::initWithPath(at(c.written));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->gray()[11], 65535);
        if (c.original) {
            EXPECT_EQ(contents(at(stem + "-001.CR2")), "raw bytes");
        }
    }
    // Every link is still in place beside the numbered pairs, and no original stayed at the base
    // name.
    EXPECT_EQ(entries(), (QStringList{"a-001.fits", "a.fits", "b-001.CR2", "b-001.fits", "b.fits", "c-001.CR2", "c-001.fits", "c.CR2"}))
        << "the original did not stay at the name the FITS file could not take";
}

TEST_F(FITSImageFile, CardsAreWrittenAsLegalFITS)
{
    auto frame = cameraFrame();
    // The header gains a non-ASCII value, an unclosed string, an illegal keyword, a value too long
    // for a card, doubled and single quotes, and a commentary card.
    frame->header() << fitsCard("OBSERVER", "'Józef'") << fitsCard("BROKEN", "'no closing quote")
                    << fitsCard("bad key!", "1") << fitsCard("LONG", "'" + QString(100, 'a'))
                    << fitsCard("QUOTE", "'it''s' / doubled") << fitsCard("UNQUOTE", "'it's'")
                    << QStringLiteral("COMMENT   taken as it is");
    auto written = frame->saveTo(at("cards.fits"), false);
    ASSERT_TRUE(written);
    auto loaded = FITSImage::initWithPath(*written);
    ASSERT_TRUE(loaded);
    const QStringList &header = loaded->header();
    // The non-ASCII letter is written as "?".
    EXPECT_EQ(header.filter(QRegularExpression("^OBSERVER= 'J\\?zef'")).size(), 1);
    // Cards that cannot be written as legal FITS are dropped.
    EXPECT_TRUE(header.filter(QRegularExpression("^(BROKEN|bad|LONG|UNQUOTE)")).isEmpty());
    EXPECT_EQ(header.filter(QRegularExpression("^QUOTE   = 'it''s' / doubled")).size(), 1);
    EXPECT_EQ(header.filter("COMMENT   taken as it is").size(), 1);
    // Every card read back is exactly 80 characters.
    for (const QString &line : header)
        EXPECT_EQ(line.size(), 80) << qPrintable(line);
}

TEST_F(FITSImageFile, ReadsEveryDepthTheWayTheFileStoresIt)
{
    writeUnit<uint8_t>(at("byte.fits"), BYTE_IMG, TBYTE, {3, 1}, {0, 128, 255});
    writeUnit<float>(at("float.fits"), FLOAT_IMG, TFLOAT, {4, 1},
                     {-5.0f, 1000.0f, 497.5f, std::numeric_limits<float>::quiet_NaN()});
    writeUnit<int32_t>(at("long.fits"), LONG_IMG, TINT, {3, 1}, {-100000, 0, 100000});
    writeUnit<double>(at("flat.fits"), DOUBLE_IMG, TDOUBLE, {2, 1}, {7.5, 7.5});
    // A 1 x 1 unit with three planes whose BAYOFFX and BAYOFFY cards the reader takes as its Bayer
    // offsets.
    writeUnit<int16_t>(at("cube.fits"), SHORT_IMG, TSHORT, {1, 1, 3}, {1, 2, 3}, {{"BAYOFFX", 1}, {"BAYOFFY", 1}});
    // A unit with a single axis.
    writeUnit<int16_t>(at("line.fits"), SHORT_IMG, TSHORT, {3}, {1, 2, 3});
    // Signed 8- and 16-bit units, as calibration programs write them, and their unsigned twins.
    writeUnit<int16_t>(at("signed.fits"), SHORT_IMG, TSHORT, {3, 1}, {-100, 0, 100});
    writeUnit<int8_t>(at("sbyte.fits"), SBYTE_IMG, TSBYTE, {3, 1}, {-128, 0, 127});
    writeUnit<int16_t>(at("positive.fits"), SHORT_IMG, TSHORT, {3, 1}, {0, 5, 30000});
    writeUnit<uint16_t>(at("ushort.fits"), USHORT_IMG, TUSHORT, {3, 1}, {0, 40000, 65535});
    writeUnit<int16_t>(at("stack.fits"), SHORT_IMG, TSHORT, {3, 1, 1}, {4, 5, 6});

    struct Case {
        const char *name;
        double depth;
        std::vector<uint16_t> samples;
    };
    // Units with negative samples are stretched from minimum to maximum over 0..65535: float -5
    // gives 0, 1000 gives 65535, (497.5 + 5) / 1005 = 0.5 gives 32767, NaN gives 0, and sbyte 0
    // gives 65535 * 128 / 255 = 32896. Bytes and nonnegative shorts keep their values, and the
    // flat unit with no spread reads as 0.
    const std::vector<Case> cases{
        {"byte.fits", 8, {0, 128, 255}},
        {"float.fits", -32, {0, 65535, 32767, 0}},
        {"long.fits", 32, {0, 32767, 65535}},
        {"flat.fits", -64, {0, 0}},
        {"signed.fits", 16, {0, 32767, 65535}},
        {"sbyte.fits", 8, {0, 32896, 65535}},
        {"positive.fits", 16, {0, 5, 30000}},
        {"ushort.fits", 16, {0, 40000, 65535}},
        {"stack.fits", 16, {4, 5, 6}},
    };
    for (const Case &c : cases) {
        auto image = FITSImage::initWithPath(at(c.name));
        ASSERT_TRUE(image) << c.name;
        // Depth is BITPIX as stored, negative for floating point.
        EXPECT_EQ(image->depth(), c.depth) << c.name;
        ASSERT_NE(image->gray(), nullptr) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(image->gray(), image->gray() + c.samples.size()), c.samples) << c.name;
    }
    auto cube = FITSImage::initWithPath(at("cube.fits"));
    ASSERT_TRUE(cube);
    ASSERT_TRUE(cube->hasColour());
    EXPECT_EQ(cube->blue()[0], 3);
    EXPECT_EQ(cube->bayerOffsetX(), 1);
    EXPECT_EQ(cube->bayerOffsetY(), 1);

    // A signed colour unit is scaled over its three planes together.
    writeUnit<int16_t>(at("signed-cube.fits"), SHORT_IMG, TSHORT, {1, 1, 3}, {0, -10, 10});
    auto signedCube = FITSImage::initWithPath(at("signed-cube.fits"));
    ASSERT_TRUE(signedCube && signedCube->hasColour());
    EXPECT_EQ(signedCube->red()[0], 32767);
    EXPECT_EQ(signedCube->green()[0], 0);
    EXPECT_EQ(signedCube->blue()[0], 65535);

    auto line = FITSImage::initWithPath(at("line.fits"));
    ASSERT_TRUE(line) << "a unit without two or three axes still loads";
    // The unit opens, but yields no planes.
    EXPECT_FALSE(line->hasPlanes());
}

namespace {

// A primary unit of 16-bit samples whose header claims the size but whose data holds one block.
void writeClaim(const QString &path, const char *width, const char *height)
{
    QByteArray header;
    for (const QByteArray &card : {QByteArray("SIMPLE  =                    T"), QByteArray("BITPIX  =                   16"),
                                   QByteArray("NAXIS   =                    2"), "NAXIS1  = " + QByteArray(width).rightJustified(20),
                                   "NAXIS2  = " + QByteArray(height).rightJustified(20), QByteArray("END")})
        header += card.leftJustified(80, ' ');
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The header is padded to one 2880-byte block and followed by a single block of zero data, far
    // fewer bytes than the claimed size needs.
    file.write(header.leftJustified(2880, ' ') + QByteArray(2880, '\0'));
}

} // namespace

TEST_F(FITSImageFile, HeaderThatClaimsMoreSamplesThanTheFileHoldsReadsNoPlanes)
{
    // A peer's file may claim any size: 20000 x 20000 samples would be 800 MB a plane.
    writeClaim(at("claims.fits"), "20000", "20000");
    auto image = FITSImage::initWithPath(at("claims.fits"));
    // The header loads, but the planes are not read because the file is too short for them.
    ASSERT_TRUE(image) << "the header was read";
    EXPECT_FALSE(image->hasPlanes());
    EXPECT_EQ(image->header().filter(QRegularExpression("^NAXIS1  =\\s+20000")).size(), 1);

    // The same header over a unit that holds every sample reads them.
    writeUnit<int16_t>(at("whole.fits"), SHORT_IMG, TSHORT, {1440, 2}, std::vector<int16_t>(2880, 5));
    auto whole = FITSImage::initWithPath(at("whole.fits"));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->hasPlanes());
    EXPECT_EQ(whole->gray()[2879], 5);
}

TEST_F(FITSImageFile, ImageWithoutSamplesDoesNoWork)
{
    // Any of these walking the claimed size would run for hours.
    writeClaim(at("huge.fits"), "2147483647", "2147483647");
    auto image = FITSImage::initWithPath(at("huge.fits"));
    ASSERT_TRUE(image);
    ASSERT_FALSE(image->hasPlanes());
    ASSERT_EQ(image->width(), 2147483647.0);

    // A star at (100, 100) with sx 2, used to check that the star calls below leave its position
    // alone.
    auto star = FITSStar::starWithX(100, 100, 60);
    star->setSx(2);
    EXPECT_TRUE(image->findStarsWithRadius(5).empty());
    EXPECT_FALSE(image->findStar(QPointF(1000, 1000), 5));
    image->updatePosition(*star);
    image->updatePSF(*star);
    // Without samples the position is kept, while updatePSF leaves the width at 0.
    EXPECT_EQ(star->x(), 100);
    EXPECT_EQ(star->sx(), 0);
    // None of these must walk the claimed size; the checks after them show the image is neither
    // turned nor cut.
    image->scrollX(3, 4);
    image->flipVertical();
    image->flipHorizontal();
    image->rotateLeft();
    image->blur(3);
    image->randomNoise(false);
    image->subframe(QRectF(0, 0, 1000, 1000));
    image->deinterlace();
    image->debayer();
    // The image serves as its own dark: the same size and no planes.
    image->substractDarkFrame(*image);
    image->histogram();
    EXPECT_EQ(image->width(), 2147483647.0) << "nothing turned or cut";
    EXPECT_FALSE(image->hasPlanes());
    EXPECT_EQ(image->median(), -1);
    EXPECT_FALSE(image->image());
    EXPECT_FALSE(image->imageScaledBy(0.001));
    EXPECT_FALSE(image->histogramImage());
    EXPECT_FALSE(image->bahtinovImage(QPointF(10, 10), 30, true));
    EXPECT_EQ(image->value(QPointF(1, 1)), QString());
    EXPECT_FALSE(image->saveTo(at("saved.fits"), false));
}

namespace {

// Sets a card's value in a file's raw bytes, as a damaged or crafted header would hold it.
void setCard(QByteArray &bytes, const QByteArray &keyword, const QByteArray &value)
{
    // Steps through the 80-byte cards and rewrites the first whose padded keyword matches, the
    // value right-justified in a 20-character field.
    for (qsizetype at = 0; at + 80 <= bytes.size(); at += 80) {
        if (bytes.mid(at, 8) == keyword.leftJustified(8, ' ')) {
            bytes.replace(at, 80, (keyword.leftJustified(8, ' ') + "= " + value.rightJustified(20)).leftJustified(80, ' '));
            return;
        }
    }
    // A keyword that is not found fails the test without stopping it.
    ADD_FAILURE() << keyword.constData() << " not found";
}

// A tile-compressed 4 x 4 image in one tile.
void writeCompressed(const QString &path)
{
    fitsfile *file = nullptr;
    int status = 0;
    fits_create_diskfile(&file, QFile::encodeName(path).constData(), &status);
    // RICE_1 tile compression with one 4 x 4 tile stores the image in a binary table extension
    // after an empty primary unit.
    fits_set_compression_type(file, RICE_1, &status);
    long tile[2] = {4, 4};
    fits_set_tile_dim(file, 2, tile, &status);
    long lengths[2] = {4, 4};
    fits_create_img(file, USHORT_IMG, 2, lengths, &status);
    std::vector<uint16_t> samples(16);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 4000);
    fits_write_img(file, TUSHORT, 1, 16, samples.data(), &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);
}

} // namespace

TEST_F(FITSImageFile, TileCompressedUnitClaimingAHugeSizeLoadsNothing)
{
    writeCompressed(at("small.fz"));
    auto small = FITSImage::initWithPath(at("small.fz"));
    ASSERT_TRUE(small && small->hasPlanes()) << "the image in the first extension is read";
    EXPECT_EQ(small->gray()[15], 60000);

    QFile file(at("small.fz"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    // The claims stay consistent: one tile of the claimed size.
    const std::vector<std::pair<QByteArray, QByteArray>> claims{{"2147483647", "2147483647"}, {"65536", "32769"}};
    for (const auto &[width, height] : claims) {
        QByteArray crafted = original;
        // ZNAXISn give the image size and ZTILEn the tile size; setting both keeps one tile
        // covering the whole claimed image. 65536 x 32769 = 2147549184 samples, just past 2^31 -
        // 1.
        for (const char *keyword : {"ZNAXIS1", "ZTILE1"})
            setCard(crafted, keyword, width);
        for (const char *keyword : {"ZNAXIS2", "ZTILE2"})
            setCard(crafted, keyword, height);
        const QString path = at(QStringLiteral("huge-%1.fz").arg(QString::fromLatin1(width)));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(crafted);
        out.close();

        testkit::LogRecorder log;
        // The load is refused, and exactly one log line gives memory as the reason.
        EXPECT_FALSE(FITSImage::initWithPath(path)) << width.constData();
        EXPECT_EQ(log.linesContaining("more than memory holds").size(), 1) << qPrintable(log.lines().join('\n'));
    }
}

TEST_F(FITSImageFile, FileWithAnEmptyPrimaryUnitShowsItsFirstImage)
{
    // Primary unit without samples, a table, an empty image, then the image.
    fitsfile *file = nullptr;
    int status = 0;
    fits_create_diskfile(&file, QFile::encodeName(at("extension.fits")).constData(), &status);
    // A primary unit with no axes, a binary table with no rows, an image with no axes, then the 2
    // x 1 x 1 image.
    fits_create_img(file, SHORT_IMG, 0, nullptr, &status);
    char *names[] = {const_cast<char *>("NAME")};
    char *forms[] = {const_cast<char *>("A8")};
    fits_create_tbl(file, BINARY_TBL, 0, 1, names, forms, nullptr, "T", &status);
    fits_create_img(file, SHORT_IMG, 0, nullptr, &status);
    long lengths[3] = {2, 1, 1};
    fits_create_img(file, SHORT_IMG, 3, lengths, &status);
    short samples[2] = {7, 8};
    fits_write_img(file, TSHORT, 1, 2, samples, &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);

    // With no unit given, the first unit that holds samples, unit 3, is shown.
    auto image = FITSImage::initWithPath(at("extension.fits"));
    ASSERT_TRUE(image && image->hasPlanes());
    EXPECT_EQ(image->width(), 2.0);
    EXPECT_EQ(image->gray()[1], 8);
    // The count covers every unit in the file, four here.
    EXPECT_EQ(image->hduCount(), 4);
    EXPECT_EQ(image->header().filter(QRegularExpression("^XTENSION= 'IMAGE")).size(), 1);

    // With an explicit selector the unit is opened even when it has no samples.
    auto primary = FITSImage::initWithPath(at("extension.fits[0]"));
    ASSERT_TRUE(primary) << "an explicit unit is opened as it is";
    EXPECT_FALSE(primary->hasPlanes());
    auto empty = FITSImage::initWithPath(at("extension.fits[2]"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->hasPlanes());
}

namespace {

// A gray primary unit followed by an ASCII table (unit 1) and an image extension (unit 2).
void writeThreeUnits(const QString &path)
{
    fitsfile *file = nullptr;
    int status = 0;
    fits_create_diskfile(&file, QFile::encodeName(path).constData(), &status);
    long primary[2] = {2, 1};
    fits_create_img(file, SHORT_IMG, 2, primary, &status);
    short primarySamples[2] = {10, 20};
    fits_write_img(file, TSHORT, 1, 2, primarySamples, &status);

    char *names[] = {const_cast<char *>("NAME"), const_cast<char *>("FLUX")};
    char *forms[] = {const_cast<char *>("A8"), const_cast<char *>("F8.2")};
    // A two-row ASCII table named STARS with a text column and a fixed-point column.
    fits_create_tbl(file, ASCII_TBL, 2, 2, names, forms, nullptr, "STARS", &status);
    char *stars[] = {const_cast<char *>("Vega"), const_cast<char *>("Deneb")};
    fits_write_col(file, TSTRING, 1, 1, 1, 2, stars, &status);
    double flux[] = {1.5, 2.25};
    fits_write_col(file, TDOUBLE, 2, 1, 1, 2, flux, &status);

    // A 1 x 2 image, so its width tells it apart from the 2 x 1 primary.
    long extension[2] = {1, 2};
    fits_create_img(file, SHORT_IMG, 2, extension, &status);
    short extensionSamples[2] = {7, 8};
    fits_write_img(file, TSHORT, 1, 2, extensionSamples, &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);
}

} // namespace

TEST_F(FITSImageFile, UnitSelectorPicksTheUnitAndTheUnitTable)
{
    writeThreeUnits(at("units.fits"));
    auto primary = FITSImage::initWithPath(at("units.fits"));
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->gray()[1], 20);
    EXPECT_EQ(primary->hduCount(), 3);
    // The types of all three units, in file order.
    EXPECT_EQ(primary->hduTypes(), (std::vector<int32_t>{IMAGE_HDU, ASCII_TBL, IMAGE_HDU}));

    auto second = FITSImage::initWithPath(at("units.fits[2]"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path(), at("units.fits[2]"));
    EXPECT_EQ(second->width(), 1.0);
    EXPECT_EQ(second->gray()[1], 8);
    // An image opened through a unit selector reports only that unit, of type 0, IMAGE_HDU.
    EXPECT_EQ(second->hduCount(), 1);
    EXPECT_EQ(second->hduTypes(), std::vector<int32_t>{0});

    EXPECT_FALSE(FITSImage::initWithPath(at("units.fits[5]"))) << "no such unit";
    // The largest int as unit number is refused too.
    EXPECT_FALSE(FITSImage::initWithPath(at("units.fits[2147483647]"))) << "the largest unit number";
}

TEST_F(FITSImageFile, TableReadsHeaderNamesAndCells)
{
    writeThreeUnits(at("units.fits"));
    // The plain path and the [1] selector must both read the table in unit 1.
    for (const QString &path : {at("units.fits"), at("units.fits[1]")}) {
        FITSTable table(path);
        EXPECT_EQ(table.path(), path);
        EXPECT_EQ(table.columnCount(), 2);
        EXPECT_EQ(table.rowCount(), 2);
        EXPECT_EQ(table.names(), (QStringList{"NAME", "FLUX"}));
        EXPECT_EQ(table.data().value("NAME"), (QStringList{"Vega", "Deneb"}));
        // F8.2 cells come back as text with two decimals.
        EXPECT_EQ(table.data().value("FLUX"), (QStringList{"1.50", "2.25"}));
        EXPECT_EQ(table.header().filter(QRegularExpression("^EXTNAME = 'STARS")).size(), 1);
    }
    // A missing file gives a table with no columns and no header.
    FITSTable missing(at("absent.fits"));
    EXPECT_EQ(missing.columnCount(), 0);
    EXPECT_TRUE(missing.header().isEmpty());
    EXPECT_TRUE(FITSTable().names().isEmpty());
}

TEST_F(FITSImageFile, TableStringCellsLongerThanTheirDisplayWidthAreReadWhole)
{
    // A variable-length string column has a display width of 1, and TDISPn may claim any width:
    // neither bounds what cfitsio writes for a string cell.
    fitsfile *file = nullptr;
    int status = 0;
    fits_create_diskfile(&file, QFile::encodeName(at("strings.fits")).constData(), &status);
    fits_create_img(file, SHORT_IMG, 0, nullptr, &status);
    char *names[] = {const_cast<char *>("NOTE"), const_cast<char *>("CODE")};
    // 1PA(5000) is a variable-length string column of up to 5000 characters; 20A is fixed width,
    // and TDISP2 below claims only 3.
    char *forms[] = {const_cast<char *>("1PA(5000)"), const_cast<char *>("20A")};
    fits_create_tbl(file, BINARY_TBL, 2, 2, names, forms, nullptr, "NOTES", &status);
    fits_write_key(file, TSTRING, "TDISP2", const_cast<char *>("A3"), nullptr, &status);
    const QByteArray longNote(5000, 'z');
    char *notes[] = {const_cast<char *>("short"), const_cast<char *>(longNote.constData())};
    fits_write_col(file, TSTRING, 1, 1, 1, 1, &notes[0], &status);
    fits_write_col(file, TSTRING, 1, 2, 1, 1, &notes[1], &status);
    char *codes[] = {const_cast<char *>("abcdefghijklmnopqrst"), const_cast<char *>("x")};
    fits_write_col(file, TSTRING, 2, 1, 1, 2, codes, &status);
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);

    FITSTable table(at("strings.fits"));
    const QStringList read = table.data().value("NOTE");
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0], "short");
    // The 5000-character cell arrives whole, not cut to any display width.
    EXPECT_EQ(read[1].size(), longNote.size());
    EXPECT_EQ(read[1], QString::fromLatin1(longNote));
    // The 20-character code is read whole despite the A3 display width.
    EXPECT_EQ(table.data().value("CODE"), (QStringList{"abcdefghijklmnopqrst", "x"}));
}
