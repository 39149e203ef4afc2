#pragma once

#include "indi/INDIParser.h"
#include "indi/INDIWriter.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class INDIClientController;
class INDIClientDelegate;
class INDIDevice;
class INDIGroup;
class INDIItem;
class INDIBLOBItem;
class INDIProperty;
class QKStream;

/// The client side of INDI for one server: mirrors the server's devices from the parser's events and
/// tells the controller's listeners what changed. It is also the writer of the devices it makes, so a
/// device's requests go to this server.
///
/// Parser events arrive on the server's parser thread. The client locks each list it searches or
/// changes (devices, a device's groups, a group's properties, a property's items, outer to inner) and
/// sends every notification while holding the controller's lock, innermost.
/// Binary payloads are decoded into files in the process's private folder, one file per device, property
/// and item.
class INDIClient : public INDIParserDelegate, public INDIWriter, public std::enable_shared_from_this<INDIClient> {
public:
    /// Base64 text that one payload may hold, and the largest announced size; the parser's bound on
    /// one run of text is the same, so text past it ends the stream.
    static constexpr qint64 maximumPayloadSize = INDIParser::defaultMaximumTextSize;

    /// Writes nothing: the controller sends the opening getProperties through write().
    [[nodiscard]] static std::shared_ptr<INDIClient> initWithController(INDIClientController *controller, const QString &host,
                                                                         std::shared_ptr<QKStream> stream, bool enableBLOB);

    INDIClient(INDIClientController *controller, const QString &host, std::shared_ptr<QKStream> stream, bool enableBLOB);
    ~INDIClient() override;

    [[nodiscard]] INDIClientController *controller() const { return controller_; }
    [[nodiscard]] QString host() const override { return host_; }
    [[nodiscard]] const std::shared_ptr<QKStream> &stream() const { return stream_; }
    [[nodiscard]] bool enableBLOB() const { return enableBLOB_; }
    /// The server's devices, in the order they were first defined (a copy taken under the list's lock).
    /// The list's lock ranks above the controller's: never call this while holding the controller's lock
    /// on a thread other than this client's parser thread (a listener's entry for another client included).
    [[nodiscard]] QList<std::shared_ptr<INDIDevice>> devices() const;

    /// Queues the text for the server and returns at once; a server that stalls is disconnected.
    void write(const QString &text) override;
    /// Reports every device as removed, then forgets them all.
    void removeAllDevices();

    void parserDidStartStream() override;
    void parserDidStartElement(const QString &name, const INDIAttributes &attributes) override;
    void parserFoundCharacters(const QString &text) override;
    void parserFoundCharacterBytes(QByteArray &bytes) override;
    void parserDidEndElement(const QString &name) override;
    void parserDidFinishStream(const QString &reason) override;

private:
    void clearCurrentObjects();
    void defineVector(const QString &name, const INDIAttributes &attributes);
    std::shared_ptr<INDIDevice> findOrCreateDevice(const QString &name);
    void defineItem(const QString &name, const INDIAttributes &attributes);
    void updateVector(const QString &name, const INDIAttributes &attributes);
    void updateItem(const QString &name, const INDIAttributes &attributes);
    void deleteProperty(const INDIAttributes &attributes);
    void reportMessage(const INDIAttributes &attributes);
    void setItemValue(const std::shared_ptr<INDIItem> &item);
    void storePayload(INDIBLOBItem &item);
    void notify(const std::function<void(INDIClientDelegate &)> &entry);

    INDIClientController *const controller_;
    const QString host_;
    const std::shared_ptr<QKStream> stream_;
    const bool enableBLOB_;

    QList<std::shared_ptr<INDIDevice>> devices_;

    // The parser thread's state of the element being read.
    QString _text;
    QByteArray payload_; // base64 of the current payload item, blanks removed
    bool payloadRefused_ = false;
    std::shared_ptr<INDIDevice> _currentDevice;
    std::shared_ptr<INDIGroup> _currentGroup;
    std::shared_ptr<INDIProperty> _currentProperty;
    std::shared_ptr<INDIItem> _currentItem;
    bool _isSetVector = false;
};
