/*
 * Checks the status line controller, which builds a message from a format and its arguments, shows
 * it as plain text in a label and logs it. It skips any message whose finished, shown text equals
 * the previous one. The fixture gives each test a fresh label, a controller bound to that label
 * and a recorder of what gets logged. The shown text goes through the installed translator while
 * the log keeps the source text. Outside text is cut to its first non-empty line and bounded, and
 * posts made on other threads reach the main thread in order.
 */
#include "app/QKStatusController.h"
#include "support/Dispatch.h"

#include "EventLoop.h"
#include "LogRecorder.h"
#include "QtPrinters.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTest>
#include <QTranslator>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <thread>

namespace {

// A translation table of the test's own: German for two status formats.
class GermanStatus : public QTranslator {
public:
    // Answers only for the controller's context and the two formats below; the empty result for
    // anything else lets Qt fall back to the source text.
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
    // The third post differs from the second, so an earlier text counts as new again: only a
    // repeat of the immediately previous message is dropped, which leaves three log lines from
    // five posts.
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
    // The controller has shown nothing yet, so an empty message changes nothing it tracks: the
    // label keeps the text set on it directly, and nothing is logged.
    status.postMessage(QString());
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(field.text(), QStringLiteral("untouched"));
}

TEST_F(StatusLine, PercentSignIsShownAndLoggedOnce)
{
    // The doubled percent sign in the format yields one literal percent sign, so 100 becomes "Zoom
    // to 100%" on both the line and the log.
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
    // The line shows the translation of the last format, while the log checked below keeps the
    // source-language texts.
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Zoom auf 50%"));
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Image /data/a.fits saved"), QStringLiteral("Zoom to 50%")}));
}

TEST_F(StatusLine, OutsideTextIsDataNeverFormatNorMarkup)
{
    const QString peerText = QStringLiteral("<b>guider</b> lost star at %d%% %@ %n");
    // Passing the peer text as an argument rather than as the format keeps its %d, %% and %@
    // unexpanded, and the plain-text format stops the tags from being rendered.
    status.postMessage(QStringLiteral("%@"), {peerText});
    EXPECT_EQ(field.text(), peerText);
    EXPECT_EQ(field.textFormat(), Qt::PlainText);
    EXPECT_EQ(log.lines(), QStringList{peerText});
}

// A device's message or name may hold many lines or megabytes: the line and the log get its first line,
// bounded, and a repeat is judged on what is shown.
TEST_F(StatusLine, OutsideTextIsShownAndLoggedAsOneBoundedLine)
{
    status.postMessage(QStringLiteral("%@ connected"), {QStringLiteral("Cam") + QString(100, u'\n') + QStringLiteral("x")});
    // Only "Cam" survives the hundred line breaks. The second post's first line, cut at the U+2028
    // separator, is also "Cam", so it counts as a repeat and the log holds one line.
    status.postMessage(QStringLiteral("%@ selected"), {QStringLiteral("Cam\u2028y")});
    EXPECT_EQ(field.text(), QStringLiteral("Cam"));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Cam")});

    GermanStatus german;
    QCoreApplication::installTranslator(&german);
    status.postMessage(QStringLiteral("Image %@ saved"), {QString(2000, u'p')});
    QCoreApplication::removeTranslator(&german);
    // Both texts are bounded at 1024 characters including the ellipsis: 5 for "Bild " plus 1018
    // letters plus 1. In the log, "Image " takes 6, which leaves room for 1017 letters.
    const QString shown = QStringLiteral("Bild ") + QString(1018, u'p') + QStringLiteral("…");
    EXPECT_EQ(status.lastMessage(), shown);
    EXPECT_EQ(field.text(), shown);
    EXPECT_EQ(log.lines().last(), QStringLiteral("Image ") + QString(1017, u'p') + QStringLiteral("…"));
}

// A device that starts its message with a line break still says why.
TEST_F(StatusLine, AReasonAfterALeadingBreakIsShownAndLogged)
{
    const QString reason = QStringLiteral("Focuser stalled: motor current too high");
    // The second post skips a paragraph separator and a line of only blank characters, then stops
    // at the next line break. Its shown text therefore equals the first post's, and it is not
    // logged again.
    status.postMessage(QStringLiteral("%@"), {u'\n' + reason});
    status.postMessage(QStringLiteral("%@"), {QStringLiteral("\u2029 \r\n") + reason + QStringLiteral("\nat 12:00")});
    EXPECT_EQ(field.text(), reason);
    EXPECT_EQ(log.lines(), QStringList{reason});
}

// The line never asks for its text's width, so no message resizes its window; a text wider than the line ends in
// an ellipsis, fitted again from the whole message when the line's width changes.
TEST(StatusLineInAWindow, NeverResizesTheWindowAndEndsAWideTextInAnEllipsis)
{
    testkit::LogRecorder log;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QLabel;
    layout->addWidget(new QLabel(QStringLiteral("Focuser")));
    layout->addWidget(field);
    QKStatusController status(field);
    window.resize(200, window.sizeHint().height());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QSize size = window.size();
    // True when the label's current text, drawn in its font, is no wider than the space inside its
    // margins.
    const auto fits = [&] { return field->fontMetrics().horizontalAdvance(field->text()) <= field->contentsRect().width(); };

    const QString message = QString(60, u'W');
    status.postMessage(QStringLiteral("%@"), {message});
    // Delivers any pending layout request now, so a resize caused by the message would already
    // show in the window size.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(window.size(), size);
    EXPECT_TRUE(field->text().startsWith(u'W') && field->text().endsWith(u'…')) << field->text().toStdString();
    EXPECT_TRUE(fits());
    const qsizetype narrow = field->text().size();

    window.resize(400, size.height());
    ASSERT_TRUE(testkit::runUntil([&] { return field->width() > 300; }));
    EXPECT_GT(field->text().size(), narrow);
    EXPECT_TRUE(field->text().endsWith(u'…') && fits()) << field->text().toStdString();
    // A width 100 pixels beyond the whole message's drawn width leaves room for it, and the full
    // message is then shown without an ellipsis.
    window.resize(field->fontMetrics().horizontalAdvance(message) + 100, size.height());
    ASSERT_TRUE(testkit::runUntil([&] { return field->text() == message; })) << "a text that fits is shown whole";

    status.postMessage(QStringLiteral("Ready"));
    EXPECT_EQ(field->text(), QStringLiteral("Ready"));
    EXPECT_TRUE(log.lines().contains(message)) << "the log keeps the message, not its shown part";
}

TEST_F(StatusLine, LogMessageLeavesTheLineAndTheRepeatCheckAlone)
{
    status.postMessage(QStringLiteral("Ready"));
    // logMessage only writes to the log: the line still shows Ready, and the next post of the same
    // text is not taken as a repeat of it.
    status.logMessage(QStringLiteral("ISO changed to %@"), {QStringLiteral("800")});
    status.postMessage(QStringLiteral("ISO changed to %@"), {QStringLiteral("800")});
    status.logMessage(QStringLiteral("Abort"));
    // The Abort logged in between does not change the last posted text either, so this post, equal
    // to the previous one, is dropped.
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
    // Waits until the last of the 200 posts has reached the controller; the log then holds them in
    // the order the worker made them.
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
    // The thread is joined before the delete, so the post is already queued for the main thread
    // when the controller goes away.
    std::thread([status] { status->postMessage(QStringLiteral("late")); }).join();
    delete status;
    // A marker posted after the message runs after it.
    bool markerRan = false;
    runOnMainQueue([&] { markerRan = true; });
    ASSERT_TRUE(testkit::runUntil([&] { return markerRan; }));
    EXPECT_FALSE(log.contains(QStringLiteral("late")));
}

} // namespace
