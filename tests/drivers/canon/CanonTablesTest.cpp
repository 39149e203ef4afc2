/*
 * Checks the Canon lookup tables against fixed expectations: each label table's row count and that
 * no code repeats within it, label lookup by code, and code lookup by label. It also checks the
 * model search that picks chip and processor from a camera description, with canonChip turning a
 * chip key into its sensor row. The fallback row for an unknown key is pinned, and every model row
 * must have a sensor row of its own.
 */
#include "drivers/canon/CanonTables.h"

#include "DriverKit.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

TEST(CanonTables, RowCountsAndUniqueCodes)
{
    const std::vector<std::pair<CanonLabels, size_t>> tables{
        {CANON_ISO_LABELS, 27},      {CANON_SHUTTER_LABELS, 74},
        {CANON_APERTURE_LABELS, 53}, {CANON_EXPOSURE_COMPENSATION_LABELS, 25},
        {CANON_METERING_LABELS, 4},  {CANON_AE_MODE_LABELS, 17},
        {CANON_FOCUSING_LABELS, 4},  {CANON_WHITE_BALANCE_LABELS, 17},
        {CANON_QUALITY_LABELS, 7}};
    for (const auto &[table, rows] : tables) {
        EXPECT_EQ(table.size(), rows);
        std::set<uint32_t> codes;
        // A code seen twice makes insert return false, and the row's label is printed with the
        // failure.
        for (const CanonLabel &row : table)
            EXPECT_TRUE(codes.insert(row.code).second) << row.label;
    }
    EXPECT_EQ(CANON_MODELS.size(), 68u);
    EXPECT_EQ(CANON_CHIPS.size(), 13u);
    EXPECT_EQ(CANON_BINNING, (QKBinning{1, 1}));
}

TEST(CanonTables, LabelsAndCodes)
{
    struct Case {
        CanonLabels table;
        int64_t code;
        std::optional<QString> label;
    };
    const std::vector<Case> labels{
        {CANON_ISO_LABELS, 0x7E, std::nullopt},
        {CANON_ISO_LABELS, 0x98, "102400"},
        {CANON_ISO_LABELS, -1, std::nullopt},
        {CANON_EXPOSURE_COMPENSATION_LABELS, 0xFD,
         QString::fromUtf8("\u2013"
                           "1/3")},
        {CANON_EXPOSURE_COMPENSATION_LABELS, 0xE8,
         QString::fromUtf8("\u2013"
                           "3")},
        {CANON_EXPOSURE_COMPENSATION_LABELS, 0x05, "+2/3"},
        {CANON_EXPOSURE_COMPENSATION_LABELS, 0x00, "0"},
        {CANON_SHUTTER_LABELS, 0x0C, "Bulb"},
        {CANON_SHUTTER_LABELS, 0x15, "20*"},
        {CANON_SHUTTER_LABELS, 0xA0, "1/8000"},
        {CANON_APERTURE_LABELS, 0x2D, "5.0"},
        {CANON_AE_MODE_LABELS, 0x16, "Scene Intelligent Auto"},
        {CANON_AE_MODE_LABELS, 0x07, std::nullopt},
        {CANON_WHITE_BALANCE_LABELS, 0x15, "Custom white balance: PC-5"},
        {CANON_QUALITY_LABELS, 0x0064FF0F, "Raw"},
        {CANON_QUALITY_LABELS, 0x0113FF0F, "M/fine"},
    };
    for (const Case &c : labels)
        EXPECT_EQ(canonLabel(c.table, c.code), c.label) << c.code;

    // One label can belong to several codes; "4.5" yields both, in this order.
    EXPECT_EQ(canonCodes(CANON_APERTURE_LABELS, "4.5"), (std::vector<uint32_t>{0x2B, 0x2C}));
    EXPECT_EQ(canonCodes(CANON_SHUTTER_LABELS, "15"), (std::vector<uint32_t>{0x18}));
    EXPECT_EQ(canonCodes(CANON_SHUTTER_LABELS, "1.5"), (std::vector<uint32_t>{0x34}));
    EXPECT_EQ(canonCodes(CANON_SHUTTER_LABELS, "Bulb"), (std::vector<uint32_t>{0x0C}));
    // The ASCII hyphen is not the en dash the camera's labels use.
    EXPECT_TRUE(canonCodes(CANON_EXPOSURE_COMPENSATION_LABELS, "-1/3").empty());
    // Text that is not exactly a row's label, such as these two, finds no codes.
    EXPECT_TRUE(canonCodes(CANON_ISO_LABELS, "ISO 100").empty());
    EXPECT_TRUE(canonCodes(CANON_METERING_LABELS, "spot").empty());
}

TEST(CanonTables, ModelLookupTakesTheFirstKeyInTheDescription)
{
    struct Case {
        const char *description;
        int chip, proc;
        QKResolution resolution;
        double pixel;
    };
    // The empty description and the non-Canon one both get chip 20 and processor 5, the same chip
    // row canonChip gives for the unknown key 99 below.
    const std::vector<Case> cases{
        {"Canon EOS 1100D", 12, 4, {4272, 2848}, 5.19},
        {"Canon EOS 450D", 12, 3, {4272, 2848}, 5.19},
        {"Canon EOS 760D", 24, 6, {6000, 4000}, 3.71},
        {"Canon EOS 60D", 17, 4, {5184, 3456}, 4.3},
        {"Canon EOS 5DS R", 50, 2, {8688, 5792}, 4.14},
        {"Canon EOS 5D Mark II", 21, 4, {5616, 3744}, 6.4},
        // "5D MARK II" comes first in the table and occurs in this text.
        {"Canon EOS 5D Mark III", 21, 4, {5616, 3744}, 6.4},
        {"Canon EOS-1D X Mark II", 20, 6, {5472, 3648}, 6.54},
        {"Canon EOS-1D Mark IV", 16, 4, {4896, 3264}, 5.7},
        {"canon eos rebel t3i", 17, 4, {5184, 3456}, 4.3},
        {"", 20, 5, {5472, 3648}, 6.54},
        {"Nikon D850", 20, 5, {5472, 3648}, 6.54},
    };
    for (const Case &c : cases) {
        // The lower-case description still finds a model row rather than the chip 20, processor 5
        // default.
        const CanonModel model = canonModel(c.description);
        EXPECT_EQ(model.chip, c.chip) << c.description;
        EXPECT_EQ(model.proc, c.proc) << c.description;
        EXPECT_EQ(canonChip(model.chip).resolution, c.resolution) << c.description;
        // Pixel size is square: one number fills both axes.
        EXPECT_EQ(canonChip(model.chip).pixelSize, (QKPizelSize{c.pixel, c.pixel})) << c.description;
    }
    EXPECT_EQ(canonChip(99).key, 20);
}

TEST(CanonTables, EveryModelHasASensorRow)
{
    // A chip key with no row comes back as another key, as 99 comes back as 20, so this comparison
    // catches any model pointing at a missing sensor row.
    for (const CanonModel &model : CANON_MODELS)
        EXPECT_EQ(canonChip(model.chip).key, model.chip) << model.key;
}
