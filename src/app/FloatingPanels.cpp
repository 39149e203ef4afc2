/*
 * Marks panels with a dynamic property saying whether they hide while the program is inactive. It
 * also provides a watcher that hides such panels on deactivation and restores them on activation.
 * The flag is reread from "hidePanels" each time a panel is shown.
 */
#include "app/FloatingPanels.h"

#include "support/Defaults.h"

#include <QApplication>
#include <QWidget>

namespace {

constexpr const char *hideFlag = "queltvorHidesOnDeactivate";

} // namespace

void makeFloatingPanel(QWidget *panel, QWidget *parent)
{
    // The Qt::Tool flag makes the panel a tool window kept above its parent.
    panel->setParent(parent, Qt::Tool);
}

bool hidesOnDeactivate(const QWidget *panel)
{
    return panel->property(hideFlag).toBool();
}

void setHidesOnDeactivate(QWidget *panel, bool hides)
{
    panel->setProperty(hideFlag, hides);
}

void applyHidePanels(QWidget *panel)
{
    setHidesOnDeactivate(panel, defaults().boolForKey(QStringLiteral("hidePanels"), true));
}

void showFloatingPanel(QWidget *panel)
{
    applyHidePanels(panel);
    panel->show();
    panel->raise();
    panel->activateWindow();
}

FloatingPanelWatcher::FloatingPanelWatcher(QObject *parent) : QObject(parent)
{
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &FloatingPanelWatcher::applicationStateChanged);
}

void FloatingPanelWatcher::applicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive) {
        // QPointer turns a panel deleted while hidden into null, so it is skipped. A panel whose
        // flag was cleared meanwhile stays hidden.
        for (const QPointer<QWidget> &panel : std::as_const(hidden_))
            if (panel && hidesOnDeactivate(panel))
                panel->show();
        hidden_.clear();
        return;
    }
    // Every state other than active hides the panels. Only visible top-level widgets whose flag is
    // set are hidden and remembered.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && hidesOnDeactivate(widget)) {
            widget->hide();
            hidden_ << widget;
        }
    }
}
