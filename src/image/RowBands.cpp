/*
 * Splits the rows into bands sized by sample count, capped by cores, eight and the row count.
 * Bands 1 on up run on jthreads and band 0 on the caller; leaving scope joins every jthread before
 * returning.
 */
#include "image/RowBands.h"

#include <QtGlobal>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Below about a megasample a thread costs more than it saves.
constexpr int64_t samplesPerThread = int64_t(1) << 20;
constexpr int64_t mostThreads = 8;

} // namespace

void forEachRowBand(int64_t rows, int64_t samplesPerRow, const std::function<void(int64_t first, int64_t last)> &work)
{
    if (rows <= 0)
        return;
    const int64_t cores = std::max<int64_t>(1, std::thread::hardware_concurrency());
    // 4096 rows of 1024 samples make 4 megasamples, so 4 bands.
    const int64_t bySize = std::max<int64_t>(1, rows * std::max<int64_t>(1, samplesPerRow) / samplesPerThread);
    const int64_t bands = std::min({cores, mostThreads, bySize, rows});
    if (bands == 1) {
        work(0, rows);
        return;
    }
    // Starts round down: 10 rows in 3 bands begin at rows 0, 3 and 6.
    const auto bandStart = [&](int64_t band) { return rows * band / bands; };
    std::vector<std::jthread> helpers;
    helpers.reserve(size_t(bands - 1));
    for (int64_t band = 1; band < bands; ++band) {
        const int64_t first = bandStart(band);
        const int64_t last = bandStart(band + 1);
        try {
            helpers.emplace_back([&work, first, last] { work(first, last); });
        } catch (const std::system_error &error) {
            qWarning("RowBands: no thread for rows %lld to %lld (%s); running them here", qlonglong(first),
                     qlonglong(last), error.what());
            // The band runs here before the next thread is tried.
            work(first, last);
        }
    }
    // Band 0 runs on the caller while the helpers work.
    work(0, bandStart(1));
}
