#include "platform/ica/GPhotoHandle.h"

#include <gphoto2/gphoto2-port-result.h>

GPhotoHandle::~GPhotoHandle() = default;

bool isLinkFailure(int result)
{
    // A USB device that is gone (GP_ERROR_IO_USB_FIND) is left out: a reopen cannot find it,
    // and the browser reports it removed. So is a time-out: the camera may still be exposing or
    // processing, and closing the session then could end its work.
    switch (result) {
    case GP_ERROR_IO:
    case GP_ERROR_IO_READ:
    case GP_ERROR_IO_WRITE:
    case GP_ERROR_IO_UPDATE:
    case GP_ERROR_IO_USB_CLEAR_HALT:
        return true;
    default:
        return false;
    }
}
