// Makes a PDF document of a Markdown file: docpdf <input.md> <output.pdf>.
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char **argv)
{
    // Runs during the build, where no display is at hand.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: docpdf <input.md> <output.pdf>\n");
        return 2;
    }
    QFile input(QString::fromLocal8Bit(argv[1]));
    if (!input.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "docpdf: cannot read %s\n", argv[1]);
        return 1;
    }
    QTextDocument document;
    document.setMarkdown(QString::fromUtf8(input.readAll()));
    QFont font = document.defaultFont();
    font.setPointSizeF(11);
    document.setDefaultFont(font);

    const QString outputPath = QString::fromLocal8Bit(argv[2]);
    {
        QPdfWriter writer(outputPath);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
        writer.setTitle(document.toPlainText().section(u'\n', 0, 0));
        writer.setCreator(QStringLiteral("Queltvor"));
        document.print(&writer);
    }
    if (QFile(outputPath).size() == 0) {
        std::fprintf(stderr, "docpdf: nothing written to %s\n", argv[2]);
        return 1;
    }
    return 0;
}
