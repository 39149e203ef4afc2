#include "StandInControl.h"

#include "LogRecorder.h"
#include "Settings.h"
#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <cmath>

using nikontest::SourceRecorder;
using nikontest::StandIn;
using nikontest::testBundle;

namespace {

// Shutter speed capability, used as the enumeration of texts: it reads "1/250" and lists eight
// values ending in "Bulb".
const uint32_t TEXT_CAP = kNkMAIDCapability_ShutterSpeed;
// Exposure compensation capability, used as the range: by default -5 to 5 in thirds with the
// current step at 0.
const uint32_t RANGE_CAP = kNkMAIDCapability_ExposureCompensation;

class NikonCapabilityTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The camera must be attached before initWithURL so the module reports it while loading;
        // type 48 and "D810" are what the camera type and name reads return later.
        standIn.attach(1, 48, "D810");
        module = NikonModule::initWithURL(testBundle("Type0018 Module"), delegate);
        ASSERT_TRUE(module);
        // Exactly one source is expected, so front() is camera 1.
        ASSERT_EQ(delegate->addedSources().size(), 1u);
        source = delegate->addedSources().front();
    }

    void TearDown() override
    {
        // module is null when the ASSERT in SetUp failed, so shutDown is only called on a loaded
        // module.
        if (module)
            module->shutDown();
    }

    /// How many requests with this command and capability reached the module since the last clear.
    size_t sent(uint32_t command, uint32_t capability) const
    {
        // Each matching call adds the bool as 0 or 1; clearCalls before the action under test
        // limits the count to that action.
        size_t count = 0;
        for (const StandInCall &call : standIn.calls())
            count += call.command == command && call.param == capability;
        return count;
    }

    // Reads through the fixture's current source, so after a test reassigns source the same helper
    // reads the other camera.
    NikonValue get(uint32_t capability) { return module->getCapability(capability, *source); }

    testkit::ScopedSettings settings;
    StandIn standIn{testBundle("Type0018 Module")};
    std::shared_ptr<SourceRecorder> delegate = std::make_shared<SourceRecorder>();
    std::shared_ptr<NikonModule> module;
    std::shared_ptr<NikonSource> source;
};

} // namespace

// One read per capability type: boolean, integer, unsigned, string, text enumeration, unsigned
// enumeration and range.
TEST_F(NikonCapabilityTest, ReadsEveryCapabilityType)
{
    EXPECT_EQ(get(kNkMAIDCapability_BulbMode), NikonValue(false));
    EXPECT_EQ(get(kNkMAIDCapability_BatteryLevel), NikonValue(int32_t(80)));
    EXPECT_EQ(get(kNkMAIDCapability_CameraType), NikonValue(uint32_t(48)));
    EXPECT_EQ(get(kNkMAIDCapability_Name), NikonValue(QStringLiteral("D810")));
    EXPECT_EQ(get(TEXT_CAP), NikonValue(QStringLiteral("1/250")));
    EXPECT_EQ(get(kNkMAIDCapability_LiveViewZoom), NikonValue(uint32_t(0)));
    // A range comes back as a real, compared with a tolerance rather than exactly.
    const auto compensation = realOf(get(RANGE_CAP));
    ASSERT_TRUE(compensation);
    EXPECT_NEAR(*compensation, 0.0, 1e-12);
    EXPECT_TRUE(module->hasCapability(kNkMAIDCapability_BulbEnd, *source));
    // An id absent from the camera's capability table reports false instead of failing.
    EXPECT_FALSE(module->hasCapability(0x9999, *source));
}

// Enumerations list their entries in order; a range lists one value per step from the lower bound.
TEST_F(NikonCapabilityTest, ListsEnumerationsAndRanges)
{
    const auto shutters = module->supportedValuesOf(TEXT_CAP, *source);
    ASSERT_TRUE(shutters);
    ASSERT_EQ(shutters->size(), 8u);
    EXPECT_EQ(shutters->back(), NikonValue(QStringLiteral("Bulb")));
    EXPECT_EQ(module->supportedValuesOf(kNkMAIDCapability_LiveViewZoom, *source),
              (std::vector<NikonValue>{uint32_t(0), uint32_t(1), uint32_t(2), uint32_t(3)}));

    struct Range {
        double lower, upper;
        uint32_t steps;
        std::vector<double> offered;
    };
    // Steps are lower + i * (upper - lower) / (steps - 1): three steps over -1 to 1 give width 2 /
    // 2 = 1, so -1, 0, 1. Zero steps offer nothing and one step offers only the lower bound, -2
    // here.
    for (const Range &r : std::vector<Range>{{-1, 1, 0, {}}, {-2, 3, 1, {-2}}, {-1, 1, 3, {-1, 0, 1}}}) {
        // The last argument is the current step index, 0 in each case, so after the loop the
        // current value is the lower bound -1.
        standIn.setRange(1, RANGE_CAP, r.lower, r.upper, r.steps, 0);
        const auto offered = module->supportedValuesOf(RANGE_CAP, *source);
        ASSERT_TRUE(offered) << r.steps;
        ASSERT_EQ(offered->size(), r.offered.size()) << r.steps;
        for (size_t i = 0; i < offered->size(); ++i)
            EXPECT_DOUBLE_EQ(realOf((*offered)[i]).value_or(NAN), r.offered[i]);
    }
    // One step has no width: its value is the lower bound, not a division by zero.
    EXPECT_EQ(get(RANGE_CAP), NikonValue(-1.0));
    // With one step the upper bound 9 plays no part: step 0 reads as 4.5.
    standIn.setRange(1, RANGE_CAP, 4.5, 9, 1, 0);
    EXPECT_EQ(get(RANGE_CAP), NikonValue(4.5));
}

// The packed array "A\0BB\0" holds two texts in 5 bytes; the list is the same whatever the current
// index, but an index past the last text reads as the empty value.
TEST_F(NikonCapabilityTest, PackedTextsAreReadUpToTheElementCount)
{
    const char packed[] = "A\0BB\0";
    struct Case {
        uint32_t current;
        NikonValue value;
    };
    // Index 2 points after "BB", the last of the two texts, so the read gives std::monostate.
    for (const Case &c : std::vector<Case>{{0, QStringLiteral("A")}, {1, QStringLiteral("BB")}, {2, std::monostate{}}}) {
        standIn.setEnum(1, TEXT_CAP, kNkMAIDArrayType_PackedString, packed, 5, c.current);
        EXPECT_EQ(module->supportedValuesOf(TEXT_CAP, *source),
                  (std::vector<NikonValue>{QStringLiteral("A"), QStringLiteral("BB")}));
        EXPECT_EQ(get(TEXT_CAP), c.value) << c.current;
    }
}

TEST_F(NikonCapabilityTest, WritesEveryCapabilityType)
{
    EXPECT_TRUE(module->setCapability(kNkMAIDCapability_BulbMode, true, *source));
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_BulbMode), "1");
    EXPECT_TRUE(module->setCapability(kNkMAIDCapability_FlexibleProgram, int32_t(-3), *source));
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_FlexibleProgram), "-3");
    EXPECT_TRUE(module->setCapability(kNkMAIDCapability_Metering, uint32_t(2), *source));
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_Metering), "2");
    EXPECT_TRUE(module->setCapability(TEXT_CAP, QStringLiteral("30"), *source));
    EXPECT_EQ(standIn.value(1, TEXT_CAP), "30");
    EXPECT_TRUE(module->setCapability(kNkMAIDCapability_LiveViewZoom, uint32_t(2), *source));
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_LiveViewZoom), "2");

    // A text fills at most 255 bytes of the buffer: the module always finds its end.
    standIn.setCapability(1, kNkMAIDCapability_Name, kNkMAIDCapType_String, kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set);
    // 300 characters are written and 255 arrive, so the text is cut to fit the buffer with room
    // for its terminator.
    EXPECT_TRUE(module->setCapability(kNkMAIDCapability_Name, QString(300, u'x'), *source));
    EXPECT_EQ(standIn.value(1, kNkMAIDCapability_Name), std::string(255, 'x'));
}

// Writes to a range snap to the nearest step and clamp to the bounds; the stored text shows six
// significant digits.
TEST_F(NikonCapabilityTest, ARangeTakesTheNearestStepWithinItsBounds)
{
    struct Case {
        double written;
        const char *stored;
    };
    // -5 to 5 in thirds.
    for (const Case &c : std::vector<Case>{{0.3, "0.333333"}, {-0.7, "-0.666667"}, {0.0, "0"}, {9.0, "5"}, {-7.5, "-5"}}) {
        EXPECT_TRUE(module->setCapability(RANGE_CAP, c.written, *source)) << c.written;
        EXPECT_EQ(standIn.value(1, RANGE_CAP), c.stored) << c.written;
        // Reading back returns the snapped value, not the written one.
        EXPECT_NEAR(realOf(get(RANGE_CAP)).value_or(NAN), std::atof(c.stored), 1e-6);
    }
    // A one-step range has only its lower bound, so 3.0 stores 1.5.
    standIn.setRange(1, RANGE_CAP, 1.5, 8, 1, 0);
    EXPECT_TRUE(module->setCapability(RANGE_CAP, 3.0, *source));
    EXPECT_EQ(standIn.value(1, RANGE_CAP), "1.5");
}

// The module checks the value against the enumeration before writing: "1/3" and zoom 9 (offered 0
// to 3) fail with no CapSet sent.
TEST_F(NikonCapabilityTest, AValueTheEnumerationLacksSendsNothing)
{
    standIn.clearCalls();
    EXPECT_FALSE(module->setCapability(TEXT_CAP, QStringLiteral("1/3"), *source));
    EXPECT_FALSE(module->setCapability(kNkMAIDCapability_LiveViewZoom, uint32_t(9), *source));
    // Both counts are summed so either stray CapSet fails the test.
    EXPECT_EQ(sent(kNkMAIDCommand_CapSet, TEXT_CAP) + sent(kNkMAIDCommand_CapSet, kNkMAIDCapability_LiveViewZoom), 0u);
    EXPECT_EQ(standIn.value(1, TEXT_CAP), "1/250");
}

// A refused CapSet leaves the stored value unchanged and logs capability, command, type and result
// on one line.
TEST_F(NikonCapabilityTest, AnEnumerationWriteTheModuleRefusesIsAFailure)
{
    testkit::LogRecorder log;
    standIn.failNext(kNkMAIDCommand_CapSet, TEXT_CAP, kNkMAIDResult_DeviceBusy);
    EXPECT_FALSE(module->setCapability(TEXT_CAP, QStringLiteral("30"), *source));
    EXPECT_TRUE(log.contains("NikonModule.setCapability: 33042 (Shutter speed) kNkMAIDCommand_CapSet kNkMAIDCapType_Enum "
                             "failed -> -124"));
    EXPECT_EQ(standIn.value(1, TEXT_CAP), "1/250");
}

// startProcess treats results 0, 1 and 164 as started and anything else, positive or negative, as
// failure.
TEST_F(NikonCapabilityTest, StartsProcessesThatAnswerZeroOneOr164)
{
    standIn.setValue(1, TEXT_CAP, "1/60");
    struct Case {
        int32_t result;
        bool started;
    };
    for (const Case &c : std::vector<Case>{{0, true}, {1, true}, {164, true}, {2, false}, {-127, false}}) {
        testkit::LogRecorder log;
        if (c.result != 0)
            standIn.failNext(kNkMAIDCommand_CapStart, kNkMAIDCapability_Release, c.result);
        EXPECT_EQ(module->startProcess(kNkMAIDCapability_Release, *source), c.started) << c.result;
        // A log line appears exactly when the start is refused.
        EXPECT_EQ(log.contains(QString::asprintf(
                      "NikonModule.startProcess: 33317 (Release) kNkMAIDCapOperation_Start failed -> %d", c.result)),
                  !c.started);
    }
    // The end of a bulb exposure carries an eight-byte record of zeros.
    standIn.clearCalls();
    EXPECT_TRUE(module->startProcess(kNkMAIDCapability_BulbEnd, *source));
    // Ending a bulb exposure sends exactly one request.
    ASSERT_EQ(standIn.calls().size(), 1u);
    EXPECT_EQ(standIn.calls()[0].dataType, kNkMAIDDataType_RangePtr);
}

TEST_F(NikonCapabilityTest, LiveViewImagesFollowTheHeaderSizeOfTheModuleType)
{
    StandIn type3{testBundle("Type0003 Module")};
    type3.attach(2, 48, "D810");
    auto other = NikonModule::initWithURL(testBundle("Type0003 Module"), delegate);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->type(), 3);
    ASSERT_EQ(delegate->addedSources().size(), 2u);
    // Each module is paired with its own camera; both must decode the same 160 by 120 picture
    // despite their different header sizes.
    const std::vector<std::pair<NikonModule *, NikonSource *>> cameras{{module.get(), source.get()},
                                                                       {other.get(), delegate->addedSources()[1].get()}};
    for (const auto &[owner, camera] : cameras) {
        // Live view is switched on before the image is read.
        ASSERT_TRUE(owner->setCapability(kNkMAIDCapability_LiveViewStatus, uint32_t(1), *camera));
        const NikonValue value = owner->getCapability(kNkMAIDCapability_LiveViewImage, *camera);
        const auto *image = std::get_if<std::shared_ptr<FITSImage>>(&value);
        ASSERT_TRUE(image && *image) << owner->type();
        EXPECT_EQ((*image)->width(), 160.0);
        EXPECT_EQ((*image)->height(), 120.0);
    }
    // TearDown only shuts down the fixture's module, so the second one is shut down here.
    other->shutDown();

    // A header with nothing or no picture after it gives no image.
    for (const QByteArray &picture : {QByteArray(), QByteArray("not a picture")}) {
        // Empty data and bytes that decode to no picture both read as the empty value.
        standIn.setLiveView(picture.constData(), uint32_t(picture.size()));
        EXPECT_EQ(get(kNkMAIDCapability_LiveViewImage), NikonValue()) << picture.size();
    }
}

// Every case must return its neutral result (empty value, empty or no list, false) and leave
// exactly one log line.
TEST_F(NikonCapabilityTest, WhatCannotBeReadLogsOneLineAndGivesTheNeutralResult)
{
    // A camera whose table holds what the client cannot read; the table is read when it opens.
    standIn.attach(2, 48, "D810");
    // Type 99 is one the module cannot read.
    standIn.setCapability(2, 0x9001, 99, kNkMAIDCapOperation_Get);
    // Set-only, so any read is refused as an unsupported Get.
    standIn.setCapability(2, 0x9002, kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Set);
    // An enumeration whose array type 5 the module cannot decode.
    standIn.setEnum(2, 0x8113, 5, "xyzw", 4, 0);
    // async lets the module pick up camera 2, attached after loading; the assertion below confirms
    // it was added.
    module->async();
    ASSERT_EQ(delegate->addedSources().size(), 2u);
    // Later cases run against camera 2, whose table holds these entries.
    source = delegate->addedSources()[1];
    struct Case {
        std::function<bool(NikonCapabilityTest &)> neutral;
        const char *line;
    };
    const std::vector<Case> cases{
        {[](auto &t) { return t.module->supportedValuesOf(0x9999, *t.source) == std::vector<NikonValue>{}; },
         "NikonModule.supportedValuesOf: 39321 not found"},
        {[](auto &t) { return t.get(0x9999) == NikonValue(); }, "NikonModule.getCapability: 39321 not found"},
        {[](auto &t) { return !t.module->setCapability(0x9999, 1, *t.source); }, "NikonModule.setCapability: 39321 not found"},
        {[](auto &t) { return !t.module->startProcess(0x9999, *t.source); }, "NikonModule.startProcess: 39321 not found"},
        {[](auto &t) { return !t.module->supportedValuesOf(0x9002, *t.source); },
         "NikonModule.supportedValuesOf: 36866 (Added) unsupported operation kNkMAIDCapOperation_Get"},
        {[](auto &t) { return t.get(0x9002) == NikonValue(); },
         "NikonModule.getCapability: 36866 (Added) unsupported operation kNkMAIDCapOperation_Get"},
        {[](auto &t) { return !t.module->supportedValuesOf(0x9001, *t.source); },
         "NikonModule.supportedValuesOf: 36865 (Added) unsupported capability type 99"},
        {[](auto &t) { return t.get(0x9001) == NikonValue(); },
         "NikonModule.getCapability: 36865 (Added) unsupported capability type 99"},
        {[](auto &t) { return !t.module->setCapability(0x9001, 1, *t.source); },
         "NikonModule.setCapability: 36865 (Added) unsupported capability type 99"},
        {[](auto &t) { return !t.module->supportedValuesOf(0x8113, *t.source); },
         "NikonModule.supportedValuesOf: 33043 (Aperture) unsupported capability enum type 5"},
        {[](auto &t) { return t.get(0x8113) == NikonValue(); },
         "NikonModule.getCapability: 33043 (Aperture) unsupported enum type 5"},
        {[](auto &t) { return !t.module->setCapability(0x8113, QStringLiteral("x"), *t.source); },
         "NikonModule.setCapability: 33043 (Aperture) unsupported enum type 5"},
    };
    // A fresh LogRecorder per case keeps each case's lines separate.
    for (const Case &c : cases) {
        testkit::LogRecorder log;
        EXPECT_TRUE(c.neutral(*this)) << c.line;
        EXPECT_EQ(log.lines(), QStringList{c.line});
    }
}

// Each case queues one failed command; requests that take several commands are checked once per
// command that can fail.
TEST_F(NikonCapabilityTest, AFailedRequestLogsItsTextWithTheResult)
{
    using Check = std::function<bool(NikonCapabilityTest &)>;
    const Check noList = [](auto &t) { return !t.module->supportedValuesOf(TEXT_CAP, *t.source); };
    const Check noRange = [](auto &t) { return !t.module->supportedValuesOf(RANGE_CAP, *t.source); };
    const Check noText = [](auto &t) { return t.get(TEXT_CAP) == NikonValue(); };
    const Check writeFails = [](auto &t) { return !t.module->setCapability(TEXT_CAP, QStringLiteral("30"), *t.source); };
    const Check rangeWriteFails = [](auto &t) { return !t.module->setCapability(RANGE_CAP, 1.0, *t.source); };
    struct Case {
        uint32_t command, capability;
        Check failed;
        const char *line;
    };
    // Reading an enumeration needs CapGet for the count and CapGetArray for the entries, so each
    // can fail on its own and logs a different line.
    const std::vector<Case> cases{
        {kNkMAIDCommand_CapGet, TEXT_CAP, noList,
         "NikonModule.supportedValuesOf: 33042 (Shutter speed) kNkMAIDCommand_CapGet kNkMAIDCapType_Enum failed -> -124"},
        {kNkMAIDCommand_CapGetArray, TEXT_CAP, noList,
         "NikonModule.supportedValuesOf: 33042 (Shutter speed) kNkMAIDCommand_CapGetArray kNkMAIDCapType_Enum failed -> -124"},
        {kNkMAIDCommand_CapGet, RANGE_CAP, noRange,
         "NikonModule.supportedValuesOf: 33045 (Exposure compensation) kNkMAIDCommand_CapGet kNkMAIDCapType_Range failed -> "
         "-124"},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_BulbMode, [](auto &t) { return t.get(0x8141) == NikonValue(); },
         "NikonModule.getCapability: 33089 (Bulb mode) kNkMAIDCommand_CapGet kNkMAIDCapType_Boolean failed -> -124"},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_BatteryLevel, [](auto &t) { return t.get(49) == NikonValue(); },
         "NikonModule.getCapability: 49 (Battery level) kNkMAIDCommand_CapGet kNkMAIDCapType_Integer failed -> -124"},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_CameraType, [](auto &t) { return t.get(0x81D7) == NikonValue(); },
         "NikonModule.getCapability: 33239 (Camera type) kNkMAIDCommand_CapGet kNkMAIDCapType_Unsigned failed -> -124"},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_Name, [](auto &t) { return t.get(9) == NikonValue(); },
         "NikonModule.getCapability: 9 (Name) kNkMAIDCommand_CapGet kNkMAIDCapType_String failed -> -124"},
        {kNkMAIDCommand_CapGet, RANGE_CAP, [](auto &t) { return t.get(RANGE_CAP) == NikonValue(); },
         "NikonModule.getCapability: 33045 (Exposure compensation) kNkMAIDCommand_CapGet kNkMAIDCapType_Range failed -> -124"},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_LiveViewImage, [](auto &t) { return t.get(0x8247) == NikonValue(); },
         "NikonModule.getCapability: 33351 (Live view image) kNkMAIDCommand_CapGet kNkMAIDDataType_ArrayPtr failed -> -124"},
        {kNkMAIDCommand_CapGet, TEXT_CAP, noText,
         "NikonModule.getCapability: 33042 (Shutter speed) kNkMAIDCommand_CapGet kNkMAIDDataType_EnumPtr failed -> -124"},
        {kNkMAIDCommand_CapGetArray, TEXT_CAP, noText,
         "NikonModule.getCapability: 33042 (Shutter speed) kNkMAIDCommand_CapGetArray failed -> -124"},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_BulbMode,
         [](auto &t) { return !t.module->setCapability(0x8141, true, *t.source); },
         "NikonModule.setCapability: 33089 (Bulb mode) kNkMAIDCommand_CapSet kNkMAIDCapType_Boolean failed -> -124"},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_FlexibleProgram,
         [](auto &t) { return !t.module->setCapability(0x8114, 1, *t.source); },
         "NikonModule.setCapability: 33044 (Flexible program) kNkMAIDCommand_CapSet kNkMAIDCapType_Integer failed -> -124"},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_Metering,
         [](auto &t) { return !t.module->setCapability(0x8116, 1, *t.source); },
         "NikonModule.setCapability: 33046 (Metering) kNkMAIDCommand_CapSet kNkMAIDCapType_Unsigned failed -> -124"},
        {kNkMAIDCommand_CapGet, TEXT_CAP, writeFails,
         "NikonModule.setCapability: 33042 (Shutter speed) kNkMAIDCommand_CapGet kNkMAIDCapType_Enum failed -> -124"},
        {kNkMAIDCommand_CapGetArray, TEXT_CAP, writeFails,
         "NikonModule.setCapability: 33042 (Shutter speed) kNkMAIDCommand_CapGetArray failed -> -124"},
        {kNkMAIDCommand_CapGet, RANGE_CAP, rangeWriteFails,
         "NikonModule.setCapability: 33045 (Exposure compensation) kNkMAIDCommand_CapGet kNkMAIDCapType_Range failed -> -124"},
        {kNkMAIDCommand_CapSet, RANGE_CAP, rangeWriteFails,
         "NikonModule.setCapability: 33045 (Exposure compensation) kNkMAIDCommand_CapSet kNkMAIDCapType_Range failed -> -124"},
    };
    // The check runs right after failNext so the queued failure hits the request under test.
    for (const Case &c : cases) {
        testkit::LogRecorder log;
        standIn.failNext(c.command, c.capability, kNkMAIDResult_DeviceBusy);
        EXPECT_TRUE(c.failed(*this)) << c.line;
        EXPECT_EQ(log.lines(), QStringList{c.line});
    }

    // A string write the module refuses, and read results above 0: only an unsigned read keeps its value.
    standIn.setCapability(1, kNkMAIDCapability_Name, kNkMAIDCapType_String, kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set);
    testkit::LogRecorder log;
    standIn.failNext(kNkMAIDCommand_CapSet, kNkMAIDCapability_Name, kNkMAIDResult_DeviceBusy);
    EXPECT_FALSE(module->setCapability(kNkMAIDCapability_Name, QStringLiteral("x"), *source));
    EXPECT_TRUE(log.contains("NikonModule.setCapability: 9 (Name) kNkMAIDCommand_CapSet kNkMAIDCapType_String failed -> -124"));
    // A Pending result is queued for each of the three reads; boolean and integer reads give the
    // empty value, while the unsigned camera type still returns a number.
    for (const uint32_t capability : {kNkMAIDCapability_BulbMode, kNkMAIDCapability_BatteryLevel})
        standIn.failNext(kNkMAIDCommand_CapGet, capability, kNkMAIDResult_Pending);
    standIn.failNext(kNkMAIDCommand_CapGet, kNkMAIDCapability_CameraType, kNkMAIDResult_Pending);
    EXPECT_EQ(get(kNkMAIDCapability_BulbMode), NikonValue());
    EXPECT_EQ(get(kNkMAIDCapability_BatteryLevel), NikonValue());
    EXPECT_TRUE(integerOf(get(kNkMAIDCapability_CameraType)).has_value());
}
