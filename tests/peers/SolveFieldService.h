#pragma once

// astrometry.net's solve-field behind the fake astrometry services: it solves what the plate solver
// uploads, and its answer becomes the calibration the fakes reply with.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "../drivers/simulator/SampleField.h"
#include "ChildProcess.h"
#include "support/PrivateFolder.h"

#include <optional>

namespace solvertest {

/// One solve-field run on an uploaded file, started at once and looked at by the status polls.
class SolveFieldRun {
public:
    /// The file's bytes are solved with a scale hint of ±10 % around the given scale; width in pixels.
    SolveFieldRun(const QByteArray &file, const QString &suffix, double scale, int width) : width_(width)
    {
        const QString path = folder_.filePath("upload" + suffix);
        QFile out(path);
        if (out.open(QIODevice::WriteOnly))
            out.write(file);
        out.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        testkit::startDyingWithTest(process_, "solve-field",
                                    {"--no-plots", "--overwrite", "--downsample", "2", "--dir", folder_.path(), "--cpulimit", "60",
                                     "--scale-units", "arcsecperpix", "--scale-low", QString::number(scale * 0.9),
                                     "--scale-high", QString::number(scale * 1.1), path});
    }

    bool running() { return process_.state() != QProcess::NotRunning; }
    QString output()
    {
        output_ += QString::fromLocal8Bit(process_.readAll());
        return output_;
    }

    /// The calibration of a finished run, or none when it did not solve.
    std::optional<QJsonObject> calibration()
    {
        const QString text = output();
        const auto centre = QRegularExpression(R"(Field center: \(RA,Dec\) = \(([-\d.]+), ([-\d.]+)\) deg)").match(text);
        const auto size = QRegularExpression(R"(Field size: ([\d.]+) x ([\d.]+) (degrees|arcminutes))").match(text);
        const auto angle = QRegularExpression(R"(Field rotation angle: up is ([-\d.]+) degrees)").match(text);
        if (!centre.hasMatch() || !size.hasMatch() || !angle.hasMatch())
            return std::nullopt;
        const double unit = size.captured(3) == "degrees" ? 3600.0 : 60.0;
        return QJsonObject{{"ra", centre.captured(1).toDouble()},
                           {"dec", centre.captured(2).toDouble()},
                           {"orientation", angle.captured(1).toDouble()},
                           {"pixscale", size.captured(1).toDouble() * unit / width_}};
    }

    /// The reply member "calibration" and the rest of a finished run's reply.
    QByteArray calibrationJSON()
    {
        const auto solved = calibration();
        return solved ? QJsonDocument(*solved).toJson(QJsonDocument::Compact) : QByteArray("null");
    }

private:
    QTemporaryDir folder_{privateFolder() + "/solve-XXXXXX"};
    QProcess process_;
    QString output_;
    int width_;
};

} // namespace solvertest
