/*
 * Lookup tables that map a camera's numeric property codes to the labels shown in the windows,
 * sensor keys to sensor formats, and model-name substrings to a sensor key and a processor
 * generation. Each table is a constexpr array with internal linkage, published only through the
 * spans defined below the arrays. The four functions search those spans linearly, so row order
 * matters only where a function returns the first match or every match in order. canonModel yields
 * a sensor key, which canonChip then turns into a resolution and a pixel size.
 */
#include "drivers/canon/CanonTables.h"

#include <algorithm>

namespace {

// Codes are compared exactly, so a code that falls between two rows, such as 0x49, has no label.
constexpr CanonLabel isoRows[] = {
    {0x00, "Auto"}, {0x40, "50"},    {0x48, "100"},   {0x4B, "125"},   {0x4D, "160"},   {0x50, "200"},    {0x53, "250"},
    {0x55, "320"},  {0x58, "400"},   {0x5B, "500"},   {0x5D, "640"},   {0x60, "800"},   {0x63, "1000"},   {0x65, "1250"},
    {0x68, "1600"}, {0x6B, "2000"},  {0x6D, "2500"},  {0x70, "3200"},  {0x73, "4000"},  {0x75, "5000"},   {0x78, "6400"},
    {0x7B, "8000"}, {0x7D, "10000"}, {0x80, "12800"}, {0x88, "25600"}, {0x90, "51200"}, {0x98, "102400"},
};

// Labels marked with "*" are separate rows. canonCodes matches labels exactly, so "20" gives only
// 0x14 and "20*" gives only 0x15.
constexpr CanonLabel shutterRows[] = {
    {0x0C, "Bulb"},   {0x10, "30"},     {0x13, "25"},     {0x14, "20"},     {0x15, "20*"},    {0x18, "15"},     {0x1B, "13"},
    {0x1C, "10"},     {0x1D, "10*"},    {0x20, "8"},      {0x23, "6*"},     {0x24, "6"},      {0x25, "5"},      {0x28, "4"},
    {0x2B, "3.2"},    {0x2C, "3"},      {0x2D, "2.5"},    {0x30, "2"},      {0x33, "1.6"},    {0x34, "1.5"},    {0x35, "1.3"},
    {0x38, "1"},      {0x3B, "0.8"},    {0x3C, "0.7"},    {0x3D, "0.6"},    {0x40, "0.5"},    {0x43, "0.4"},    {0x44, "0.3"},
    {0x45, "0.3*"},   {0x48, "1/4"},    {0x4B, "1/5"},    {0x4C, "1/6"},    {0x4D, "1/6*"},   {0x50, "1/8"},    {0x53, "1/10*"},
    {0x54, "1/10"},   {0x55, "1/13"},   {0x58, "1/15"},   {0x5B, "1/20*"},  {0x5C, "1/20"},   {0x5D, "1/25"},   {0x60, "1/30"},
    {0x63, "1/40"},   {0x64, "1/45"},   {0x65, "1/50"},   {0x68, "1/60"},   {0x6B, "1/80"},   {0x6C, "1/90"},   {0x6D, "1/100"},
    {0x70, "1/125"},  {0x73, "1/160"},  {0x74, "1/180"},  {0x75, "1/200"},  {0x78, "1/250"},  {0x7B, "1/320"},  {0x7C, "1/350"},
    {0x7D, "1/400"},  {0x80, "1/500"},  {0x83, "1/640"},  {0x84, "1/750"},  {0x85, "1/800"},  {0x88, "1/1000"}, {0x8B, "1/1250"},
    {0x8C, "1/1500"}, {0x8D, "1/1600"}, {0x90, "1/2000"}, {0x93, "1/2500"}, {0x94, "1/3000"}, {0x95, "1/3200"}, {0x98, "1/4000"},
    {0x9B, "1/5000"}, {0x9C, "1/6000"}, {0x9D, "1/6400"}, {0xA0, "1/8000"},
};

// Two rows share the label "4.5", so canonCodes for "4.5" returns both 0x2B and 0x2C, in that
// order.
constexpr CanonLabel apertureRows[] = {
    {0x08, "1"},  {0x0B, "1.1"}, {0x0C, "1.2"}, {0x0D, "1.2*"}, {0x10, "1.4"}, {0x13, "1.6"}, {0x14, "1.8"}, {0x15, "1.8*"},
    {0x18, "2"},  {0x1B, "2.2"}, {0x1C, "2.5"}, {0x1D, "2.5*"}, {0x20, "2.8"}, {0x23, "3.2"}, {0x24, "3.5"}, {0x25, "3.5*"},
    {0x28, "4"},  {0x2B, "4.5"}, {0x2C, "4.5"}, {0x2D, "5.0"},  {0x30, "5.6"}, {0x33, "6.3"}, {0x34, "6.7"}, {0x35, "7.1"},
    {0x38, "8"},  {0x3B, "9"},   {0x3C, "9.5"}, {0x3D, "10"},   {0x40, "11"},  {0x43, "13*"}, {0x44, "13"},  {0x45, "14"},
    {0x48, "16"}, {0x4B, "18"},  {0x4C, "19"},  {0x4D, "20"},   {0x50, "22"},  {0x53, "25"},  {0x54, "27"},  {0x55, "29"},
    {0x58, "32"}, {0x5B, "36"},  {0x5C, "38"},  {0x5D, "40"},   {0x60, "45"},  {0x63, "51"},  {0x64, "54"},  {0x65, "57"},
    {0x68, "64"}, {0x6B, "72"},  {0x6C, "76"},  {0x6D, "80"},   {0x70, "91"},
};

// Negative exposure compensations begin with an en dash (U+2013), as the camera shows them.
constexpr CanonLabel exposureCompensationRows[] = {
    {0x18, "+3"},
    {0x15, "+2 2/3"},
    {0x14, "+2 1/2"},
    {0x13, "+2 1/3"},
    {0x10, "+2"},
    {0x0D, "+1 2/3"},
    {0x0C, "+1 1/2"},
    {0x0B, "+1 1/3"},
    {0x08, "+1"},
    {0x05, "+2/3"},
    {0x04, "+1/2"},
    {0x03, "+1/3"},
    {0x00, "0"},
    {0xFD, "\xE2\x80\x93"
           "1/3"},
    {0xFC, "\xE2\x80\x93"
           "1/2"},
    {0xFB, "\xE2\x80\x93"
           "2/3"},
    {0xF8, "\xE2\x80\x93"
           "1"},
    {0xF5, "\xE2\x80\x93"
           "1 1/3"},
    {0xF4, "\xE2\x80\x93"
           "1 1/2"},
    {0xF3, "\xE2\x80\x93"
           "1 2/3"},
    {0xF0, "\xE2\x80\x93"
           "2"},
    {0xED, "\xE2\x80\x93"
           "2 1/3"},
    {0xEC, "\xE2\x80\x93"
           "2 1/2"},
    {0xEB, "\xE2\x80\x93"
           "2 2/3"},
    {0xE8, "\xE2\x80\x93"
           "3"},
};

// No row exists for 0x00 or 0x02, so canonLabel returns none for either of them.
constexpr CanonLabel meteringRows[] = {
    {0x01, "Spot"},
    {0x03, "Evaluative"},
    {0x04, "Partial"},
    {0x05, "Center-weighted"},
};

constexpr CanonLabel aeModeRows[] = {
    {0x00, "Program AE"},
    {0x01, "Shutter Priority AE"},
    {0x02, "Aperture Priority AE"},
    {0x03, "Manual Exposure"},
    {0x04, "Bulb"},
    {0x05, "Auto DEP AE"},
    {0x06, "DEP AE"},
    {0x08, "Lock"},
    {0x09, "Auto"},
    {0x0A, "Night Scene Portrait"},
    {0x0B, "Sports"},
    {0x0C, "Portrait"},
    {0x0D, "Landscape"},
    {0x0E, "Close-Up"},
    {0x0F, "Flash Off"},
    {0x13, "Creative Auto"},
    {0x16, "Scene Intelligent Auto"},
};

constexpr CanonLabel focusingRows[] = {
    {0x00, "One-Shot AF"},
    {0x01, "AI Servo AF"},
    {0x02, "AI Focus AF"},
    {0x03, "Manual"},
};

constexpr CanonLabel whiteBalanceRows[] = {
    {0x00, "Auto"},
    {0x01, "Daylight"},
    {0x02, "Cloudy"},
    {0x03, "Tungsten"},
    {0x04, "Fluorescent"},
    {0x05, "Flash"},
    {0x06, "Manual"},
    {0x09, "Color temperature"},
    {0x0A, "Custom white balance: PC-1"},
    {0x0B, "Custom white balance: PC-2"},
    {0x0C, "Custom white balance: PC-3"},
    {0x0F, "Manual 2"},
    {0x10, "Manual 3"},
    {0x12, "Manual 4"},
    {0x13, "Manual 5"},
    {0x14, "Custom white balance: PC-4"},
    {0x15, "Custom white balance: PC-5"},
};

// Each code is matched as a whole 32-bit value; no part of a code is examined on its own.
constexpr CanonLabel qualityRows[] = {
    {0x0212FF0F, "S/normal"}, {0x0213FF0F, "S/fine"}, {0x0112FF0F, "M/normal"}, {0x0113FF0F, "M/fine"},
    {0x0012FF0F, "L/normal"}, {0x0013FF0F, "L/fine"}, {0x0064FF0F, "Raw"},
};

// Keys 16, 21 and 50 are the 1D Mark IV, the 1Ds Mark III and 5D Mark II, and the 5DS sensors.
constexpr CanonChip chipRows[] = {
    {8, {3456, 2304}, {6.4, 6.4}},    {9, {3520, 2344}, {6.4, 6.4}},    {13, {4368, 2912}, {8.2, 8.2}},
    {10, {3888, 2592}, {5.7, 5.7}},   {12, {4272, 2848}, {5.19, 5.19}}, {15, {4752, 3168}, {4.69, 4.69}},
    {17, {5184, 3456}, {4.3, 4.3}},   {19, {5472, 3648}, {4.07, 4.07}}, {20, {5472, 3648}, {6.54, 6.54}},
    {24, {6000, 4000}, {3.71, 3.71}}, {16, {4896, 3264}, {5.7, 5.7}},   {21, {5616, 3744}, {6.4, 6.4}},
    {50, {8688, 5792}, {4.14, 4.14}},
};

// Longer keys come before the keys they contain ("1100D" before "100D"): the first match decides.
constexpr CanonModel modelRows[] = {
    {"XTI", 10, 2},          {"XT", 8, 2},           {"XSI", 12, 3},
    {"XS", 10, 3},           {"T1I", 15, 4},         {"T2I", 17, 4},
    {"T3I", 17, 4},          {"T3", 12, 4},          {"T4I", 17, 5},
    {"T5I", 17, 5},          {"T5", 17, 4},          {"T6I", 24, 6},
    {"T6S", 24, 6},          {"T6", 17, 4},          {"SL1", 17, 5},
    {"X2", 12, 3},           {"X3", 15, 4},          {"X4", 17, 4},
    {"X50", 12, 4},          {"X5", 17, 4},          {"X6I", 17, 5},
    {"X7I", 17, 5},          {"X70", 17, 4},         {"X7", 17, 5},
    {"X8I", 24, 6},          {"X80", 17, 4},         {"F", 10, 3},
    {"1000D", 10, 3},        {"1100D", 12, 4},       {"1200D", 17, 4},
    {"1300D", 17, 4},        {"8000D", 24, 6},       {"100D", 17, 5},
    {"350D", 8, 2},          {"400D", 10, 2},        {"450D", 12, 3},
    {"500D", 15, 4},         {"550D", 17, 4},        {"600D", 17, 4},
    {"650D", 17, 5},         {"700D", 17, 5},        {"750D", 24, 6},
    {"760D", 24, 6},         {"20D", 9, 2},          {"20DA", 9, 2},
    {"30D", 9, 2},           {"40D", 10, 3},         {"50D", 15, 4},
    {"60D", 17, 4},          {"70D", 20, 5},         {"80D", 24, 6},
    {"1DS MARK III", 21, 3}, {"1D MARK III", 10, 3}, {"1D MARK IV", 16, 4},
    {"1D X MARK II", 20, 6}, {"1D X", 20, 5},        {"1D C", 17, 5},
    {"5D MARK II", 21, 4},   {"5DS", 50, 2},         {"5D", 13, 6},
    {"6D", 20, 5},           {"7D MARK II", 19, 6},  {"7D", 17, 4},
    {"HI", 17, 4},           {"M10", 17, 6},         {"M2", 17, 5},
    {"M3", 24, 6},           {"M", 17, 5},
};

} // namespace

// The spans only view the arrays above and copy no rows; canonLabel and canonCodes accept any of
// them.
const CanonLabels CANON_ISO_LABELS{isoRows};
const CanonLabels CANON_SHUTTER_LABELS{shutterRows};
const CanonLabels CANON_APERTURE_LABELS{apertureRows};
const CanonLabels CANON_EXPOSURE_COMPENSATION_LABELS{exposureCompensationRows};
const CanonLabels CANON_METERING_LABELS{meteringRows};
const CanonLabels CANON_AE_MODE_LABELS{aeModeRows};
const CanonLabels CANON_FOCUSING_LABELS{focusingRows};
const CanonLabels CANON_WHITE_BALANCE_LABELS{whiteBalanceRows};
const CanonLabels CANON_QUALITY_LABELS{qualityRows};
// canonChip searches these rows by key, and canonModel searches these rows in table order.
const std::span<const CanonChip> CANON_CHIPS{chipRows};
const std::span<const CanonModel> CANON_MODELS{modelRows};
const QKBinning CANON_BINNING{1, 1};

std::optional<QString> canonLabel(CanonLabels table, int64_t code)
{
    // The row's unsigned code is widened without sign. Code 0xFD therefore matches only when the
    // caller passes 253; passing -3 finds nothing.
    const auto row = std::find_if(table.begin(), table.end(), [&](const CanonLabel &r) { return int64_t(r.code) == code; });
    if (row == table.end())
        return std::nullopt;
    // The label bytes are decoded as UTF-8, so the en dash of the negative compensations survives
    // as one character.
    return QString::fromUtf8(row->label);
}

std::vector<uint32_t> canonCodes(CanonLabels table, const QString &label)
{
    // An unknown label, or an empty one, gives an empty vector.
    std::vector<uint32_t> codes;
    for (const CanonLabel &row : table)
        if (QString::fromUtf8(row.label) == label)
            codes.push_back(row.code);
    return codes;
}

CanonModel canonModel(const QString &description)
{
    // Upper-casing makes the match case-insensitive against the upper-case keys. For example, "eos
    // 550d" becomes "EOS 550D"; the first key found in it is "550D", which gives sensor 17 and
    // processor 4.
    const QString upper = description.toUpper();
    for (const CanonModel &model : CANON_MODELS)
        if (upper.contains(QLatin1String(model.key)))
            return model;
    // When no key occurs, which includes an empty description since every key is non-empty, the
    // result has an empty key, sensor 20 and processor 5.
    return {"", 20, 5};
}

const CanonChip &canonChip(int key)
{
    const auto row = std::find_if(CANON_CHIPS.begin(), CANON_CHIPS.end(), [&](const CanonChip &c) { return c.key == key; });
    // The recursion ends after one step because a row with key 20 exists. For example,
    // canonChip(99) gives 5472 x 3648 with pixel size 6.54. The returned reference points into the
    // static array, so it stays valid.
    return row != CANON_CHIPS.end() ? *row : canonChip(20);
}
