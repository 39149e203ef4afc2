#pragma once

#include "DriverAPI/DriverAPI.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// One row of a label table: a camera property's code and the label the windows show and store.
struct CanonLabel {
    uint32_t code;
    const char *label; // UTF-8
};

using CanonLabels = std::span<const CanonLabel>;

extern const CanonLabels CANON_ISO_LABELS;
extern const CanonLabels CANON_SHUTTER_LABELS;
extern const CanonLabels CANON_APERTURE_LABELS;
extern const CanonLabels CANON_EXPOSURE_COMPENSATION_LABELS;
extern const CanonLabels CANON_METERING_LABELS;
extern const CanonLabels CANON_AE_MODE_LABELS;
extern const CanonLabels CANON_FOCUSING_LABELS;
extern const CanonLabels CANON_WHITE_BALANCE_LABELS;
extern const CanonLabels CANON_QUALITY_LABELS;

/// Sensor format of a sensor key.
struct CanonChip {
    int key;
    QKResolution resolution;
    QKPizelSize pixelSize;
};

/// A model key (upper case) with its sensor key and processor generation.
struct CanonModel {
    const char *key;
    int chip;
    int proc;
};

extern const std::span<const CanonChip> CANON_CHIPS;
extern const std::span<const CanonModel> CANON_MODELS;
extern const QKBinning CANON_BINNING;

/// The label of the code; none when the table has no row for it (also for -1, a failed read).
[[nodiscard]] std::optional<QString> canonLabel(CanonLabels table, int64_t code);
/// Every code whose label is exactly the text, in table order.
[[nodiscard]] std::vector<uint32_t> canonCodes(CanonLabels table, const QString &label);
/// The first model key, in table order, that occurs in the upper-cased description; sensor 20 and
/// processor 5 when none does.
[[nodiscard]] CanonModel canonModel(const QString &description);
/// The sensor format of the key; that of key 20 for a key without a row.
[[nodiscard]] const CanonChip &canonChip(int key);
