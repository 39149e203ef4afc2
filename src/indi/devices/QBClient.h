#pragma once

#include "app/GuiderService.h"
#include "indi/devices/INDIApplicationClient.h"

#include <QAction>
#include <QPointer>

/// The client of the guiding application "Queltbris": resumes, dithers and suspends its guiding, and
/// enables the camera window's two guiding menu items while the application is connected.
class QBClient : public INDIApplicationClient, public GuiderService {
public:
    explicit QBClient(QObject *parent = nullptr);

    [[nodiscard]] QAction *ditherMenu() const { return ditherMenu_; }
    void setDitherMenu(QAction *menu) { ditherMenu_ = menu; }
    [[nodiscard]] QAction *suspendGuidingMenu() const { return suspendGuidingMenu_; }
    void setSuspendGuidingMenu(QAction *menu) { suspendGuidingMenu_ = menu; }

    void resume() override;
    void dither() override;
    void suspend() override;

protected:
    void connected() override;
    void disconnected() override;

private:
    void guide(const QString &action);
    void enableMenus(bool enabled);

    QPointer<QAction> ditherMenu_;
    QPointer<QAction> suspendGuidingMenu_;
};
