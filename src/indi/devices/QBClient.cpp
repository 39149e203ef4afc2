/*
 * Asks the "Queltbris" application to resume, dither or suspend guiding through a GUIDE switch
 * request with only the named member On. It enables the dither and suspend menu items when the
 * connection comes up and disables them when it goes down.
 */
#include "indi/devices/QBClient.h"

QBClient::QBClient(QObject *parent) : INDIApplicationClient(QStringLiteral("Queltbris"), parent) {}

void QBClient::resume()
{
    guide(QStringLiteral("RESUME"));
}

void QBClient::dither()
{
    guide(QStringLiteral("DITHER"));
}

void QBClient::suspend()
{
    guide(QStringLiteral("SUSPEND"));
}

// The request's message names the action, e.g. "DITHER from Queltpelm"; the result of the send is
// ignored.
void QBClient::guide(const QString &action)
{
    (void)newSwitchVector(QStringLiteral("GUIDE"), {{action, QStringLiteral("On")}}, action + QStringLiteral(" from Queltpelm"));
}

void QBClient::connected()
{
    enableMenus(true);
}

void QBClient::disconnected()
{
    enableMenus(false);
}

// The QPointer fields read as null once their QAction is deleted, so a missing menu item is
// skipped.
void QBClient::enableMenus(bool enabled)
{
    // The hooks run on the main thread, where the menu items live.
    if (ditherMenu_)
        ditherMenu_->setEnabled(enabled);
    if (suspendGuidingMenu_)
        suspendGuidingMenu_->setEnabled(enabled);
}
