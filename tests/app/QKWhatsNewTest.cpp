/*
 * Checks the What's New presenter, which loads a PDF from a fixed path into a view inside a dialog
 * and runs that dialog modally. Each show reads the file afresh. A missing file is logged, and the
 * dialog is not shown.
 */
#include "app/QKWhatsNew.h"

#include "AppFakes.h"
#include "LogRecorder.h"

#include <QDialog>
#include <QPdfDocument>
#include <QPdfView>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

class WhatsNew : public ::testing::Test {
protected:
    WhatsNew() : view(new QPdfView(&panel)) {}
    QString path() const { return folder.filePath(QStringLiteral("WhatsNew.pdf")); }

    // Members are built in declaration order: the folder must exist before path() is used to build
    // whatsNew, and the panel must exist before the view parented to it.
    QTemporaryDir folder;
    QDialog panel;
    QPdfView *view;
    QKWhatsNew whatsNew{&panel, view, path()};
};

TEST_F(WhatsNew, ShowRunsModallyUntilClosedAndReadsTheDocumentEachTime)
{
    ASSERT_TRUE(testkit::writeTestPdf(path(), QStringLiteral("first"), 1));
    bool wasModal = false;
    // A zero-delay timer fires inside the modal loop that show() runs, so it can inspect the open
    // panel and then close it, which lets show() return.
    QTimer::singleShot(0, &panel, [&] {
        wasModal = panel.isVisible() && panel.isModal();
        panel.close();
    });
    whatsNew.show();
    EXPECT_TRUE(wasModal);
    EXPECT_FALSE(panel.isVisible());
    ASSERT_NE(whatsNew.document(), nullptr);
    EXPECT_EQ(view->document(), whatsNew.document());
    EXPECT_EQ(whatsNew.document()->pageCount(), 1);

    // A replaced document shows at the next show.
    ASSERT_TRUE(testkit::writeTestPdf(path(), QStringLiteral("second"), 3));
    QTimer::singleShot(0, &panel, [&] { panel.close(); });
    whatsNew.show();
    EXPECT_EQ(whatsNew.document()->pageCount(), 3);
}

TEST_F(WhatsNew, AMissingDocumentIsLoggedOnceAndShowReturnsAtOnce)
{
    testkit::LogRecorder log;
    whatsNew.show();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(log.linesContaining(QStringLiteral("What's New")).size(), 1);
    EXPECT_EQ(whatsNew.document(), nullptr);
}

} // namespace
