/*
 * Builds the window's widgets from the generated form and hands them out through accessors, so
 * that a controller can wire them up.
 */
#include "indi/INDIWindow.h"

#include "ui_INDIWindow.h"

INDIWindow::INDIWindow(QWidget *parent) : QWidget(parent), ui_(std::make_unique<Ui::INDIWindow>())
{
    ui_->setupUi(this);
}

// Defined here, where Ui::INDIWindow is complete, so that the unique_ptr can delete it.
INDIWindow::~INDIWindow() = default;

QTableView *INDIWindow::serversView() const { return ui_->serversView; }
QPushButton *INDIWindow::addButton() const { return ui_->addButton; }
QPushButton *INDIWindow::removeButton() const { return ui_->removeButton; }
QLineEdit *INDIWindow::hostText() const { return ui_->hostText; }
QLineEdit *INDIWindow::portText() const { return ui_->portText; }
QPushButton *INDIWindow::serverButton() const { return ui_->serverButton; }
QPushButton *INDIWindow::controlPanelButton() const { return ui_->controlPanelButton; }
