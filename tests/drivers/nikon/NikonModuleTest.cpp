#include "StandInControl.h"

#include "ChildProcess.h"
#include "EventLoop.h"
#include "LogRecorder.h"
#include "Settings.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace std::chrono_literals;
using nikontest::SourceRecorder;
using nikontest::StandIn;
using nikontest::testBundle;

namespace {

struct Request {
    uint32_t command;
    uint32_t param;
    uint32_t dataType;
    uint32_t objectType;
    bool operator==(const Request &) const = default;
};

// GoogleTest finds this overload by argument lookup and uses it to print a Request in a failure
// message, instead of dumping raw bytes.
void PrintTo(const Request &r, std::ostream *os)
{
    *os << "{command " << r.command << ", param " << r.param << ", data type " << r.dataType << ", object " << r.objectType
        << "}";
}

// Drops the thread, overlap and result of each recorded call, so the comparison checks only which
// requests were made, in what order, and with which parameters.
std::vector<Request> requests(const std::vector<StandInCall> &calls)
{
    std::vector<Request> list;
    for (const StandInCall &call : calls)
        list.push_back({call.command, call.param, call.dataType, call.objectType});
    return list;
}

class NikonModuleTest : public ::testing::Test {
protected:
    // `module` stays null when `load`'s assertion fails or a test builds no module, so only a
    // module that opened is shut down.
    void TearDown() override
    {
        if (module)
            module->shutDown();
    }

    // The default bundle is the one the `standIn` member loaded, so the controls the test uses act
    // on the very module NikonModule opens.
    void load(const QString &name = QStringLiteral("Type0018 Module"))
    {
        module = NikonModule::initWithURL(testBundle(name), delegate);
        ASSERT_TRUE(module);
    }

    testkit::ScopedSettings settings;
    StandIn standIn{testBundle("Type0018 Module")};
    std::shared_ptr<SourceRecorder> delegate = std::make_shared<SourceRecorder>();
    std::shared_ptr<NikonModule> module;
};

} // namespace

// The camera is attached before `load`, so it must be found by the enumeration that runs during
// opening, not by a later poll.
TEST_F(NikonModuleTest, OpensTheModuleAndAnAttachedCameraWithTheirRequestsInOrder)
{
    // Attaches identifier 1, camera type 48, name "D810"; the source checks below expect exactly
    // these three values.
    standIn.attach(1, 48, "D810");
    testkit::LogRecorder log;
    load();

    EXPECT_EQ(module->name(), "Type0018 Module");
    EXPECT_EQ(module->type(), 18);
    EXPECT_TRUE(log.contains("NikonModule: Type0018 Module.bundle opened"));
    ASSERT_EQ(delegate->addedSources().size(), 1u);
    const std::shared_ptr<NikonSource> source = delegate->addedSources().front();
    EXPECT_EQ(source->name(), "D810");
    EXPECT_EQ(source->type(), 48);
    EXPECT_EQ(source->childID(), 1u);
    EXPECT_EQ(source->parent(), module);
    EXPECT_EQ(module->sources(), std::vector<std::shared_ptr<NikonSource>>{source});
    // The source's capabilities are logged by number and description; the module's are not.
    EXPECT_TRUE(log.contains("33239 Camera type"));
    EXPECT_TRUE(log.contains("00049 Battery level"));
    // Both the module and the source read their Name capability, but only the source logs its
    // capabilities, so the line appears once.
    EXPECT_EQ(log.linesContaining("00009 Name").size(), 1);

    // Cap counts are read back from the objects because GetCapInfo carries the count as its
    // parameter; this keeps the expected list independent of how many capabilities the bundle
    // defines.
    const uint32_t moduleCaps = module->capCount;
    const uint32_t sourceCaps = source->capCount;
    EXPECT_EQ(moduleCaps, module->caps.size());
    // The module is opened, its capabilities are counted and fetched, its name is read, its event
    // procedure is installed, and its children are enumerated. The camera's whole opening sequence
    // then sits inside that enumeration, ending with its own EnumChildren.
    const std::vector<Request> expected{
        {kNkMAIDCommand_Open, 0, kNkMAIDDataType_ObjectPtr, 0},
        {kNkMAIDCommand_GetCapCount, 0, kNkMAIDDataType_UnsignedPtr, kNkMAIDObjectType_Module},
        {kNkMAIDCommand_GetCapInfo, moduleCaps, kNkMAIDDataType_CapInfoPtr, kNkMAIDObjectType_Module},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_Name, kNkMAIDDataType_StringPtr, kNkMAIDObjectType_Module},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc, kNkMAIDDataType_CallbackPtr, kNkMAIDObjectType_Module},
        {kNkMAIDCommand_EnumChildren, 0, kNkMAIDDataType_Null, kNkMAIDObjectType_Module},
        // The camera reported by the enumeration is opened inside it.
        {kNkMAIDCommand_Open, 1, kNkMAIDDataType_ObjectPtr, kNkMAIDObjectType_Module},
        {kNkMAIDCommand_GetCapCount, 0, kNkMAIDDataType_UnsignedPtr, kNkMAIDObjectType_Source},
        {kNkMAIDCommand_GetCapInfo, sourceCaps, kNkMAIDDataType_CapInfoPtr, kNkMAIDObjectType_Source},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_Name, kNkMAIDDataType_StringPtr, kNkMAIDObjectType_Source},
        {kNkMAIDCommand_CapGet, kNkMAIDCapability_CameraType, kNkMAIDDataType_UnsignedPtr, kNkMAIDObjectType_Source},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc, kNkMAIDDataType_CallbackPtr, kNkMAIDObjectType_Source},
        {kNkMAIDCommand_EnumChildren, 0, kNkMAIDDataType_Null, kNkMAIDObjectType_Source},
    };
    EXPECT_EQ(requests(standIn.calls()), expected);
}

TEST_F(NikonModuleTest, PollsEveryTwoSecondsAndEveryTenthWhileACameraIsAttached)
{
    load();
    const QTimer *timer = module->pollTimer();
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isActive());
    // With no camera attached the module polls every 2000 ms.
    EXPECT_EQ(timer->interval(), 2000);

    standIn.attach(7, 64, "D5");
    module->async();
    ASSERT_EQ(delegate->addedSources().size(), 1u);
    EXPECT_EQ(module->pollTimer(), timer);
    EXPECT_EQ(timer->interval(), 100);
    EXPECT_TRUE(timer->isActive());

    // A removal of an identifier no source has changes nothing.
    standIn.queueEvent(0, kNkMAIDEvent_RemoveChild, 99);
    module->async();
    EXPECT_TRUE(delegate->removedSources().empty());
    EXPECT_EQ(timer->interval(), 100);

    standIn.detach(7);
    module->async();
    ASSERT_EQ(delegate->removedSources().size(), 1u);
    EXPECT_EQ(delegate->removedSources().front(), delegate->addedSources().front());
    EXPECT_TRUE(module->sources().empty());
    EXPECT_EQ(timer->interval(), 2000);

    // A camera announced on another thread changes the period on the main thread.
    standIn.attach(8, 64, "D5");
    // The poll runs on a worker thread, but the timer belongs to the main thread. The interval is
    // therefore expected to change only once the event loop runs, which `runUntil` spins until the
    // condition holds.
    std::thread([&] { module->async(); }).join();
    EXPECT_TRUE(testkit::runUntil([&] { return timer->interval() == 100; }));
    EXPECT_TRUE(timer->isActive());
}

TEST_F(NikonModuleTest, ACameraReportedWhileOpeningKeepsTheFastPoll)
{
    standIn.attach(1, 48, "D810");
    load();
    // A period of 0.1 s corresponds to the 100 ms timer interval.
    EXPECT_EQ(module->pollPeriod(), 0.1);
    EXPECT_EQ(module->pollTimer()->interval(), 100);
    EXPECT_TRUE(module->pollTimer()->isActive());
}

// Each handled event logs one line naming its handler and the parameter 5. Any other event number
// logs nothing. No event in the list adds a source or speeds up the poll.
TEST_F(NikonModuleTest, HandsEachEventToItsHandlerAndIgnoresTheOthers)
{
    load();
    struct Case {
        uint32_t event;
        const char *line; // nullptr: ignored
    };
    const std::vector<Case> cases{{kNkMAIDEvent_CapChange, "Type0018 Module.handleCapChange 5"},
                                  {kNkMAIDEvent_OrphanedChildren, "Type0018 Module.handleOrphanedChildren 5"},
                                  {kNkMAIDEvent_CapChangeValueOnly, "Type0018 Module.handleCapChangeValueOnly 5"},
                                  {2, nullptr},
                                  {3, nullptr},
                                  {7, nullptr},
                                  {100, nullptr}};
    // A recorder made per case captures only the lines of that case's event.
    for (const Case &c : cases) {
        testkit::LogRecorder log;
        standIn.queueEvent(0, c.event, 5);
        module->async();
        if (c.line)
            EXPECT_EQ(log.lines(), QStringList{c.line}) << c.event;
        else
            EXPECT_TRUE(log.lines().isEmpty()) << c.event << ": " << qPrintable(log.lines().join('\n'));
        EXPECT_TRUE(delegate->addedSources().empty());
        EXPECT_EQ(module->pollTimer()->interval(), 2000);
    }
}

TEST_F(NikonModuleTest, RequestsFromThreeThreadsNeverOverlapInsideTheModule)
{
    standIn.attach(1, 48, "D810");
    load();
    const std::shared_ptr<NikonSource> source = delegate->addedSources().at(0);
    // The calls made while opening are cleared, so only the concurrent traffic is counted.
    standIn.clearCalls();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                EXPECT_EQ(textOf(module->getCapability(kNkMAIDCapability_ShutterSpeed, *source)), "1/250");
                EXPECT_TRUE(module->supportedValuesOf(kNkMAIDCapability_Sensitivity, *source));
            }
        });
    for (int i = 0; i < 100; ++i)
        module->async();
    // Clearing the vector joins each jthread, so every worker's calls are recorded before the list
    // is read.
    threads.clear();

    const std::vector<StandInCall> calls = standIn.calls();
    std::set<uint64_t> threadsSeen;
    for (const StandInCall &call : calls) {
        threadsSeen.insert(call.thread);
        EXPECT_FALSE(call.overlapped) << "command " << call.command << " param " << call.param;
    }
    // The three workers plus the main thread that ran the polls.
    EXPECT_EQ(threadsSeen.size(), 4u);
    // This assumes the two accessors together issue four module requests per iteration: 3 threads
    // × 150 × 4 = 1800, plus one request per poll, 100, gives 1900.
    EXPECT_EQ(calls.size(), 3u * 150u * 4u + 100u);
}

TEST_F(NikonModuleTest, EachFailedRequestWhileOpeningLogsItsResultAndLeavesTheModuleOut)
{
    struct Case {
        uint32_t command;
        uint32_t param;
        const char *line;
    };
    // `failNext` matches a request by command and parameter. A GetCapInfo request carries the
    // capability count as its parameter, and the CapSet case targets EventProc. Each failure is
    // logged with result -122, which is how ValueOutOfBounds appears.
    const std::vector<Case> cases{
        {kNkMAIDCommand_Open, 0, "NikonModule.open: kNkMAIDCommand_Open failed -> -122"},
        {kNkMAIDCommand_GetCapCount, 0, "NikonModule.open: kNkMAIDCommand_GetCapCount failed -> -122"},
        {kNkMAIDCommand_GetCapInfo, 2, "NikonModule.open: kNkMAIDCommand_GetCapInfo failed -> -122"},
        {kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc,
         "NikonModule.open: kNkMAIDCommand_CapSet kNkMAIDCapability_EventProc -> -122"},
        {kNkMAIDCommand_EnumChildren, 0, "NikonModule.open: kNkMAIDCommand_EnumChildren failed -> -122"},
    };
    for (const Case &c : cases) {
        testkit::LogRecorder log;
        // Arms exactly one failure, consumed by the next request that matches.
        standIn.failNext(c.command, c.param, kNkMAIDResult_ValueOutOfBounds);
        // The module is never stored, so `TearDown` has nothing to shut down for these cases.
        EXPECT_FALSE(NikonModule::initWithURL(testBundle("Type0018 Module"), delegate)) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << qPrintable(log.lines().join('\n'));
        EXPECT_TRUE(log.contains("NikonModule: Type0018 Module.bundle failed to open"));
    }
}

// The camera appears only after opening. Its Open fails with DeviceBusy, logged as -124. It then
// never reaches the delegate or `sources()`, and the poll stays at 2000 ms.
TEST_F(NikonModuleTest, ACameraThatDoesNotOpenIsNeitherListedNorReported)
{
    load();
    standIn.attach(3, 48, "D810");
    standIn.failNext(kNkMAIDCommand_Open, 3, kNkMAIDResult_DeviceBusy);
    testkit::LogRecorder log;
    module->async();
    EXPECT_TRUE(log.contains("NikonModule.open: kNkMAIDCommand_Open failed -> -124"));
    EXPECT_TRUE(delegate->addedSources().empty());
    EXPECT_TRUE(module->sources().empty());
    EXPECT_EQ(module->pollTimer()->interval(), 2000);

    // One that opens only half way is closed again: the module keeps no procedure of a dropped object.
    standIn.detach(3);
    // A new identifier, so nothing from the failed camera 3 matches it.
    standIn.attach(4, 48, "D810");
    standIn.failNext(kNkMAIDCommand_EnumChildren, 0, kNkMAIDResult_DeviceBusy);
    // With the calls cleared, the last two recorded requests are the undoing of the half-open
    // source.
    standIn.clearCalls();
    module->async();
    EXPECT_TRUE(log.contains("NikonModule.open: kNkMAIDCommand_EnumChildren failed -> -124"));
    EXPECT_TRUE(delegate->addedSources().empty());
    const std::vector<StandInCall> calls = standIn.calls();
    ASSERT_GE(calls.size(), 2u);
    // The event procedure is set with a Null data type, removing it, and only then is the object
    // closed.
    EXPECT_EQ(requests({calls.end() - 2, calls.end()}),
              (std::vector<Request>{
                  {kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc, kNkMAIDDataType_Null, kNkMAIDObjectType_Source},
                  {kNkMAIDCommand_Close, 0, kNkMAIDDataType_Null, kNkMAIDObjectType_Source}}));
}

// `close` first removes the object's event procedure. When that removal fails, it returns false
// without sending Close, and the object keeps answering requests.
TEST_F(NikonModuleTest, AnObjectWhoseEventProcedureStaysInstalledStaysOpen)
{
    standIn.attach(1, 48, "D810");
    load();
    const std::shared_ptr<NikonSource> source = delegate->addedSources().at(0);
    testkit::LogRecorder log;
    standIn.clearCalls();
    standIn.failNext(kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc, kNkMAIDResult_DeviceBusy);
    EXPECT_FALSE(module->close(*source));
    EXPECT_TRUE(log.contains("NikonModule.open: kNkMAIDCommand_CapSet kNkMAIDCapability_EventProc -> -124"));
    // The single recorded request is the failed CapSet, which shows that Close was never
    // attempted.
    ASSERT_EQ(standIn.calls().size(), 1u);
    EXPECT_TRUE(textOf(module->getCapability(kNkMAIDCapability_Name, *source)).has_value()) << "still open";

    // This time removing the procedure succeeds, but Close itself fails, so `close` reports false
    // again.
    standIn.failNext(kNkMAIDCommand_Close, 0, kNkMAIDResult_DeviceBusy);
    EXPECT_FALSE(module->close(*source));
    EXPECT_TRUE(log.contains("NikonModule.close: kNkMAIDCommand_Close failed -> -124"));
    // No failure is armed any more, so the third attempt closes the source.
    EXPECT_TRUE(module->close(*source));
}

// The helper scans only the top level of the bundle folder. There, the Type0007 bundle has no
// entry point, the Type0009 bundle does not load, and a Type0005 bundle nested deeper is never
// listed.
TEST_F(NikonModuleTest, HelperLoadsEveryModuleForTypeZeroAndOnlyItsOwnOtherwise)
{
    struct Case {
        int32_t moduleType;
        std::vector<int32_t> loaded;
    };
    // Type 0 loads every bundle that opens, giving 3 then 18. A named type loads only its own
    // bundle. Types 7 and 42 both end with nothing: 7 because its bundle fails, 42 because no
    // bundle has it.
    const std::vector<Case> cases{{0, {3, 18}}, {18, {18}}, {3, {3}}, {7, {}}, {42, {}}};
    for (const Case &c : cases) {
        testkit::LogRecorder log;
        NikonHelper::initialize(delegate, c.moduleType, QStringLiteral(QUELTVOR_TEST_BUNDLES));
        std::vector<int32_t> types;
        for (const auto &loaded : NikonHelper::modules())
            types.push_back(loaded->type());
        EXPECT_EQ(types, c.loaded) << c.moduleType;
        EXPECT_TRUE(log.contains(QString::asprintf("NikonHelper.initialize %d", c.moduleType)));
        if (c.moduleType == 0 || c.moduleType == 7) {
            EXPECT_TRUE(log.contains("NikonModule: Type0007 Module.bundle failed to get entry point"));
        }
        if (c.moduleType == 0) {
            EXPECT_TRUE(log.contains("NikonModule: Type0009 Module.bundle failed to load"));
        }
        EXPECT_FALSE(log.contains("Type0005")) << "bundles below the top level are not listed";
    }
    // Re-initialising with no delegate over an empty folder leaves the helper holding no module,
    // as the next line checks.
    nikontest::unloadModules();
    EXPECT_TRUE(NikonHelper::modules().empty());
}

// The same test runs twice. The parent, without the environment switch, sees no camera. The child,
// started with QUELTVOR_MAID3_VIRTUAL set to 1, sees a D810 without any attach.
TEST_F(NikonModuleTest, TheVirtualCameraIsThereOnlyWhenSwitchedOn)
{
    if (testkit::inChildProcess()) {
        load();
        ASSERT_EQ(delegate->addedSources().size(), 1u);
        EXPECT_EQ(delegate->addedSources()[0]->name(), "D810");
        return;
    }
    load();
    EXPECT_TRUE(delegate->addedSources().empty());
    // Reruns this very test in a child process, adding the variable to its environment.
    const testkit::ChildResult child = testkit::runTestInChild(
        QStringLiteral("NikonModuleTest.TheVirtualCameraIsThereOnlyWhenSwitchedOn"), {{"QUELTVOR_MAID3_VIRTUAL", "1"}});
    EXPECT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
}

TEST_F(NikonModuleTest, AnAsynchronousRequestEndsInTheCompletionProcedure)
{
    load();
    testkit::LogRecorder log;
    // The completion procedure has already logged its single line by the time `execAsync` returns
    // 0.
    EXPECT_EQ(module->execAsync(module.get(), kNkMAIDCommand_Async, 0, kNkMAIDDataType_Null, 0, 42), 0);
    EXPECT_EQ(log.lines(), QStringList{"CompletionProc"});
}
