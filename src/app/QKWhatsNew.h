#pragma once

#include <QDialog>
#include <QObject>
#include <QPdfDocument>
#include <QPdfView>
#include <QPointer>
#include <QString>

/// Shows the "WhatsNew" document modally: on the first launch of a version and from the Help menu.
class QKWhatsNew : public QObject {
    Q_OBJECT
public:
    /// `panel` and `view` are not owned; `documentPath` is read anew at each show().
    QKWhatsNew(QDialog *panel, QPdfView *view, QString documentPath, QObject *parent = nullptr);

    [[nodiscard]] QString documentPath() const { return documentPath_; }
    /// The document last loaded; nullptr before the first show().
    [[nodiscard]] QPdfDocument *document() const { return document_; }

    /// Loads the document and runs the panel modally; returns when the panel is closed, or at once
    /// (logged) when the document cannot be read.
    void show();

private:
    QPointer<QDialog> panel_;
    QPointer<QPdfView> view_;
    QString documentPath_;
    QPointer<QPdfDocument> document_;
};
