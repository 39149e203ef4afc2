// Feeds the parser's events of arbitrary bytes into a connection of a server that serves one device, and
// checks what any client's input must keep: the connection's collected request stays within its bound
// (it closes the connection instead), and everything the server would send still parses cleanly, whatever
// the client stored.
#include "FuzzSupport.h"

#include "indi/INDIApplicationServer.h"
#include "indi/INDIConnection.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/QKStream.h"

namespace {

// Serves "D" with a text vector T (A, B), a number vector N (X) and a switch vector S (ON, OFF); it
// listens nowhere and keeps what it would broadcast.
class Server : public INDIApplicationServer {
public:
    void build()
    {
        device = std::make_shared<INDIDevice>(std::static_pointer_cast<INDIApplicationServer>(shared_from_this()),
                                              QStringLiteral("D"));
        auto group = std::make_shared<INDIGroup>(device, QStringLiteral("G"));
        device->groups().append(group);
        auto text = std::make_shared<INDITextProperty>(group, "T", INDIState::IDLE, INDIPermission::RW);
        text->items() = {std::make_shared<INDITextItem>(text, "A"), std::make_shared<INDITextItem>(text, "B")};
        auto number = std::make_shared<INDINumberProperty>(group, "N", INDIState::IDLE, INDIPermission::RW);
        number->items() = {std::make_shared<INDINumberItem>(number, "X", "%g", 0, 10, 1)};
        auto toggle =
            std::make_shared<INDISwitchProperty>(group, "S", INDIState::IDLE, INDIPermission::RW, INDIRule::ONE_OF_MANY_RULE);
        toggle->items() = {std::make_shared<INDISwitchItem>(toggle, "ON"), std::make_shared<INDISwitchItem>(toggle, "OFF")};
        group->properties() = {text, number, toggle};
    }
    QList<std::shared_ptr<INDIDevice>> devices() const override { return {device}; }
    void write(const QString &text) override { sent += text; }

    std::shared_ptr<INDIDevice> device;
    QString sent;
};

// A connection without a thread of its own: the fuzzer parses for it.
class Connection : public INDIConnection {
public:
    Connection(std::shared_ptr<INDIApplicationServer> server, std::shared_ptr<QKStream> stream)
        : INDIConnection(std::move(server), std::move(stream))
    {
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto server = std::make_shared<Server>();
    server->withModel([&] { server->build(); });
    auto stream = std::make_shared<QKStream>();
    auto connection = std::make_shared<Connection>(server, stream);
    INDIParser parser(fuzz::inputSource(data, size));
    parser.setMaximumTextSize(INDIConnection::maximumTextSize);
    parser.parseWithDelegate(connection);

    QString definitions;
    server->withModel([&] {
        for (const auto &group : server->device->groups())
            for (const auto &property : group->properties())
                definitions += property->defVector() + property->setVector();
    });
    fuzz::checkParsesCleanly(definitions);
    fuzz::checkParsesCleanly(server->sent);
    server->device.reset();
    return 0;
}
