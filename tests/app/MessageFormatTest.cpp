/*
 * Tests formatMessage, which fills printf-style directives and %@ from an argument list in order.
 * The cases cover widths, padding, rounding, percent escapes and the directives it leaves
 * untouched, and a last check covers the locale its numbers use.
 */
#include "app/MessageFormat.h"

#include "QtPrinters.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <climits>

namespace {

struct Case {
    const char *format;
    QVariantList arguments;
    const char *expected;
};

// Lets GoogleTest print a failing case as its format and expected text.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << '"' << c.format << "\" -> \"" << c.expected << '"';
}

class FormatMessage : public ::testing::TestWithParam<Case> {};

TEST_P(FormatMessage, FillsTheDirectivesInOrder)
{
    const Case &c = GetParam();
    EXPECT_EQ(formatMessage(QString::fromUtf8(c.format), c.arguments), QString::fromUtf8(c.expected));
}

// A few traced cases: width 3 with zero padding counts the sign, so -7 gives "-07"; %.0f rounds
// 3.5 up to 4; %d cuts 2.9 to 2; a number longer than the width, such as 1234, is never cut.
INSTANTIATE_TEST_SUITE_P(
    Directives, FormatMessage,
    ::testing::Values(Case{"Capturing image", {}, "Capturing image"},
                      Case{"Image %@ saved", {QStringLiteral("/data/M31_001.fits")}, "Image /data/M31_001.fits saved"},
                      Case{"%@ connected", {QStringLiteral("Camera Simulator")}, "Camera Simulator connected"},
                      Case{"Frame %d of %ld", {3, qlonglong(LLONG_MAX)}, "Frame 3 of 9223372036854775807"},
                      Case{"%d", {qlonglong(LLONG_MIN)}, "-9223372036854775808"}, Case{"M31_%03d.fits", {7}, "M31_007.fits"},
                      Case{"M31_%03d.fits", {1234}, "M31_1234.fits"}, Case{"%03d", {-7}, "-07"},
                      Case{"%5d|%-5d|%+d", {42, 42, 42}, "   42|42   |+42"}, Case{"%.0f", {3.5}, "4"},
                      Case{"%.2f", {-0.004}, "-0.00"}, Case{"%.4f", {0.12345678}, "0.1235"}, Case{"%1.0f", {12.7}, "13"},
                      Case{"%6.2f|", {3.14159}, "  3.14|"}, Case{"%f", {1.5}, "1.500000"}, Case{"%d", {2.9}, "2"},
                      Case{"Zoom to %d%%", {100}, "Zoom to 100%"}, Case{"100%%", {}, "100%"},
                      // An argument's text is data: its directives are never read.
                      Case{"%@", {QStringLiteral("%d %@ %n %s")}, "%d %@ %n %s"},
                      // A directive without an argument stays as written.
                      Case{"Solved %@ at %.2f", {QStringLiteral("M31")}, "Solved M31 at %.2f"},
                      Case{"%@ and %d", {}, "%@ and %d"},
                      // Directives we do not know, and a lone percent sign, stay as written.
                      Case{"%n %s %x %", {1, 2, 3}, "%n %s %x %"}, Case{"%99999d", {1}, "%99999d"}));

TEST(FormatMessageLocale, CLocaleUnlessTheUsersIsAskedFor)
{
    // The current default locale is kept and put back at the end, so the German setting does not
    // reach other tests.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Without NumberLocale::User the C locale is used: a point and no group separators, even under
    // German.
    EXPECT_EQ(formatMessage(QStringLiteral("%.2f %d"), {1234.5, 12345}), QStringLiteral("1234.50 12345"));
    EXPECT_EQ(formatMessage(QStringLiteral("%.2f %d"), {1234.5, 12345}, NumberLocale::User), QStringLiteral("1234,50 12345"));
    QLocale::setDefault(previous);
}

} // namespace
