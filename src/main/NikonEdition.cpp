#include "Editions.h"

#include "DriverAPI/CameraAPI.h"

Edition nikonEdition()
{
    Edition edition;
    edition.applicationName = QStringLiteral("Queltvor_for_Nikon");
    edition.title = QStringLiteral("Queltvor for Nikon");
    edition.brandKey = QStringLiteral("useNikon");
    edition.hasModuleTypes = true;
    edition.focusingDisabled = true;
    // The Nikon driver is not part of this build yet.
    edition.vendorDriverFactory = [](QKDriverDelegate &) { return std::shared_ptr<QKCameraDriver>(); };
    return edition;
}
