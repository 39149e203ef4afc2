#pragma once

// The field the simulator's sample frames were rendered from, for the checks that plate-solve them.

#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace simulatortest {

/// Centre (degrees) and scale (arcseconds per pixel); a scale of 0 when the star list cannot be read.
struct Field {
    double ra = 0, dec = 0, scale = 0;
};

inline Field chosenField()
{
    Field field;
    QFile list(QStringLiteral(QUELTVOR_STAR_LIST));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return field;
    for (const QString &line : QString::fromUtf8(list.readAll()).split(u'\n')) {
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        if (words.size() == 3 && words[0] == "centre")
            field.ra = words[1].toDouble(), field.dec = words[2].toDouble();
        else if (words.size() == 2 && words[0] == "scale")
            field.scale = words[1].toDouble();
    }
    return field;
}

/// Degrees between two positions given in degrees.
inline double angularDistance(double ra1, double dec1, double ra2, double dec2)
{
    const double d = M_PI / 180.0;
    const double c =
        std::sin(dec1 * d) * std::sin(dec2 * d) + std::cos(dec1 * d) * std::cos(dec2 * d) * std::cos((ra1 - ra2) * d);
    return std::acos(std::clamp(c, -1.0, 1.0)) / d;
}

} // namespace simulatortest
