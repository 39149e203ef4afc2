/*
 * Tests the frame naming helpers: user keywords and values are turned into single FITS header
 * cards or rejected, the temperature and duration parts of a file name are built, and batch and
 * movie file names are kept inside their folder.
 */
#include "app/FrameNaming.h"

#include "LogRecorder.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct CardCase {
    const char *keyword;
    const char *value;
    std::optional<QString> card;
};

} // namespace

TEST(FrameNaming, UserCardsAreValidFitsCards)
{
    // Keywords are uppercased and cut to eight characters (TELESCOPE1 becomes TELESCOP), then
    // padded and followed by "= ". Numbers and T stay bare, and other text is quoted with inner
    // quotes doubled unless it is already quoted. COMMENTS maps to a COMMENT card, where the tab
    // becomes '?'.
    const std::vector<CardCase> cases{
        {"FILTER", "Ha", QStringLiteral("FILTER  = 'Ha'")},
        {"filter", "Ha", QStringLiteral("FILTER  = 'Ha'")},
        {"TELESCOPE1", "C8", QStringLiteral("TELESCOP= 'C8'")},
        {"GAIN", "120", QStringLiteral("GAIN    = 120")},
        {"OFFSET", "-1.5E3", QStringLiteral("OFFSET  = -1.5E3")},
        {"COOLED", "T", QStringLiteral("COOLED  = T")},
        {"OBSERVER", "'Ann'", QStringLiteral("OBSERVER= 'Ann'")},
        {"OBSERVER", "Ann's scope", QStringLiteral("OBSERVER= 'Ann''s scope'")},
        {"SITE", "12 / dark", QStringLiteral("SITE    = '12 / dark'")},
        {"COMMENT", "clouds later", QStringLiteral("COMMENT   clouds later")},
        {"COMMENTS", "rain\tsoon", QStringLiteral("COMMENT   rain?soon")},
        {"DATE-LOC", "x", QStringLiteral("DATE-LOC= 'x'")},
        {"FILTER", "", std::nullopt},
        {"", "Ha", std::nullopt},
        {"FIL TER", "Ha", std::nullopt},
        {"FILTER=", "Ha", std::nullopt},
        {"ÄRGER", "Ha", std::nullopt},
    };
    // An empty value, an empty keyword, a space, an equals sign or a non-ASCII letter in the
    // keyword yields no card.
    for (const CardCase &c : cases) {
        const auto card = userHeaderCard(QString::fromUtf8(c.keyword), QString::fromUtf8(c.value));
        EXPECT_EQ(card, c.card) << c.keyword << " = " << c.value;
    }
}

TEST(FrameNaming, LongValuesStayWithinOneCard)
{
    // A hundred apostrophes would double to two hundred characters, yet the card must stay within
    // 80 columns and still end with its closing quote.
    const auto text = userHeaderCard(QStringLiteral("NOTE"), QString(100, u'\''));
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), 80);
    EXPECT_TRUE(text->endsWith(u'\''));
    const auto comment = userHeaderCard(QStringLiteral("COMMENT"), QString(100, u'x'));
    ASSERT_TRUE(comment);
    // A comment card has no quotes and is cut to exactly 80 characters.
    EXPECT_EQ(comment->size(), 80);
}

TEST(FrameNaming, RejectedKeywordIsLoggedOnce)
{
    testkit::LogRecorder log;
    EXPECT_FALSE(userHeaderCard(QStringLiteral("BAD KEY"), QStringLiteral("1")));
    EXPECT_EQ(log.linesContaining(QStringLiteral("BAD KEY")).size(), 1);
}

TEST(FrameNaming, NameParts)
{
    struct Case {
        std::optional<double> celsius;
        bool fahrenheit;
        const char *part;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Worked cases: -12.5 C rounds away from zero to -13; -12.5 C is 9.5 F, shown as 10; 12.4 C
    // gives 12; a missing, NaN or infinite reading gives no part.
    const std::vector<Case> cases{{20.0, false, "_20C"}, {-12.5, false, "_-13C"},   {-12.5, true, "_10F"}, {0.0, true, "_32F"},
                                  {12.4, false, "_12C"}, {std::nullopt, false, ""}, {nan, false, ""},      {infinity, true, ""}};
    for (const Case &c : cases)
        EXPECT_EQ(temperaturePart(c.celsius, true, c.fahrenheit), QString::fromLatin1(c.part)) << c.part;
    EXPECT_EQ(temperaturePart(20.0, false, false), QString());
    EXPECT_EQ(durationPart(0.0, true), QStringLiteral("_0s"));
    EXPECT_EQ(durationPart(30.0, true), QStringLiteral("_30s"));
    EXPECT_EQ(durationPart(30.0, false), QString());
}

TEST(FrameNaming, FileNamesStayInTheirFolder)
{
    EXPECT_EQ(
        batchFileName(QStringLiteral("/data/night"), QStringLiteral("M31"), QStringLiteral("_30s"), QStringLiteral("_12C"), 3),
        QStringLiteral("/data/night/M31_30s_12C_003.fits"));
    EXPECT_EQ(batchFileName(QStringLiteral("/d"), QStringLiteral("M31"), {}, {}, 1000), QStringLiteral("/d/M31_1000.fits"));
    // Slashes in the name become underscores, so the file cannot leave the folder.
    EXPECT_EQ(batchFileName(QStringLiteral("/d"), QStringLiteral("../../etc/x"), {}, {}, 1),
              QStringLiteral("/d/.._.._etc_x_001.fits"));
    EXPECT_EQ(movieFileName(QStringLiteral("/d"), QStringLiteral("M\n31"), QStringLiteral("_20C"), 2),
              QStringLiteral("/d/M_31_20C_002.mp4"));
}
