#include "StandInControl.h"

#include "DNGWriter.h"
#include "LogRecorder.h"
#include "Settings.h"
#include "image/FITSImage.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

using nikontest::SourceRecorder;
using nikontest::StandIn;
using nikontest::testBundle;

namespace {

// A uniform 40×30 JPEG by default; the tests identify a decoded image by its width.
QByteArray jpeg(int width = 40, int height = 30)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(90, 60, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// A 32×24 DNG with every pixel at 4000.
QByteArray dng()
{
    return testkit::DNGWriter().write(32, 24, std::vector<uint16_t>(32 * 24, 4000));
}

/// The camera side of a source: keeps what arrives.
class ImageRecorder : public NikonSourceDelegate {
public:
    void changed(uint32_t capability) override { changes.push_back(capability); }
    void changedValue(uint32_t capability) override { valueChanges.push_back(capability); }
    // A null image is recorded like any other, which is how the tests see a transfer that produced
    // nothing.
    void imageReceived(std::shared_ptr<FITSImage> image) override { images.push_back(std::move(image)); }

    std::vector<uint32_t> changes;
    std::vector<uint32_t> valueChanges;
    std::vector<std::shared_ptr<FITSImage>> images;
};

/// Hands the file to DataProc in chunks as a module does; the last result.
int32_t transfer(NikonSource &source, const QByteArray &file, uint32_t fileType, std::vector<uint32_t> chunks, uint32_t total = 0)
{
    // Each chunk starts where the previous one ended; for chunks {100, 250}, the second starts at
    // offset 100.
    uint32_t start = 0;
    int32_t result = 0;
    for (uint32_t length : chunks) {
        // A nonzero `total` replaces the real size, so a chunk list can overrun the declared file.
        NkMAIDFileInfo info{kNkMAIDDataObjType_File, fileType, total ? total : uint32_t(file.size()), start, length};
        // Only the result of the last call is returned, so an earlier failure is seen only through
        // its log and image.
        result = NikonSource::DataProc(NkMAIDParam(&source), &info, const_cast<char *>(file.constData()) + start);
        start += length;
    }
    return result;
}

class NikonSourceTest : public ::testing::Test {
protected:
    // Keeping originals is a class-wide setting, so it is reset after each test to stop it leaking
    // into the next.
    void TearDown() override { NikonSource::setKeepOriginal(false); }

    // No module and identifier 1: `DataProc` gets the source itself as its parameter, so no module
    // is needed.
    std::shared_ptr<NikonSource> source = std::make_shared<NikonSource>(nullptr, 1);
    std::shared_ptr<ImageRecorder> camera = std::make_shared<ImageRecorder>();

    void SetUp() override { source->setDelegate(camera); }
};

class NikonItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standIn.attach(1, 48, "D810");
        standIn.setTimeFactor(0.0);
        module = NikonModule::initWithURL(testBundle("Type0018 Module"), delegate);
        ASSERT_TRUE(module);
        ASSERT_EQ(delegate->addedSources().size(), 1u);
        source = delegate->addedSources().front();
        source->setDelegate(camera);
    }

    void TearDown() override
    {
        if (module)
            module->shutDown();
    }

    /// Releases the shutter and polls once: the item arrives within the poll.
    void capture()
    {
        // The calls are cleared after the release, so the recorded requests start with the item's
        // opening inside the poll.
        ASSERT_TRUE(NikonHelper::captureFromCamera(*source));
        standIn.clearCalls();
        module->async();
    }

    testkit::ScopedSettings settings;
    StandIn standIn{testBundle("Type0018 Module")};
    std::shared_ptr<SourceRecorder> delegate = std::make_shared<SourceRecorder>();
    std::shared_ptr<NikonModule> module;
    std::shared_ptr<NikonSource> source;
    std::shared_ptr<ImageRecorder> camera = std::make_shared<ImageRecorder>();
};

} // namespace

TEST_F(NikonSourceTest, AFileInThreeChunksLogsEachAndGivesOneImage)
{
    const QByteArray file = jpeg();
    // For a file of S bytes the chunks are 100, 250 and S − 350. They are logged as 0+100, 100+250
    // and 350+(S − 350), between one init line and one done line.
    const uint32_t first = 100, second = 250, third = uint32_t(file.size()) - first - second;
    testkit::LogRecorder log;
    EXPECT_EQ(transfer(*source, file, kNkMAIDFileDataType_JPEG, {first, second, third}), 0);
    EXPECT_EQ(log.lines(),
              QStringList({QStringLiteral("DataProc init %1").arg(file.size()), "DataProc 0+100",
                           QStringLiteral("DataProc 100+250"), QStringLiteral("DataProc 350+%1").arg(third), "DataProc done"}));
    ASSERT_EQ(camera->images.size(), 1u);
    ASSERT_TRUE(camera->images[0]);
    EXPECT_EQ(camera->images[0]->width(), 40.0);
    // No original is kept, since keeping is off by default.
    EXPECT_TRUE(camera->images[0]->rawImage().isEmpty());
}

TEST_F(NikonSourceTest, ACallWithoutFileDataChangesNothing)
{
    testkit::LogRecorder log;
    // The object type 0x01 is not kNkMAIDDataObjType_File, so `DataProc` returns 0 without
    // logging, buffering or delivering anything.
    NkMAIDFileInfo info{0x01, kNkMAIDFileDataType_JPEG, 10, 0, 10};
    char bytes[10] = {};
    EXPECT_EQ(NikonSource::DataProc(NkMAIDParam(source.get()), &info, bytes), 0);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(camera->images.empty());
    // The next file is whole on its own.
    EXPECT_EQ(transfer(*source, jpeg(), kNkMAIDFileDataType_JPEG, {uint32_t(jpeg().size())}), 0);
    ASSERT_EQ(camera->images.size(), 1u);
    EXPECT_TRUE(camera->images[0]);
}

TEST_F(NikonSourceTest, OriginalsAreKeptOnlyWhenAskedWithTheExtensionOfTheirType)
{
    struct Case {
        bool keep;
        uint32_t fileType;
        QByteArray file;
        const char *extension;
    };
    // An original is kept only when asked for. Its extension follows the file type: JPEG .jpg,
    // NIKON .nef, NDF .ndf, and the unlisted type 3 .dat. When nothing is kept, the extension is
    // empty.
    const std::vector<Case> cases{{false, kNkMAIDFileDataType_JPEG, jpeg(), ""},
                                  {true, kNkMAIDFileDataType_JPEG, jpeg(), ".jpg"},
                                  {true, kNkMAIDFileDataType_NIKON, dng(), ".nef"},
                                  {false, kNkMAIDFileDataType_NIKON, dng(), ""},
                                  {true, 3, jpeg(), ".dat"},
                                  {true, kNkMAIDFileDataType_NDF, jpeg(), ".ndf"}};
    for (const Case &c : cases) {
        NikonSource::setKeepOriginal(c.keep);
        camera->images.clear();
        EXPECT_EQ(transfer(*source, c.file, c.fileType, {uint32_t(c.file.size())}), 0);
        ASSERT_EQ(camera->images.size(), 1u);
        ASSERT_TRUE(camera->images[0]) << c.fileType;
        EXPECT_EQ(camera->images[0]->rawImageFileType(), c.extension);
        EXPECT_EQ(camera->images[0]->rawImage(), c.keep ? c.file : QByteArray());
    }
    // The last case typed the JPEG bytes as NDF, and it still decoded to the 40-pixel image.
    EXPECT_EQ(camera->images[0]->width(), 40.0);
}

TEST_F(NikonSourceTest, ARawFileIsDecodedFromMemory)
{
    // The DNG arrives as 300 bytes and then the rest, and is decoded from the assembled bytes.
    EXPECT_EQ(transfer(*source, dng(), kNkMAIDFileDataType_NIKON, {300, uint32_t(dng().size()) - 300}), 0);
    ASSERT_EQ(camera->images.size(), 1u);
    ASSERT_TRUE(camera->images[0]);
    EXPECT_EQ(camera->images[0]->width(), 32.0);
    EXPECT_TRUE(camera->images[0]->hasColour());
}

TEST_F(NikonSourceTest, AChunkPastTheFileEndsTheTransferWithoutImage)
{
    testkit::LogRecorder log;
    const QByteArray file = jpeg();
    // The second chunk starts at 200 but is the full file length, so it runs past the declared
    // total. That ends the transfer with BufferSize and a null image.
    EXPECT_EQ(transfer(*source, file, kNkMAIDFileDataType_JPEG, {200, uint32_t(file.size())}, uint32_t(file.size())),
              kNkMAIDResult_BufferSize);
    ASSERT_EQ(camera->images.size(), 1u);
    EXPECT_FALSE(camera->images[0]);
    // An undecodable file arrives as none too; the transfer before it left nothing behind.
    EXPECT_EQ(transfer(*source, QByteArray(64, 'x'), kNkMAIDFileDataType_JPEG, {64}), 0);
    ASSERT_EQ(camera->images.size(), 2u);
    EXPECT_FALSE(camera->images[1]);
    EXPECT_EQ(log.count("DataProc init"), 2);
}

TEST_F(NikonItemTest, AnItemIsOpenedTransferredAndClosed)
{
    const QByteArray file = jpeg(64, 48);
    standIn.setFile(file.constData(), uint32_t(file.size()), kNkMAIDFileDataType_JPEG);
    // A chunk of S/3 + 1 bytes splits the file into three; for S = 900 that is 301, 301 and 298.
    // The log then counts init, three chunks and done: five lines.
    standIn.setChunkSize(uint32_t(file.size() / 3 + 1));
    testkit::LogRecorder log;
    capture();
    ASSERT_EQ(camera->images.size(), 1u);
    ASSERT_TRUE(camera->images[0]);
    EXPECT_EQ(camera->images[0]->width(), 64.0);
    EXPECT_EQ(log.count("DataProc init"), 1);
    EXPECT_EQ(log.count("DataProc "), 1 + 3 + 1);
    EXPECT_TRUE(log.contains("D810.handleAddChild 256"));

    std::vector<std::pair<uint32_t, uint32_t>> requests; // command, parameter, from the item's opening on
    for (const StandInCall &call : standIn.calls())
        if (call.objectType != kNkMAIDObjectType_Module)
            requests.emplace_back(call.command, call.param);
    // Item 256 is opened, and the data object 1 is opened inside its enumeration. DataProc is set
    // before Acquire starts and set again after it. Each object then ends with an EventProc set
    // followed by Close, the data object first and then the item.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {kNkMAIDCommand_Open, 256},
        {kNkMAIDCommand_GetCapCount, 0},
        {kNkMAIDCommand_GetCapInfo, 2},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_Name},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc},
        {kNkMAIDCommand_EnumChildren, 0},
        {kNkMAIDCommand_Open, 1},
        {kNkMAIDCommand_GetCapCount, 0},
        {kNkMAIDCommand_GetCapInfo, 3},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_DataProc},
        {kNkMAIDCommand_CapStart, kNkMAIDCapability_Acquire},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_DataProc},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc},
        {kNkMAIDCommand_Close, 0},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc},
        {kNkMAIDCommand_Close, 0},
    };
    EXPECT_EQ(requests, expected);
}

TEST_F(NikonItemTest, EachFailedStepEndsTheItemWithOneReportWithoutImage)
{
    struct Case {
        uint32_t command, param;
        const char *line;
    };
    // Each failing step is logged with -124, which is how DeviceBusy appears.
    const std::vector<Case> cases{
        {kNkMAIDCommand_Open, 256, "NikonModule.open: kNkMAIDCommand_Open failed -> -124"},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_DataProc,
         "NikonSource.handleAddChild: kNkMAIDCommand_CapSet kNkMAIDCapability_DataProc -> -124"},
        {kNkMAIDCommand_CapStart, kNkMAIDCapability_Acquire,
         "NikonSource.handleAddChild: kNkMAIDCommand_CapStart kNkMAIDCapability_Acquire failed -> -124"},
    };
    for (const Case &c : cases) {
        module->shutDown();
        standIn.reset();
        standIn.attach(1, 48, "D810");
        standIn.setTimeFactor(0.0);
        // A fresh delegate makes `at(0)` this round's source rather than the source from the
        // previous round.
        delegate = std::make_shared<SourceRecorder>();
        module = NikonModule::initWithURL(testBundle("Type0018 Module"), delegate);
        ASSERT_TRUE(module);
        source = delegate->addedSources().at(0);
        source->setDelegate(camera);
        camera->images.clear();

        testkit::LogRecorder log;
        standIn.failNext(c.command, c.param, kNkMAIDResult_DeviceBusy);
        capture();
        EXPECT_TRUE(log.contains(c.line)) << qPrintable(log.lines().join('\n'));
        ASSERT_EQ(camera->images.size(), 1u) << c.line;
        EXPECT_FALSE(camera->images[0]);
    }
}

TEST_F(NikonItemTest, AnItemWhoseDataDoesNotOpenIsDiscarded)
{
    // The item opens but its data does not. The item must still be discarded through the camera
    // and closed, and a null image must be delivered.
    standIn.failDataOpen();
    capture();
    ASSERT_EQ(camera->images.size(), 1u);
    EXPECT_FALSE(camera->images[0]);
    // The camera still reports item 256 as current after the discard.
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_CurrentItem), "256");
    bool discarded = false, itemClosed = false;
    for (const StandInCall &call : standIn.calls()) {
        discarded |= call.command == kNkMAIDCommand_CapStart && call.param == kNkMAIDCapability_DiscardItem &&
                     call.objectType == kNkMAIDObjectType_Source && call.result == 0;
        itemClosed |= call.command == kNkMAIDCommand_Close && call.objectType == kNkMAIDObjectType_Item;
    }
    EXPECT_TRUE(discarded);
    EXPECT_TRUE(itemClosed);
}

TEST_F(NikonItemTest, CapabilityEventsReachTheCamera)
{
    // A queued CapChange for camera 1 must reach `changed`, and a plain value update must reach
    // `changedValue`, both within one poll.
    standIn.queueEvent(1, kNkMAIDEvent_CapChange, kNkMAIDCapability_Aperture);
    standIn.setValue(1, kNkMAIDCapability_BatteryLevel, "60");
    module->async();
    EXPECT_EQ(camera->changes, std::vector<uint32_t>{kNkMAIDCapability_Aperture});
    EXPECT_EQ(camera->valueChanges, std::vector<uint32_t>{kNkMAIDCapability_BatteryLevel});
}
