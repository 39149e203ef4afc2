// Feeds arbitrary bytes to the INDI parser and checks what any input must keep: events properly nested,
// no deeper than the bound, every text within the size bound, exactly one finish, last, and the same
// events whether the bytes arrive one at a time or in portions of any size.
#include "indi/INDIParser.h"

#include <QList>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Small enough that inputs of libFuzzer's default length pass it, so the bound's error path is fuzzed too.
constexpr qsizetype maximumTextSize = 256;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

class Checker : public INDIParserDelegate {
public:
    void parserDidStartStream() override
    {
        check(!started_ && !finished_);
        started_ = true;
    }
    void parserDidStartElement(const QString &name, const INDIAttributes &attributes) override
    {
        check(started_ && !finished_);
        check(name.size() <= maximumTextSize);
        qsizetype attributeBytes = 0;
        for (auto it = attributes.begin(); it != attributes.end(); ++it)
            attributeBytes += it.key().size() + it.value().size();
        check(attributeBytes <= maximumTextSize);
        open_.append(name);
        events_.append(QStringLiteral("<") + name);
        for (auto it = attributes.begin(); it != attributes.end(); ++it)
            events_.append(it.key() + QStringLiteral("=") + it.value());
        check(open_.size() <= INDIParser::maximumDepth);
    }
    void parserFoundCharacters(const QString &text) override
    {
        check(!open_.isEmpty() && !finished_);
        check(text.size() <= maximumTextSize);
        events_.append(text);
    }
    void parserDidEndElement(const QString &name) override
    {
        check(!open_.isEmpty() && !finished_);
        check(open_.takeLast() == name);
        events_.append(QStringLiteral("/") + name);
    }
    void parserDidFinishStream(const QString &reason) override
    {
        check(started_ && !finished_ && !reason.isEmpty());
        finished_ = true;
        events_.append(reason);
    }
    [[nodiscard]] bool finished() const { return finished_; }
    [[nodiscard]] const QList<QString> &events() const { return events_; }

private:
    bool started_ = false;
    bool finished_ = false;
    QList<QString> open_;
    QList<QString> events_;
};

// The events of the input when read in portions whose sizes follow the given rule.
QList<QString> eventsOf(const uint8_t *data, size_t size, size_t (*portion)(size_t offset, size_t size))
{
    size_t offset = 0;
    INDIParser parser([&](char *buffer, qsizetype capacity) -> qsizetype {
        const size_t count = std::min({size_t(capacity), portion(offset, size), size - offset});
        std::memcpy(buffer, data + offset, count);
        offset += count;
        return qsizetype(count);
    });
    parser.setMaximumTextSize(maximumTextSize);
    auto checker = std::make_shared<Checker>();
    parser.parseWithDelegate(checker);
    check(checker->finished());
    return checker->events();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QString> varying =
        eventsOf(data, size, [](size_t offset, size_t size) -> size_t { return 1 + (offset * 7919 + size) % 97; });
    const QList<QString> bytewise = eventsOf(data, size, [](size_t, size_t) -> size_t { return 1; });
    check(varying == bytewise);
    return 0;
}
