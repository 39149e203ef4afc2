/*
 * Builds the window from its layout file, gives the status text the status bar's spare width,
 * selects the first automatic-stretch choice and sets tooltips on the zoom and browse buttons. It
 * then builds each of the three panels from its own layout and passes it, with this window, to
 * makeFloatingPanel.
 */
#include "app/QVImageWindow.h"

#include "app/FloatingPanels.h"

QVImageWindow::QVImageWindow(QWidget *parent) : QMainWindow(parent)
{
    ui.setupUi(this);
    ui.statusBar->addWidget(ui.statusText, 1);
    ui.autoSTFButton->setSelected(0, true);   // frames start with their automatic stretch
    ui.zoomButtons->setToolTip(0, tr("Zoom in"));
    ui.zoomButtons->setToolTip(1, tr("Actual size"));
    ui.zoomButtons->setToolTip(2, tr("Zoom to fit"));
    ui.zoomButtons->setToolTip(3, tr("Zoom out"));
    ui.browseButtons->setToolTip(0, tr("Previous frame of the batch"));
    ui.browseButtons->setToolTip(1, tr("Show the frame's file in the file browser"));
    ui.browseButtons->setToolTip(2, tr("Next frame of the batch"));

    psfPanel = new QWidget;
    psf.setupUi(psfPanel);
    makeFloatingPanel(psfPanel, this);
    driftGraphPanel = new QWidget;
    drift.setupUi(driftGraphPanel);
    makeFloatingPanel(driftGraphPanel, this);
    bahtinovPanel = new QWidget;
    bahtinov.setupUi(bahtinovPanel);
    makeFloatingPanel(bahtinovPanel, this);
}
