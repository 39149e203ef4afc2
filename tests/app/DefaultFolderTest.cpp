/*
 * Checks how the stored default folder becomes a path: a leading tilde turns into the home folder,
 * a trailing slash is dropped, a tilde elsewhere is kept, and nothing stored or an empty text
 * gives the home folder.
 */
#include "app/DefaultFolder.h"

#include "QtPrinters.h"
#include "Settings.h"
#include "support/Defaults.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

TEST(DefaultFolder, ExpandsALeadingTildeAndKeepsTheStoredText)
{
    testkit::ScopedSettings settings;
    const QString home = QDir::homePath();
    EXPECT_EQ(defaultFolderPath(), home) << "the home folder when nothing is stored";
    const struct {
        const char *stored;
        QString expected;
    } cases[] = {
        {"~/Astro", home + QStringLiteral("/Astro")},     {"~", home}, {"/data/M31/", QStringLiteral("/data/M31")},
        {"/data/~night", QStringLiteral("/data/~night")}, {"", home},
    };
    for (const auto &c : cases) {
        defaults().setObject(QString::fromUtf8(c.stored), QStringLiteral("defaultFolder"));
        EXPECT_EQ(defaultFolderPath(), c.expected) << c.stored;
        // The stored text is never rewritten by the expansion.
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("defaultFolder")), QString::fromUtf8(c.stored));
    }
}

} // namespace
