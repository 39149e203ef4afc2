/*
 * Drives the telescope-control and guiding clients through fixed request sequences and pairs each
 * sequence with the exact XML lines its peer should receive, one line per call and in call order.
 * Tests call a send function and then compare what the peer got against the matching list.
 * GuidingMenus gives the guiding client two menu actions whose enabled state a test can read.
 */
#pragma once

// The requests of the telescope-control and guiding clients with the exact lines their peers receive.

#include "indi/devices/QBClient.h"
#include "indi/devices/QMClient.h"

#include <QAction>
#include <QStringList>

namespace peerrequests {

// Each call here produces the line at the same position in telescopeLines, so changing the order
// or the values means editing both.
inline void sendTelescopeRequests(QMClient &client)
{
    client.sync(5.5, -10.25);
    client.slew(23.999, 89.5);
    client.setFOV(1.5, 1.0);
    client.setFOV(0.5, 0.33333, -0.5);
}

// RA is in hours and shown as sexagesimal, so 23.999 becomes 23:59:56.40 (0.999 h = 59.94 min, and
// 0.94 min = 56.4 s). The FOV text is 60 times each value, so 1.5 becomes 90.0.
inline const QStringList telescopeLines{
    "<newNumberVector device='Queltmar' name='SYNC' message='SYNC RA=5:30:00.00, DEC=-10:15:00.00 from Queltpelm'>"
    "<oneNumber name='RA'>5.5</oneNumber><oneNumber name='DEC'>-10.25</oneNumber></newNumberVector>",
    "<newNumberVector device='Queltmar' name='SLEW' message='SLEW RA=23:59:56.40, DEC=89:30:00.00 from Queltpelm'>"
    "<oneNumber name='RA'>23.999</oneNumber><oneNumber name='DEC'>89.5</oneNumber></newNumberVector>",
    "<newNumberVector device='Queltmar' name='FOV' message='FOV WIDTH=90.0, HEIGHT=60.0 from Queltpelm'>"
    "<oneNumber name='WIDTH'>1.5</oneNumber><oneNumber name='HEIGHT'>1.0</oneNumber></newNumberVector>",
    "<newNumberVector device='Queltmar' name='FOV' message='FOV WIDTH=30.0, HEIGHT=20.0 ANGLE=-1.0 from Queltpelm'>"
    "<oneNumber name='WIDTH'>0.5</oneNumber><oneNumber name='HEIGHT'>0.33333</oneNumber>"
    "<oneNumber name='ANGLE'>-0.5</oneNumber></newNumberVector>",
};

// Resume, dither and suspend map in that order to the three guiderLines.
inline void sendGuiderRequests(QBClient &client)
{
    client.resume();
    client.dither();
    client.suspend();
}

inline const QStringList guiderLines{
    "<newSwitchVector device='Queltbris' name='GUIDE' message='RESUME from Queltpelm'><oneSwitch name='RESUME'>On</oneSwitch></newSwitchVector>",
    "<newSwitchVector device='Queltbris' name='GUIDE' message='DITHER from Queltpelm'><oneSwitch name='DITHER'>On</oneSwitch></newSwitchVector>",
    "<newSwitchVector device='Queltbris' name='GUIDE' message='SUSPEND from Queltpelm'><oneSwitch name='SUSPEND'>On</oneSwitch></newSwitchVector>",
};

/// The camera window's two guiding menu items, disabled as the window starts, handed to the client.
struct GuidingMenus {
    // Both actions start disabled before the client gets them, so enabled() only turns true
    // through what the client does.
    explicit GuidingMenus(QBClient &client)
    {
        dither.setEnabled(false);
        suspendGuiding.setEnabled(false);
        client.setDitherMenu(&dither);
        client.setSuspendGuidingMenu(&suspendGuiding);
    }
    // enabled() and disabled() are not opposites, because a mix of one on and one off fails both.
    bool enabled() const { return dither.isEnabled() && suspendGuiding.isEnabled(); }
    bool disabled() const { return !dither.isEnabled() && !suspendGuiding.isEnabled(); }

    QAction dither;
    QAction suspendGuiding;
};

} // namespace peerrequests
