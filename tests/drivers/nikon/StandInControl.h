#pragma once

// The stand-in module's controls, resolved from the same library the client loads.

#include "platform/maid3/StandIn.h"

#include "DriverKit.h"
#include "drivers/nikon/NikonHelper.h"
#include "drivers/nikon/NikonModule.h"
#include "drivers/nikon/NikonSource.h"

#include <QFile>
#include <QString>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nikontest {

/// The stand-in module of a bundle folder: loaded (once per process) and fresh.
class StandIn {
public:
    explicit StandIn(const QString &bundle)
    {
        const QString name = bundle.section(u'/', -1).chopped(int(QStringLiteral(".bundle").size()));
        const QByteArray path = QFile::encodeName(bundle + u'/' + name + QStringLiteral(".so"));
        handle_ = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_TRUE(handle_) << dlerror();
        resolve(attach, "standin_attach");
        resolve(detach, "standin_detach");
        resolve(setValue, "standin_set_value");
        resolve(setEnum, "standin_set_enum");
        resolve(setRange, "standin_set_range");
        resolve(setCapability, "standin_set_capability");
        resolve(valueOf, "standin_value");
        resolve(queueEvent, "standin_queue_event");
        resolve(failNext, "standin_fail_next");
        resolve(failDataOpen, "standin_fail_data_open");
        resolve(holdNext, "standin_hold_next");
        resolve(held, "standin_held");
        resolve(release, "standin_release");
        resolve(setLiveView, "standin_set_live_view");
        resolve(setChunkSize, "standin_set_chunk_size");
        resolve(setClock, "standin_set_clock");
        resolve(setTimeFactor, "standin_set_time_factor");
        resolve(setFile, "standin_set_file");
        resolve(bulbTimes, "standin_bulb_times");
        resolve(callCount, "standin_call_count");
        resolve(call, "standin_call");
        resolve(clearCalls, "standin_clear_calls");
        resolve(reset, "standin_reset");
        if (reset)
            reset();
    }

    /// The camera's current value of the capability, as text.
    [[nodiscard]] std::string value(uint32_t camera, uint32_t capability) const
    {
        char text[256] = {};
        EXPECT_EQ(valueOf(camera, capability, text, sizeof text), 0);
        return text;
    }

    /// Packed texts ("A", "BB" -> "A\0BB\0") as a kind-7 enumeration.
    int32_t setTexts(uint32_t camera, uint32_t capability, const std::vector<std::string> &texts, uint32_t current) const
    {
        std::string packed;
        for (const std::string &text : texts)
            packed += text + '\0';
        return setEnum(camera, capability, kNkMAIDArrayType_PackedString, packed.data(), uint32_t(packed.size()), current);
    }

    [[nodiscard]] std::vector<StandInCall> calls() const
    {
        std::vector<StandInCall> list(static_cast<size_t>(callCount()));
        for (size_t i = 0; i < list.size(); ++i)
            call(int32_t(i), &list[i]);
        return list;
    }

    /// The module's virtual time follows the steady time of the test's clock: a camera times its
    /// shutter on its own, whatever the computer's wall clock does.
    void follow(testkit::ManualClock &clock) const
    {
        setClock(
            [](void *context) -> int64_t { return static_cast<testkit::ManualClock *>(context)->steadyTime().count(); },
            &clock);
    }

    decltype(&standin_attach) attach = nullptr;
    decltype(&standin_detach) detach = nullptr;
    decltype(&standin_set_value) setValue = nullptr;
    decltype(&standin_set_enum) setEnum = nullptr;
    decltype(&standin_set_range) setRange = nullptr;
    decltype(&standin_set_capability) setCapability = nullptr;
    decltype(&standin_value) valueOf = nullptr;
    decltype(&standin_queue_event) queueEvent = nullptr;
    decltype(&standin_fail_next) failNext = nullptr;
    decltype(&standin_fail_data_open) failDataOpen = nullptr;
    decltype(&standin_hold_next) holdNext = nullptr;
    decltype(&standin_held) held = nullptr;
    decltype(&standin_release) release = nullptr;
    decltype(&standin_set_live_view) setLiveView = nullptr;
    decltype(&standin_set_chunk_size) setChunkSize = nullptr;
    decltype(&standin_set_clock) setClock = nullptr;
    decltype(&standin_set_time_factor) setTimeFactor = nullptr;
    decltype(&standin_set_file) setFile = nullptr;
    decltype(&standin_bulb_times) bulbTimes = nullptr;
    decltype(&standin_call_count) callCount = nullptr;
    decltype(&standin_call) call = nullptr;
    decltype(&standin_clear_calls) clearCalls = nullptr;
    decltype(&standin_reset) reset = nullptr;

private:
    template <typename Function> void resolve(Function &function, const char *name)
    {
        function = handle_ ? reinterpret_cast<Function>(dlsym(handle_, name)) : nullptr;
        EXPECT_TRUE(function) << name;
    }

    void *handle_ = nullptr; // stays loaded, as the client's bundles do
};

/// A bundle of the tests' own folder, such as "Type0003 Module".
inline QString testBundle(const QString &name)
{
    return QStringLiteral(QUELTVOR_TEST_BUNDLES "/") + name + QStringLiteral(".bundle");
}

/// A module delegate that keeps the sources it is told about.
class SourceRecorder : public NikonModuleDelegate {
public:
    void added(const std::shared_ptr<NikonSource> &source) override
    {
        std::lock_guard lock(lock_);
        added_.push_back(source);
    }
    void removed(const std::shared_ptr<NikonSource> &source) override
    {
        std::lock_guard lock(lock_);
        removed_.push_back(source);
    }
    [[nodiscard]] std::vector<std::shared_ptr<NikonSource>> addedSources() const
    {
        std::lock_guard lock(lock_);
        return added_;
    }
    [[nodiscard]] std::vector<std::shared_ptr<NikonSource>> removedSources() const
    {
        std::lock_guard lock(lock_);
        return removed_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<NikonSource>> added_;
    std::vector<std::shared_ptr<NikonSource>> removed_;
};

/// Drops every module the helper holds, so no poll reaches a delegate a test has left.
inline void unloadModules()
{
    NikonHelper::initialize(nullptr, 0, QStringLiteral(QUELTVOR_TEST_BUNDLES "/none"));
}

} // namespace nikontest
