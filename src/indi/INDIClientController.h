#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class INDIClientDelegate;

/// What an INDIClient needs of the controller that owns it: its lock, its listeners and its write to
/// every connected server. The INDI window controller implements it; tests use a fake.
class INDIClientController {
public:
    virtual ~INDIClientController() = default;

    /// Runs the closure while holding the controller's lock, which is recursive.
    virtual void synchronizedWithController(const std::function<void()> &closure) = 0;
    /// The listeners every client notifies, in registration order; read while holding the lock.
    [[nodiscard]] virtual QList<std::shared_ptr<INDIClientDelegate>> delegates() const = 0;
    /// Hands the text to the client of every connected server; never waits on a server.
    virtual void write(const QString &text) = 0;
};
