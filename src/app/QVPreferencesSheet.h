#pragma once

#include "ui_PreferencesSheet.h"

#include <QDialog>

/// The preferences sheet's controls; the application delegate fills, reads and stores them.
class QVPreferencesSheet : public QDialog {
    Q_OBJECT
public:
    /// Item n of the module-type pop-up stands for module type n; 0 loads every module.
    static constexpr int highestModuleType = 18;

    explicit QVPreferencesSheet(QWidget *parent = nullptr);

    Ui::PreferencesSheet ui;
};
