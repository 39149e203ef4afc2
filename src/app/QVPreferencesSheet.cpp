/*
 * Fills the module-type pop-up: item 0 loads every module, then item n names type n padded to four
 * digits, e.g. 7 as "Type0007 Module".
 */
#include "app/QVPreferencesSheet.h"

QVPreferencesSheet::QVPreferencesSheet(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    ui.nikonModuleType->addItem(tr("All camera modules"));
    for (int type = 1; type <= highestModuleType; ++type)
        ui.nikonModuleType->addItem(QStringLiteral("Type%1 Module").arg(type, 4, 10, QLatin1Char('0')));
}
