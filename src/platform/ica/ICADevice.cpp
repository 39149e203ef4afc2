/*
 * Defines the two camera capability names as text constants, and gives the device and browser
 * interfaces their out-of-line virtual destructors.
 */
#include "platform/ica/ICADevice.h"

const QString ICCameraDeviceCanTakePicture = QStringLiteral("ICCameraDeviceCanTakePicture");
const QString ICCameraDeviceCanTakePictureUsingShutterReleaseOnCamera =
    QStringLiteral("ICCameraDeviceCanTakePictureUsingShutterReleaseOnCamera");

ICADevice::~ICADevice() = default;
ICADeviceBrowser::~ICADeviceBrowser() = default;
