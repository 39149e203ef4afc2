/*
 * Launches each program edition on a private Xvfb display and inspects its windows from outside
 * with xwininfo and xprop. One test launches twice with the same home folder. The first run must
 * show the main, Image, Preferences and What's New windows while an offscreen copy keeps running,
 * and the second run must show only the main and Image windows. The other test runs under openbox
 * with screen margins and checks where the window manager framed the camera and image windows.
 * XServer and WindowManager each last one test and terminate their process when destroyed.
 */
#include "ChildProcess.h"
#include "EventLoop.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using namespace std::chrono_literals;

// Geometry in failure messages as x,y width x height.
std::ostream &operator<<(std::ostream &out, const QRect &rect)
{
    // For example a rectangle at 20,30 sized 400 by 300 prints as "20,30 400x300".
    return out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}
// Lets gtest show QPoint values, such as the topLeft comparisons below, as "x,y".
void PrintTo(const QPoint &point, std::ostream *out)
{
    *out << point.x() << ',' << point.y();
}

namespace {

// An X server of the test's own on a free display.
class XServer {
public:
    XServer()
    {
        // With -displayfd 1, Xvfb picks a free display number and writes it as a line on its
        // standard output. The screen is 1600x1000 at 24-bit depth, and TCP listening is turned
        // off.
        testkit::startDyingWithTest(process_, QStringLiteral("Xvfb"),
                                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                     QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                                     QStringLiteral("tcp")});
        // Waits up to 20 seconds for that line; a line "5" gives ":5". Without it display_ stays
        // empty, which each test asserts against before going on.
        if (testkit::runUntil([&] { return process_.canReadLine(); }, 20s))
            display_ = u':' + QString::fromLatin1(process_.readLine().trimmed());
    }
    ~XServer()
    {
        // Asks Xvfb to end and waits up to five seconds for it.
        process_.terminate();
        process_.waitForFinished(5000);
    }
    /// ":N", or empty when Xvfb did not start.
    [[nodiscard]] QString display() const { return display_; }

    /// The titles of every window xwininfo lists, as it quotes them.
    [[nodiscard]] QString windowTree() const
    {
        return query(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    }

    /// What an X client program prints on this display; empty when it fails.
    [[nodiscard]] QString query(const QString &program, const QStringList &arguments) const
    {
        // The client gets the inherited environment with DISPLAY pointed at this server. A timeout
        // or a nonzero exit returns an empty string, which callers treat as nothing found.
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display_);
        client.setProcessEnvironment(environment);
        client.start(program, arguments);
        if (!client.waitForFinished(10000) || client.exitCode() != 0)
            return {};
        return QString::fromUtf8(client.readAllStandardOutput());
    }

    /// The numbers of a cardinal property as xprop prints them ("NAME(CARDINAL) = 1, 2"); empty when unset.
    [[nodiscard]] QList<int> cardinals(const QStringList &window, const QString &property) const
    {
        // xprop takes the window selector arguments followed by the property name. For example
        // "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 1" gives [1, 1, 20, 1], and output without " =
        // " gives an empty list.
        const QString line = query(QStringLiteral("xprop"), window + QStringList{property});
        QList<int> numbers;
        if (!line.contains(QStringLiteral(" = ")))
            return numbers;
        // Takes the field after the first " = " and splits it on commas; each piece is trimmed
        // before toInt.
        for (const QString &number : line.section(QStringLiteral(" = "), 1).split(u',', Qt::SkipEmptyParts))
            numbers << number.trimmed().toInt();
        return numbers;
    }

    /// The frame of the viewable window of that title, as the window manager drew it around the client
    /// (_NET_FRAME_EXTENTS); empty until the window is mapped and framed.
    [[nodiscard]] QRect frame(const QString &title) const
    {
        // Captures the hex window id that starts an xwininfo -tree line, just before the quoted
        // title.
        static const QRegularExpression idLine(QStringLiteral(R"(^\s*(0x[0-9a-f]+) ")"));
        QString id;
        // Every line is scanned, so when several windows carry the title the last one listed wins.
        // The title must be followed by "\":", so "Image" does not match a longer title that
        // merely begins with it.
        for (const QString &line : windowTree().split(u'\n'))
            if (line.contains(u'"' + title + QStringLiteral("\":")))
                id = idLine.match(line).captured(1);
        if (id.isEmpty())
            return {};
        const QString info = query(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
        // Finds the label in xwininfo's report and reads the first integer after the next colon; a
        // missing label gives 0.
        const auto value = [&](const char *name) {
            static const QRegularExpression number(QStringLiteral(R"(:\s*(-?\d+))"));
            const qsizetype at = info.indexOf(QLatin1String(name));
            return at < 0 ? 0 : number.match(info, at).captured(1).toInt();
        };
        const QList<int> extents = cardinals({QStringLiteral("-id"), id}, QStringLiteral("_NET_FRAME_EXTENTS"));
        // Empty unless the window is viewable and the window manager has set all four extents, so
        // callers can poll until both hold.
        if (!info.contains(QStringLiteral("IsViewable")) || extents.size() != 4)
            return {};
        // xwininfo's absolute position and size cover the client area only, without decorations.
        const QRect client(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"));
        // _NET_FRAME_EXTENTS is ordered left, right, top, bottom. A client at 20,50 sized 800x600
        // with extents 1,1,20,1 becomes a frame at 19,30 sized 802x621.
        return client.adjusted(-extents[0], -extents[2], extents[1], extents[3]);
    }

private:
    QProcess process_;
    QString display_;
};

// The openbox window manager on that display, with margins that make its work area smaller than the
// screen, as a desktop panel does.
class WindowManager {
public:
    // Follows from the margins written below on the 1600x1000 screen. Left 20 and top 30 give the
    // origin, the width is 1600 − 20 − 0 = 1580 and the height is 1000 − 30 − 10 = 960.
    static constexpr QRect workArea{QPoint(20, 30), QSize(1580, 960)};

    explicit WindowManager(const XServer &x)
    {
        QFile config(home_.filePath(QStringLiteral("rc.xml")));
        // If the config cannot be written, construction stops here and running() stays false.
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>30</top><bottom>10</bottom><left>20</left><right>0</right></margins>
</openbox_config>
)");
        config.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), x.display());
        // A temporary HOME and cache folder keep openbox away from the user's own configuration.
        environment.insert(QStringLiteral("HOME"), home_.path());
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home_.filePath(QStringLiteral("cache")));
        process_.setProcessEnvironment(environment);
        testkit::startDyingWithTest(process_, QStringLiteral("openbox"), {QStringLiteral("--config-file"), config.fileName()});
        // _NET_WORKAREA lists x, y, width and height per desktop. Only the first desktop's four
        // numbers are compared, polled for up to 20 seconds.
        const QList<int> expected{workArea.x(), workArea.y(), workArea.width(), workArea.height()};
        running_ = testkit::runUntil(
            [&] { return x.cardinals({QStringLiteral("-root")}, QStringLiteral("_NET_WORKAREA")).mid(0, 4) == expected; }, 20s);
    }
    ~WindowManager()
    {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    /// True once openbox manages the display with the work area above.
    [[nodiscard]] bool running() const { return running_; }

private:
    QTemporaryDir home_;
    QProcess process_;
    bool running_ = false;
};

// One run of a program with a home and settings folder of its own.
std::unique_ptr<QProcess> launch(const QString &program, const QString &home, const QString &platform, const QString &display)
{
    // Returned as a unique_ptr so the caller can keep several runs alive and stop each one
    // independently.
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    // The settings folder follows the home folder, so launches that share a home share settings
    // and launches with separate homes do not.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // For the offscreen run the empty display leaves any inherited DISPLAY as it is.
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    process->setProcessEnvironment(environment);
    // Merged channels let failure messages show the program's error output along with its normal
    // output.
    process->setProcessChannelMode(QProcess::MergedChannels);
    testkit::startDyingWithTest(*process, program, {});
    return process;
}

// Uses the same quoting as XServer::frame: the title must be followed by "\":".
bool lists(const QString &tree, const QString &title)
{
    return tree.contains(u'"' + title + QStringLiteral("\":"));
}

// Terminates first and kills after five seconds, then waits again so the process is gone before
// the next launch or before the test ends.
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
    // Polls the tree for up to 30 seconds until all four titles appear; tree keeps the last
    // listing for the failure message.
    const bool allShown = testkit::runUntil(
        [&] {
            tree = x.windowTree();
            return lists(tree, title) && lists(tree, QStringLiteral("Image")) && lists(tree, QStringLiteral("Preferences"))
                && lists(tree, QStringLiteral("What's New"));
        },
        30s);
    EXPECT_TRUE(allShown) << tree.toStdString() << first->readAll().toStdString();
    // A false result after five seconds means the program is still running, so it did not quit
    // after showing its windows.
    EXPECT_FALSE(first->waitForFinished(5000)) << "ended early: " << first->readAll().toStdString();
    // The offscreen copy has its own home, so it also runs a first launch, without any display.
    EXPECT_EQ(offscreen->state(), QProcess::Running) << offscreen->readAll().toStdString();
    // Both runs are stopped before the second launch, which reuses the first run's home folder.
    stop(*first);
    stop(*offscreen);

    auto second = launch(program, home.path(), QStringLiteral("xcb"), x.display());
    // The assignment inside the predicate refreshes tree on each poll, so a timeout prints the
    // latest listing.
    EXPECT_TRUE(testkit::runUntil([&] { return lists(tree = x.windowTree(), title); }, 30s)) << tree.toStdString();
    // The five-second wait also gives any Preferences or What's New window time to appear before
    // the tree is read again for the checks below.
    EXPECT_FALSE(second->waitForFinished(5000)) << "ended early: " << second->readAll().toStdString();
    tree = x.windowTree();
    EXPECT_TRUE(lists(tree, title));
    EXPECT_TRUE(lists(tree, QStringLiteral("Image"))) << tree.toStdString();
    EXPECT_FALSE(lists(tree, QStringLiteral("Preferences"))) << tree.toStdString();
    EXPECT_FALSE(lists(tree, QStringLiteral("What's New"))) << tree.toStdString();
    stop(*second);
}

TEST_P(ApplicationWindows, FirstLaunchUnderAWindowManagerPutsTheCameraWindowTopLeftAndTheImageWindowBesideIt)
{
    const QString program = QCoreApplication::applicationDirPath() + u'/' + QString::fromLatin1(GetParam().program);
    const QString title = QString::fromUtf8(GetParam().title);
    XServer x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    WindowManager manager(x);
    ASSERT_TRUE(manager.running()) << "openbox did not start";
    QTemporaryDir home;

    auto run = launch(program, home.path(), QStringLiteral("xcb"), x.display());
    QRect camera;
    QRect image;
    // The first launch also brings up the preferences sheet and What's New over them.
    const bool framed = testkit::runUntil(
        [&] {
            camera = x.frame(title);
            image = x.frame(QStringLiteral("Image"));
            return !camera.isEmpty() && !image.isEmpty() && !x.frame(QStringLiteral("What's New")).isEmpty();
        },
        30s);
    ASSERT_TRUE(framed) << x.windowTree().toStdString() << run->readAll().toStdString();
    // The camera frame, decorations included, must start at the work area's corner 20,30 and not
    // at the screen's origin.
    EXPECT_EQ(camera.topLeft(), WindowManager::workArea.topLeft());
    EXPECT_FALSE(camera.intersects(image)) << "camera " << camera << ", image " << image;
    EXPECT_EQ(image.top(), WindowManager::workArea.top());
    // QRect::right() is left + width − 1, so a strictly greater left puts the image frame at least
    // one pixel past the camera frame's last column.
    EXPECT_GT(image.left(), camera.right());
    // The whole image frame must fit inside the 1580x960 area, not just its corner.
    EXPECT_TRUE(WindowManager::workArea.contains(image)) << image;
    stop(*run);
}

// The test names use the program field, whose underscores keep them valid gtest parameter names,
// while the title is what the window tree is searched for.
INSTANTIATE_TEST_SUITE_P(BothEditions, ApplicationWindows,
                         ::testing::Values(EditionCase{"Queltvor_for_Canon", "Queltvor for Canon"},
                                           EditionCase{"Queltvor_for_Nikon", "Queltvor for Nikon"}),
                         [](const auto &info) { return std::string(info.param.program); });

} // namespace
