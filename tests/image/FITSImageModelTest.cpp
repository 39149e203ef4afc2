/*
 * Exercises the FITSImage model with gtest. It covers what an empty image holds, how the plane
 * constructors check plane sizes, and how numeric header values are read from cards built by
 * fitsCard. It also covers how optics cards yield a critical focus zone and how initWithImages
 * combines several gray images. Each test builds its own images, so no state passes between tests.
 */
#include "image/FITSImage.h"
#include "FITSCard.h"

#include <gtest/gtest.h>

TEST(FITSImageModel, EmptyImageStartsWithUnknownMaskAndUnitGains)
{
    // A default image has no size, no planes, no Bayer mask (-1 for the type and both offsets) and
    // colour gains of 1.
    FITSImage image;
    EXPECT_EQ(image.width(), 0.0);
    EXPECT_EQ(image.height(), 0.0);
    EXPECT_FALSE(image.hasPlanes());
    EXPECT_EQ(image.maskType(), -1);
    EXPECT_EQ(image.bayerOffsetX(), -1);
    EXPECT_EQ(image.bayerOffsetY(), -1);
    EXPECT_EQ(image.bayerRed(), 1.0);
    EXPECT_EQ(image.bayerGreen(), 1.0);
    EXPECT_EQ(image.bayerBlue(), 1.0);
    EXPECT_TRUE(image.header().isEmpty());
    EXPECT_TRUE(image.path().isNull());
    EXPECT_TRUE(image.rawImage().isNull());
    EXPECT_TRUE(image.frame().isEmpty());
    EXPECT_FALSE(image.histogramImage());
}

TEST(FITSImageModel, TakesGrayOrColourPlanesAndRefusesPlanesOfTheWrongSize)
{
    // A gray plane holds width × height values in row order; here 3 × 2 = 6, so index 5 is the
    // last pixel.
    FITSImage gray(3, 2, {1, 2, 3, 4, 5, 6});
    ASSERT_NE(gray.gray(), nullptr);
    EXPECT_EQ(gray.red(), nullptr);
    EXPECT_EQ(gray.gray()[5], 6);
    EXPECT_EQ(gray.width(), 3.0);
    EXPECT_EQ(gray.height(), 2.0);

    FITSImage colour(1, 2, {1, 2}, {3, 4}, {5, 6});
    EXPECT_EQ(colour.gray(), nullptr);
    ASSERT_TRUE(colour.hasColour());
    EXPECT_EQ(colour.blue()[1], 6);

    // A 3 × 2 image needs 6 values but gets 3, so the image keeps no planes; in wrongColour the
    // green plane has 1 value where 2 are needed, and none of the three planes is kept.
    FITSImage wrong(3, 2, {1, 2, 3});
    EXPECT_FALSE(wrong.hasPlanes());
    FITSImage wrongColour(2, 1, {1, 2}, {3}, {5, 6});
    EXPECT_FALSE(wrongColour.hasPlanes());
}

TEST(FITSImageModel, HeaderValueReadsTheFirstMatchingCardFromColumnEleven)
{
    FITSImage image;
    // The first EXPOSURE card wins over the later 99, and the text after the slash is dropped,
    // giving 30.5; cards that end before the value column, such as SHORT and GAIN with nothing
    // after the equals sign, read as 0.
    image.header() = QStringList{
        fitsCard("EXPOSURE", "30.5 / seconds"),
        fitsCard("EXPOSURE", "99"),
        fitsCard("XPIXSZ", "0"),
        fitsCard("PIXSIZE1", "4.3"),
        fitsCard("YPIXSZ", "3.8"),
        fitsCard("PIXSIZE2", "9.9"),
        fitsCard("OBJECT", "'M42'"),
        fitsCard("FOCALLEN", "  -1.5E2"),
        QStringLiteral("SHORT"),          // cfitsio strips trailing blanks: never read past the end
        QStringLiteral("GAIN    ="),
    };
    EXPECT_EQ(image.headerValue("EXPOSURE"), 30.5);
    EXPECT_EQ(image.exposure(), 30.5);
    EXPECT_EQ(image.headerValue("EXPO"), 30.5) << "a key that begins a longer keyword matches it";
    EXPECT_EQ(image.pixelWidth(), 4.3) << "XPIXSZ 0 falls back to PIXSIZE1";
    EXPECT_EQ(image.pixelHeight(), 3.8) << "YPIXSZ wins when it is not 0";
    EXPECT_EQ(image.headerValue("OBJECT"), 0.0) << "a text value is no number";
    EXPECT_EQ(image.headerValue("FOCALLEN"), -150.0);
    EXPECT_EQ(image.headerValue("SHORT"), 0.0);
    EXPECT_EQ(image.headerValue("GAIN"), 0.0);
    EXPECT_EQ(image.headerValue("MISSING"), 0.0);
}

TEST(FITSImageModel, CriticalFocusZone)
{
    struct Case {
        const char *name;
        QStringList cards;
        double zone;
    };
    // Focal length 1000 over aperture 200 gives f/5; the expected zones equal pixel size × the
    // smaller binning × f-ratio, e.g. 4.3 × 1 × 5 = 21.5 and 4.3 × 2 × 5 = 43.
    const QStringList optics{fitsCard("FOCALLEN", "1000"), fitsCard("APERTURE", "200"), fitsCard("XPIXSZ", "4.3"), fitsCard("YPIXSZ", "4.3")};
    const std::vector<Case> cases{
        {"binning 2 by 1 takes the smaller product", optics + QStringList{fitsCard("XBINNING", "2"), fitsCard("YBINNING", "1")}, 21.5},
        {"binning 2 by 2", optics + QStringList{fitsCard("XBINNING", "2"), fitsCard("YBINNING", "2")}, 43.0},
        {"no binning cards count as 1", optics, 21.5},
        {"zero binning counts as 1", optics + QStringList{fitsCard("XBINNING", "0"), fitsCard("YBINNING", "0")}, 21.5},
        {"a lens f-number text card before the numeric aperture",
         QStringList{fitsCard("APERTURE", "'f/5'")} + optics, 21.5},
        {"no focal length", QStringList{fitsCard("APERTURE", "200"), fitsCard("XPIXSZ", "4.3"), fitsCard("YPIXSZ", "4.3")}, 0.0},
        {"no aperture", QStringList{fitsCard("FOCALLEN", "1000"), fitsCard("XPIXSZ", "4.3"), fitsCard("YPIXSZ", "4.3")}, 0.0},
        {"no pixel size", QStringList{fitsCard("FOCALLEN", "1000"), fitsCard("APERTURE", "200")}, 0.0},
    };
    // A fresh image for each case keeps the header cards of one case out of the next.
    for (const Case &c : cases) {
        FITSImage image;
        image.header() = c.cards;
        EXPECT_DOUBLE_EQ(image.criticalFocusZone(), c.zone) << c.name;
    }
    FITSImage textFirst;
    // headerValue stops at the first APERTURE card, whose value is text, while aperture() goes on
    // to the numeric 200.
    textFirst.header() = QStringList{fitsCard("APERTURE", "'f/5'"), fitsCard("APERTURE", "200")};
    EXPECT_EQ(textFirst.headerValue("APERTURE"), 0.0) << "headerValue keeps its first-card rule";
    EXPECT_EQ(textFirst.aperture(), 200.0);
}

TEST(FITSImageModel, CombinesImagesBySumClippedOrAveraged)
{
    std::vector<std::shared_ptr<FITSImage>> images;
    // Pixel 0 sums to 30000 + 30000 + 10000 = 70000 and is clipped to 65535; pixel 1 sums to 3 × 7
    // = 21.
    for (uint16_t value : {30000, 30000, 10000})
        images.push_back(std::make_shared<FITSImage>(2, 1, FITSImage::Plane{value, 7}));
    auto sum = FITSImage::initWithImages(images, false);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->gray()[0], 65535);
    EXPECT_EQ(sum->gray()[1], 21);
    EXPECT_EQ(sum->max(), 65535.0) << "statistics are computed";
    // Averaging gives 70000 / 3 = 23333.3, stored as 23333, and 21 / 3 = 7.
    auto mean = FITSImage::initWithImages(images, true);
    ASSERT_TRUE(mean);
    EXPECT_EQ(mean->gray()[0], 23333);
    EXPECT_EQ(mean->gray()[1], 7);

    // An empty list, a size mismatch or a colour input each make initWithImages return nothing.
    EXPECT_FALSE(FITSImage::initWithImages({}, true));
    images.push_back(std::make_shared<FITSImage>(1, 2, FITSImage::Plane{1, 2}));
    EXPECT_FALSE(FITSImage::initWithImages(images, true)) << "sizes differ";
    // Replacing the mismatched image leaves the colour planes as the only reason for the refusal.
    images.back() = std::make_shared<FITSImage>(2, 1, FITSImage::Plane{1, 2}, FITSImage::Plane{1, 2}, FITSImage::Plane{1, 2});
    EXPECT_FALSE(FITSImage::initWithImages(images, true)) << "a colour image";
}
