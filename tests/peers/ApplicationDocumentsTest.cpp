/*
 * Checks that each document built beside the test programs is a PDF that pdfinfo reads, with at
 * least one page, and whose text, as pdftotext extracts it, names the program and mentions
 * preferences. It runs once per document name listed in the instantiation.
 */
#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

struct ToolRun {
    int exitCode = -1;
    QString output;
};

// Waits up to a minute; a timeout or a crash gives the default result, exit code -1 with empty
// output, which fails the exit-code assertions.
ToolRun runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
}

class ApplicationDocuments : public ::testing::TestWithParam<const char *> {};

// The documents are made at build time beside the programs, where the Help menu and What's New look.
TEST_P(ApplicationDocuments, AreReadablePDFsThatNameTheProgram)
{
    const QString path = QCoreApplication::applicationDirPath() + u'/' + QString::fromLatin1(GetParam()) + QStringLiteral(".pdf");
    const ToolRun info = runTool(QStringLiteral("pdfinfo"), {path});
    ASSERT_EQ(info.exitCode, 0) << "pdfinfo could not read " << path.toStdString();
    EXPECT_TRUE(info.output.contains(QStringLiteral("PDF version"))) << info.output.toStdString();
    // The first digit must be 1 to 9, so "Pages: 0" fails while "Pages: 12" passes.
    EXPECT_TRUE(info.output.contains(QRegularExpression(QStringLiteral("Pages:\\s+[1-9]"))));

    // The "-" output argument makes pdftotext write to standard output, which runTool reads.
    const ToolRun text = runTool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
    ASSERT_EQ(text.exitCode, 0);
    EXPECT_TRUE(text.output.contains(QStringLiteral("Queltvor"))) << text.output.toStdString();
    EXPECT_TRUE(text.output.contains(QStringLiteral("Preferences"), Qt::CaseInsensitive) ||
                text.output.contains(QStringLiteral("preferences")));
}

INSTANTIATE_TEST_SUITE_P(Both, ApplicationDocuments, ::testing::Values("WhatsNew", "GettingStarted"));

} // namespace
