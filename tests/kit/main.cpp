// Every test program runs with an application object, as the program does: main-queue hops need it.
#include "support/Defaults.h"
#include "support/PrivateFolder.h"
#include "support/TextConversions.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    useCNumericLocale();
    // No test touches the user's own settings; tests that need an empty store use testkit::ScopedSettings.
    defaults().useFile(privateFolder() + QStringLiteral("/settings.ini"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
