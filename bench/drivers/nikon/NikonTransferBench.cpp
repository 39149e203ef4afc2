// A 24-megapixel raw file handed to the data procedure in 1 MiB chunks, as a module transfers a
// captured item, until the camera holds the decoded FITSImage.
#include "drivers/nikon/NikonSource.h"
#include "image/FITSImage.h"

#include "DNGWriter.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
constexpr uint32_t CHUNK = 1 << 20;

const QByteArray &rawFile()
{
    // Built once and reused: a DNG of 6000 x 4000 normal noise around 2000 from a fixed seed.
    static const QByteArray file = [] {
        std::vector<uint16_t> mosaic(size_t(WIDTH) * HEIGHT);
        std::mt19937 random(7);
        std::normal_distribution<float> sky(2000.0f, 60.0f);
        for (uint16_t &sample : mosaic)
            sample = uint16_t(std::clamp(sky(random), 0.0f, 65535.0f));
        return testkit::DNGWriter().write(WIDTH, HEIGHT, mosaic);
    }();
    return file;
}

class Camera : public NikonSourceDelegate {
public:
    void changed(uint32_t) override {}
    void changedValue(uint32_t) override {}
    // Keeps only the last decoded image; the loop resets it after each check.
    void imageReceived(std::shared_ptr<FITSImage> received) override { image = std::move(received); }
    std::shared_ptr<FITSImage> image;
};

void RawTransferToFITSImage(benchmark::State &state)
{
    const QByteArray &file = rawFile();
    auto camera = std::make_shared<Camera>();
    NikonSource source(nullptr, 1);
    source.setDelegate(camera);
    // Arg 1 turns keeping the original on, Arg 0 off; the setting is static, not tied to this
    // source.
    NikonSource::setKeepOriginal(state.range(0) != 0);
    for (auto _ : state) {
        // Chunks of 1 MiB at offsets 0, 1 MiB, 2 MiB and so on; the last length is size minus
        // start, so the lengths sum to the file size.
        for (uint32_t start = 0; start < uint32_t(file.size()); start += CHUNK) {
            NkMAIDFileInfo info{kNkMAIDDataObjType_File, kNkMAIDFileDataType_NIKON, uint32_t(file.size()), start,
                                std::min<uint32_t>(CHUNK, uint32_t(file.size()) - start)};
            NikonSource::DataProc(NkMAIDParam(&source), &info, const_cast<char *>(file.constData()) + start);
        }
        // The image must be there once the last chunk is handed over; resetting it afterwards
        // stops the next iteration passing on this one's image.
        if (!camera->image || camera->image->width() != WIDTH) {
            state.SkipWithError("the raw file did not decode");
            break;
        }
        camera->image.reset();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * file.size());
}
BENCHMARK(RawTransferToFITSImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
