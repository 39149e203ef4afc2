/*
 * Checks Bundle against the test bundles folder. It covers listing the top-level .bundle folders,
 * loading a bundle's library and looking up its functions by name. It also covers refusing bundles
 * with no loadable library, each with a log line.
 */
#include "platform/bundle/Bundle.h"

#include "LogRecorder.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// The folder comes from the QUELTVOR_TEST_BUNDLES build definition.
const QString FOLDER = QStringLiteral(QUELTVOR_TEST_BUNDLES);

QString bundle(const QString &name)
{
    // E.g. "Type0018 Module" gives "<folder>/Type0018 Module.bundle".
    return FOLDER + u'/' + name + QStringLiteral(".bundle");
}

} // namespace

TEST(Bundle, ListsTheTopLevelBundlesSortedByName)
{
    QStringList names;
    for (const QString &path : Bundle::bundlesIn(FOLDER)) {
        EXPECT_TRUE(QFileInfo(path).isAbsolute()) << qPrintable(path);
        names << QFileInfo(path).fileName();
    }
    // The Nested folder, loaded below, is not among the listed bundles.
    EXPECT_EQ(names, QStringList({"Type0003 Module.bundle", "Type0007 Module.bundle", "Type0009 Module.bundle",
                                  "Type0018 Module.bundle"}));
    // A folder that does not exist yields an empty list.
    EXPECT_TRUE(Bundle::bundlesIn(FOLDER + QStringLiteral("/missing")).isEmpty());
}

TEST(Bundle, LoadsALibraryAndFindsItsFunctions)
{
    const auto module = Bundle::load(bundle("Type0018 Module"));
    ASSERT_TRUE(module);
    EXPECT_TRUE(module->libraryPath().endsWith("Type0018 Module.bundle/Type0018 Module.so"));
    EXPECT_NE(module->symbol("MAIDEntryPoint"), nullptr);
    EXPECT_EQ(module->symbol("noSuchFunction"), nullptr);

    const auto other = Bundle::load(bundle("Type0007 Module"));
    ASSERT_TRUE(other);
    // Symbols are looked up in each bundle's own library: only Type0018 exports MAIDEntryPoint.
    EXPECT_EQ(other->symbol("MAIDEntryPoint"), nullptr);
    EXPECT_NE(other->symbol("notTheEntryPoint"), nullptr);
}

TEST(Bundle, RefusesWhatHoldsNoLoadableLibrary)
{
    testkit::LogRecorder log;
    EXPECT_FALSE(Bundle::load(bundle("Type0009 Module")));
    EXPECT_TRUE(log.contains("Bundle: cannot load")) << qPrintable(log.lines().join('\n'));
    // A folder holding no library is refused and logged with its library count.
    EXPECT_FALSE(Bundle::load(FOLDER + QStringLiteral("/Nested")));
    EXPECT_TRUE(log.contains("Bundle: Nested holds 0 libraries instead of one"));
}
