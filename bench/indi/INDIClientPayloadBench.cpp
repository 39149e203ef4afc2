/*
 * Measures how fast a client takes in one 12 MB camera frame sent as base64. The frame is declared
 * first in a defBLOBVector, then sent in a setBLOBVector. Each iteration feeds the whole stream to
 * a fresh parser whose delegate is a client built on a controller that does nothing of its own.
 */
#include "indi/INDIClient.h"
#include "indi/INDIClientController.h"
#include "indi/INDIClientDelegate.h"

#include "MemorySource.h"

#include <benchmark/benchmark.h>

namespace {

// Runs each closure at once on the calling thread, offers no delegates and drops every write, so
// only parsing and storing are timed.
class QuietController : public INDIClientController {
public:
    void synchronizedWithController(const std::function<void()> &closure) override { closure(); }
    QList<std::shared_ptr<INDIClientDelegate>> delegates() const override { return {}; }
    void write(const QString &) override {}
};

// A camera frame of 12 MB arrives as base64 in lines of 72 characters: stripped, decoded and stored once.
void storeFrame(benchmark::State &state)
{
    // A repeating byte pattern rather than zeros, so the base64 text is not one repeated
    // character.
    QByteArray frame(12 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < frame.size(); ++i)
        frame[i] = char(i * 31);
    QByteArray lines;
    const QByteArray base64 = frame.toBase64();
    // The last slice may be shorter than 72 characters; every slice, the last included, ends with
    // a newline.
    for (qsizetype at = 0; at < base64.size(); at += 72)
        lines += base64.mid(at, 72) + '\n';
    // The size attribute is the decoded length, 12 * 1024 * 1024 = 12582912 bytes, not the length
    // of the base64 text.
    const QByteArray input = "<defBLOBVector device='Camera' name='CCD1' group='Data' state='Idle' perm='ro'>"
                             "<defBLOB name='CCD1'/></defBLOBVector>"
                             "<setBLOBVector device='Camera' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='"
                             + QByteArray::number(frame.size()) + "' format='.fits'>" + lines + "</oneBLOB></setBLOBVector>";
    QuietController controller;
    for (auto _ : state) {
        INDIParser parser(testkit::memorySource(input));
        parser.parseWithDelegate(INDIClient::initWithController(&controller, QStringLiteral("bench"), nullptr, true));
    }
    // Counts the XML text, base64 and newlines included, not the decoded frame.
    state.SetBytesProcessed(state.iterations() * input.size());
}
BENCHMARK(storeFrame)->Unit(benchmark::kMillisecond);

} // namespace

