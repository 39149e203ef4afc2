/*
 * Loads the document from its path into a fresh PDF document on each show, hands it to the view in
 * a fitted multi-page layout and runs the dialog modally.
 */
#include "app/QKWhatsNew.h"

#include <QDialog>
#include <QPdfDocument>
#include <QPdfView>

QKWhatsNew::QKWhatsNew(QDialog *panel, QPdfView *view, QString documentPath, QObject *parent)
    : QObject(parent), panel_(panel), view_(view), documentPath_(std::move(documentPath))
{
}

void QKWhatsNew::show()
{
    if (!panel_ || !view_)
        return;
    auto *document = new QPdfDocument(this);
    const QPdfDocument::Error error = document->load(documentPath_);
    if (error != QPdfDocument::Error::None) {
        qWarning("What's New: cannot read %s (error %d)", qUtf8Printable(documentPath_), int(error));
        delete document;
        return;
    }
    view_->setDocument(document);
    view_->setPageMode(QPdfView::PageMode::MultiPage);
    view_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    // The previous document is deleted only after the view holds the new one.
    delete document_;
    document_ = document;
    panel_->exec();
}
