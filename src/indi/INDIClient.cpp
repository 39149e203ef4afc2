/*
 * Builds the client's mirror of a remote INDI server's devices from XML parser callbacks.
 * Start-element callbacks create or look up the device, group, property and item named by def...
 * elements, change state on set... and one... elements, and remove entries on delProperty. The
 * _current* fields carry context from a vector element to its items and on to the end-element
 * callback, which applies the collected text and notifies the delegates. BLOB text is collected as
 * base64 with blanks removed, capped at maximumPayloadSize, decoded, inflated when its format ends
 * in ".z", and saved in the private folder, with the file path becoming the item's value.
 */
#include "indi/INDIClient.h"

#include "indi/INDIClientController.h"
#include "indi/INDIClientDelegate.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "indi/INDIXML.h"
#include "indi/QKStream.h"
#include "support/Defaults.h"
#include "support/Dispatch.h"
#include "support/PrivateFolder.h"
#include "support/TextConversions.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <utility>

namespace {

// The kind word between "def"/"set" and "Vector", or after "def"/"one" for an item element.
std::optional<INDIType> vectorKind(const QString &element)
{
    // "def" plus "Vector" make 9 characters, so anything shorter cannot hold a kind. For example,
    // "defNumberVector" (15) gives mid(3, 6) = "Number".
    if (element.size() < 9)
        return std::nullopt;
    return typeFromText(element.mid(3, element.size() - 9));
}

std::optional<INDIType> itemKind(const QString &element)
{
    // "defSwitch" and "oneSwitch" both give "Switch".
    return typeFromText(element.mid(3));
}

template <typename List>
auto findNamed(const List &list, const QString &name) -> typename List::value_type
{
    // Returns the first entry with that name, or null when there is none.
    for (const auto &entry : list)
        if (entry->name() == name)
            return entry;
    return nullptr;
}

// One part of a payload's file name: "%", "/" and NUL percent-encoded, and the separator "." too where
// asked, so that distinct names give distinct parts.
QString pathPart(const QString &name, bool encodeDots)
{
    QString part;
    part.reserve(name.size());
    for (const QChar c : name) {
        // "a.b/c" with dots encoded becomes "a%2Eb%2Fc"; "%" itself becomes "%25", so a name that
        // already looks encoded cannot collide with one that gets encoded.
        if (c == u'%' || c == u'/' || c.unicode() == 0 || (encodeDots && c == u'.'))
            part += u'%' + QStringLiteral("%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        else
            part += c;
    }
    return part;
}

// The file of one item's payload: device, property and item, joined by ".", then the format without a
// final ".z"; one path component inside the private folder; none when no such name can be made.
std::optional<QString> payloadPath(const QString &deviceName, const QString &propertyName, const QString &itemName,
                                   const QString &format)
{
    // The format's dots are left as they are, so its extension survives: device "CCD", property
    // "IMAGE", item "FRAME" and format ".fits.z" give "CCD.IMAGE.FRAME.fits".
    const QString fileName = pathPart(deviceName, true) + u'.' + pathPart(propertyName, true) + u'.' + pathPart(itemName, true) +
                             pathPart(format.endsWith(QLatin1String(".z")) ? format.chopped(2) : format, false);
    // A name too long for one path component is refused rather than truncated, because truncation
    // could make two distinct names give the same file.
    if (fileName.toUtf8().size() > 255)
        return std::nullopt;
    const QString folder = privateFolder();
    if (folder.isEmpty())
        return std::nullopt;
    const QString path = QDir(folder).filePath(fileName);
    // The path is accepted only when the file lies directly in the folder itself.
    if (QFileInfo(path).absolutePath() != QFileInfo(folder).absoluteFilePath())
        return std::nullopt;
    return path;
}

bool isBlank(char byte)
{
    // Checks ASCII whitespace byte by byte, which is all that needs removing from base64 text.
    return byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t' || byte == '\v' || byte == '\f';
}

} // namespace

std::shared_ptr<INDIClient> INDIClient::initWithController(INDIClientController *controller, const QString &host,
                                                           std::shared_ptr<QKStream> stream, bool enableBLOB)
{
    // make_shared is required because the client later calls shared_from_this on itself.
    return std::make_shared<INDIClient>(controller, host, std::move(stream), enableBLOB);
}

INDIClient::INDIClient(INDIClientController *controller, const QString &host, std::shared_ptr<QKStream> stream, bool enableBLOB)
    : controller_(controller), host_(host), stream_(std::move(stream)), enableBLOB_(enableBLOB)
{
}

INDIClient::~INDIClient() = default;

QList<std::shared_ptr<INDIDevice>> INDIClient::devices() const
{
    QList<std::shared_ptr<INDIDevice>> copy;
    // The copy is taken under the list's lock, so callers can iterate over it freely.
    synchronized(&devices_, [&] { copy = devices_; });
    return copy;
}

void INDIClient::write(const QString &text)
{
    // Goes straight to this client's stream, while the per-device requests in findOrCreateDevice
    // go through the controller.
    stream_->send(text);
}

void INDIClient::notify(const std::function<void(INDIClientDelegate &)> &entry)
{
    // Each delegate receives the event while the controller's lock is held; null delegates are
    // skipped.
    controller_->synchronizedWithController([&] {
        for (const auto &delegate : controller_->delegates())
            if (delegate)
                entry(*delegate);
    });
}

void INDIClient::parserDidStartStream()
{
    // The captured self keeps the client alive for as long as the notification runs.
    notify([self = shared_from_this()](INDIClientDelegate &d) { d.connected(self); });
}

void INDIClient::parserDidFinishStream(const QString &reason)
{
    const QString message = QStringLiteral(" Disconnected from ") + host_ + QStringLiteral(": ") + reason;
    // Delegates learn of the disconnection before they receive a deviceRemoved for each device.
    notify([&, self = shared_from_this()](INDIClientDelegate &d) { d.disconnected(self, message); });
    removeAllDevices();
    // Nothing follows the end of the stream; a device kept here would keep this client alive through its writer.
    clearCurrentObjects();
}

void INDIClient::clearCurrentObjects()
{
    _currentDevice = nullptr;
    _currentGroup = nullptr;
    _currentProperty = nullptr;
    _currentItem = nullptr;
}

void INDIClient::removeAllDevices()
{
    synchronized(&devices_, [&] {
        // deviceRemoved is sent for each device in list order while the lock is held; the list is
        // emptied afterwards.
        for (const auto &device : devices_)
            notify([&](INDIClientDelegate &d) { d.deviceRemoved(device); });
        devices_.clear();
    });
}

void INDIClient::parserDidStartElement(const QString &name, const INDIAttributes &attributes)
{
    // Every element starts with empty text and payload, so content from an earlier element cannot
    // leak into it.
    _text.clear();
    payload_ = QByteArray();
    payloadRefused_ = false;
    // Clearing _isSetVector makes the one... children of a new... element fall through unhandled.
    if (name.startsWith(QLatin1String("new"))) {
        _isSetVector = false;
        return;
    }
    if (name.startsWith(QLatin1String("def"))) {
        if (name.endsWith(QLatin1String("Vector")))
            defineVector(name, attributes);
        else
            defineItem(name, attributes);
    } else if (name.startsWith(QLatin1String("set"))) {
        _isSetVector = true;
        updateVector(name, attributes);
    } else if (_isSetVector && name.startsWith(QLatin1String("one"))) {
        updateItem(name, attributes);
    } else if (name == QLatin1String("delProperty")) {
        deleteProperty(attributes);
    }
    // The message attribute is reported for every element that reaches this point, including
    // unknown ones.
    reportMessage(attributes);
}

void INDIClient::defineVector(const QString &name, const INDIAttributes &attributes)
{
    // Cleared first, so if this definition fails, its def items find no current property and are
    // dropped.
    clearCurrentObjects();

    const auto deviceName = attribute(attributes, QStringLiteral("device"));
    if (!deviceName)
        return;
    // The device is created even when the group or kind turns out to be missing.
    synchronized(&devices_, [&] { _currentDevice = findOrCreateDevice(*deviceName); });

    const auto groupName = attribute(attributes, QStringLiteral("group"));
    if (!groupName)
        return;
    // A local copy keeps the device alive and fixed while its group list is locked.
    const std::shared_ptr<INDIDevice> device = _currentDevice;
    synchronized(&device->groups(), [&] {
        std::shared_ptr<INDIGroup> group = findNamed(device->groups(), *groupName);
        if (!group) {
            group = std::make_shared<INDIGroup>(device, *groupName);
            device->groups().append(group);
            notify([&](INDIClientDelegate &d) { d.groupAdded(group); });
        }
        _currentGroup = group;
    });

    const auto kind = vectorKind(name);
    if (!kind)
        return;
    const auto propertyName = attribute(attributes, QStringLiteral("name"));
    if (!propertyName)
        return;
    const std::shared_ptr<INDIGroup> group = _currentGroup;
    synchronized(&group->properties(), [&] {
        // A repeated definition keeps the existing property unchanged and ignores the new
        // attributes.
        if (auto known = findNamed(group->properties(), *propertyName)) {
            _currentProperty = known;
            return;
        }
        // Lights carry no permission in the protocol: they are read-only.
        std::optional<INDIPermission> permission;
        if (const auto text = attribute(attributes, QStringLiteral("perm")))
            permission = permissionFromText(*text);
        else if (*kind == INDIType::LIGHT)
            permission = INDIPermission::RO;
        const auto state = stateFromText(attributes.value(QStringLiteral("state")));
        // Without a usable permission and state, no property is made and _currentProperty stays
        // null, so the items that follow are dropped.
        if (!permission || !state)
            return;
        const auto label = attribute(attributes, QStringLiteral("label"));
        std::shared_ptr<INDIProperty> property;
        switch (*kind) {
        case INDIType::TEXT:
            property = std::make_shared<INDITextProperty>(group, *propertyName, *state, *permission, label);
            break;
        case INDIType::NUMBER:
            property = std::make_shared<INDINumberProperty>(group, *propertyName, *state, *permission, label);
            break;
        case INDIType::LIGHT:
            property = std::make_shared<INDILightProperty>(group, *propertyName, *state, *permission, label);
            break;
        case INDIType::BLOB:
            property = std::make_shared<INDIBLOBProperty>(group, *propertyName, *state, *permission, label);
            break;
        case INDIType::SWITCH: {
            const auto rule = attribute(attributes, QStringLiteral("rule"));
            const auto parsedRule = rule ? ruleFromText(*rule) : std::nullopt;
            // A switch property without a readable rule is not created.
            if (!parsedRule)
                return;
            property = std::make_shared<INDISwitchProperty>(group, *propertyName, *state, *permission, *parsedRule, label);
            break;
        }
        }
        // The property is added before its items arrive; delegates hear of it only in
        // parserDidEndElement.
        group->properties().append(property);
        _currentProperty = property;
    });
}

std::shared_ptr<INDIDevice> INDIClient::findOrCreateDevice(const QString &name)
{
    // The caller holds the devices_ lock.
    if (auto known = findNamed(devices_, name))
        return known;
    // The device keeps a reference to this client, which is why parserDidFinishStream clears the
    // current objects.
    auto device = std::make_shared<INDIDevice>(shared_from_this(), name);
    devices_.append(device);

    // Each request is one text, so no other writer of the server comes between its pieces.
    const QString escapedName = escapedXML(name);
    // The requests go out once per newly created device, so a device removed by delProperty and
    // defined again is asked again.
    controller_->write(QStringLiteral("<enableBLOB device='%1'>%2</enableBLOB>")
                           .arg(escapedName, enableBLOB_ ? QStringLiteral("Also") : QStringLiteral("Never")));
    // The setting is read each time a device is created, so a change applies from the next new
    // device on.
    const bool debug = defaults().boolForKey(QStringLiteral("debugINDI"));
    controller_->write(QStringLiteral("<newSwitchVector device='%1' name='DEBUG'><oneSwitch name='%2'>On</oneSwitch></newSwitchVector>")
                           .arg(escapedName, debug ? QStringLiteral("ENABLE") : QStringLiteral("DISABLE")));
    notify([&](INDIClientDelegate &d) { d.deviceAdded(device); });
    return device;
}

void INDIClient::defineItem(const QString &name, const INDIAttributes &attributes)
{
    // Cleared so that characters following a rejected item are not stored anywhere.
    _currentItem = nullptr;
    const auto kind = itemKind(name);
    const auto itemName = attribute(attributes, QStringLiteral("name"));
    if (!kind || !itemName || !_currentProperty)
        return;
    const std::shared_ptr<INDIProperty> property = _currentProperty;
    synchronized(&property->items(), [&] {
        // A repeated item definition reuses the existing item, and parserDidEndElement still sets
        // it from the new text.
        if (auto known = findNamed(property->items(), *itemName)) {
            _currentItem = known;
            return;
        }
        const auto label = attribute(attributes, QStringLiteral("label"));
        std::shared_ptr<INDIItem> item;
        switch (*kind) {
        case INDIType::TEXT:
            item = std::make_shared<INDITextItem>(property, *itemName, label);
            break;
        case INDIType::SWITCH:
            item = std::make_shared<INDISwitchItem>(property, *itemName, label);
            break;
        case INDIType::LIGHT:
            item = std::make_shared<INDILightItem>(property, *itemName, label);
            break;
        case INDIType::BLOB:
            item = std::make_shared<INDIBLOBItem>(property, *itemName, label);
            break;
        case INDIType::NUMBER: {
            const auto format = attribute(attributes, QStringLiteral("format"));
            const auto min = attribute(attributes, QStringLiteral("min"));
            const auto max = attribute(attributes, QStringLiteral("max"));
            const auto step = attribute(attributes, QStringLiteral("step"));
            // A number item missing any of these four attributes is not created.
            if (!format || !min || !max || !step)
                return;
            item = std::make_shared<INDINumberItem>(property, *itemName, *format, numberValue(*min), numberValue(*max),
                                                    numberValue(*step), label);
            break;
        }
        }
        property->items().append(item);
        _currentItem = item;
    });
}

void INDIClient::updateVector(const QString &name, const INDIAttributes &attributes)
{
    // Cleared so that the one... children of an unknown property find no target.
    clearCurrentObjects();
    const auto deviceName = attribute(attributes, QStringLiteral("device"));
    if (!vectorKind(name) || !deviceName)
        return;
    synchronized(&devices_, [&] {
        const auto device = findNamed(devices_, *deviceName);
        const auto propertyName = attribute(attributes, QStringLiteral("name"));
        if (!device || !propertyName)
            return;
        const auto state = stateFromText(attributes.value(QStringLiteral("state")));
        synchronized(&device->groups(), [&] {
            // Every group is searched, so if the same property name appears in several groups, the
            // match in the last group becomes current.
            for (const auto &group : device->groups()) {
                synchronized(&group->properties(), [&] {
                    const auto property = findNamed(group->properties(), *propertyName);
                    if (!property)
                        return;
                    _currentDevice = device;
                    _currentGroup = group;
                    _currentProperty = property;
                    // Delegates are notified only when the state actually changes; item values are
                    // reported separately.
                    if (state && *state != property->state()) {
                        property->setState(*state);
                        notify([&](INDIClientDelegate &d) { d.propertyUpdated(property); });
                    }
                });
            }
        });
    });
}

void INDIClient::updateItem(const QString &name, const INDIAttributes &attributes)
{
    _currentItem = nullptr;
    const auto itemName = attribute(attributes, QStringLiteral("name"));
    // An item outside a known set vector is ignored.
    if (!itemKind(name) || !_currentProperty || !itemName)
        return;
    const std::shared_ptr<INDIProperty> property = _currentProperty;
    synchronized(&property->items(), [&] {
        const auto item = findNamed(property->items(), *itemName);
        if (!item)
            return;
        _currentItem = item;
        const auto blob = std::dynamic_pointer_cast<INDIBLOBItem>(item);
        if (!blob)
            return;
        // Marked as downloading at the start; only a successful storePayload clears the flag.
        blob->setDownloading(true);
        if (const auto format = attribute(attributes, QStringLiteral("format")))
            blob->setFormat(*format);
        if (const auto size = attribute(attributes, QStringLiteral("size"))) {
            const double bytes = numberValue(*size);
            // A size outside 0 to maximumPayloadSize, or NaN (which fails both comparisons),
            // refuses the payload, and its characters are then discarded.
            if (bytes >= 0 && bytes <= double(maximumPayloadSize))
                blob->setSize(qint64(bytes));
            else
                payloadRefused_ = true;
        }
    });
}

void INDIClient::deleteProperty(const INDIAttributes &attributes)
{
    const auto deviceName = attribute(attributes, QStringLiteral("device"));
    if (!deviceName)
        return;
    synchronized(&devices_, [&] {
        const auto device = findNamed(devices_, *deviceName);
        if (!device)
            return;
        // Removes by name, so every entry with that device's name is removed.
        const auto removeDevice = [&] {
            devices_.removeIf([&](const auto &d) { return d->name() == device->name(); });
            notify([&](INDIClientDelegate &d) { d.deviceRemoved(device); });
        };
        const auto propertyName = attribute(attributes, QStringLiteral("name"));
        // A delProperty without a property name removes the whole device.
        if (!propertyName) {
            removeDevice();
            return;
        }
        synchronized(&device->groups(), [&] {
            // The loop iterates over a copy because it removes entries from device->groups().
            const auto groups = device->groups();
            for (const auto &group : groups) {
                synchronized(&group->properties(), [&] {
                    if (const auto property = findNamed(group->properties(), *propertyName)) {
                        group->properties().removeIf([&](const auto &p) { return p->name() == *propertyName; });
                        notify([&](INDIClientDelegate &d) { d.propertyRemoved(property); });
                    }
                    // Any group left without properties is removed, including one that did not
                    // hold the deleted property.
                    if (group->properties().isEmpty()) {
                        device->groups().removeIf([&](const auto &g) { return g->name() == group->name(); });
                        notify([&](INDIClientDelegate &d) { d.groupRemoved(group); });
                    }
                });
            }
            // A device left with no groups is removed.
            if (device->groups().isEmpty())
                removeDevice();
        });
    });
}

void INDIClient::reportMessage(const INDIAttributes &attributes)
{
    const auto message = attribute(attributes, QStringLiteral("message"));
    if (!message)
        return;
    const auto deviceName = attribute(attributes, QStringLiteral("device"));
    if (!deviceName) {
        // Without a device attribute, the message is reported with a null device.
        notify([&](INDIClientDelegate &d) { d.messageReceived(nullptr, *message); });
        return;
    }
    synchronized(&devices_, [&] {
        // A message that names an unknown device is dropped.
        if (const auto device = findNamed(devices_, *deviceName))
            notify([&](INDIClientDelegate &d) { d.messageReceived(device, *message); });
    });
}

void INDIClient::parserFoundCharacters(const QString &text)
{
    if (!_currentItem)
        return;
    // BLOB text takes the byte path, so it is handled the same way however it arrives.
    if (dynamic_cast<INDIBLOBItem *>(_currentItem.get())) {
        QByteArray bytes = text.toUtf8();
        parserFoundCharacterBytes(bytes);
        return;
    }
    // Each chunk is trimmed before it is appended: "12 " followed by "34" gives "1234".
    _text += text.trimmed();
}

void INDIClient::parserFoundCharacterBytes(QByteArray &bytes)
{
    if (!_currentItem)
        return;
    if (!dynamic_cast<INDIBLOBItem *>(_currentItem.get())) {
        parserFoundCharacters(QString::fromUtf8(bytes));
        return;
    }
    // Base64 arrives broken into lines: the blanks are squeezed out in place and the parser's buffer is
    // kept, so a payload is held once, as the text that came.
    if (payloadRefused_)
        return;
    // The cap counts bytes before blanks are removed: with a cap of 10, a held payload of 8 and a
    // 4-byte chunk are refused even if that chunk holds a blank.
    if (payload_.size() + bytes.size() > maximumPayloadSize) {
        payloadRefused_ = true;
        payload_ = QByteArray();
        return;
    }
    char *out = bytes.data();
    for (const char byte : std::as_const(bytes))
        if (!isBlank(byte))
            *out++ = byte;
    // Compaction happens in place, since the write position never passes the read position.
    bytes.truncate(out - bytes.constData());
    if (payload_.isEmpty())
        payload_.swap(bytes);
    else
        payload_.append(bytes);
}

void INDIClient::parserDidEndElement(const QString &name)
{
    const bool isDefinition = name.startsWith(QLatin1String("def"));
    if (isDefinition && name.endsWith(QLatin1String("Vector"))) {
        // Sent at the end of the element, after all of the property's items have been defined.
        if (const auto property = _currentProperty)
            notify([&](INDIClientDelegate &d) { d.propertyDefined(property); });
        return;
    }
    if (isDefinition) {
        if (const auto item = _currentItem) {
            // BLOB definitions carry no payload, so their value is not set here.
            if (!dynamic_cast<INDIBLOBItem *>(item.get()))
                setItemValue(item);
            notify([&](INDIClientDelegate &d) { d.itemDefined(item); });
        }
        return;
    }
    if (_isSetVector && name.startsWith(QLatin1String("one"))) {
        if (const auto item = _currentItem) {
            setItemValue(item);
            notify([&](INDIClientDelegate &d) { d.itemUpdated(item); });
        }
    }
}

void INDIClient::setItemValue(const std::shared_ptr<INDIItem> &item)
{
    if (auto *text = dynamic_cast<INDITextItem *>(item.get()))
        text->setValue(_text);
    else if (auto *number = dynamic_cast<INDINumberItem *>(item.get()))
        number->setValue(numberValue(_text));
    else if (auto *toggle = dynamic_cast<INDISwitchItem *>(item.get()))
        toggle->setValue(_text == QLatin1String("On"));
    else if (auto *light = dynamic_cast<INDILightItem *>(item.get())) {
        // A light state that cannot be read leaves the current value as it is.
        if (const auto state = stateFromText(_text))
            light->setValue(*state);
    } else if (auto *blob = dynamic_cast<INDIBLOBItem *>(item.get()))
        storePayload(*blob);
}

void INDIClient::storePayload(INDIBLOBItem &item)
{
    const auto property = item.property();
    const auto group = property ? property->group() : nullptr;
    // Each link is followed only when the previous one exists; a missing link leaves no device, so
    // no path is made.
    const auto device = group ? group->device() : nullptr;
    const QString deviceName = device ? device->name() : QString();
    // The text is released whatever happens to it: the next element starts afresh.
    QByteArray base64 = std::exchange(payload_, QByteArray());
    // A payload that cannot be stored leaves the item as it was, still downloading: never a stale file as new.
    const auto refuse = [&](const char *why) {
        qWarning("INDI payload %s of %s not stored: %s", qUtf8Printable(loggedLine(item.key())),
                 qUtf8Printable(loggedLine(deviceName)), why);
    };
    if (payloadRefused_)
        return refuse("larger than a payload may be");
    // Strict base64: whole groups of four, padding included, nothing but the alphabet. Decoded in place.
    if (base64.size() % 4 != 0)
        return refuse("not base64");
    auto decoded = QByteArray::fromBase64Encoding(std::move(base64), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return refuse("not base64");
    const bool compressed = item.format().endsWith(QLatin1String(".z"));
    std::optional<QByteArray> bytes;
    if (compressed) {
        // item.size() is the size announced in updateItem; the decoded buffer is freed right after
        // inflation so that both copies are not held at once.
        bytes = uncompressBLOB(decoded.decoded, item.size());
        decoded.decoded = QByteArray();
    } else {
        bytes = std::move(decoded.decoded);
    }
    if (!bytes)
        return refuse("does not inflate to its size");
    const auto path = device ? payloadPath(deviceName, property->name(), item.name(), item.format()) : std::nullopt;
    if (!path)
        return refuse("no safe file name");
    QSaveFile file(*path);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failure
    // leaves any earlier file intact.
    if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size() || !file.commit())
        return refuse(qPrintable(file.errorString()));
    // The path becomes the item's value only after the commit succeeds.
    item.setValue(*path);
    item.setDownloading(false);
}
