/*
 * Describes the Canon edition: its settings name, window title, brand key and the factory of its
 * Canon camera driver, with focusing enabled and no module types.
 */
#include "Editions.h"

#include "drivers/canon/CanonCameraDriver.h"

Edition canonEdition()
{
    Edition edition;
    edition.applicationName = QStringLiteral("Queltvor_for_Canon");
    edition.title = QStringLiteral("Queltvor for Canon");
    edition.brandKey = QStringLiteral("useCanon");
    edition.hasModuleTypes = false;
    edition.focusingDisabled = false;
    edition.vendorDriverFactory = [](QKDriverDelegate &delegate) -> std::shared_ptr<QKCameraDriver> {
        return CanonCameraDriver::create(delegate);
    };
    return edition;
}
