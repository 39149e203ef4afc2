#pragma once

#include <QWidget>

#include <memory>

class QLineEdit;
class QPushButton;
class QTableView;

namespace Ui {
class INDIWindow;
}

/// The INDI window: the table of servers, the entry fields and buttons to add and remove a server by hand,
/// and the buttons that launch the companion programs. Layout only; the INDI window controller drives it.
class INDIWindow : public QWidget {
    Q_OBJECT
public:
    explicit INDIWindow(QWidget *parent = nullptr);
    ~INDIWindow() override;

    [[nodiscard]] QTableView *serversView() const;
    [[nodiscard]] QPushButton *addButton() const;
    [[nodiscard]] QPushButton *removeButton() const;
    [[nodiscard]] QLineEdit *hostText() const;
    [[nodiscard]] QLineEdit *portText() const;
    [[nodiscard]] QPushButton *serverButton() const;
    [[nodiscard]] QPushButton *controlPanelButton() const;

private:
    std::unique_ptr<Ui::INDIWindow> ui_;
};
