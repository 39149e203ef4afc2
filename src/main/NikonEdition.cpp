/*
 * Describes the Nikon edition: its settings name, window title, brand key and the factory of its
 * Nikon camera driver. Unlike the Canon edition, it has module types and focusing is disabled.
 */
#include "Editions.h"

#include "drivers/nikon/NikonCameraDriver.h"

Edition nikonEdition()
{
    Edition edition;
    edition.applicationName = QStringLiteral("Queltvor_for_Nikon");
    edition.title = QStringLiteral("Queltvor for Nikon");
    edition.brandKey = QStringLiteral("useNikon");
    edition.hasModuleTypes = true;
    edition.focusingDisabled = true;
    edition.vendorDriverFactory = [](QKDriverDelegate &delegate) -> std::shared_ptr<QKCameraDriver> {
        return NikonCameraDriver::create(delegate);
    };
    return edition;
}
