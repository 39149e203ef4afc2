/*
 * Draws the window's status lights and battery levels with QPainter instead of loading image
 * files. The chosen name is kept in the label's "imageName" property, so asking again for the
 * picture already shown does nothing.
 */
#include "app/NamedImage.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>

namespace {

QPixmap statusLight(const QColor &colour)
{
    QPixmap pixmap(14, 14);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(80, 80, 80));
    painter.setBrush(colour);
    // The circle is inset 1.5 px inside the 14 px pixmap, leaving room for its antialiased
    // outline.
    painter.drawEllipse(QRectF(1.5, 1.5, 11, 11));
    return pixmap;
}

QPixmap battery(int percent)
{
    QPixmap pixmap(26, 14);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QColor(80, 80, 80));
    painter.drawRect(1, 2, 21, 10);
    painter.fillRect(23, 5, 2, 4, QColor(80, 80, 80));
    // A negative level draws the battery outline crossed by a line instead of a fill.
    if (percent < 0) {
        painter.drawLine(4, 10, 19, 4);
        return pixmap;
    }
    // At 25 percent or less the fill is red.
    const QColor fill = percent <= 25 ? QColor(220, 60, 50) : QColor(60, 180, 75);
    // The fill scales to 18 px: 50 gives 9 px, and 0 still gives a 1 px sliver so an empty battery
    // differs from the crossed one.
    painter.fillRect(3, 4, std::max(1, 18 * percent / 100), 7, fill);
    return pixmap;
}

QPixmap picture(const QString &name)
{
    if (name == u"NSStatusAvailable")
        return statusLight(QColor(60, 190, 75));
    if (name == u"NSStatusPartiallyAvailable")
        return statusLight(QColor(240, 190, 40));
    if (name == u"NSStatusUnavailable")
        return statusLight(QColor(220, 60, 50));
    if (name == u"NSStatusNone")
        return statusLight(QColor(200, 200, 200));
    if (name == u"Bat0")
        return battery(0);
    if (name == u"Bat25")
        return battery(25);
    if (name == u"Bat50")
        return battery(50);
    if (name == u"Bat100")
        return battery(100);
    // Every other name, "BatNone" among them, gives the crossed battery.
    return battery(-1);
}

} // namespace

void showNamedImage(QLabel *label, const QString &name)
{
    // A null label is ignored. A label with no name yet counts as showing "", so showing "" on it
    // draws nothing.
    if (!label || namedImage(label) == name)
        return;
    label->setPixmap(picture(name));
    label->setProperty("imageName", name);
}

QString namedImage(const QLabel *label)
{
    return label ? label->property("imageName").toString() : QString();
}
