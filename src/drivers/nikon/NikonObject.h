#pragma once

#include "platform/maid3/Maid3.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

class FITSImage;
class NikonModule;

/// A value read from or written to a module: a boolean, signed or unsigned number, real number,
/// text or live-view image; std::monostate is none.
using NikonValue = std::variant<std::monostate, bool, int32_t, uint32_t, double, QString, std::shared_ptr<FITSImage>>;

/// The value when it is a signed or unsigned number.
[[nodiscard]] std::optional<int64_t> integerOf(const NikonValue &value);
/// The value when it is a real number.
[[nodiscard]] std::optional<double> realOf(const NikonValue &value);
/// The value when it is a text.
[[nodiscard]] std::optional<QString> textOf(const NikonValue &value);

/// The client's mirror of one object of a module's tree: the module, a camera source, an item or a
/// data object. The module fills `obj` when the object is opened; `caps` is read once then.
class NikonObject : public std::enable_shared_from_this<NikonObject> {
public:
    /// The module object: no parent, child identifier 0.
    NikonObject();
    NikonObject(std::shared_ptr<NikonObject> parent, uint32_t childID);
    virtual ~NikonObject();
    NikonObject(const NikonObject &) = delete;
    NikonObject &operator=(const NikonObject &) = delete;

    [[nodiscard]] uint32_t childID() const { return childID_; }
    /// The module type for the module object, the camera type for a source, else 0.
    [[nodiscard]] int32_t type() const { return type_.load(); }
    void setType(int32_t type) { type_.store(type); }
    [[nodiscard]] const std::shared_ptr<NikonObject> &parent() const { return parent_; }
    /// The name from capability 9; empty until the object is opened.
    [[nodiscard]] QString name() const;
    void setName(const QString &name);
    /// The module object the object belongs to (itself for the module object).
    [[nodiscard]] NikonModule *module();
    /// The capability record of that number; nullptr when the object has none.
    [[nodiscard]] const NkMAIDCapInfo *capInfo(uint32_t number) const;

    virtual void handleAddChild(uint64_t data);
    virtual void handleRemoveChild(uint64_t data);
    virtual void handleCapChange(uint64_t data);
    virtual void handleOrphanedChildren(uint64_t data);
    virtual void handleCapChangeValueOnly(uint64_t data);
    virtual void handleCompleted(uint64_t data);

    /// The module's record of the object, passed with every request about it.
    NkMAIDObject obj{};
    uint32_t capCount = 0;
    std::vector<NkMAIDCapInfo> caps;

private:
    const uint32_t childID_ = 0;
    std::atomic<int32_t> type_ = 0;
    const std::shared_ptr<NikonObject> parent_;
    mutable std::mutex nameLock_;
    QString name_;
};
