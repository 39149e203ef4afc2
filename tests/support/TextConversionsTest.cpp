#include "support/TextConversions.h"

#include "support/Defaults.h"

#include "ChildProcess.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <QDir>
#include <QLineEdit>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

TEST(TextConversions, NumbersAtTheStartOfATextInTheCLocale)
{
    struct Case {
        const char *text;
        double real;
        qint64 integer;
    };
    const Case cases[] = {
        {"3.5abc", 3.5, 3},
        {"  \t-2e3", -2000.0, -2},
        {"+4", 4.0, 4},
        {".5", 0.5, 0},
        {"1e", 1.0, 1},
        {"1e+", 1.0, 1},
        {"1,5", 1.0, 1},
        {"7.25E-2 rest", 0.0725, 7},
        {"abc", 0.0, 0},
        {"", 0.0, 0},
        {"-", 0.0, 0},
        {".", 0.0, 0},
        {"inf", 0.0, 0},
        {"nan", 0.0, 0},
        {"0x10", 0.0, 0},
        {"99999999999999999999", 1e20, LLONG_MAX},
        {"-99999999999999999999", -1e20, LLONG_MIN},
        {"-9223372036854775808", -9223372036854775808.0, LLONG_MIN},
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(doubleValue(QString::fromUtf8(c.text)), c.real) << '"' << c.text << '"';
        EXPECT_EQ(integerValue(QString::fromUtf8(c.text)), c.integer) << '"' << c.text << '"';
    }
    EXPECT_EQ(doubleValue("0.1"), 0.1) << "rounded as the C library rounds";
}

TEST(TextConversions, SexagesimalTextsRead)
{
    struct Case {
        const char *text;
        double value;
    };
    const Case cases[] = {
        {"12:30:36", 12.51},   {"-12 30", -12.5},        {"5", 5.0},          {"-0:30:00", -0.5},
        {"", 0.0},             {"12*30'36", 12.51},      {"1::36", 1.01},     {"-00:00:36", -0.01},
        {"12:30:36:99", 12.51}, {"12:30.5", 12.5083333333}, {"abc", 0.0},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(sexagesimalValue(QString::fromUtf8(c.text)), c.value, 1e-9) << '"' << c.text << '"';
}

TEST(TextConversions, SexagesimalTextsWritten)
{
    struct Case {
        double value;
        const char *separator;
        const char *second;  // nullptr: minutes only
        const char *expected;
    };
    const Case cases[] = {
        {12.51, ":", ":", "12:30:36.00"},
        {-12.5, ":", nullptr, "-12:30"},
        {-0.5, ":", ":", "-0:30:00.00"},
        {-0.5, ":", nullptr, "-0:30"},
        {5.5, ":", ":", "5:30:00.00"},
        {-12.25, ":", ":", "-12:15:00.00"},
        {0.0, ":", ":", "0:00:00.00"},
        {1.0 / 3600.0 * 5.125, ":", ":", "0:00:05.13"},
        {12.51, "h", "m", "12h30m36.00"},
        {12.9999, ":", nullptr, "12:59"},
        // Seconds that round up carry into the minutes and the whole part.
        {12.99999999, ":", ":", "13:00:00.00"},
        {-0.9999999, ":", ":", "-1:00:00.00"},
        {(59 * 60 + 59.996) / 3600.0, ":", ":", "1:00:00.00"},
        {(30 * 60 + 59.999) / 3600.0 + 7, ":", ":", "7:31:00.00"},
    };
    for (const Case &c : cases) {
        const std::optional<QString> second = c.second ? std::optional<QString>(c.second) : std::nullopt;
        EXPECT_EQ(sexagesimalString(c.value, c.separator, second), c.expected) << c.value;
    }
}

TEST(TextConversions, SexagesimalTextsReadBackTheValueWritten)
{
    for (const double value : {0.0, 1.5, -1.5, 23.9999, -89.123456, 359.987654, -0.0001})
        EXPECT_NEAR(sexagesimalValue(sexagesimalString(value, ":", QString(":"))), value, 0.5 / 360000.0) << value;
}

TEST(TextConversions, FormattedSexagesimalFillsTheFormatItself)
{
    struct Case {
        double value;
        const char *format;
        const char *expected;
    };
    const Case cases[] = {
        {12.51, "%d:%02d:%05.2f", "12:30:36.00"},
        {-12.51, "%+d° %02d' %04.1f\"", "-12° 30' 36.0\""},
        {-0.5, "%d:%02d:%05.2f", "-0:30:00.00"},
        {-0.9999999, "%d:%02d:%05.2f", "-1:00:00.00"},
        {12.99999999, "%dh%02dm%05.2fs", "13h00m00.00s"},
        {1.25, "%d%%%02d", "1%15"},
        // Conversions that are not the three expected ones are copied, never given to printf.
        {12.51, "%s %n %d %x %d %f %f", "%s %n 12 %x 30 36.000000 %f"},
        {12.51, "%d:%02d:%0999999999.2f", "12:30:%0999999999.2f"},
        {12.51, "%999999999d:%02d:%05.200f", "%999999999d:12:%05.200f"},
        {12.51, "trailing %", "trailing %"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formattedSexagesimal(c.value, QString::fromUtf8(c.format)), QString::fromUtf8(c.expected))
            << c.format;
}

TEST(TextConversions, FormEncoding)
{
    struct Case {
        QString text;
        const char *expected;
    };
    const Case cases[] = {
        {"a b&c", "a+b%26c"},
        {"-._*", "-._*"},
        {"x+y=z/?", "x%2By%3Dz%2F%3F"},
        {QString::fromUtf8("é€"), "é%E2%82%AC"},
        {QString::fromUtf8("😀"), "%F0%9F%98%80"},
        {"", ""},
    };
    for (const Case &c : cases) {
        const std::optional<QString> encoded = urlFormEncoded(c.text);
        ASSERT_TRUE(encoded.has_value()) << c.text.toStdString();
        EXPECT_EQ(*encoded, QString::fromUtf8(c.expected)) << c.text.toStdString();
    }
    EXPECT_FALSE(urlFormEncoded(QString(QChar(0xD800)) + "a").has_value()) << "a lone high surrogate";
    EXPECT_FALSE(urlFormEncoded(QString("a") + QChar(0xDC00)).has_value()) << "a lone low surrogate";
}

TEST(TextConversions, PathOperations)
{
    struct Case {
        const char *path;
        const char *deletingLast;
        const char *deletingExtension;
    };
    const Case cases[] = {
        {"/tmp/scratch.tiff", "/tmp", "/tmp/scratch"},
        {"/tmp/lock/", "/tmp", "/tmp/lock"},
        {"/tmp", "/", "/tmp"},
        {"/", "/", "/"},
        {"scratch.tiff", "", "scratch"},
        {"a/b.c/d", "a/b.c", "a/b.c/d"},
        {"frame.fits[1]", "", "frame"},
        {"folder/.hidden", "folder", "folder/.hidden"},
        {"archive.tar.gz", "", "archive.tar"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stringByDeletingLastPathComponent(c.path), c.deletingLast) << c.path;
        EXPECT_EQ(stringByDeletingPathExtension(c.path), c.deletingExtension) << c.path;
    }

    EXPECT_EQ(stringByAppendingPathComponent("/tmp", "scratch.tiff"), "/tmp/scratch.tiff");
    EXPECT_EQ(stringByAppendingPathComponent("/tmp/", "/scratch.tiff"), "/tmp/scratch.tiff");
    EXPECT_EQ(stringByAppendingPathComponent("/", "tmp"), "/tmp");
    EXPECT_EQ(stringByAppendingPathComponent("", "scratch"), "scratch");
    EXPECT_EQ(stringByAppendingPathComponent("a", "b/"), "a/b");

    EXPECT_EQ(stringByStandardizingPath("~"), QDir::homePath());
    EXPECT_EQ(stringByStandardizingPath("~/frames/./a//b/../c/"), QDir::homePath() + "/frames/a/c");
    EXPECT_EQ(stringByStandardizingPath("/../a/.."), "/");
    EXPECT_EQ(stringByStandardizingPath("a/../b"), "a/../b") << "a relative parent is kept";
    EXPECT_EQ(stringByStandardizingPath("~other/x"), "~other/x");

    EXPECT_EQ(substringFromIndex("sequence", 3), "uence");
    EXPECT_EQ(substringFromIndex("sequence", 8), "");
    EXPECT_EQ(substringFromIndex("sequence", 80), "");
    EXPECT_EQ(substringFromIndex("sequence", 0), "sequence");
}

TEST(TextConversions, DecimalStringFollowsTheUserLocale)
{
    if (testkit::inChildProcess()) {
        // The program's own C library numbers were put back to the C locale after start-up...
        EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
        // ...while the user's number style still shows where the program shows a number to the user.
        EXPECT_EQ(decimalString(1234.5), "1.234,5");
        EXPECT_EQ(decimalString(0.123456), "0,12346");
        EXPECT_EQ(decimalString(-3.0), "-3");
        EXPECT_EQ(decimalString(std::nan("")), "NaN");
        return;
    }
    const testkit::ChildResult child = testkit::runTestInChild(
        "TextConversions.DecimalStringFollowsTheUserLocale",
        {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "de_DE.UTF-8"}, {"LC_NUMERIC", "de_DE.UTF-8"}});
    EXPECT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0) << child.output.constData();
}

TEST(TextConversions, NumberTextsIgnoreADecimalCommaLocale)
{
    struct NumericLocale {
        NumericLocale() { set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr; }
        ~NumericLocale() { useCNumericLocale(); }
        bool set;
    } german;
    ASSERT_TRUE(german.set) << "the locale de_DE.UTF-8 is not installed; the test command generates it";
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5) << "the C library now reads a decimal comma";

    EXPECT_EQ(doubleValue("1.5"), 1.5);
    EXPECT_EQ(doubleValue("1,5"), 1.0);
    EXPECT_EQ(sexagesimalString(12.51, ":", QString(":")), "12:30:36.00");
    EXPECT_EQ(formattedSexagesimal(12.51, "%d:%02d:%05.2f"), "12:30:36.00");
    EXPECT_NEAR(sexagesimalValue("12:30:36.5"), 12.5101388889, 1e-9);
    {
        testkit::ScopedSettings settings;
        defaults().setDouble(2.5, "real");
        EXPECT_EQ(defaults().stringForKey("real"), "2.5");
        defaults().setColor(QColor::fromRgbF(1, 0.5f, 0), "colour");
        EXPECT_EQ(defaults().stringForKey("colour"), "1.0 0.5 0.0");
    }

    useCNumericLocale();
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    EXPECT_EQ(std::strtod("1,5", nullptr), 1.0);
}

TEST(TextConversions, TextFieldShowsAndTakesAnAngle)
{
    QLineEdit field;
    setSexagesimalValue(&field, -0.5);
    EXPECT_EQ(field.text(), "-0:30:00.00");
    EXPECT_DOUBLE_EQ(sexagesimalValue(&field), -0.5);
    field.setText("5 30");
    EXPECT_DOUBLE_EQ(sexagesimalValue(&field), 5.5);
}

TEST(TextConversions, AppendStringAddsUtf8Bytes)
{
    QByteArray buffer("x");
    appendString(buffer, QString::fromUtf8("é"));
    EXPECT_EQ(buffer, QByteArray("x\xC3\xA9"));
}

TEST(TextConversions, BoundedLineKeepsTheFirstLineWithTextCutToTheMaximum)
{
    const QString face = QStringLiteral("\U0001F600"); // a surrogate pair
    const std::pair<QString, QString> cases[] = {
        {QString(), QString()},
        {QStringLiteral("abcde"), QStringLiteral("abcde")},
        {QStringLiteral("abcdef"), QStringLiteral("abcd…")},
        {QStringLiteral("ab\ncd"), QStringLiteral("ab")},
        {QStringLiteral("ab\rcd"), QStringLiteral("ab")},
        {QStringLiteral("ab\vcd"), QStringLiteral("ab")},
        {QStringLiteral("ab\fcd"), QStringLiteral("ab")},
        {QStringLiteral("ab\u0085cd"), QStringLiteral("ab")},
        {QStringLiteral("ab\u2028cd"), QStringLiteral("ab")},
        {QStringLiteral("ab\u2029cd"), QStringLiteral("ab")},
        // What follows leading breaks and blanks is the line: a device's "&#10;Focuser stalled" says why.
        {QStringLiteral("\u2028abc"), QStringLiteral("abc")},
        {QStringLiteral("\nFocuser stalled"), QStringLiteral("Focu…")},
        {QStringLiteral(" \r\n\t\u2029\u00a0ab\ncd"), QStringLiteral("ab")},
        {QStringLiteral("\n\nabcdefgh"), QStringLiteral("abcd…")},
        {QStringLiteral("\n ab") + face + QStringLiteral("cd"), QStringLiteral("ab") + face + QStringLiteral("…")},
        {QStringLiteral("\n \u2028\r"), QString()},
        {QStringLiteral("a\tb c"), QStringLiteral("a\tb c")}, // a tab and a blank stay on the line
        {QStringLiteral("abcde\nf"), QStringLiteral("abcde")},
        {QStringLiteral("abcdefgh\ni"), QStringLiteral("abcd…")},
        {QStringLiteral("abc") + face + u'd', QStringLiteral("abc…")},
        {QStringLiteral("ab") + face + QStringLiteral("cd"), QStringLiteral("ab") + face + QStringLiteral("…")},
    };
    for (const auto &[text, line] : cases)
        EXPECT_EQ(boundedLine(text, 5), line) << text.toStdString();
}

TEST(TextConversions, ServiceHost)
{
    struct Case {
        const char *resolved;
        const char *name;
        const char *domain;
        const char *expected;
    };
    const Case cases[] = {
        {"observatory.local.", "INDI", "local.", "observatory.local"},
        {"observatory.local", "INDI", "local", "observatory.local"},  // Avahi gives no trailing dot
        {"", "localhost", "local.", "localhost"},
        {"", "pier", "local.", "pier.local"},
        {"", "pier", "local", "pier.local"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(serviceHost(c.resolved, c.name, c.domain), c.expected) << c.resolved << ' ' << c.name;
}

// A pipe that takes only part of a large text at a time: one write call would lose the tail.
TEST(TextConversions, WriteStringWritesEveryByte)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    QString text;
    for (int i = 0; i < 40000; ++i)
        text += QStringLiteral("line %1 é\n").arg(i);
    const QByteArray expected = text.toUtf8();

    QByteArray received;
    std::thread reader([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(ends[0], chunk, sizeof chunk)) > 0)
            received.append(chunk, n);
    });
    const bool written = writeString(ends[1], text);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST(TextConversions, WriteStringReportsAClosedPeerWithoutASignal)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::close(ends[1]);
    EXPECT_FALSE(writeString(ends[0], "nobody listens")) << "and SIGPIPE did not end the program";
    ::close(ends[0]);
    EXPECT_FALSE(writeString(-1, "no descriptor"));
    EXPECT_TRUE(writeString(-1, "")) << "nothing to write";
}
