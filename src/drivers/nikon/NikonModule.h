#pragma once

#include "drivers/nikon/NikonObject.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class Bundle;
class NikonSource;
class QTimer;

/// Told about the camera sources of a module, on the thread that delivers the module's events.
class NikonModuleDelegate {
public:
    virtual ~NikonModuleDelegate() = default;
    /// A source has just been opened.
    virtual void added(const std::shared_ptr<NikonSource> &source) = 0;
    /// A source is about to be closed.
    virtual void removed(const std::shared_ptr<NikonSource> &source) = 0;
};

/// One loaded module and its module object: opens and closes objects, receives events, polls the
/// module on the main thread (every 2.0 s, every 0.1 s once a camera is attached) and keeps the list
/// of its camera sources. Requests into the module are serialised by one recursive lock, which the
/// event and data handlers take again for their own requests.
class NikonModule : public NikonObject {
public:
    /// Loads the bundle and opens its module object; nullptr (logged) on any failure.
    [[nodiscard]] static std::shared_ptr<NikonModule> initWithURL(const QString &location,
                                                                  std::shared_ptr<NikonModuleDelegate> delegate);
    ~NikonModule() override;

    [[nodiscard]] std::shared_ptr<NikonModuleDelegate> delegate() const;
    [[nodiscard]] std::vector<std::shared_ptr<NikonSource>> sources() const;
    /// The poll period in seconds that holds now.
    [[nodiscard]] double pollPeriod() const { return pollPeriod_.load(); }
    /// The one poll timer (lives on the main thread).
    [[nodiscard]] const QTimer *pollTimer() const { return timer_; }

    /// The entry point's result for a request about the object (none: a null record).
    int32_t execSync(NikonObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data);
    /// The same request with a completion procedure that only logs.
    int32_t execAsync(NikonObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data,
                      NkMAIDParam ref);
    /// One poll: the module does its pending work and delivers its events here.
    void async();
    /// True when the object is open; a leaf gets no event procedure and no enumeration of children.
    [[nodiscard]] bool open(NikonObject &object, bool asLeaf);
    /// True when the object was closed; an object whose event procedure stays installed stays open.
    bool close(NikonObject &object);

    void handleAddChild(uint64_t data) override;
    void handleRemoveChild(uint64_t data) override;

    [[nodiscard]] bool hasCapability(uint32_t capability, NikonObject &object);
    /// The offered values, an empty list, or none when they cannot be read (logged).
    [[nodiscard]] std::optional<std::vector<NikonValue>> supportedValuesOf(uint32_t capability, NikonObject &object);
    /// The current value; none (logged) when it cannot be read.
    [[nodiscard]] NikonValue getCapability(uint32_t capability, NikonObject &object);
    /// True when the module accepted the value.
    bool setCapability(uint32_t capability, const NikonValue &value, NikonObject &object);
    /// True when the process started.
    bool startProcess(uint32_t capability, NikonObject &object);

    /// Stops polling, closes the sources and the module object without telling the delegate, and
    /// forgets the delegate: the module is dropped.
    void shutDown();

private:
    NikonModule() = default;
    void setPollPeriod(double seconds);
    [[nodiscard]] const NkMAIDCapInfo *lookUp(uint32_t capability, NikonObject &object, const char *operation);
    static void eventProc(NkMAIDParam ref, uint32_t event, NkMAIDParam data);

    std::unique_ptr<Bundle> bundle_;
    NkMAIDEntryPoint entryPoint_ = nullptr;
    QTimer *timer_ = nullptr; // deleted on the main thread
    std::atomic<double> pollPeriod_ = 2.0;
    std::atomic<bool> loaded_ = false;
    std::shared_ptr<NikonModuleDelegate> delegate_;
    mutable std::recursive_mutex lock_; // requests into the module, the source list, the delegate
    std::vector<std::shared_ptr<NikonSource>> sources_;
};
