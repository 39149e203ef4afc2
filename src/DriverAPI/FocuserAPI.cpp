/*
 * Stores the delegate atomically; disconnect takes it back, so only one caller notifies.
 */
#include "DriverAPI/FocuserAPI.h"

bool QKFocuser::connectWithDelegate(QKFocuserDelegate &delegate)
{
    delegate_.store(&delegate);
    return true;
}

void QKFocuser::disconnect()
{
    if (QKFocuserDelegate *delegate = delegate_.exchange(nullptr))
        delegate->focuserNotificationConnected(this, false);
}
