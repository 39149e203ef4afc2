/*
 * Times INDIParser on its own against a delegate that only counts, over two streams: one long BLOB
 * of base64 text and 10,000 small number updates. The shared parse routine builds a fresh parser
 * and delegate for each iteration and reports throughput in input bytes.
 */
#include "indi/INDIParser.h"

#include "MemorySource.h"

#include <benchmark/benchmark.h>

namespace {

// Adds attribute counts, text lengths and one per closing element, so each callback does work
// whose result is read afterwards.
class CountingDelegate : public INDIParserDelegate {
public:
    void parserDidStartStream() override {}
    void parserDidStartElement(const QString &, const INDIAttributes &attributes) override { count += attributes.size(); }
    void parserFoundCharacters(const QString &text) override { count += text.size(); }
    void parserDidEndElement(const QString &) override { ++count; }
    void parserDidFinishStream(const QString &) override {}
    qsizetype count = 0;
};

void parse(benchmark::State &state, const QByteArray &input)
{
    for (auto _ : state) {
        // A new parser each iteration, so every run reads the stream from its first byte.
        INDIParser parser(testkit::memorySource(input));
        auto delegate = std::make_shared<CountingDelegate>();
        parser.parseWithDelegate(delegate);
        // Marks the count as used, so the compiler cannot drop the callbacks that build it.
        benchmark::DoNotOptimize(delegate->count);
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}

// A camera frame arrives as one base64 run of many megabytes.
void parseBLOB(benchmark::State &state)
{
    QByteArray payload;
    // 16 * 1024 * 1024 / 73 = 229824 lines of 73 bytes (72 characters and a newline), 16777152
    // bytes, just under 16 MiB.
    for (int line = 0; line < 16 * 1024 * 1024 / 73; ++line)
        payload += QByteArray(72, 'Q') + '\n';
    parse(state, "<setBLOBVector device='C' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='1' format='.fits'>" + payload +
                     "</oneBLOB></setBLOBVector>");
}
BENCHMARK(parseBLOB)->Unit(benchmark::kMillisecond);

// A focuser reporting its position: many small update vectors.
void parseUpdates(benchmark::State &state)
{
    QByteArray stream;
    // Each vector carries its own index as the value, so the number text differs from one update
    // to the next.
    for (int i = 0; i < 10000; ++i)
        stream += "<setNumberVector device='Focuser' name='ABS_FOCUS_POSITION' state='Busy' timeout='60' "
                  "timestamp='2026-12-13T19:37:07'>\n  <oneNumber name='FOCUS_ABSOLUTE_POSITION'>" +
                  QByteArray::number(i) + "</oneNumber>\n</setNumberVector>\n";
    parse(state, stream);
}
BENCHMARK(parseUpdates)->Unit(benchmark::kMillisecond);

} // namespace
