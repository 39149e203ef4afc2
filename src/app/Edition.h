#pragma once

#include <QString>

#include <functional>
#include <memory>

class QKCameraDriver;
class QKDriverDelegate;

/// What sets the two programs apart; the composition root receives one of them.
struct Edition {
    /// The program's name, also the name of its settings file ("Queltvor_for_Canon").
    QString applicationName;
    /// The main window's title ("Queltvor for Canon").
    QString title;
    /// The settings key of the edition's own camera brand ("useCanon" or "useNikon").
    QString brandKey;
    /// Whether the preferences offer the camera-module type ("nikonModuleType").
    bool hasModuleTypes = false;
    /// Whether the camera window keeps its focusing setting disabled.
    bool focusingDisabled = false;
    /// Makes the edition's vendor camera driver; nullptr when the edition has none.
    std::function<std::shared_ptr<QKCameraDriver>(QKDriverDelegate &)> vendorDriverFactory;

    [[nodiscard]] bool isNikon() const { return brandKey == QStringLiteral("useNikon"); }
};
