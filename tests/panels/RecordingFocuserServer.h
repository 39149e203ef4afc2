#pragma once

#include "panels/FocuserServerService.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace testkit {

/// Records what the focuser window publishes, as "defFocuser", "setFocuser", "setStep", "move 1 0",
/// "position 120".
class RecordingFocuserServer : public FocuserServerService {
public:
    void defFocuser() override { calls << QStringLiteral("defFocuser"); }
    void setFocuser() override { calls << QStringLiteral("setFocuser"); }
    void setStep() override { calls << QStringLiteral("setStep"); }
    void setMoveInward(bool inward, bool outward) override
    {
        calls << QStringLiteral("move %1 %2").arg(int(inward)).arg(int(outward));
    }
    void setPosition(int64_t position) override { calls << QStringLiteral("position %1").arg(position); }

    /// The calls that begin with the prefix, in order.
    QStringList callsOf(const QString &prefix) const { return calls.filter(QRegularExpression(u'^' + QRegularExpression::escape(prefix))); }

    QStringList calls;
};

} // namespace testkit
