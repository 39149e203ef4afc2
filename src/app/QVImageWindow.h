#pragma once

#include "ui_BahtinovPanel.h"
#include "ui_DriftGraphPanel.h"
#include "ui_ImageWindow.h"
#include "ui_StarProfilePanel.h"

#include <QMainWindow>

/// The image window with its controls and menus, and its three floating panels (star profile, drift
/// graph, Bahtinov focus), as their layout files make them. Layout only: QVImageController and
/// QVBatchController give the controls their meaning.
class QVImageWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit QVImageWindow(QWidget *parent = nullptr);

    Ui::ImageWindow ui;
    QWidget *psfPanel = nullptr;          // floating panels of this window, owned by it
    QWidget *driftGraphPanel = nullptr;
    QWidget *bahtinovPanel = nullptr;
    Ui::StarProfilePanel psf;
    Ui::DriftGraphPanel drift;
    Ui::BahtinovPanel bahtinov;
};
