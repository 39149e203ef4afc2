#pragma once

#include "app/ControllerService.h"

#include "ui_CameraWindowStandIn.h"

#include <QMainWindow>

/// Stands for a window or panel controller that is not built yet: it does nothing.
class InertController : public ControllerService {
public:
    void initialize() override {}
    void loadPreferences() override {}
    void savePreferences() override {}
};

/// Stands for the camera window until it is built: the main window with its menu bar and status line.
class CameraWindowStandIn : public QMainWindow, public CameraWindowService {
    Q_OBJECT
public:
    explicit CameraWindowStandIn(const QString &title);

    void initialize() override {}
    void loadPreferences() override {}
    void savePreferences() override {}
    void shutdown() override {}

    Ui::CameraWindowStandIn ui;
};

/// Reaches the INDI window controller, whose operations carry the same names.
template <typename Controller> class INDIWindowAdapter : public ControllerService {
public:
    explicit INDIWindowAdapter(Controller &controller) : controller_(controller) {}
    void initialize() override { controller_.initialize(); }
    void loadPreferences() override { controller_.loadPreferences(); }
    void savePreferences() override { controller_.savePreferences(); }

private:
    Controller &controller_;
};
