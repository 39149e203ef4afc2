/*
 * Holds the process-wide list of loaded modules and the static entry points the camera code uses.
 * `initialize` replaces the list: it shuts the old modules down before it loads new ones. Every
 * capability call goes to the module that owns the camera's source. The camera operations combine
 * capability sets with process starts in a fixed order.
 */
#include "drivers/nikon/NikonHelper.h"

#include "drivers/nikon/NikonModule.h"
#include "drivers/nikon/NikonSource.h"
#include "platform/bundle/Bundle.h"

#include <QCoreApplication>
#include <QDebug>

#include <mutex>

namespace {

// Guards `moduleList`; it is held only for the swap, the copy and each push, never while a module
// opens or shuts down.
std::mutex modulesLock;

std::vector<std::shared_ptr<NikonModule>> &moduleList()
{
    // Allocated once and never freed, so the list stays usable even while statics are destroyed at
    // exit.
    static auto *list = new std::vector<std::shared_ptr<NikonModule>>;
    return *list;
}

} // namespace

void NikonHelper::initialize(const std::shared_ptr<NikonModuleDelegate> &delegate, int32_t moduleType, const QString &folder)
{
    qInfo("NikonHelper.initialize %d", moduleType);
    // Module type 18 gives "0018", which may appear anywhere in a bundle's path.
    const QString typeText = QString::asprintf("%04d", moduleType);
    const QStringList locations = Bundle::bundlesIn(folder);
    std::vector<std::shared_ptr<NikonModule>> previous;
    {
        std::lock_guard lock(modulesLock);
        // The old modules are taken out under the lock and shut down outside it, before any new
        // bundle loads.
        previous.swap(moduleList());
    }
    for (const std::shared_ptr<NikonModule> &module : previous)
        module->shutDown();
    previous.clear();
    for (const QString &location : locations) {
        if (moduleType != 0 && !location.contains(typeText))
            continue;
        // Only modules that both load and open are kept; `initWithURL` has already logged the
        // others.
        if (std::shared_ptr<NikonModule> module = NikonModule::initWithURL(location, delegate)) {
            std::lock_guard lock(modulesLock);
            moduleList().push_back(std::move(module));
        }
    }
}

QString NikonHelper::resourceFolder()
{
    return QCoreApplication::applicationDirPath();
}

std::vector<std::shared_ptr<NikonModule>> NikonHelper::modules()
{
    std::lock_guard lock(modulesLock);
    return moduleList();
}

bool NikonHelper::hasCapability(uint32_t capability, NikonSource &camera)
{
    // Each capability call goes to the module that opened this camera's source.
    return camera.module()->hasCapability(capability, camera);
}

std::optional<std::vector<NikonValue>> NikonHelper::supportedValuesOf(uint32_t capability, NikonSource &camera)
{
    return camera.module()->supportedValuesOf(capability, camera);
}

NikonValue NikonHelper::getCapability(uint32_t capability, NikonSource &camera)
{
    return camera.module()->getCapability(capability, camera);
}

bool NikonHelper::setCapability(uint32_t capability, const NikonValue &value, NikonSource &camera)
{
    return camera.module()->setCapability(capability, value, camera);
}

std::shared_ptr<FITSImage> NikonHelper::getLiveViewImageFromCamera(NikonSource &camera)
{
    // A missing or non-integer value counts as 0, so live view is attempted.
    const int64_t prohibit = integerOf(getCapability(kNkMAIDCapability_LiveViewProhibit, camera)).value_or(0);
    if (prohibit != 0) {
        qWarning("NikonHelper.getLiveViewImageFromCamera kNkMAIDCapability_LiveViewProhibit -> %08lx", long(prohibit));
        return nullptr;
    }
    const NikonValue image = getCapability(kNkMAIDCapability_LiveViewImage, camera);
    const auto *frame = std::get_if<std::shared_ptr<FITSImage>>(&image);
    return frame ? *frame : nullptr;
}

bool NikonHelper::captureFromCamera(NikonSource &camera)
{
    // The release starts only after release mode was set to 1; if that set fails, no release is
    // sent.
    if (!setCapability(kNkMAIDCapability_ReleaseMode, uint32_t(1), camera))
        return false;
    return camera.module()->startProcess(kNkMAIDCapability_Release, camera);
}

bool NikonHelper::setBulb(bool on, NikonSource &camera)
{
    if (on) {
        // The result of switching bulb mode on is ignored; the value returned is that of
        // BulbStart.
        setCapability(kNkMAIDCapability_BulbMode, true, camera);
        return camera.module()->startProcess(kNkMAIDCapability_BulbStart, camera);
    }
    // Closing ends the exposure first and only then leaves bulb mode; the value returned is
    // BulbEnd's result.
    const bool ended = camera.module()->startProcess(kNkMAIDCapability_BulbEnd, camera);
    setCapability(kNkMAIDCapability_BulbMode, false, camera);
    return ended;
}
