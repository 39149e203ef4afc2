#pragma once

#include <cstdint>
#include <functional>

/// Runs `work(first, last)` over the rows [0, rows) split into bands of neighbouring rows. When the
/// rows hold enough samples to pay for threads, the bands run at once on up to eight threads (the
/// caller's included); otherwise, or when no thread can be started, on the caller alone. Returns
/// when every band is done. `work` must not touch what another band writes.
void forEachRowBand(int64_t rows, int64_t samplesPerRow, const std::function<void(int64_t first, int64_t last)> &work);
