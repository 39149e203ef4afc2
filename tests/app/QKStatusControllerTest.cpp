#include "app/QKStatusController.h"
#include "support/Dispatch.h"

#include "EventLoop.h"
#include "LogRecorder.h"
#include "QtPrinters.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTranslator>
#include <gtest/gtest.h>

#include <thread>

namespace {

// A translation table of the test's own: German for two status formats.
class GermanStatus : public QTranslator {
public:
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (QByteArray(context) != "QKStatusController")
            return {};
        if (QByteArray(source) == "Image %@ saved")
            return QStringLiteral("Bild %@ gespeichert");
        if (QByteArray(source) == "Zoom to %d%%")
            return QStringLiteral("Zoom auf %d%%");
        return {};
    }
    bool isEmpty() const override { return false; }
};

class StatusLine : public ::testing::Test {
protected:
    QLabel field;
    QKStatusController status{&field};
    testkit::LogRecorder log;
};

TEST_F(StatusLine, ShowsAndLogsOnlyAChangedMessage)
{
    status.postMessage(QStringLiteral("Capturing image"));
    status.postMessage(QStringLiteral("Capturing image"));
    status.postMessage(QStringLiteral("%@ connected"), {QStringLiteral("Camera Simulator")});
    status.postMessage(QStringLiteral("Capturing image"));
    // Equal finished texts count as a repeat whatever format made them.
    status.postMessage(QStringLiteral("%@ image"), {QStringLiteral("Capturing")});
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Capturing image"), QStringLiteral("Camera Simulator connected"),
                                        QStringLiteral("Capturing image")}));
    EXPECT_EQ(field.text(), QStringLiteral("Capturing image"));
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Capturing image"));
}

TEST_F(StatusLine, AnEmptyMessageOnAnEmptyLineIsNeitherShownNorLogged)
{
    field.setText(QStringLiteral("untouched"));
    status.postMessage(QString());
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(field.text(), QStringLiteral("untouched"));
}

TEST_F(StatusLine, PercentSignIsShownAndLoggedOnce)
{
    status.postMessage(QStringLiteral("Zoom to %d%%"), {100});
    EXPECT_EQ(field.text(), QStringLiteral("Zoom to 100%"));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Zoom to 100%")});
}

TEST_F(StatusLine, ShowsTheTranslationAndLogsTheEnglishText)
{
    GermanStatus german;
    QCoreApplication::installTranslator(&german);
    status.postMessage(QStringLiteral("Image %@ saved"), {QStringLiteral("/data/a.fits")});
    status.postMessage(QStringLiteral("Zoom to %d%%"), {50});
    QCoreApplication::removeTranslator(&german);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Zoom auf 50%"));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Image /data/a.fits saved"), QStringLiteral("Zoom to 50%")}));
}

TEST_F(StatusLine, OutsideTextIsDataNeverFormatNorMarkup)
{
    const QString peerText = QStringLiteral("<b>guider</b> lost star at %d%% %@ %n");
    status.postMessage(QStringLiteral("%@"), {peerText});
    EXPECT_EQ(field.text(), peerText);
    EXPECT_EQ(field.textFormat(), Qt::PlainText);
    EXPECT_EQ(log.lines(), QStringList{peerText});
}

TEST_F(StatusLine, LogMessageLeavesTheLineAndTheRepeatCheckAlone)
{
    status.postMessage(QStringLiteral("Ready"));
    status.logMessage(QStringLiteral("ISO changed to %@"), {QStringLiteral("800")});
    status.postMessage(QStringLiteral("ISO changed to %@"), {QStringLiteral("800")});
    status.logMessage(QStringLiteral("Abort"));
    status.postMessage(QStringLiteral("ISO changed to %@"), {QStringLiteral("800")});
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Ready"), QStringLiteral("ISO changed to 800"),
                                        QStringLiteral("ISO changed to 800"), QStringLiteral("Abort")}));
    EXPECT_EQ(field.text(), QStringLiteral("ISO changed to 800"));
}

TEST_F(StatusLine, PostsFromAWorkerThreadArriveOnTheMainThreadInOrder)
{
    constexpr int count = 200;
    std::thread worker([&] {
        for (int i = 1; i <= count; ++i)
            status.postMessage(QStringLiteral("Message %d"), {i});
    });
    worker.join();
    // Nothing was touched on the worker thread.
    EXPECT_TRUE(field.text().isEmpty());
    ASSERT_TRUE(testkit::runUntil([&] { return status.lastMessage() == QStringLiteral("Message 200"); }));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), count);
    for (int i = 1; i <= count; ++i)
        ASSERT_EQ(lines[i - 1], QStringLiteral("Message %1").arg(i));
    EXPECT_EQ(field.text(), QStringLiteral("Message 200"));
}

TEST(StatusLineLifetime, APostFromAnotherThreadToAGoneStatusLineIsDropped)
{
    testkit::LogRecorder log;
    auto *status = new QKStatusController;
    std::thread([status] { status->postMessage(QStringLiteral("late")); }).join();
    delete status;
    // A marker posted after the message runs after it.
    bool markerRan = false;
    runOnMainQueue([&] { markerRan = true; });
    ASSERT_TRUE(testkit::runUntil([&] { return markerRan; }));
    EXPECT_FALSE(log.contains(QStringLiteral("late")));
}

} // namespace
