#pragma once

// A connection to a server that the test speaks for: the real INDI client, fed by the test through a parser on a
// thread of its own.

#include "../INDIClientTestSupport.h"
#include "indi/INDIClient.h"
#include "indi/INDIParser.h"
#include "indi/QKStream.h"

#include <QByteArray>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

/// Bytes that the test hands to a parser thread piece by piece; the parser waits for more until the end.
class FedSource {
public:
    INDIParser::ByteSource source()
    {
        return [this](char *buffer, qsizetype capacity) { return read(buffer, capacity); };
    }
    void feed(const QByteArray &bytes)
    {
        std::lock_guard lock(mutex_);
        pending_ += bytes;
        changed_.notify_all();
    }
    void end()
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

private:
    qsizetype read(char *buffer, qsizetype capacity)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pending_.isEmpty() || ended_; });
        const qsizetype count = std::min(capacity, pending_.size());
        std::memcpy(buffer, pending_.constData(), size_t(count));
        pending_.remove(0, count);
        return count;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    QByteArray pending_;
    bool ended_ = false;
};

/// A connection to the server "localhost": its client, and its parser on a thread of its own.
struct Connection {
    explicit Connection(clienttest::FakeController &controller)
        : client(INDIClient::initWithController(&controller, QStringLiteral("localhost"), std::make_shared<QKStream>(), false)),
          parser([this] { INDIParser(source.source()).parseWithDelegate(client); })
    {
    }
    ~Connection()
    {
        source.end();
        parser.join();
    }

    FedSource source;
    std::shared_ptr<INDIClient> client;
    std::thread parser;
};
