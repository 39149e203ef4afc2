// Feeds the parser's events of arbitrary bytes into a client of a fake controller, and checks what any
// server's input must keep: every notification under the controller's lock, the model empty once the
// stream has ended, and every request the client wrote well-formed, whatever the server named.
#include "FuzzSupport.h"

#include "indi/INDIClient.h"
#include "indi/INDIClientController.h"
#include "indi/INDIClientDelegate.h"
#include "indi/INDIDevice.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/QKStream.h"

#include <QStringList>

namespace {

class Controller : public INDIClientController {
public:
    void synchronizedWithController(const std::function<void()> &closure) override
    {
        ++depth;
        closure();
        --depth;
    }
    QList<std::shared_ptr<INDIClientDelegate>> delegates() const override { return listeners; }
    void write(const QString &text) override { writes << text; }

    int depth = 0;
    QList<std::shared_ptr<INDIClientDelegate>> listeners;
    QStringList writes;
};

// Checks that each notification comes under the lock and reads what it is handed.
class Listener : public INDIClientDelegate {
public:
    explicit Listener(const Controller &controller) : controller_(controller) {}
    void connected(const std::shared_ptr<INDIClient> &) override { locked(); }
    void messageReceived(const std::shared_ptr<INDIDevice> &, const QString &message) override { locked(message); }
    void deviceAdded(const std::shared_ptr<INDIDevice> &device) override { locked(device->alias()); }
    void groupAdded(const std::shared_ptr<INDIGroup> &) override { locked(); }
    void propertyDefined(const std::shared_ptr<INDIProperty> &property) override { locked(property->defVector()); }
    void itemDefined(const std::shared_ptr<INDIItem> &item) override { locked(item->key() + item->valueText()); }
    void itemUpdated(const std::shared_ptr<INDIItem> &item) override { locked(item->key() + item->valueText()); }
    void propertyUpdated(const std::shared_ptr<INDIProperty> &property) override { locked(property->setVector()); }
    void deviceRemoved(const std::shared_ptr<INDIDevice> &) override { locked(); }
    void groupRemoved(const std::shared_ptr<INDIGroup> &) override { locked(); }
    void propertyRemoved(const std::shared_ptr<INDIProperty> &) override { locked(); }
    void disconnected(const std::shared_ptr<INDIClient> &, const QString &message) override { locked(message); }

private:
    void locked(const QString & = {}) const { fuzz::check(controller_.depth > 0); }
    const Controller &controller_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Controller controller;
    controller.listeners << std::make_shared<Listener>(controller);
    auto client = INDIClient::initWithController(&controller, QStringLiteral("fuzz"), std::make_shared<QKStream>(), true);
    INDIParser parser(fuzz::inputSource(data, size));
    parser.parseWithDelegate(client);
    fuzz::check(client->devices().isEmpty());
    fuzz::checkParsesCleanly(controller.writes.join(QString()));
    return 0;
}
