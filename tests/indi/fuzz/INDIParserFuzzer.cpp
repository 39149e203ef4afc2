// Feeds arbitrary bytes to the INDI parser and checks what any input must keep: events properly nested,
// no deeper than the bound, every text within the size bound, and exactly one finish, last.
#include "indi/INDIParser.h"

#include <QList>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr qsizetype maximumTextSize = 4096;

void check(bool condition) {
  if (!condition)
    std::abort();
}

class Checker : public INDIParserDelegate {
public:
  void parserDidStartStream() override {
    check(!started_ && !finished_);
    started_ = true;
  }
  void parserDidStartElement(const QString &name, const INDIAttributes &attributes) override {
    check(started_ && !finished_);
    check(name.size() <= maximumTextSize);
    qsizetype attributeBytes = 0;
    for (auto it = attributes.begin(); it != attributes.end(); ++it)
      attributeBytes += it.key().size() + it.value().size();
    check(attributeBytes <= maximumTextSize);
    open_.append(name);
    check(open_.size() <= INDIParser::maximumDepth);
  }
  void parserFoundCharacters(const QString &text) override {
    check(!open_.isEmpty() && !finished_);
    check(text.size() <= maximumTextSize);
  }
  void parserDidEndElement(const QString &name) override {
    check(!open_.isEmpty() && !finished_);
    check(open_.takeLast() == name);
  }
  void parserDidFinishStream(const QString &reason) override {
    check(started_ && !finished_ && !reason.isEmpty());
    finished_ = true;
  }
  [[nodiscard]] bool finished() const { return finished_; }

private:
  bool started_ = false;
  bool finished_ = false;
  QList<QString> open_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t offset = 0;
  // Portions of varying size, so that block boundaries fall everywhere.
  INDIParser parser([&](char *buffer, qsizetype capacity) -> qsizetype {
    const size_t portion = 1 + (offset * 7919 + size) % 97;
    const size_t count = std::min({size_t(capacity), portion, size - offset});
    std::memcpy(buffer, data + offset, count);
    offset += count;
    return qsizetype(count);
  });
  parser.setMaximumTextSize(maximumTextSize);
  auto checker = std::make_shared<Checker>();
  parser.parseWithDelegate(checker);
  check(checker->finished());
  return 0;
}
