/*
 * Runs INDIClient against a real indiserver hosting simulator drivers. Each Session opens a stream
 * to the server's port, sends getProperties, and parses replies on its own thread. Its
 * DeviceKeeper records every event as text and keeps each device, so a test can send requests
 * through it. The tests compare mirrored values with what indi_getprop reads, check that a stopped
 * server removes its devices in order, accept a non-ASCII device name, and check the FITS files of
 * main and guider exposures.
 */
#include "indi/INDIClient.h"

#include "../indi/INDIClientTestSupport.h"
#include "../indi/NetTestSupport.h"
#include "EventLoop.h"
#include "PrivateINDIServer.h"
#include "indi/QKStream.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Keeps the devices it hears of, so the test can send requests through them.
class DeviceKeeper : public clienttest::Recorder {
public:
    using Recorder::Recorder;
    // Records the event before storing the device. The lock lets device() be called from a thread
    // other than the one delivering deviceAdded.
    void deviceAdded(const std::shared_ptr<INDIDevice> &device) override
    {
        Recorder::deviceAdded(device);
        std::lock_guard lock(mutex_);
        // A second device of the same name replaces the first.
        devices_[device->name()] = device;
    }
    std::shared_ptr<INDIDevice> device(const QString &name)
    {
        std::lock_guard lock(mutex_);
        // An unknown name gives a null pointer.
        return devices_.value(name);
    }

private:
    std::mutex mutex_;
    QMap<QString, std::shared_ptr<INDIDevice>> devices_;
};

// One client connected to the server, parsing on a thread of its own as the INDI window controller does.
class Session {
public:
    explicit Session(int port)
    {
        // The recorder is registered before the client exists, so no event is delivered before it
        // listens.
        recorder_ = std::make_shared<DeviceKeeper>(controller_);
        controller_.addDelegate(recorder_);
        stream_ = QKStream::initWithHost(QStringLiteral("127.0.0.1"), port);
        // With no stream, client_ stays null and isOpen() reports false.
        if (!stream_)
            return;
        client_ = INDIClient::initWithController(&controller_, QStringLiteral("localhost"), stream_, true);
        controller_.addClient(client_);
        client_->write(QStringLiteral("<getProperties version='1.7'/>"));
        // The thread runs until the stream ends; finished_ then tells the test that parsing has
        // returned, for example after the server stopped.
        parser_ = std::thread([this] {
            INDIParser parser(stream_);
            parser.parseWithDelegate(client_);
            finished_ = true;
        });
    }
    ~Session()
    {
        // Closing the stream first ends the parse, so the join cannot block; the clients are
        // removed only after the thread is gone.
        if (stream_)
            stream_->close();
        if (parser_.joinable())
            parser_.join();
        controller_.removeClients();
    }

    bool isOpen() const { return client_ != nullptr; }
    DeviceKeeper &recorder() { return *recorder_; }
    bool finished() const { return finished_; }

    /// Waits for an event beginning with the prefix and gives it.
    QString waitFor(const QString &prefix, std::chrono::milliseconds deadline = 30s)
    {
        // On timeout this records a failure and returns an empty string. It scans from the oldest
        // event, so a prefix seen twice gives its first occurrence.
        QString found;
        const bool ok = testkit::runUntil(
            [&] {
                for (const QString &event : recorder_->events())
                    if (event.startsWith(prefix)) {
                        found = event;
                        return true;
                    }
                return false;
            },
            deadline);
        EXPECT_TRUE(ok) << "no event " << prefix.toStdString();
        return found;
    }

    /// The item's value as the last definition or update reported it.
    QString latestValue(const QString &key) const
    {
        const QStringList events = recorder_->events();
        // Searching from the newest event gives the latest value. section('=', 1) keeps everything
        // after the first '=', so "itemUpdated A.B=12345" gives "12345". A key never reported
        // gives an empty string.
        for (auto it = events.crbegin(); it != events.crend(); ++it)
            if (it->startsWith(QStringLiteral("itemDefined ") + key + QLatin1Char('='))
                || it->startsWith(QStringLiteral("itemUpdated ") + key + QLatin1Char('=')))
                return it->section(QLatin1Char('='), 1);
        return QString();
    }

    /// Waits for the device and switches its connection on.
    std::shared_ptr<INDIDevice> connectDevice(const QString &name)
    {
        // Returns null when the device never appeared within waitFor's 30 seconds; otherwise it
        // asks for CONNECT on and DISCONNECT off in one vector.
        waitFor(QStringLiteral("deviceAdded ") + name);
        const auto device = recorder_->device(name);
        if (device)
            device->newSwitchVector(QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}, {QStringLiteral("DISCONNECT"), false}});
        return device;
    }

private:
    clienttest::FakeController controller_;
    std::shared_ptr<DeviceKeeper> recorder_;
    std::shared_ptr<QKStream> stream_;
    std::shared_ptr<INDIClient> client_;
    std::thread parser_;
    std::atomic<bool> finished_ = false;
};

TEST(INDIClientPeerTest, AFocuserIsMirroredFollowsAWrittenPositionAndGoesWithItsServer)
{
    PrivateINDIServer server({QStringLiteral("indi_simulator_focus"), QStringLiteral("indi_simulator_weather")});
    ASSERT_TRUE(server.isRunning());
    Session session(server.port());
    ASSERT_TRUE(session.isOpen());
    const auto focuser = session.connectDevice(QStringLiteral("Focuser Simulator"));
    ASSERT_NE(focuser, nullptr);

    const QString defined = session.waitFor(QStringLiteral("itemDefined ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION="));
    const QString mirrored = defined.section(QLatin1Char('='), 1);
    EXPECT_EQ(mirrored.toDouble(),
              server.getprop(QStringLiteral("Focuser Simulator.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")).toDouble());

    // Chooses a value different from the current one so that an update must arrive; a current
    // 12345 leads to 23456.
    const double target = mirrored.toDouble() == 12345 ? 23456 : 12345;
    focuser->newNumberVector(QStringLiteral("ABS_FOCUS_POSITION"), {{QStringLiteral("FOCUS_ABSOLUTE_POSITION"), target}});
    // arg(double) prints 12345.0 as "12345", which matches how the event shows it.
    session.waitFor(QStringLiteral("itemUpdated ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=%1").arg(target));
    EXPECT_EQ(server.getprop(QStringLiteral("Focuser Simulator.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")).toDouble(), target);

    // Every value the server reports is mirrored, as the server's own tool reads it.
    QStringList mismatches;
    // Compared repeatedly until every key matches; numbers are equal when they parse to the same
    // double, so "1" matches "1.000". Requiring more than 10 served values keeps a nearly empty
    // listing from passing.
    EXPECT_TRUE(testkit::runUntil(
        [&] {
            mismatches.clear();
            const auto served = server.allValues(QStringLiteral("Focuser Simulator"));
            for (auto it = served.cbegin(); it != served.cend(); ++it) {
                const QString mirrored = session.latestValue(it.key());
                // indi_getprop prints numbers in the property's own format.
                bool mirroredIsNumber = false;
                bool servedIsNumber = false;
                const double mirroredNumber = mirrored.toDouble(&mirroredIsNumber);
                const double servedNumber = it.value().toDouble(&servedIsNumber);
                const bool same = mirrored == it.value() || (mirroredIsNumber && servedIsNumber && mirroredNumber == servedNumber);
                if (!same)
                    mismatches << it.key() + QStringLiteral(": ") + mirrored + QStringLiteral(" against ") + it.value();
            }
            return served.size() > 10 && mismatches.isEmpty();
        },
        20s))
        << mismatches.join('\n').toStdString();

    // Stopping the server ends the stream, which ends the parser thread.
    server.stop();
    ASSERT_TRUE(testkit::runUntil([&] { return session.finished(); }, 15s));
    const QStringList events = session.recorder().events();
    // Everything after the disconnection must be exactly the removals, in the order the devices
    // were added; mid(12) strips "deviceAdded ".
    const qsizetype end = events.indexOf(QRegularExpression(QStringLiteral("disconnected Disconnected from localhost: .*")));
    ASSERT_GE(end, 0);
    // Every device goes, in the order the devices came.
    QStringList removals;
    for (const QString &event : events)
        if (event.startsWith(QLatin1String("deviceAdded ")))
            removals << QStringLiteral("deviceRemoved ") + event.mid(12);
    // Two devices: the focuser and the weather simulator.
    EXPECT_EQ(removals.size(), 2);
    EXPECT_EQ(events.mid(end + 1), removals);
    EXPECT_TRUE(session.recorder().allUnderLock());
}

TEST(INDIClientPeerTest, TheWeatherSimulatorsLightsArrive)
{
    PrivateINDIServer server({QStringLiteral("indi_simulator_weather")});
    ASSERT_TRUE(server.isRunning());
    Session session(server.port());
    ASSERT_TRUE(session.isOpen());
    ASSERT_NE(session.connectDevice(QStringLiteral("Weather Simulator")), nullptr);

    session.waitFor(QStringLiteral("propertyDefined WEATHER_STATUS"));
    const QString light = session.waitFor(QStringLiteral("itemDefined WEATHER_STATUS."));
    // From "itemDefined WEATHER_STATUS.<item>=<state>" the two sections leave
    // "WEATHER_STATUS.<item>".
    const QString key = light.section(QLatin1Char(' '), 1).section(QLatin1Char('='), 0, 0);
    // The simulator changes its lights on its own: the mirror follows to what indi_getprop reads.
    QString mirrored;
    QString served;
    EXPECT_TRUE(testkit::runUntil(
        [&] {
            mirrored = session.latestValue(key);
            served = server.getprop(QStringLiteral("Weather Simulator.") + key);
            return mirrored == served;
        },
        30s))
        << key.toStdString() << ": " << mirrored.toStdString() << " against " << served.toStdString();
    // The mirrored text has to be one that stateFromText accepts as a state.
    EXPECT_TRUE(stateFromText(mirrored).has_value()) << mirrored.toStdString();
}

TEST(INDIClientPeerTest, ADeviceWithANonAsciiNameIsMirroredAndAcceptsRequests)
{
    const QString name = QStringLiteral("F\u00f3kus \u00b0Simul\u00e4tor");
    // The third argument gives the simulator this name, which must survive in requests and in
    // indi_getprop's lookup.
    PrivateINDIServer server({QStringLiteral("indi_simulator_focus")}, 0, name);
    ASSERT_TRUE(server.isRunning());
    Session session(server.port());
    ASSERT_TRUE(session.isOpen());
    const auto focuser = session.connectDevice(name);
    ASSERT_NE(focuser, nullptr);
    EXPECT_TRUE(testkit::runUntil(
        [&] { return server.getprop(name + QStringLiteral(".CONNECTION.CONNECT")) == QStringLiteral("On"); }, 20s));

    session.waitFor(QStringLiteral("itemDefined ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION="));
    focuser->newNumberVector(QStringLiteral("ABS_FOCUS_POSITION"), {{QStringLiteral("FOCUS_ABSOLUTE_POSITION"), 4321.0}});
    session.waitFor(QStringLiteral("itemUpdated ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=4321"));
    EXPECT_EQ(server.getprop(name + QStringLiteral(".ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")).toDouble(), 4321);
}

// A FITS file of one chip: whole 2880-byte blocks, holding the chip's pixels after a header of a few blocks.
void expectFrameOfChip(const QString &path, double width, double height, double bitsPerPixel)
{
    // Pixel bytes are width times height times bits over 8; for example 100 by 50 at 16 bits gives
    // 10000. The file must be whole 2880-byte blocks, at least one block larger than the pixels
    // and fewer than 12 blocks larger.
    const qint64 pixels = qint64(width * height * bitsPerPixel / 8);
    const qint64 size = QFileInfo(path).size();
    EXPECT_GT(pixels, 0) << path.toStdString();
    EXPECT_EQ(size % 2880, 0) << path.toStdString();
    EXPECT_GE(size, pixels + 2880) << path.toStdString();
    EXPECT_LT(size, pixels + 2880 * 12) << path.toStdString();
    QProcess fitsverify;
    fitsverify.start(QStringLiteral("fitsverify"), {path});
    ASSERT_TRUE(fitsverify.waitForFinished(30000));
    EXPECT_EQ(fitsverify.exitCode(), 0) << size << " bytes\n" << fitsverify.readAll().toStdString();
}

TEST(INDIClientPeerTest, MainAndGuiderExposuresLandInTwoFilesThatFitsverifyAccepts)
{
    PrivateINDIServer server({QStringLiteral("indi_simulator_ccd")});
    ASSERT_TRUE(server.isRunning());
    Session session(server.port());
    ASSERT_TRUE(session.isOpen());
    const auto camera = session.connectDevice(QStringLiteral("CCD Simulator"));
    ASSERT_NE(camera, nullptr);
    session.waitFor(QStringLiteral("itemDefined CCD_EXPOSURE.CCD_EXPOSURE_VALUE="));
    session.waitFor(QStringLiteral("itemDefined GUIDER_EXPOSURE.GUIDER_EXPOSURE_VALUE="));

    // The main exposure's file is awaited before the guider exposure starts. A path value begins
    // with '/', and a value ending in "downloading" fails the check below.
    camera->newNumberVector(QStringLiteral("CCD_EXPOSURE"), {{QStringLiteral("CCD_EXPOSURE_VALUE"), 0.1}});
    const QString main = session.waitFor(QStringLiteral("itemUpdated CCD1.CCD1=/"), 60s);
    camera->newNumberVector(QStringLiteral("GUIDER_EXPOSURE"), {{QStringLiteral("GUIDER_EXPOSURE_VALUE"), 0.1}});
    const QString guider = session.waitFor(QStringLiteral("itemUpdated CCD2.CCD2=/"), 60s);
    ASSERT_FALSE(main.endsWith(QLatin1String("downloading"))) << main.toStdString();
    ASSERT_FALSE(guider.endsWith(QLatin1String("downloading"))) << guider.toStdString();
    const QString mainPath = main.section(QLatin1Char('='), 1);
    const QString guiderPath = guider.section(QLatin1Char('='), 1);
    EXPECT_TRUE(mainPath.endsWith(QLatin1String("/CCD Simulator.CCD1.CCD1.fits"))) << mainPath.toStdString();
    EXPECT_TRUE(guiderPath.endsWith(QLatin1String("/CCD Simulator.CCD2.CCD2.fits"))) << guiderPath.toStdString();

    // A key never reported reads as 0, so pixels becomes 0 and EXPECT_GT fails.
    const auto number = [&](const char *key) { return session.latestValue(QString::fromLatin1(key)).toDouble(); };
    expectFrameOfChip(mainPath, number("CCD_INFO.CCD_MAX_X"), number("CCD_INFO.CCD_MAX_Y"), number("CCD_INFO.CCD_BITSPERPIXEL"));
    expectFrameOfChip(guiderPath, number("GUIDER_INFO.CCD_MAX_X"), number("GUIDER_INFO.CCD_MAX_Y"),
                      number("GUIDER_INFO.CCD_BITSPERPIXEL"));
}

} // namespace
