/*
 * Builds "<program folder>/<name>.<type>", for example .../WhatsNew.pdf.
 */
#include "app/ApplicationResources.h"

#include <QCoreApplication>

QString applicationResource(const QString &name, const QString &type)
{
    return QCoreApplication::applicationDirPath() + u'/' + name + u'.' + type;
}
