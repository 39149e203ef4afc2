// What an INDI server says (a device's message or name) through the real parser, client and drivers to the
// shown focuser panel and camera window: their status lines show it as one bounded line and keep their size.
#include "app/QKStatusController.h"
#include "indi/devices/INDICameraDriver.h"
#include "indi/devices/INDIFocuserDriver.h"
#include "panels/FocuserWindow.h"
#include "panels/QKFocuserController.h"
#include "support/Defaults.h"
#include "support/DeviceTitles.h"

#include "../../app/CameraWindowFixture.h"
#include "../../panels/RecordingFocuserServer.h"
#include "EventLoop.h"
#include "FedConnection.h"
#include "LogRecorder.h"
#include "QtPrinters.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Texts of megabytes go through the parser, the client and the drivers: a starved CPU takes its time, only
// a hang takes minutes.
bool runUntil(const std::function<bool()> &condition)
{
    return testkit::runUntil(condition, 2min);
}

} // namespace

namespace {

/// A driver made without an INDI window controller, registered with the test's controller.
template <class Driver> class LooseDriver : public Driver {
public:
    explicit LooseDriver(QKDriverDelegate &delegate) : Driver(delegate) {}

    static std::shared_ptr<Driver> registered(QKDriverDelegate &delegate, clienttest::FakeController &controller)
    {
        auto driver = std::make_shared<LooseDriver>(delegate);
        controller.addDelegate(driver);
        return driver;
    }
};

/// The focuser panel with the INDI driver only, reading the test's server.
struct FocuserPanel {
    static constexpr const char *interfaceBits = "8";

    FocuserPanel()
    {
        defaults().setBool(false, QStringLiteral("useSimulator"));
        defaults().setBool(false, QStringLiteral("useShoestring"));
        FocuserDriverFactories factories;
        factories.indi = [this](QKDriverDelegate &delegate) {
            return LooseDriver<INDIFocuserDriver>::registered(delegate, controller);
        };
        focuser = std::make_unique<QKFocuserController>(&panel, &status, &server, std::move(factories));
        focuser->initialize();
    }
    QWidget &window() { return panel; }
    QKStatusController &statusLine() { return status; }
    [[nodiscard]] int listed() const { return focuser->focuserPopup()->count() - 1; }
    [[nodiscard]] QComboBox &popup() const { return *focuser->focuserPopup(); }
    [[nodiscard]] QString deviceName() const { return focuser->devices().value(0)->name(); }
    void select()
    {
        focuser->focuserPopup()->setCurrentIndex(1);
        focuser->focuserSelected();
    }
    [[nodiscard]] bool connected() const { return focuser->focuserConnected(); }

    testkit::ScopedSettings settings;
    clienttest::FakeController controller;
    FocuserWindow panel;
    QKStatusController status{panel.statusText()};
    testkit::RecordingFocuserServer server;
    std::unique_ptr<QKFocuserController> focuser;
    // Last: its parser ends before the windows it reports to.
    Connection connection{controller};
};

/// The camera window with the INDI driver as its only one, reading the test's server.
struct CameraWindow {
    static constexpr const char *interfaceBits = "2";

    CameraWindow()
    {
        defaults().setBool(false, QStringLiteral("useSimulator"));
        Edition edition;
        edition.brandKey = QStringLiteral("useCanon");
        edition.vendorDriverFactory = [this](QKDriverDelegate &delegate) {
            return LooseDriver<INDICameraDriver>::registered(delegate, controller);
        };
        bench.window.setEdition(edition);
        bench.window.initialize();
    }
    QWidget &window() { return *bench.window.window(); }
    QKStatusController &statusLine() { return *bench.window.statusController(); }
    [[nodiscard]] int listed() const { return int(bench.window.devices().size()); }
    [[nodiscard]] QComboBox &popup() const { return *bench.window.cameraPopup(); }
    [[nodiscard]] QString deviceName() const { return bench.window.devices().at(0)->name(); }
    void select()
    {
        bench.window.cameraPopup()->setCurrentIndex(1);
        bench.window.cameraSelected();
    }
    [[nodiscard]] bool connected() const { return bench.window.cameraConnected(); }

    camerawindow::CameraWindowBench bench;
    clienttest::FakeController controller;
    Connection connection{controller};
};

/// The XML with each "@" standing for the device's name.
QByteArray ofDevice(QByteArray xml, const QByteArray &device)
{
    return xml.replace('@', device);
}

QByteArray definition(const QByteArray &device, const char *interfaceBits)
{
    const QByteArray driverInfo = "<defTextVector device='@' name='DRIVER_INFO' group='General' state='Idle' perm='ro'>"
                                  "<defText name='DRIVER_INTERFACE'>" +
                                  QByteArray(interfaceBits) + "</defText></defTextVector>";
    const QByteArray connection =
        "<defSwitchVector device='@' name='CONNECTION' group='Main' state='Idle' perm='rw' rule='OneOfMany'>"
        "<defSwitch name='CONNECT'>Off</defSwitch><defSwitch name='DISCONNECT'>On</defSwitch></defSwitchVector>";
    return ofDevice(driverInfo + connection, device);
}

QByteArray connectedReport(const QByteArray &device)
{
    return ofDevice("<setSwitchVector device='@' name='CONNECTION' state='Ok'>"
                    "<oneSwitch name='CONNECT'>On</oneSwitch><oneSwitch name='DISCONNECT'>Off</oneSwitch></setSwitchVector>",
                    device);
}

QByteArray message(const QByteArray &device, const QByteArray &text)
{
    return ofDevice("<message device='@' message='", device) + text + "'/>";
}

/// A text as a server writes it into an attribute, and the pattern of the status line it becomes.
struct OutsideText {
    const char *kind;
    QByteArray xml;
    QString line;
};

const std::vector<OutsideText> &outsideTexts()
{
    const QByteArray lineSeparator = "\xE2\x80\xA8";
    static const std::vector<OutsideText> texts{
        {"one line of megabytes", QByteArray(4 << 20, 'w'), QStringLiteral("^w{100,1023}…$")},
        {"100 line feeds", "x" + QByteArray(100, '\n') + "y", QStringLiteral("^x$")},
        {"100 line feed references", "x" + QByteArray("&#10;").repeated(100) + "y", QStringLiteral("^x$")},
        {"100 line separators", "x" + lineSeparator.repeated(100) + "y", QStringLiteral("^x$")},
        {"a reason after a leading line break", "&#10;Focuser stalled: motor current too high",
         QStringLiteral("^Focuser stalled: motor current too high( \\[localhost\\] (detected|selected|connected))?$")},
    };
    return texts;
}

/// Shows the window and gives its size once laid out.
QSize shownSize(QWidget &window)
{
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return window.size();
}

/// The status line shows the text as the pattern says, within the line's width, the window keeps its size and
/// the log keeps the line bounded too.
template <class Session>
void expectOneLine(Session &session, const OutsideText &text, QSize size, const testkit::LogRecorder &log)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString line = session.statusLine().lastMessage();
    EXPECT_TRUE(QRegularExpression(text.line).match(line).hasMatch()) << line.left(80).toStdString();
    const QLabel &label = *session.statusLine().statusText();
    const QString shown = label.text();
    EXPECT_TRUE(shown == line || (shown.endsWith(u'…') && line.startsWith(shown.chopped(1)))) << shown.left(80).toStdString();
    EXPECT_LE(label.fontMetrics().horizontalAdvance(shown), label.contentsRect().width());
    EXPECT_EQ(session.window().size(), size);
    const QRegularExpression separator(QStringLiteral("[\\n\\v\\f\\r\\x{85}\\x{2028}\\x{2029}]"));
    const QStringList lines = log.lines();
    EXPECT_TRUE(lines.contains(line));
    for (const QString &logged : lines)
        EXPECT_TRUE(logged.size() <= 1024 && !logged.contains(separator)) << logged.left(80).toStdString();
}

/// A short message after: shown whole, and the window still keeps its size.
template <class Session> void expectShortMessageShown(Session &session, const QByteArray &device, const QString &text, QSize size)
{
    session.connection.source.feed(message(device, text.toUtf8()));
    ASSERT_TRUE(runUntil([&] { return session.statusLine().lastMessage() == text; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(session.statusLine().statusText()->text(), text);
    EXPECT_EQ(session.window().size(), size);
}

template <class Session> class INDIStatusLine : public ::testing::Test {
};

using Windows = ::testing::Types<FocuserPanel, CameraWindow>;
TYPED_TEST_SUITE(INDIStatusLine, Windows);

TYPED_TEST(INDIStatusLine, ADevicesMessagesShowAsOneLineAndNeverResizeTheWindow)
{
    testkit::LogRecorder log;
    TypeParam session;
    session.connection.source.feed(definition("Device", TypeParam::interfaceBits));
    ASSERT_TRUE(runUntil([&] { return session.listed() == 1; }));
    const QSize size = shownSize(session.window());
    ASSERT_NO_FATAL_FAILURE(expectShortMessageShown(session, "Device", QStringLiteral("Ready 0"), size));
    int ready = 0;
    for (const OutsideText &text : outsideTexts()) {
        SCOPED_TRACE(text.kind);
        session.connection.source.feed(message("Device", text.xml));
        ASSERT_TRUE(runUntil([&] { return !session.statusLine().lastMessage().startsWith(QStringLiteral("Ready")); }));
        expectOneLine(session, text, size, log);
        ASSERT_NO_FATAL_FAILURE(expectShortMessageShown(session, "Device", QStringLiteral("Ready %1").arg(++ready), size));
    }
}

// The name reaches the status line when the device is detected, selected and connected.
TYPED_TEST(INDIStatusLine, ADevicesNameShowsAsOneLineAndNeverResizesTheWindow)
{
    for (const OutsideText &text : outsideTexts()) {
        SCOPED_TRACE(text.kind);
        testkit::LogRecorder log;
        TypeParam session;
        const QSize size = shownSize(session.window());
        session.connection.source.feed(definition(text.xml, TypeParam::interfaceBits));
        ASSERT_TRUE(runUntil([&] { return session.listed() == 1; }));
        expectOneLine(session, text, size, log);
        session.select();
        expectOneLine(session, text, size, log);
        session.connection.source.feed(connectedReport(text.xml));
        ASSERT_TRUE(runUntil([&] { return session.connected(); }));
        expectOneLine(session, text, size, log);
        ASSERT_NO_FATAL_FAILURE(expectShortMessageShown(session, text.xml, QStringLiteral("Ready"), size));
    }
}

// Qt lays out an item's whole text at every paint of the closed pop-up and for every entry of the open list: a name
// of megabytes is listed as one short line, while its whole name still chooses the device and connects it.
TYPED_TEST(INDIStatusLine, ADevicesNameOfMegabytesIsListedAsOneShortLine)
{
    const QByteArray combiningAcute = "\xCC\x81";
    const struct {
        const char *kind;
        QByteArray xml;
        QString name;
        QString listed;
    } names[] = {
        {"2,000,000 combining marks", "x" + combiningAcute.repeated(2'000'000), u'x' + QString(2'000'000, QChar(0x301)),
         u'x' + QString(listedNameLength - 2, QChar(0x301)) + QStringLiteral("…")},
        {"one line of megabytes", QByteArray(4 << 20, 'w'), QString(4 << 20, u'w'),
         QString(listedNameLength - 1, u'w') + QStringLiteral("…")},
        {"100 line feed references", "x" + QByteArray("&#10;").repeated(100) + "y", u'x' + QString(100, u'\n') + u'y',
         QStringLiteral("x")},
    };
    for (const auto &name : names) {
        SCOPED_TRACE(name.kind);
        TypeParam session;
        const QSize size = shownSize(session.window());
        session.connection.source.feed(definition(name.xml, TypeParam::interfaceBits));
        ASSERT_TRUE(runUntil([&] { return session.listed() == 1; }));
        QComboBox &popup = session.popup();
        EXPECT_EQ(popup.itemText(1), name.listed);
        // Its name with the server's host after it.
        EXPECT_TRUE(session.deviceName().startsWith(name.name));
        EXPECT_TRUE(itemTitle(popup, 1) == session.deviceName()) << itemTitle(popup, 1).right(40).toStdString();

        session.select();
        popup.repaint();
        EXPECT_EQ(popup.currentText(), name.listed);
        popup.showPopup();
        ASSERT_TRUE(runUntil([&] { return popup.view()->isVisible(); }));
        const QAbstractItemModel &list = *popup.view()->model();
        EXPECT_EQ(list.data(list.index(1, 0)).toString(), name.listed);
        popup.view()->repaint();
        popup.hidePopup();

        session.connection.source.feed(connectedReport(name.xml));
        ASSERT_TRUE(runUntil([&] { return session.connected(); })) << "the whole name connects the device";
        EXPECT_EQ(session.window().size(), size);
    }
}

} // namespace
