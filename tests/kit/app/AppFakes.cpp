/*
 * Recording fakes of the app's services. Each call appends a text to a shared CallLog, and where
 * the interface hands something over, the fake keeps it in a public field for the test to check.
 * writeTestPdf draws a text on each page of a PDF. ImageWindowRig sets up a real image window and
 * its controller against recording neighbours.
 */
#include "AppFakes.h"

#include <QFile>
#include <QPainter>
#include <QPdfWriter>

namespace testkit {

QStringList CallLog::callsOf(const QString &operation) const
{
    QStringList matching;
    for (const QString &call : calls_)
        if (call.endsWith(u'.' + operation))
            matching << call;
    return matching;
}

void RecordingController::initialize()
{
    // The call is logged before onInitialize runs, so the hook already finds its own initialize in
    // the log.
    log_.record(name_ + QStringLiteral(".initialize"));
    if (onInitialize)
        onInitialize();
}

void RecordingController::loadPreferences()
{
    log_.record(name_ + QStringLiteral(".loadPreferences"));
}

void RecordingController::savePreferences()
{
    log_.record(name_ + QStringLiteral(".savePreferences"));
}

void RecordingController::shutdown()
{
    log_.record(name_ + QStringLiteral(".shutdown"));
}

void RecordingSequencer::modeChanged(const std::shared_ptr<QKCamera> &, const QString &mode, bool iso, bool shutter,
                                     bool aperture)
{
    // The three flags appear as digits with no space between them: mode M with iso true, shutter
    // false and aperture true logs "sequencer.modeChanged M 101".
    log_.record(QStringLiteral("sequencer.modeChanged %1 %2%3%4").arg(mode).arg(int(iso)).arg(int(shutter)).arg(int(aperture)));
}

void RecordingSequencer::hide()
{
    log_.record(QStringLiteral("sequencer.hide"));
    // The fake owns a real panel widget and hides it, so a test can check visibility as well as
    // the log.
    panel_->hide();
}

void RecordingSequencer::showPanel()
{
    log_.record(QStringLiteral("sequencer.showPanel"));
    panel_->show();
}

QStringList RecordingINDIDevice::fitsHeader()
{
    log_.record(QStringLiteral("server.fitsHeader"));
    return cards;
}

void RecordingImageWindow::view(std::shared_ptr<FITSImage> image)
{
    log_.record(QStringLiteral("image.view"));
    viewed << std::move(image);
}

void RecordingImageWindow::setMarker(std::optional<FITSStar> star)
{
    log_.record(QStringLiteral("image.setMarker"));
    marker = std::move(star);
}

void RecordingImageWindow::setSubframe(std::optional<QRectF> rectangle)
{
    log_.record(QStringLiteral("image.setSubframe"));
    subframe = rectangle;
}

void RecordingBatchList::reset()
{
    log_.record(QStringLiteral("batch.reset"));
    // Besides logging, reset empties saved, so saved holds only frames from after the last reset.
    saved.clear();
}

void RecordingBatchList::save(std::shared_ptr<FITSImage> image, const QString &name)
{
    log_.record(QStringLiteral("batch.save ") + name);
    saved.append({std::move(image), name});
}

bool writeTestPdf(const QString &path, const QString &text, int pages)
{
    {
        QPdfWriter writer(path);
        QPainter painter(&writer);
        // An inactive painter means the writer could not begin, for instance because the path
        // could not be opened.
        if (!painter.isActive())
            return false;
        for (int page = 0; page < pages; ++page) {
            // The writer starts on its first page, so only the later pages need newPage.
            if (page > 0)
                writer.newPage();
            painter.drawText(QPointF(200, 400), text);
        }
    }
    return QFile(path).size() > 0;
}

ImageWindowRig::ImageWindowRig()
{
    // The scroll area is sized before the controller initialises.
    window.ui.scrollView->resize(1000, 800);
    controller.initialize();
}

} // namespace testkit
