#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

/// Makes the widget a floating panel of the parent window: a tool window that stays above it.
void makeFloatingPanel(QWidget *panel, QWidget *parent);
/// Whether the panel is hidden while the program is inactive (see FloatingPanelWatcher).
[[nodiscard]] bool hidesOnDeactivate(const QWidget *panel);
void setHidesOnDeactivate(QWidget *panel, bool hides);
/// Takes the panel's hide flag from "hidePanels" (default true).
void applyHidePanels(QWidget *panel);
/// Takes the hide flag from "hidePanels", then shows the panel raised and active.
void showFloatingPanel(QWidget *panel);

/// Hides the visible panels that hide on deactivation while the program is inactive, and shows them
/// again when it becomes active. One watcher serves the whole program.
class FloatingPanelWatcher : public QObject {
    Q_OBJECT
public:
    /// Follows the application's state from now on.
    explicit FloatingPanelWatcher(QObject *parent = nullptr);

    void applicationStateChanged(Qt::ApplicationState state);

private:
    QList<QPointer<QWidget>> hidden_;
};
