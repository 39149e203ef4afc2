#include "ChildProcess.h"
#include "EventLoop.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace {

// An X server of the test's own on a free display.
class XServer {
public:
    XServer()
    {
        testkit::startDyingWithTest(process_, QStringLiteral("Xvfb"),
                                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                     QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                                     QStringLiteral("tcp")});
        if (testkit::runUntil([&] { return process_.canReadLine(); }, 20s))
            display_ = u':' + QString::fromLatin1(process_.readLine().trimmed());
    }
    ~XServer()
    {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    /// ":N", or empty when Xvfb did not start.
    [[nodiscard]] QString display() const { return display_; }

    /// The titles of every window xwininfo lists, as it quotes them.
    [[nodiscard]] QString windowTree() const
    {
        QProcess xwininfo;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display_);
        xwininfo.setProcessEnvironment(environment);
        xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
        if (!xwininfo.waitForFinished(10000) || xwininfo.exitCode() != 0)
            return {};
        return QString::fromUtf8(xwininfo.readAllStandardOutput());
    }

private:
    QProcess process_;
    QString display_;
};

// One run of a program with a home and settings folder of its own.
std::unique_ptr<QProcess> launch(const QString &program, const QString &home, const QString &platform, const QString &display)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    testkit::startDyingWithTest(*process, program, {});
    return process;
}

bool lists(const QString &tree, const QString &title)
{
    return tree.contains(u'"' + title + QStringLiteral("\":"));
}

void stop(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}

struct EditionCase {
    const char *program;
    const char *title;
};

class ApplicationWindows : public ::testing::TestWithParam<EditionCase> {};

TEST_P(ApplicationWindows, FirstLaunchShowsPreferencesAndWhatsNewSecondOnlyTheMainWindow)
{
    const QString program = QCoreApplication::applicationDirPath() + u'/' + QString::fromLatin1(GetParam().program);
    const QString title = QString::fromUtf8(GetParam().title);
    XServer x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QTemporaryDir home;
    QTemporaryDir offscreenHome;

    auto first = launch(program, home.path(), QStringLiteral("xcb"), x.display());
    // The same program without any display, alongside.
    auto offscreen = launch(program, offscreenHome.path(), QStringLiteral("offscreen"), QString());
    QString tree;
    const bool allShown = testkit::runUntil(
        [&] {
            tree = x.windowTree();
            return lists(tree, title) && lists(tree, QStringLiteral("Image")) && lists(tree, QStringLiteral("Preferences"))
                && lists(tree, QStringLiteral("What's New"));
        },
        30s);
    EXPECT_TRUE(allShown) << tree.toStdString() << first->readAll().toStdString();
    EXPECT_FALSE(first->waitForFinished(5000)) << "ended early: " << first->readAll().toStdString();
    EXPECT_EQ(offscreen->state(), QProcess::Running) << offscreen->readAll().toStdString();
    stop(*first);
    stop(*offscreen);

    auto second = launch(program, home.path(), QStringLiteral("xcb"), x.display());
    EXPECT_TRUE(testkit::runUntil([&] { return lists(tree = x.windowTree(), title); }, 30s)) << tree.toStdString();
    EXPECT_FALSE(second->waitForFinished(5000)) << "ended early: " << second->readAll().toStdString();
    tree = x.windowTree();
    EXPECT_TRUE(lists(tree, title));
    EXPECT_TRUE(lists(tree, QStringLiteral("Image"))) << tree.toStdString();
    EXPECT_FALSE(lists(tree, QStringLiteral("Preferences"))) << tree.toStdString();
    EXPECT_FALSE(lists(tree, QStringLiteral("What's New"))) << tree.toStdString();
    stop(*second);
}

INSTANTIATE_TEST_SUITE_P(BothEditions, ApplicationWindows,
                         ::testing::Values(EditionCase{"Queltvor_for_Canon", "Queltvor for Canon"},
                                           EditionCase{"Queltvor_for_Nikon", "Queltvor for Nikon"}),
                         [](const auto &info) { return std::string(info.param.program); });

} // namespace
