#include "Editions.h"

#include "DriverAPI/CameraAPI.h"

Edition canonEdition()
{
    Edition edition;
    edition.applicationName = QStringLiteral("Queltvor_for_Canon");
    edition.title = QStringLiteral("Queltvor for Canon");
    edition.brandKey = QStringLiteral("useCanon");
    edition.hasModuleTypes = false;
    edition.focusingDisabled = false;
    // The Canon driver is not part of this build yet.
    edition.vendorDriverFactory = [](QKDriverDelegate &) { return std::shared_ptr<QKCameraDriver>(); };
    return edition;
}
