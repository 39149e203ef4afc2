/*
 * Gives the value accessors and the base of every mirrored module object. Each accessor returns
 * the variant's content only for its own alternatives and none otherwise. module() climbs parent
 * links to the root, capInfo searches the capability records read at open, and the default event
 * handlers only log the name and the event data. The name sits behind its own mutex so it can be
 * read and set from any thread.
 */
#include "drivers/nikon/NikonObject.h"

#include "drivers/nikon/NikonModule.h"

#include <QDebug>

// Both 32-bit alternatives widen into int64_t without loss: an unsigned 4294967295 comes back as
// 4294967295, not -1. A bool or double gives none.
std::optional<int64_t> integerOf(const NikonValue &value)
{
    if (const auto *number = std::get_if<int32_t>(&value))
        return *number;
    if (const auto *number = std::get_if<uint32_t>(&value))
        return *number;
    return std::nullopt;
}

// Only a double counts; an integer value gives none rather than being converted.
std::optional<double> realOf(const NikonValue &value)
{
    if (const auto *number = std::get_if<double>(&value))
        return *number;
    return std::nullopt;
}

std::optional<QString> textOf(const NikonValue &value)
{
    if (const auto *text = std::get_if<QString>(&value))
        return *text;
    return std::nullopt;
}

NikonObject::NikonObject() = default;

NikonObject::NikonObject(std::shared_ptr<NikonObject> parent, uint32_t childID) : childID_(childID), parent_(std::move(parent)) {}

NikonObject::~NikonObject() = default;

QString NikonObject::name() const
{
    std::lock_guard lock(nameLock_);
    return name_;
}

void NikonObject::setName(const QString &name)
{
    std::lock_guard lock(nameLock_);
    name_ = name;
}

// Precondition: the top of the parent chain is a NikonModule, since the cast is unchecked.
NikonModule *NikonObject::module()
{
    NikonObject *object = this;
    while (object->parent_)
        object = object->parent_.get();
    return static_cast<NikonModule *>(object);
}

// Linear search in record order, so with a duplicate ID the first record wins. The pointer points
// into caps and holds only while caps is unchanged.
const NkMAIDCapInfo *NikonObject::capInfo(uint32_t number) const
{
    for (const NkMAIDCapInfo &info : caps)
        if (info.ulID == number)
            return &info;
    return nullptr;
}

void NikonObject::handleAddChild(uint64_t data)
{
    qInfo().noquote() << QString::asprintf("%s.handleAddChild %llu", qUtf8Printable(name()), (unsigned long long)data);
}

void NikonObject::handleRemoveChild(uint64_t data)
{
    qInfo().noquote() << QString::asprintf("%s.handleRemoveChild %llu", qUtf8Printable(name()), (unsigned long long)data);
}

void NikonObject::handleCapChange(uint64_t data)
{
    qInfo().noquote() << QString::asprintf("%s.handleCapChange %llu", qUtf8Printable(name()), (unsigned long long)data);
}

void NikonObject::handleOrphanedChildren(uint64_t data)
{
    qInfo().noquote() << QString::asprintf("%s.handleOrphanedChildren %llu", qUtf8Printable(name()), (unsigned long long)data);
}

void NikonObject::handleCapChangeValueOnly(uint64_t data)
{
    qInfo().noquote() << QString::asprintf("%s.handleCapChangeValueOnly %llu", qUtf8Printable(name()), (unsigned long long)data);
}

void NikonObject::handleCompleted(uint64_t data)
{
    qInfo().noquote() << QString::asprintf("%s.handleCompleted %llu", qUtf8Printable(name()), (unsigned long long)data);
}
