/*
 * Exercises the INDI client by feeding fixed XML through the real INDIParser into an INDIClient
 * that is tied to a fake controller. It then checks three things: the notifications a recorder
 * collects, the requests the controller records, and the bytes a loopback peer receives. Each test
 * builds its own Harness, which wires controller, recorder, socket pair and client in member
 * order. Payload tests also check what lands in the private folder: decoding, inflation, file
 * naming, refusal logging and peak memory. Two tests use real sockets under load, with concurrent
 * clients or a connection reset by the server.
 */
#include "indi/INDIClient.h"

#include "INDIClientTestSupport.h"
#include "MemorySource.h"
#include "NetTestSupport.h"
#include "Settings.h"
#include "indi/QKStream.h"
#include "support/Defaults.h"
#include "support/PrivateFolder.h"
#include "support/TextConversions.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include <poll.h>
#include <zlib.h>

namespace {

// A memory source ends without a closing document tag, so every parsed run ends with this
// disconnection text just before its remaining devices are removed.
const QString kEnd = QStringLiteral("disconnected Disconnected from observatory: no document tag found");

// One client of a fake controller, fed from a fixed byte stream through the real parser.
struct Harness {
    // Members are initialised in declaration order, and the order matters. The recorder needs the
    // controller. The stream must connect to the listener's port before accept is called. The
    // client is made last, in the constructor.
    clienttest::FakeController controller;
    std::shared_ptr<clienttest::Recorder> recorder = std::make_shared<clienttest::Recorder>(controller);
    nettest::RawListener listener;
    std::shared_ptr<QKStream> stream = QKStream::initWithHost(QStringLiteral("127.0.0.1"), listener.port());
    // Holds -1 once a test has closed the descriptor itself, so the destructor skips it.
    int peer = listener.accept();
    std::shared_ptr<INDIClient> client;

    // The flag decides the payload request sent for each new device: true gives "Also", false
    // gives "Never", as the tests below expect.
    explicit Harness(bool enableBLOB = true)
    {
        // The recorder is registered before the client exists, so it also sees the "connected"
        // notification that opens every event list.
        controller.addDelegate(recorder);
        client = INDIClient::initWithController(&controller, QStringLiteral("observatory"), stream, enableBLOB);
    }
    ~Harness()
    {
        if (peer >= 0)
            ::close(peer);
    }

    // Parses the whole text and gives every notification, the connection's start and end included.
    QStringList run(const QByteArray &xml)
    {
        // The parser drives the client as its delegate until the source is exhausted or the XML is
        // malformed. Either way it ends with a disconnection.
        INDIParser parser(testkit::memorySource(xml));
        parser.parseWithDelegate(client);
        // The recorder flags any notification delivered while the controller's lock was not held.
        EXPECT_TRUE(recorder->allUnderLock()) << "a notification was sent without the controller's lock";
        return recorder->events();
    }
};

// Turns UTF-8 literals into QStrings, so expected lines holding non-ASCII text compare equal to
// what the client reports.
QStringList lines(std::initializer_list<const char *> texts)
{
    QStringList result;
    for (const char *text : texts)
        result << QString::fromUtf8(text);
    return result;
}

// One editable number property with one item. Two tests use it as the first definition of a
// device.
const QByteArray kFocuser = "<defNumberVector device='Focuser' name='POS' group='Main' state='Idle' perm='rw' label='Position'>"
                            "<defNumber name='X' format='%6.0f' min='0' max='100000' step='1'>1200</defNumber>"
                            "</defNumberVector>";

// Two properties of one device give one pair of requests, sent on the device's first definition.
// Under default settings debugging is disabled. The message attribute is reported before the
// items, and the item text " 3 " is trimmed to 3. After the stream ends the client holds no
// devices.
TEST(INDIClientTest, AFirstDefinitionAsksForPayloadsAndDebugOffThenReportsInOrder)
{
    testkit::ScopedSettings settings;
    Harness h;
    const auto events = h.run(kFocuser + "<defNumberVector device='Focuser' name='SPEED' group='Main' state='Ok' perm='rw' message='ready'>"
                                         "<defNumber name='S' format='%g' min='1' max='9' step='1'> 3 </defNumber></defNumberVector>");
    EXPECT_EQ(events, lines({"connected observatory", "deviceAdded Focuser", "groupAdded Main", "itemDefined POS.X=1200",
                             "propertyDefined POS", "message Focuser: ready", "itemDefined SPEED.S=3", "propertyDefined SPEED",
                             "disconnected Disconnected from observatory: no document tag found", "deviceRemoved Focuser"}));
    EXPECT_EQ(h.controller.writes(),
              lines({"<enableBLOB device='Focuser'>Also</enableBLOB>",
                     "<newSwitchVector device='Focuser' name='DEBUG'><oneSwitch name='DISABLE'>On</oneSwitch></newSwitchVector>"}));
    EXPECT_TRUE(h.client->devices().isEmpty());
}

TEST(INDIClientTest, DebugSettingPayloadRefusalAndAnOddDeviceNameShapeTheRequests)
{
    testkit::ScopedSettings settings;
    // Debugging is switched on for this test only, so the DEBUG request names ENABLE instead of
    // DISABLE.
    defaults().setBool(true, QStringLiteral("debugINDI"));
    Harness h(false);
    // Double quotes let the apostrophe stand literally. The parser turns the entities into "<" and
    // ">", and the request escapes them again, with the apostrophe as &apos;.
    h.run("<defTextVector device=\"Tom's &lt;cam&gt;\" name='T' group='G' state='Idle' perm='ro'/>");
    EXPECT_EQ(h.controller.writes(),
              lines({"<enableBLOB device='Tom&apos;s &lt;cam&gt;'>Never</enableBLOB>",
                     "<newSwitchVector device='Tom&apos;s &lt;cam&gt;' name='DEBUG'><oneSwitch name='ENABLE'>On</oneSwitch></newSwitchVector>"}));
}

TEST(INDIClientTest, NonAsciiNamesAndTextsAreMirroredAndAskedForInUTF8)
{
    testkit::ScopedSettings settings;
    Harness h;
    // The raw bytes are UTF-8 for an e-acute and a degree sign, in the device name, the message
    // and the text item.
    const auto events = h.run("<defTextVector device='Cam\xc3\xa9ra' name='T' group='G' state='Idle' perm='ro' message='\xc2\xb0"
                              "C ok'>"
                              "<defText name='V'>caf\xc3\xa9 \xc2\xb0"
                              "C</defText></defTextVector>");
    EXPECT_EQ(events, lines({"connected observatory", "deviceAdded Cam\u00e9ra", "groupAdded G",
                             "message Cam\u00e9ra: \u00b0C ok", "itemDefined T.V=caf\u00e9 \u00b0C", "propertyDefined T",
                             "disconnected Disconnected from observatory: no document tag found", "deviceRemoved Cam\u00e9ra"}));
    // The requests name the device as the server does: its UTF-8 bytes, once.
    h.controller.addClient(h.client);
    // The recorded request is a QString. Writing it must encode the name to UTF-8 once, so the
    // peer receives exactly the expected bytes and no double encoding.
    h.client->write(h.controller.writes().value(0));
    const QByteArray expected = "<enableBLOB device='Cam\xc3\xa9ra'>Also</enableBLOB>";
    QByteArray received(expected.size(), '\0');
    pollfd entry{h.peer, POLLIN, 0};
    // Waits up to 5 s for data, then reads exactly the expected length with MSG_WAITALL, so a
    // short or split send still compares whole.
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    EXPECT_EQ(::recv(h.peer, received.data(), size_t(received.size()), MSG_WAITALL), expected.size());
    EXPECT_EQ(received, expected);
    h.controller.removeClients();
}

TEST(INDIClientTest, DefinitionsThatCannotBeCompletedDefineNothing)
{
    // Each case lists only the events between the device's arrival and the end of the stream. The
    // loop adds the rest.
    const struct {
        const char *name;
        QByteArray xml;
        QStringList expected;  // between the device's arrival and the end of the stream
    } cases[] = {
        {"no group", "<defTextVector device='D' name='P' state='Idle' perm='ro'><defText name='T'>x</defText></defTextVector>", {}},
        {"no kind", "<defFooVector device='D' name='P' group='G' state='Idle' perm='ro'><defText name='T'>x</defText></defFooVector>",
         {"groupAdded G"}},
        {"switch without rule", "<defSwitchVector device='D' name='P' group='G' state='Idle' perm='rw'><defSwitch name='S'>On</defSwitch></defSwitchVector>",
         {"groupAdded G"}},
        {"rule in lower case", "<defSwitchVector device='D' name='P' group='G' state='Idle' perm='rw' rule='oneofmany'/>", {"groupAdded G"}},
        {"state in capitals", "<defTextVector device='D' name='P' group='G' state='OK' perm='ro'/>", {"groupAdded G"}},
        {"text without perm", "<defTextVector device='D' name='P' group='G' state='Idle'/>", {"groupAdded G"}},
        {"number without step, then a whole one",
         "<defNumberVector device='D' name='P' group='G' state='Idle' perm='rw'><defNumber name='A' format='%g' min='0' max='1'>1</defNumber>"
         "<defNumber name='B' format='%g' min='0' max='1' step='0.5'>0.5</defNumber></defNumberVector>",
         {"groupAdded G", "itemDefined P.B=0.5", "propertyDefined P"}},
        {"light vector without perm is read-only",
         "<defLightVector device='D' name='L' group='G' state='Alert'><defLight name='RAIN'>Busy</defLight></defLightVector>",
         {"groupAdded G", "itemDefined L.RAIN=Busy", "propertyDefined L"}},
        {"a light inside a text vector",
         "<defTextVector device='D' name='P' group='G' state='Idle' perm='ro'><defLight name='L'>Ok</defLight></defTextVector>",
         {"groupAdded G", "itemDefined P.L=Ok", "propertyDefined P"}},
        {"switch with its rule",
         "<defSwitchVector device='D' name='P' group='G' state='Idle' perm='rw' rule='OneOfMany'><defSwitch name='ON'>\n On \n</defSwitch>"
         "<defSwitch name='OFF'>ON</defSwitch></defSwitchVector>",
         {"groupAdded G", "itemDefined P.ON=On", "itemDefined P.OFF=Off", "propertyDefined P"}},
    };
    // A fresh harness per case keeps one case's devices and requests out of the next.
    for (const auto &c : cases) {
        Harness h;
        QStringList expected = lines({"connected observatory", "deviceAdded D"});
        expected << c.expected << kEnd << QStringLiteral("deviceRemoved D");
        EXPECT_EQ(h.run(c.xml), expected) << c.name;
    }
}

TEST(INDIClientTest, RedefiningKeepsThePropertyAndAnotherGroupGetsItsOwn)
{
    Harness h;
    // The second definition of P in G redefines its items and reports the property again. The
    // third, in group H, adds the group and a property with no items. The single update then
    // reports P twice, one per group it was defined in.
    const auto events = h.run("<defSwitchVector device='D' name='P' group='G' state='Busy' perm='ro' rule='AtMostOne' label='First'>"
                              "<defSwitch name='A'>On</defSwitch></defSwitchVector>"
                              "<defSwitchVector device='D' name='P' group='G' state='Ok' perm='rw' rule='OneOfMany' label='Second'>"
                              "<defSwitch name='A'>Off</defSwitch><defSwitch name='B'>On</defSwitch></defSwitchVector>"
                              "<defSwitchVector device='D' name='P' group='H' state='Idle' perm='rw' rule='AnyOfMany'/>"
                              "<setSwitchVector device='D' name='P' state='Alert'/>");
    EXPECT_EQ(events, lines({"connected observatory", "deviceAdded D", "groupAdded G", "itemDefined P.A=On", "propertyDefined P",
                             "itemDefined P.A=Off", "itemDefined P.B=On", "propertyDefined P", "groupAdded H", "propertyDefined P",
                             "propertyUpdated P Alert", "propertyUpdated P Alert",
                             "disconnected Disconnected from observatory: no document tag found", "deviceRemoved D"}));
}

TEST(INDIClientTest, RedefinitionKeepsLabelPermissionStateAndRule)
{
    Harness h;
    // Keeper keeps the device it is told about, so the property object can be inspected after the
    // run. It is registered beside the harness's recorder.
    class Keeper : public clienttest::Recorder {
    public:
        using Recorder::Recorder;
        void deviceAdded(const std::shared_ptr<INDIDevice> &d) override { device = d; }
        std::shared_ptr<INDIDevice> device;
    };
    auto keeper = std::make_shared<Keeper>(h.controller);
    h.controller.addDelegate(keeper);
    h.run("<defSwitchVector device='D' name='P' group='G' state='Busy' perm='ro' rule='AtMostOne' label='First'/>"
          "<defSwitchVector device='D' name='P' group='G' state='Ok' perm='rw' rule='OneOfMany' label='Second'/>");
    // After the redefinition the property keeps its first label, permission, state and rule, and
    // the group still holds exactly one property.
    ASSERT_NE(keeper->device, nullptr);
    const auto property = std::dynamic_pointer_cast<INDISwitchProperty>(keeper->device->groups().at(0)->properties().at(0));
    ASSERT_NE(property, nullptr);
    EXPECT_EQ(property->label(), QStringLiteral("First"));
    EXPECT_EQ(property->permission(), INDIPermission::RO);
    EXPECT_EQ(property->state(), INDIState::BUSY);
    EXPECT_EQ(property->rule(), INDIRule::AT_MOST_ONE_RULE);
    EXPECT_EQ(keeper->device->groups().at(0)->properties().size(), 1);
}

TEST(INDIClientTest, UpdatesChangeOnlyWhatTheyName)
{
    // Sets up number N, with X=1, and light L, with R=Idle, in group G. Every case below starts
    // from these.
    const QByteArray define = "<defNumberVector device='D' name='N' group='G' state='Idle' perm='rw'>"
                              "<defNumber name='X' format='%g' min='-90' max='90' step='0'>1</defNumber></defNumberVector>"
                              "<defLightVector device='D' name='L' group='G' state='Idle'><defLight name='R'>Idle</defLight></defLightVector>";
    const struct {
        const char *name;
        QByteArray xml;
        QStringList expected;
    } cases[] = {
        {"same state: no property update", "<setNumberVector device='D' name='N' state='Idle'><oneNumber name='X'>2</oneNumber></setNumberVector>",
         {"itemUpdated N.X=2"}},
        {"new state first, then the items", "<setNumberVector device='D' name='N' state='Busy'><oneNumber name='X'>3</oneNumber></setNumberVector>",
         {"propertyUpdated N Busy", "itemUpdated N.X=3"}},
        {"state in capitals is no state", "<setNumberVector device='D' name='N' state='OK'><oneNumber name='X'>4</oneNumber></setNumberVector>",
         {"itemUpdated N.X=4"}},
        {"sexagesimal numbers", "<setNumberVector device='D' name='N'><oneNumber name='X'>-12:30:00</oneNumber></setNumberVector>"
                                "<setNumberVector device='D' name='N'><oneNumber name='X'> 12;30;36 </oneNumber></setNumberVector>",
         {"itemUpdated N.X=-12.5", "itemUpdated N.X=12.51"}},
        {"no leading number gives 0", "<setNumberVector device='D' name='N'><oneNumber name='X'>abc</oneNumber></setNumberVector>",
         {"itemUpdated N.X=0"}},
        {"lights take states only", "<setLightVector device='D' name='L'><oneLight name='R'>Alert</oneLight><oneLight name='R'>bad</oneLight></setLightVector>",
         {"itemUpdated L.R=Alert", "itemUpdated L.R=Alert"}},
        {"unknown device or property, unknown item", "<setNumberVector device='E' name='N'><oneNumber name='X'>5</oneNumber></setNumberVector>"
                                                     "<setNumberVector device='D' name='Q'><oneNumber name='X'>6</oneNumber></setNumberVector>"
                                                     "<setNumberVector device='D' name='N'><oneNumber name='Y'>7</oneNumber></setNumberVector>",
         {}},
        {"one elements before a set vector or after a new one are ignored",
         "<oneNumber name='X'>8</oneNumber><setNumberVector device='D' name='N'/><newNumberVector device='D' name='N'>"
         "<oneNumber name='X'>9</oneNumber></newNumberVector>",
         {}},
    };
    for (const auto &c : cases) {
        Harness h;
        QStringList expected = lines({"connected observatory", "deviceAdded D", "groupAdded G", "itemDefined N.X=1", "propertyDefined N",
                                      "itemDefined L.R=Idle", "propertyDefined L"});
        expected << c.expected << kEnd << QStringLiteral("deviceRemoved D");
        EXPECT_EQ(h.run(define + c.xml), expected) << c.name;
    }
}

TEST(INDIClientTest, DeletionsRemoveWhatIsLeftEmpty)
{
    // E also gets a group without properties: a definition of no kind stops after making it.
    const QByteArray define = "<defTextVector device='D' name='P' group='G' state='Idle' perm='ro'/>"
                              "<defTextVector device='D' name='Q' group='H' state='Idle' perm='ro'/>"
                              "<defTextVector device='E' name='P' group='G' state='Idle' perm='ro'/>"
                              "<defFooVector device='E' name='X' group='Empty' state='Idle' perm='ro'/>";
    const QStringList defined = lines({"connected observatory", "deviceAdded D", "groupAdded G", "propertyDefined P", "groupAdded H",
                                       "propertyDefined Q", "deviceAdded E", "groupAdded G", "propertyDefined P", "groupAdded Empty"});
    const struct {
        const char *name;
        QByteArray xml;
        QStringList expected;
    } cases[] = {
        {"a whole device", "<delProperty device='D' message='gone'/>", {"deviceRemoved D", kEnd, "deviceRemoved E"}},
        {"one property of two groups", "<delProperty device='D' name='P'/>",
         {"propertyRemoved P", "groupRemoved G", kEnd, "deviceRemoved D", "deviceRemoved E"}},
        {"the last property takes the empty groups and the device along", "<delProperty device='E' name='P' message='bye'/>",
         {"propertyRemoved P", "groupRemoved G", "groupRemoved Empty", "deviceRemoved E", kEnd, "deviceRemoved D"}},
        {"an unknown property still removes empty groups", "<delProperty device='E' name='nothing'/>",
         {"groupRemoved Empty", kEnd, "deviceRemoved D", "deviceRemoved E"}},
        {"one property after the other", "<delProperty device='D' name='P'/><delProperty device='D' name='Q'/>",
         {"propertyRemoved P", "groupRemoved G", "propertyRemoved Q", "groupRemoved H", "deviceRemoved D", kEnd, "deviceRemoved E"}},
        {"an unknown device", "<delProperty device='F'/>", {kEnd, "deviceRemoved D", "deviceRemoved E"}},
    };
    for (const auto &c : cases) {
        Harness h;
        EXPECT_EQ(h.run(define + c.xml), defined + c.expected) << c.name;
    }
}

TEST(INDIClientTest, MessagesNameTheirDeviceOnlyWhenKnown)
{
    Harness h;
    // A message with no device is reported as "(none)". One naming an unknown device is not
    // reported at all. A getProperties carrying a message attribute is reported like a message.
    const auto events = h.run("<message message='hello'/><message device='Nobody' message='lost'/>"
                              "<defTextVector device='D' name='P' group='G' state='Idle' perm='ro'/>"
                              "<message device='D' message='D speaks'/><getProperties message='odd but said'/>");
    EXPECT_EQ(events, lines({"connected observatory", "message (none): hello", "deviceAdded D", "groupAdded G", "propertyDefined P",
                             "message D: D speaks", "message (none): odd but said",
                             "disconnected Disconnected from observatory: no document tag found", "deviceRemoved D"}));
}

TEST(INDIClientTest, AnXMLErrorEndsTheStreamWithTheParsersReason)
{
    Harness h;
    // The unmatched end tag stops parsing, and the disconnection carries the parser's own error
    // text. Only the last two events are checked.
    const auto events = h.run("<defTextVector device='D' name='P' group='G' state='Idle' perm='ro'/><a></b>");
    EXPECT_EQ(events.mid(events.size() - 2),
              lines({"disconnected Disconnected from observatory: mismatched end tag", "deviceRemoved D"}));
}

TEST(INDIClientTest, AnEndedClientIsFreedThoughItsDevicesWroteThroughIt)
{
    Harness h;
    // The device's definition made the client send requests. Once the harness drops its pointer,
    // the weak pointer must expire, so nothing the run created still holds the client.
    h.run(kFocuser + "<setNumberVector device='Focuser' name='POS'><oneNumber name='X'>5</oneNumber></setNumberVector>");
    std::weak_ptr<INDIClient> weak = h.client;
    h.client.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(INDIClientTest, WritesGoToTheServerWhole)
{
    Harness h;
    const QString request = QStringLiteral("<getProperties version='1.7'/>");
    h.client->write(request);
    QByteArray received(request.size(), '\0');
    pollfd entry{h.peer, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    EXPECT_EQ(::recv(h.peer, received.data(), size_t(received.size()), MSG_WAITALL), request.size());
    EXPECT_EQ(received, request.toUtf8());
    // host() gives the name passed at creation, not the address the stream connected to.
    EXPECT_EQ(h.client->host(), QStringLiteral("observatory"));
}

// Everything the peer has received once `length` bytes are in, or what came before a pause of 5 s.
QByteArray receive(int peer, qsizetype length)
{
    QByteArray received;
    char buffer[4096];
    pollfd entry{peer, POLLIN, 0};
    while (received.size() < length && ::poll(&entry, 1, 5000) == 1) {
        const ssize_t count = ::recv(peer, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        received.append(buffer, count);
    }
    return received;
}

// Two servers with the same devices, each read on a thread of its own as the controller runs them: every
// new device's requests reach both servers through the controller, each text whole, and neither client's
// list locks nor the controller's lock hold the other client up.
TEST(INDIClientTest, TwoServersWithTheSameDevicesEachAskBothServersWhole)
{
    testkit::ScopedSettings settings;
    // Each device's first definition sends two requests. With both clients registered, the
    // controller routes them to both servers.
    constexpr int deviceCount = 100;
    QByteArray xml;
    for (int i = 0; i < deviceCount; ++i)
        xml += "<defSwitchVector device='D" + QByteArray::number(i)
               + "' name='P' group='G' state='Idle' perm='rw' rule='OneOfMany'><defSwitch name='S'>On</defSwitch></defSwitchVector>";

    clienttest::FakeController controller;
    const auto recorder = std::make_shared<clienttest::Recorder>(controller);
    controller.addDelegate(recorder);
    struct Server {
        nettest::RawListener listener;
        std::shared_ptr<QKStream> stream;
        int peer = -1;
        std::shared_ptr<INDIClient> client;
    };
    // Each Server connects its stream before accepting, as in Harness. Both clients are registered
    // with the controller so requests reach both servers.
    std::array<Server, 2> servers;
    for (Server &server : servers) {
        server.stream = QKStream::initWithHost(QStringLiteral("127.0.0.1"), server.listener.port());
        ASSERT_NE(server.stream, nullptr);
        server.peer = server.listener.accept();
        server.client = INDIClient::initWithController(&controller, QStringLiteral("observatory"), server.stream, true);
        controller.addClient(server.client);
    }
    {
        // The jthreads join when this block ends, so both parses have finished before the checks
        // below.
        std::vector<std::jthread> readers;
        for (Server &server : servers)
            readers.emplace_back([&] { INDIParser(testkit::memorySource(xml, 97)).parseWithDelegate(server.client); });
    }
    EXPECT_TRUE(recorder->allUnderLock());
    // Each client reports its own copy of a device, so a device name common to both servers
    // appears twice.
    EXPECT_EQ(recorder->events().count(QStringLiteral("deviceAdded D7")), 2);

    QStringList requests;
    for (int i = 0; i < deviceCount; ++i)
        requests << QStringLiteral("<enableBLOB device='D%1'>Also</enableBLOB>").arg(i)
                 << QStringLiteral("<newSwitchVector device='D%1' name='DEBUG'><oneSwitch name='DISABLE'>On</oneSwitch></newSwitchVector>").arg(i);
    // Both clients' requests for each device reach each server, so every server should get each
    // request text exactly twice. All texts are ASCII, so characters equal bytes.
    const qsizetype length = 2 * requests.join(QString()).size();
    for (Server &server : servers) {
        // Read as Latin-1 so a split or interleaved request shows up as a wrong count, not as a
        // decoding failure.
        const QString received = QString::fromLatin1(receive(server.peer, length));
        EXPECT_EQ(received.size(), length);
        for (const QString &request : requests)
            EXPECT_EQ(received.count(request), 2) << request.toStdString();
        server.stream->close();
        ::close(server.peer);
    }
    controller.removeClients();
}

// Payloads: the compressed fixture is made here with zlib.
QByteArray compressed(const QByteArray &bytes)
{
    // compressBound gives the largest possible output. compress then lowers length to the actual
    // size, and the buffer is trimmed to it. The result is zlib-wrapped.
    uLongf length = compressBound(uLong(bytes.size()));
    QByteArray out(qsizetype(length), '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &length, reinterpret_cast<const Bytef *>(bytes.constData()),
                       uLong(bytes.size())),
              Z_OK);
    out.resize(qsizetype(length));
    return out;
}

// Breaks base64 text into lines of 72 characters, each ending in a newline, so decoding must skip
// line breaks. For example, 100 characters become 72, a newline, 28 and a newline.
QByteArray inLines(const QByteArray &base64)
{
    QByteArray broken;
    for (qsizetype at = 0; at < base64.size(); at += 72)
        broken += base64.mid(at, 72) + "\n";
    return broken;
}

// Defines BLOB property CCD1 with item CCD1 on the given device, then sets it. The payload text
// starts on a new line after the opening tag. The stored file is named device.property.item plus
// the format, as the tests below expect.
QByteArray blobStream(const QByteArray &device, const QByteArray &format, const QByteArray &size, const QByteArray &text)
{
    return "<defBLOBVector device='" + device + "' name='CCD1' group='Data' state='Idle' perm='ro'><defBLOB name='CCD1'/></defBLOBVector>"
           "<setBLOBVector device='" + device + "' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='" + size + "' format='" + format + "'>\n"
           + text + "</oneBLOB></setBLOBVector>";
}

TEST(INDIClientTest, ACompressedPayloadLandsInflatedInThePrivateFolder)
{
    // 8640 bytes of a repeating pattern, so the inflated file can be compared byte for byte.
    QByteArray frame(8640, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char((i * 7) % 251);
    const QString path = QDir(privateFolder()).filePath(QStringLiteral("Camera.CCD1.CCD1.fits"));
    // Removing any earlier file keeps a stale copy from passing the check.
    QFile::remove(path);

    Harness h;
    // The ".z" format marks zlib data. The stored file drops ".z" and holds the inflated bytes,
    // and the item's new value is the file's path.
    const auto events = h.run(blobStream("Camera", ".fits.z", "8640", inLines(compressed(frame).toBase64())));
    EXPECT_TRUE(events.contains(QStringLiteral("itemUpdated CCD1.CCD1=") + path)) << events.join('\n').toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), frame);
}

TEST(INDIClientTest, PayloadsThatCannotBeStoredLeaveTheItemDownloading)
{
    // Thirty bytes of valid base64 source, matching the size the cases declare.
    const QByteArray good = QByteArray("SIMPLE  =                    T").toBase64();
    // A folder where the file would go makes the write fail.
    QDir(privateFolder()).mkpath(QStringLiteral("Blocked.CCD1.CCD1.fits"));
    const struct {
        const char *name;
        QByteArray xml;
    } cases[] = {
        {"not base64", blobStream("Cam", ".fits", "30", "@@@@not*base64")},
        {"truncated base64", blobStream("Cam", ".fits", "30", good.chopped(3))},
        {"does not inflate", blobStream("Cam", ".fits.z", "100", good)},
        {"inflates past its size", blobStream("Cam", ".fits.z", "10", compressed(QByteArray(100, 'x')).toBase64())},
        {"negative size", blobStream("Cam", ".fits", "-1", good)},
        {"size past the cap", blobStream("Cam", ".fits", "1e12", good)},
        {"the name is longer than a file name may be", blobStream(QByteArray(250, 'n'), ".fits", "30", good)},
        {"the file cannot be written", blobStream("Blocked", ".fits", "30", good)},
    };
    for (const auto &c : cases) {
        // A fresh log capture per case lets each case count its own single refusal line.
        nettest::LogCapture log;
        Harness h;
        const auto events = h.run(c.xml);
        EXPECT_TRUE(events.contains(QStringLiteral("itemUpdated CCD1.CCD1=- downloading"))) << c.name << "\n" << events.join('\n').toStdString();
        EXPECT_EQ(log.count(QStringLiteral("INDI payload CCD1.CCD1 of ")), 1) << c.name;
    }
}

// A server's names of megabytes, or with a line of their own, make one bounded log line.
TEST(INDIClientTest, ARefusedPayloadsLogLineNamesItsDeviceAndItemBounded)
{
    // "&#10;" is decoded to a line break inside the device name, followed by a megabyte of text.
    // The item name is a megabyte too.
    const QByteArray device = "Cam&#10;INDI payload forged" + QByteArray(1 << 20, 'd');
    const QByteArray item = QByteArray(1 << 20, 'i');
    nettest::LogCapture log;
    Harness h;
    (void)h.run("<defBLOBVector device='" + device + "' name='CCD1' group='Data' state='Idle' perm='ro'><defBLOB name='" + item +
                "'/></defBLOBVector><setBLOBVector device='" + device + "' name='CCD1' state='Ok'><oneBLOB name='" + item +
                "' size='30' format='.fits'>@@@@not*base64</oneBLOB></setBLOBVector>");
    const QStringList refused = log.linesContaining(QStringLiteral(" not stored: not base64"));
    ASSERT_EQ(refused.size(), 1) << log.lines().join(u'\n').left(300).toStdString();
    const QString line = refused.first();
    // The expected line keeps the start of the item name, marks its cut with an ellipsis, and
    // keeps only the device name's part before the line break. Nothing from the forged second line
    // reaches the log.
    EXPECT_TRUE(line.startsWith(QStringLiteral("INDI payload CCD1.iii"))) << line.left(80).toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("… of Cam not stored"))) << line.right(80).toStdString();
    // The bound is relative to loggedLineLength, so the line stays short however long the names
    // sent by the server.
    EXPECT_LT(line.size(), 2 * loggedLineLength + 100);
    EXPECT_FALSE(log.contains(QStringLiteral("forged")));
}

TEST(INDIClientTest, EachItemsPayloadHasAFileOfItsOwnInsideThePrivateFolder)
{
    // Returns the base64 text of a literal, and the full path of a name inside the private folder.
    const auto payload = [](const char *text) { return QByteArray(text).toBase64(); };
    const auto file = [](const char *name) { return QDir(privateFolder()).filePath(QString::fromUtf8(name)); };
    // Two images of one camera (main and guider), devices whose names differ only by "/" and "_", and
    // names that try to leave the folder.
    const QByteArray camera =
        "<defBLOBVector device='Cam' name='CCD1' group='Data' state='Idle' perm='ro'><defBLOB name='CCD1'/></defBLOBVector>"
        "<defBLOBVector device='Cam' name='CCD2' group='Data' state='Idle' perm='ro'><defBLOB name='CCD2'/></defBLOBVector>"
        "<setBLOBVector device='Cam' name='CCD1'><oneBLOB name='CCD1' size='4' format='.fits'>" +
        payload("main") +
        "</oneBLOB></setBLOBVector>"
        "<setBLOBVector device='Cam' name='CCD2'><oneBLOB name='CCD2' size='5' format='.fits'>" +
        payload("guide") + "</oneBLOB></setBLOBVector>";
    const struct {
        QByteArray xml;
        QList<std::pair<const char *, QByteArray>> files; // file name, content
    } cases[] = {
        {camera, {{"Cam.CCD1.CCD1.fits", "main"}, {"Cam.CCD2.CCD2.fits", "guide"}}},
        {blobStream("A/B", ".fits", "2", payload("ab")) + blobStream("A_B", ".fits", "3", payload("a_b")),
         {{"A%2FB.CCD1.CCD1.fits", "ab"}, {"A_B.CCD1.CCD1.fits", "a_b"}}},
        {blobStream("A.B", ".fits", "1", payload("1")) + blobStream("A%2EB", ".fits", "1", payload("2")),
         {{"A%2EB.CCD1.CCD1.fits", "1"}, {"A%252EB.CCD1.CCD1.fits", "2"}}},
        {blobStream("../../etc/x", ".fits", "4", payload("data")), {{"%2E%2E%2F%2E%2E%2Fetc%2Fx.CCD1.CCD1.fits", "data"}}},
        {blobStream("Cam", "/../../y.fits", "4", payload("data")), {{"Cam.CCD1.CCD1%2F..%2F..%2Fy.fits", "data"}}},
        {blobStream("..", "", "4", payload("data")), {{"%2E%2E.CCD1.CCD1", "data"}}},
    };
    for (const auto &c : cases) {
        Harness h;
        const auto events = h.run(c.xml);
        for (const auto &[name, content] : c.files) {
            // Only the guider payload belongs to item CCD2 of CCD2. Every other expected file is
            // item CCD1 of CCD1.
            EXPECT_TRUE(
                events.contains(QStringLiteral("itemUpdated ") + (content == "guide" ? "CCD2.CCD2=" : "CCD1.CCD1=") + file(name)))
                << name << "\n"
                << events.join('\n').toStdString();
            QFile stored(file(name));
            ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << name;
            EXPECT_EQ(stored.readAll(), content) << name;
        }
    }
}

// The process's peak resident memory since the last reset, in bytes.
qint64 peakResidentBytes()
{
    // Linux only. The result is -1 when the file cannot be read or has no VmHWM line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

TEST(INDIClientTest, APayloadCostsAtMostAboutTwiceItsDecodedSize)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory resident, so the peak says nothing here; the plain build checks it";
#endif
    // 32 MiB of pseudo-random bytes, so base64 and the stored file carry no repetition.
    const qsizetype size = 32 << 20;
    QByteArray frame(size, Qt::Uninitialized);
    char *pixel = frame.data();
    for (qsizetype i = 0; i < size; ++i)
        pixel[i] = char((i * 2654435761u) >> 13);
    // The XML, about 4/3 of the frame as base64, is built before the peak is reset. Only memory
    // used while parsing counts.
    const QByteArray xml = blobStream("Big", ".fits", QByteArray::number(size), frame.toBase64());
    const QString path = QDir(privateFolder()).filePath(QStringLiteral("Big.CCD1.CCD1.fits"));
    Harness h;
    // Writing 5 to clear_refs starts the peak over from what is resident now.
    QFile reset(QStringLiteral("/proc/self/clear_refs"));
    ASSERT_TRUE(reset.open(QIODevice::WriteOnly));
    ASSERT_EQ(reset.write("5"), 1);
    reset.close();
    const qint64 before = peakResidentBytes();
    ASSERT_GT(before, 0);
    const auto events = h.run(xml);
    const qint64 peak = peakResidentBytes() - before;
    EXPECT_TRUE(events.contains(QStringLiteral("itemUpdated CCD1.CCD1=") + path));
    // Growth of the peak must stay under 64 MiB for the 32 MiB payload.
    EXPECT_LT(peak, 2 * size) << "peak " << peak / (1 << 20) << " MiB for a payload of " << size / (1 << 20) << " MiB";
    QFile stored(path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // Compares as a bool, so a mismatch does not print 32 MiB of bytes.
    EXPECT_EQ(stored.readAll() == frame, true);
    stored.remove();
}

// The server has sent its devices and resets the connection before the client has read them, while the
// client's requests are queued: every definition that arrived is still read and mirrored, and then the
// disconnection is reported.
TEST(INDIClientTest, AFailedSendKeepsWhatTheServerAlreadySent)
{
    constexpr int deviceCount = 1000;
    Harness h;
    // Socket buffers of 1 MiB hold all 1000 definitions, about 100 KB, so the non-blocking send
    // below must take them in one call.
    const int room = 1 << 20;
    ::setsockopt(h.stream->handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(h.peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    QByteArray definitions;
    for (int i = 0; i < deviceCount; ++i)
        definitions += "<defTextVector device='D" + QByteArray::number(i) +
                       "' name='T' group='G' state='Idle' perm='ro'>"
                       "<defText name='V'>v</defText></defTextVector>\n";
    ASSERT_EQ(::send(h.peer, definitions.constData(), size_t(definitions.size()), MSG_NOSIGNAL | MSG_DONTWAIT),
              definitions.size());
    // Linger on with a zero timeout makes close reset the connection instead of ending it in
    // order, while the client has not read anything yet.
    linger option{1, 0};
    ::setsockopt(h.peer, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(h.peer);
    h.peer = -1;

    nettest::LogCapture log;
    // Writes keep being tried for at most 500 rounds of 10 ms, about 5 s, until a send fails after
    // the reset and the stream stops sending.
    for (int i = 0; i < 500 && !h.stream->isSendStopped(); ++i) {
        h.client->write(QStringLiteral("<getProperties version='1.7'/>"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(h.stream->isSendStopped());
    // A failed send stops sending but leaves the stream open for reading, and it is logged once
    // however many writes follow.
    EXPECT_FALSE(h.stream->isClosed());
    EXPECT_EQ(log.count(QStringLiteral("Stopped sending on descriptor")), 1);

    // Parses the socket stream itself, not a memory source, so the definitions still buffered
    // after the reset are what is read.
    INDIParser parser(h.stream);
    parser.parseWithDelegate(h.client);
    const QStringList events = h.recorder->events();
    EXPECT_EQ(events.filter(QRegularExpression(QStringLiteral("^deviceAdded D"))).size(), deviceCount);
    const QStringList ends = events.filter(QRegularExpression(QStringLiteral("^disconnected ")));
    ASSERT_EQ(ends.size(), 1);
    // After the disconnection only the 1000 deviceRemoved events follow. So its index must be the
    // event count minus 1001, which places it after every device's definition.
    EXPECT_EQ(events.indexOf(ends[0]), events.size() - deviceCount - 1) << "the disconnection comes after the devices";
}

} // namespace
