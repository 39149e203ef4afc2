/*
 * Tests the process-wide Defaults store returned by defaults(): typed getters and their fallbacks,
 * values surviving a round trip through the ini file, keys containing slashes, owner-only file
 * permissions, writes that reach disk without a call, colours, the per-version first-launch marker
 * and use from many threads. Each fixture test holds a testkit::ScopedSettings, so the shared
 * store works on a fresh file that is swapped back out when the test ends. reloadFromDisk saves
 * first, then makes the store reread that file. Most checks run both before and after such a
 * reload.
 */
#include "support/Defaults.h"

#include "EventLoop.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>

#include <thread>
#include <vector>

namespace {

class DefaultsTest : public ::testing::Test {
protected:
    // Declared before store, so the store already points at this test's empty file when the test
    // body runs; the file is restored when the fixture is destroyed.
    testkit::ScopedSettings settings;
    // A reference to the shared object, not a copy, so file switches made by ScopedSettings or
    // useFile are seen through it.
    Defaults &store = defaults();

    // Points the store elsewhere and back, so that what it reads next comes from the file.
    void reloadFromDisk()
    {
        // The values under test must be on disk before the store leaves the file, or the reads
        // after the reload would not test the file.
        ASSERT_TRUE(store.synchronize());
        testkit::ScopedSettings elsewhere;
    }

    unsigned fileMode() const
    {
        // A failed stat returns 0, so a missing file fails every 0600 check. The 07777 mask drops
        // the file-type bits and keeps the permission, setuid, setgid and sticky bits.
        struct stat status {};
        if (::stat(QFile::encodeName(settings.path()).constData(), &status) != 0)
            return 0;
        return status.st_mode & 07777;
    }
};

} // namespace

TEST_F(DefaultsTest, AbsentKeysGiveTheDefaultOrTheEmptyValue)
{
    // With no default the result is a null QString, which a later test tells apart from a stored
    // empty string.
    EXPECT_TRUE(store.stringForKey("absent").isNull());
    EXPECT_EQ(store.stringForKey("absent", "fallback"), "fallback");
    EXPECT_EQ(store.integerForKey("absent"), 0);
    EXPECT_EQ(store.integerForKey("absent", 42), 42);
    EXPECT_EQ(store.doubleForKey("absent"), 0.0);
    EXPECT_EQ(store.doubleForKey("absent", 2.5), 2.5);
    EXPECT_FALSE(store.boolForKey("absent"));
    EXPECT_TRUE(store.boolForKey("absent", true));
}

TEST_F(DefaultsTest, AStoredEmptyValueWinsOverTheDefault)
{
    // Zero, false and "" are stored on purpose, so the getters must check whether the key is
    // present, not whether its value is empty.
    store.setInteger(0, "zero");
    store.setDouble(0.0, "zeroReal");
    store.setBool(false, "no");
    store.setObject("", "empty");
    EXPECT_EQ(store.integerForKey("zero", 7), 0);
    EXPECT_EQ(store.doubleForKey("zeroReal", 7.5), 0.0);
    EXPECT_FALSE(store.boolForKey("no", true));
    EXPECT_EQ(store.stringForKey("empty", "fallback"), "");
    EXPECT_FALSE(store.stringForKey("empty").isNull());
    reloadFromDisk();
    EXPECT_EQ(store.integerForKey("zero", 7), 0);
    EXPECT_FALSE(store.boolForKey("no", true));
    EXPECT_EQ(store.stringForKey("empty", "fallback"), "");
}

TEST_F(DefaultsTest, TypedGettersReadTheStoredText)
{
    struct Case {
        const char *text;
        qint64 integer;
        double real;
        bool flag;
    };
    // Numbers are read from the leading text, skipping leading spaces and stopping at the first
    // character that does not fit. "3.75" gives integer 3 but real 3.75, and "2.5e3x" gives 2 and
    // 2500.0. A flag is true for any nonzero number such as "0.5" and for "true" or "yes" in any
    // case; other words and "" are false.
    const Case cases[] = {
        {"42", 42, 42.0, true},
        {"  -17 apples", -17, -17.0, true},
        {"3.75", 3, 3.75, true},
        {"2.5e3x", 2, 2500.0, true},
        {"0.5", 0, 0.5, true},
        {"0", 0, 0.0, false},
        {"true", 0, 0.0, true},
        {"TRUE", 0, 0.0, true},
        {"YES", 0, 0.0, true},
        {"yes", 0, 0.0, true},
        {"false", 0, 0.0, false},
        {"no", 0, 0.0, false},
        {"text", 0, 0.0, false},
        {"", 0, 0.0, false},
    };
    for (const Case &c : cases) {
        store.setObject(QString::fromUtf8(c.text), "value");
        // The default 99 cannot match any expected value, so a getter that fell back to it would
        // fail.
        EXPECT_EQ(store.integerForKey("value", 99), c.integer) << c.text;
        EXPECT_DOUBLE_EQ(store.doubleForKey("value", 99.0), c.real) << c.text;
        // The default is always the opposite of the expected flag, so only the stored text can
        // give the right answer.
        EXPECT_EQ(store.boolForKey("value", !c.flag), c.flag) << c.text;
    }
}

TEST_F(DefaultsTest, SettersRoundTripThroughTheFile)
{
    // -(2^53 + 1) is not exactly representable as a double, so it survives only if stored and read
    // as exact integer text.
    store.setInteger(-9007199254740993LL, "integer");
    store.setDouble(0.1, "real");
    store.setBool(true, "flag");
    store.setObject("a, b = \"c\"; é", "text");
    reloadFromDisk();
    EXPECT_EQ(store.integerForKey("integer"), -9007199254740993LL);
    // Compared exactly, so 0.1 must be written with enough digits to read back as the same double.
    EXPECT_EQ(store.doubleForKey("real"), 0.1);
    EXPECT_TRUE(store.boolForKey("flag"));
    EXPECT_EQ(store.stringForKey("text"), "a, b = \"c\"; é");
    EXPECT_EQ(store.stringForKey("integer"), "-9007199254740993");
}

TEST_F(DefaultsTest, AStoredRealReadsAsItsTruncatedInteger)
{
    for (const double value : {1e-5, 2.75, -3.5, 1e20, 123456789.125}) {
        store.setDouble(value, "real");
        EXPECT_EQ(store.doubleForKey("real"), value) << store.stringForKey("real");
        // qint64 cannot hold values at or above about 9.2e18, so 1e20 must clamp to LLONG_MAX.
        // Smaller values truncate toward zero: 2.75 gives 2 and -3.5 gives -3.
        const qint64 expected = value >= 9.2e18 ? LLONG_MAX : qint64(value);
        EXPECT_EQ(store.integerForKey("real"), expected) << store.stringForKey("real");
    }
}

TEST_F(DefaultsTest, RemovingAndStoringNoTextDeleteTheKey)
{
    store.setObject("value", "first");
    store.setObject("value", "second");
    store.removeObjectForKey("first");
    // Storing a null QString deletes the key just like removeObjectForKey, so the getter falls
    // back to 5.
    store.setObject(QString(), "second");
    EXPECT_FALSE(store.hasKey("first"));
    EXPECT_FALSE(store.hasKey("second"));
    EXPECT_EQ(store.integerForKey("second", 5), 5);
}

TEST_F(DefaultsTest, KeysWithSlashesStayOneKey)
{
    // Slash, backslash, an encoded slash, and leading, trailing and doubled slashes are all tried.
    // None may split into a group, and "a%2Fb" must not decode into "a/b".
    const QString keys[] = {"Camera/Canon EOS", "Focuser\\FCUSB", "a%2Fb", "/lead", "trail/", "x//y"};
    for (const QString &key : keys)
        store.setObject("value of " + key, key);
    reloadFromDisk();
    for (const QString &key : keys)
        EXPECT_EQ(store.stringForKey(key), "value of " + key) << key.toStdString();
    EXPECT_FALSE(store.hasKey("Camera"));
    EXPECT_FALSE(store.hasKey("a/b"));

    QFile file(settings.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    int keyLines = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Any section header other than [General] means a key was turned into a group; every key
        // must give exactly one line with '='.
        if (line.startsWith('['))
            EXPECT_EQ(line, "[General]") << "a key became a group";
        else if (line.contains('='))
            ++keyLines;
    }
    EXPECT_EQ(keyLines, int(std::size(keys)));
}

TEST_F(DefaultsTest, TheFileIsReadableByItsOwnerOnly)
{
    // The file must not exist before the first write, so the 0600 seen next comes from the store's
    // own creation of it.
    ASSERT_FALSE(QFile::exists(settings.path()));
    store.setObject("secret", "apiKey");
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(fileMode(), 0600u);

    // A file left readable by others is narrowed before the next write.
    ASSERT_EQ(::chmod(QFile::encodeName(settings.path()).constData(), 0644), 0);
    testkit::ScopedSettings other;
    ASSERT_TRUE(QFile::copy(settings.path(), other.path()));
    ASSERT_EQ(::chmod(QFile::encodeName(other.path()).constData(), 0644), 0);
    // Switches the same shared store to a copy left at 0644; its next write must narrow the mode
    // to 0600.
    defaults().useFile(other.path());
    store.setObject("another", "apiKey");
    ASSERT_TRUE(store.synchronize());
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(other.path()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(DefaultsTest, ChangesReachTheFileWithoutAnExplicitWrite)
{
    store.setInteger(17, "unsaved");
    // Read the bytes: a QSettings of this process would share the store's unwritten state.
    EXPECT_TRUE(testkit::runUntil([&] {
        QFile file(settings.path());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("unsaved=17");
    }));
    EXPECT_EQ(fileMode(), 0600u);
}

TEST_F(DefaultsTest, ColoursAreKeptAsThreeNumbers)
{
    store.setColor(QColor::fromRgbF(1.0f, 0.5f, 0.0f), "colour");
    // Each channel is written as a decimal fraction, and the three are joined by single spaces.
    EXPECT_EQ(store.stringForKey("colour"), "1.0 0.5 0.0");

    const QColor fallback(Qt::magenta);
    struct Case {
        const char *text;
        QColor expected;
    };
    // Only three numbers separated by single spaces at the very start are accepted; words after
    // the third are ignored. A leading blank, a doubled blank, a number with a suffix, fewer than
    // three values or nan all give the fallback.
    const Case cases[] = {
        {"0.2 0.4 0.6", QColor::fromRgbF(0.2f, 0.4f, 0.6f)},
        {"1 0 0 trailing words", QColor::fromRgbF(1, 0, 0)},
        {"1.0 0.5 0.0", QColor::fromRgbF(1, 0.5f, 0)},
        {"2e-1 0.4 0.6", QColor::fromRgbF(0.2f, 0.4f, 0.6f)},
        {"1  0.5 0", fallback},  // two blanks make an empty word
        {"1 x 0", fallback},
        {"1 0.5x 0", fallback},
        {" 1 0.5 0", fallback},
        {"1 0.5", fallback},
        {"nan 0 0", fallback},
        {"", fallback},
    };
    for (const Case &c : cases) {
        store.setObject(QString::fromUtf8(c.text), "colour");
        const QColor read = store.colorForKey("colour", fallback);
        EXPECT_EQ(read, c.expected) << '"' << c.text << "\" read as " << read.name().toStdString();
        // Alpha is always fully opaque, whatever the text holds.
        EXPECT_EQ(read.alphaF(), 1.0f) << c.text;
    }
    store.removeObjectForKey("colour");
    EXPECT_EQ(store.colorForKey("colour", fallback), fallback);

    // Alpha 0.25 is dropped on store, while 16-bit channels such as 1 and 65534 must come back
    // exactly, so the text carries as many digits as they need.
    for (const QColor &colour : {QColor(12, 200, 255), QColor::fromRgbF(0.123456f, 0.654321f, 0.999f),
                                 QColor::fromRgba64(1, 65534, 32767)}) {
        QColor translucent = colour;
        translucent.setAlphaF(0.25f);
        store.setColor(translucent, "colour");
        EXPECT_EQ(store.colorForKey("colour", fallback), colour) << store.stringForKey("colour").toStdString();
    }
}

TEST_F(DefaultsTest, InitializeReportsTheFirstLaunchOfAVersionOnce)
{
    // QUELTVOR_VERSION is pasted into the key; the next check fails if it expands to nothing.
    const QString key = QStringLiteral("initialized_" QUELTVOR_VERSION);
    ASSERT_NE(key, "initialized_");
    // True only on the first call for this version, which stores "YES" under the key; later calls
    // and later loads of the same file return false.
    EXPECT_TRUE(store.initialize());
    EXPECT_EQ(store.stringForKey(key), "YES");
    EXPECT_FALSE(store.initialize());
    reloadFromDisk();
    EXPECT_FALSE(store.initialize()) << "the next launch of the same version";

    store.setObject("YES", "initialized_0.0.1");
    store.removeObjectForKey(key);
    EXPECT_TRUE(store.initialize()) << "another version's marker does not count";

    // The first host is "localhost", no host repeats, and the machine name also appears with its
    // first label plus ".local", so "scope.lan" adds "scope.local".
    const QStringList hosts = localHosts();
    ASSERT_FALSE(hosts.isEmpty());
    EXPECT_EQ(hosts.first(), "localhost");
    const QString hostName = QSysInfo::machineHostName();
    if (!hostName.isEmpty()) {
        EXPECT_TRUE(hosts.contains(hostName));
        EXPECT_TRUE(hosts.contains(hostName.section('.', 0, 0) + ".local"));
    }
    QStringList unique = hosts;
    EXPECT_EQ(unique.removeDuplicates(), 0);
}

TEST_F(DefaultsTest, ManyThreadsShareTheStore)
{
    // Keys repeat every 10 rounds, so each key is written 30 times. Its last value comes from
    // round 290 + k, for example 293 for k = 3, which is rounds - 10 + k.
    constexpr int threads = 6;
    constexpr int rounds = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const QString key = QStringLiteral("thread %1/%2").arg(t).arg(i % 10);
                store.setInteger(i, key);
                (void)store.integerForKey(key, -1);
                // Saves run while other threads are still setting values.
                if (i % 50 == 0)
                    (void)store.synchronize();
            }
        });
    for (std::thread &worker : workers)
        worker.join();
    reloadFromDisk();
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(store.integerForKey(QStringLiteral("thread %1/%2").arg(t).arg(k), -1), rounds - 10 + k);
}

TEST(ScopedSettings, EachScopeStartsEmptyAndRestoresTheFileBefore)
{
    const QString before = defaults().fileName();
    {
        testkit::ScopedSettings first;
        EXPECT_EQ(defaults().fileName(), first.path());
        // The key is left behind on purpose, to show that the next scope starts from an empty
        // file.
        defaults().setObject("left over", "key");
    }
    EXPECT_EQ(defaults().fileName(), before);
    testkit::ScopedSettings second;
    EXPECT_FALSE(defaults().hasKey("key"));
}

TEST(SupportValues, SpacesAndEnvironment)
{
    EXPECT_EQ(SPACES, "        ");
    ASSERT_TRUE(qEnvironmentVariableIsSet("PATH"));
    // This is the first use of environment(), so its snapshot is taken before QUELTVOR_SET_LATER
    // is set.
    EXPECT_EQ(environment().value("PATH"), qEnvironmentVariable("PATH"));
    qputenv("QUELTVOR_SET_LATER", "1");
    EXPECT_FALSE(environment().contains("QUELTVOR_SET_LATER")) << "read once, on first use";
}

TEST(DefaultsLocation, OneIniFilePerEditionUnderTheOrganisation)
{
    const QString programName = QCoreApplication::applicationName();
    // The application name becomes the ini file's name inside the organisation's folder; the name
    // is restored afterwards so later tests see the usual file.
    QCoreApplication::setApplicationName("Queltvor for Nikon");
    {
        Defaults store;  // only looks at the path; writes nothing
        EXPECT_TRUE(store.fileName().endsWith("/Queltvor/Queltvor for Nikon.ini")) << store.fileName();
    }
    QCoreApplication::setApplicationName(programName);
}
