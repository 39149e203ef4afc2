#pragma once

#include "drivers/nikon/NikonObject.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

class NikonModule;
class NikonModuleDelegate;
class NikonSource;

/// The one entrance of the Nikon camera and its driver into the module client: loads the module
/// bundles, forwards capability requests to a camera's module and offers the camera operations built
/// from capabilities. The modules it loaded live until the next `initialize`.
class NikonHelper {
public:
    /// Loads the bundles at the top level of `folder`, sorted by name: every one for module type 0,
    /// otherwise those whose path holds the type as four digits ("0018"). Keeps the ones that open.
    static void initialize(const std::shared_ptr<NikonModuleDelegate> &delegate, int32_t moduleType,
                           const QString &folder = resourceFolder());
    /// The program's own folder: never the working directory or a folder the user chose.
    [[nodiscard]] static QString resourceFolder();
    /// The modules the last `initialize` loaded.
    [[nodiscard]] static std::vector<std::shared_ptr<NikonModule>> modules();

    [[nodiscard]] static bool hasCapability(uint32_t capability, NikonSource &camera);
    [[nodiscard]] static std::optional<std::vector<NikonValue>> supportedValuesOf(uint32_t capability, NikonSource &camera);
    [[nodiscard]] static NikonValue getCapability(uint32_t capability, NikonSource &camera);
    static bool setCapability(uint32_t capability, const NikonValue &value, NikonSource &camera);

    /// One live-view frame; nullptr when live view is prohibited (logged) or no frame came.
    [[nodiscard]] static std::shared_ptr<FITSImage> getLiveViewImageFromCamera(NikonSource &camera);
    /// True when the shutter release started.
    static bool captureFromCamera(NikonSource &camera);
    /// Opens (true) or closes the shutter of a bulb exposure; true when the step succeeded.
    static bool setBulb(bool on, NikonSource &camera);
};
