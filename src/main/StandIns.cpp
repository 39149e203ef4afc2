#include "StandIns.h"

CameraWindowStandIn::CameraWindowStandIn(const QString &title)
{
    ui.setupUi(this);
    ui.statusBar->addWidget(ui.statusText, 1);
    setWindowTitle(title);
}
