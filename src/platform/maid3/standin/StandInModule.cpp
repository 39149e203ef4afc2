// A MAID3 module of our own with a virtual camera: the object tree (module, sources, items, data
// objects), the requests the Nikon client sends, and controls for tests (StandIn.h). Events wait in a
// queue until the next poll and are delivered outside the module's lock, so the client's handlers may
// send requests of their own; an enumeration reports attached cameras at once.

#include "platform/maid3/StandIn.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef STANDIN_MODULE_NAME
// The name the module reports through its Name capability, unless the build defines another.
#define STANDIN_MODULE_NAME "Type0018 Module"
#endif
#ifndef STANDIN_LIVE_VIEW_HEADER
// The number of header bytes put in front of each live-view picture, unless the build defines
// another.
#define STANDIN_LIVE_VIEW_HEADER 384
#endif

// Exports a function with C linkage and default visibility, so the entry point and the controls
// can be found by name in the built library.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The type given to standin_set_capability to delete a capability from a camera's table instead of
// changing it.
constexpr uint32_t REMOVE = 0xFFFFFFFF;
constexpr uint32_t GET_SET = kNkMAIDCapOperation_Get | kNkMAIDCapOperation_Set;

// One capability with its current value, kept in whichever fields its type uses. For an
// enumeration, current indexes numbers or the packed texts; for a range, it indexes the steps from
// lower to upper.
struct Cap {
    uint32_t id = 0;
    uint32_t type = 0;
    uint32_t operations = 0;
    std::string description;
    int64_t number = 0;            // boolean, integer, unsigned
    std::string text;              // string
    uint32_t kind = 0;             // enumeration: element kind
    std::vector<uint32_t> numbers; //   kind 2
    std::string packed;            //   kind 7: texts with their terminators
    uint32_t current = 0;          //   enumeration and range index
    double lower = 0, upper = 0;   // range
    uint32_t steps = 0;
};

// A picture on a camera. announced turns true once an AddChild event has been queued for it, so
// each item is reported once.
struct Item {
    uint32_t id = 0;
    std::string bytes;
    uint32_t fileType = 0;
    bool announced = false;
};

// The state of one attached camera. releases holds the clock times at which pending exposures turn
// into items, and bulbOpened and bulbClosed stay -1 until a bulb exposure first opens or closes.
struct Camera {
    uint32_t id = 0;
    uint32_t type = 0;
    std::vector<Cap> caps;
    std::vector<Item> items;
    std::vector<int64_t> releases; // due times of timed exposures
    int64_t bulbOpened = -1;
    int64_t bulbClosed = -1;
    bool bulbOpen = false;
};

// The module's record of one object, keyed by type, camera and item. Its address goes to the
// client as refModule and into queued events, so it must stay where it is. open and the two
// callback records are cleared whenever the object is closed or reopened.
struct Node {
    uint32_t objectType = 0;
    uint32_t cameraID = 0;
    uint32_t itemID = 0;
    bool open = false;
    NkMAIDCallback eventProc{};
    NkMAIDCallback dataProc{};
};

// A queued notification: the object whose event procedure receives it, the event number and its
// data (a child's ID or a capability).
struct Event {
    Node *target;
    uint32_t event;
    NkMAIDParam data;
};

std::vector<uint32_t> listOf(std::initializer_list<uint32_t> values)
{
    return values;
}

// Puts each text after the one before it, each followed by its terminator: {"L", "M", "S"} gives
// the six bytes "L\0M\0S\0".
std::string packedTexts(std::initializer_list<const char *> texts)
{
    std::string packed;
    for (const char *text : texts) {
        packed += text;
        packed += '\0';
    }
    return packed;
}

// Builds a capability with no enumeration or range data; number is its starting value for boolean,
// integer and unsigned types.
Cap plain(uint32_t id, uint32_t type, uint32_t operations, const char *description, int64_t number = 0)
{
    Cap cap;
    cap.id = id;
    cap.type = type;
    cap.operations = operations;
    cap.description = description;
    cap.number = number;
    return cap;
}

// A text enumeration that supports get, set and get-array, starting at index current: textEnum(id,
// d, {"2.8", "4"}, 1) starts at "4".
Cap textEnum(uint32_t id, const char *description, std::initializer_list<const char *> texts, uint32_t current)
{
    Cap cap = plain(id, kNkMAIDCapType_Enum, GET_SET | kNkMAIDCapOperation_GetArray, description);
    cap.kind = kNkMAIDArrayType_PackedString;
    cap.packed = packedTexts(texts);
    cap.current = current;
    return cap;
}

// The capability table a new camera gets; GetCapInfo reports the capabilities in this order.
// Starting values include battery 80, exposure mode 3, shutter "1/250" (index 1), and compensation
// index 15, which is 0.0 in the range from -5 to 5 over 31 steps. The Name text is filled in by
// attach.
std::vector<Cap> sourceCaps(uint32_t type)
{
    std::vector<Cap> caps;
    caps.push_back(plain(kNkMAIDCapability_EventProc, kNkMAIDCapType_Callback, kNkMAIDCapOperation_Set, "Event procedure"));
    Cap name = plain(kNkMAIDCapability_Name, kNkMAIDCapType_String, kNkMAIDCapOperation_Get, "Name");
    caps.push_back(name);
    caps.push_back(plain(kNkMAIDCapability_BatteryLevel, kNkMAIDCapType_Integer, kNkMAIDCapOperation_Get, "Battery level", 80));
    caps.push_back(plain(kNkMAIDCapability_BulbStart, kNkMAIDCapType_Process, kNkMAIDCapOperation_Start, "Bulb start"));
    caps.push_back(textEnum(kNkMAIDCapability_ImageQuality, "Image quality", {"RAW", "FINE", "NORMAL", "BASIC"}, 1));
    caps.push_back(plain(kNkMAIDCapability_ExposureMode, kNkMAIDCapType_Unsigned, GET_SET, "Exposure mode", 3));
    caps.push_back(
        textEnum(kNkMAIDCapability_ShutterSpeed, "Shutter speed", {"1/4000", "1/250", "1/60", "1/2", "1", "2", "30", "Bulb"}, 1));
    caps.push_back(textEnum(kNkMAIDCapability_Aperture, "Aperture", {"2.8", "4", "5.6", "8"}, 0));
    caps.push_back(plain(kNkMAIDCapability_FlexibleProgram, kNkMAIDCapType_Integer, GET_SET, "Flexible program"));
    Cap compensation = plain(kNkMAIDCapability_ExposureCompensation, kNkMAIDCapType_Range, GET_SET, "Exposure compensation");
    compensation.lower = -5.0;
    compensation.upper = 5.0;
    compensation.steps = 31;
    compensation.current = 15;
    caps.push_back(compensation);
    caps.push_back(plain(kNkMAIDCapability_Metering, kNkMAIDCapType_Unsigned, GET_SET, "Metering"));
    caps.push_back(textEnum(kNkMAIDCapability_Sensitivity, "Sensitivity", {"100", "200", "400", "800", "1600", "3200"}, 0));
    caps.push_back(textEnum(kNkMAIDCapability_WhiteBalance, "White balance", {"Auto", "Daylight", "Cloudy", "Incandescent"}, 0));
    caps.push_back(plain(kNkMAIDCapability_FocusMode, kNkMAIDCapType_Unsigned, GET_SET, "Focus mode"));
    caps.push_back(plain(kNkMAIDCapability_BulbMode, kNkMAIDCapType_Boolean, GET_SET, "Bulb mode"));
    caps.push_back(textEnum(kNkMAIDCapability_ImageSize, "Image size", {"L", "M", "S"}, 0));
    caps.push_back(plain(kNkMAIDCapability_CameraType, kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Get, "Camera type", type));
    caps.push_back(plain(kNkMAIDCapability_Release, kNkMAIDCapType_Process, kNkMAIDCapOperation_Start, "Release"));
    caps.push_back(plain(kNkMAIDCapability_LiveViewStatus, kNkMAIDCapType_Unsigned, GET_SET, "Live view status"));
    Cap zoom =
        plain(kNkMAIDCapability_LiveViewZoom, kNkMAIDCapType_Enum, GET_SET | kNkMAIDCapOperation_GetArray, "Live view zoom");
    zoom.kind = kNkMAIDArrayType_Unsigned;
    zoom.numbers = listOf({0, 1, 2, 3});
    caps.push_back(zoom);
    caps.push_back(plain(kNkMAIDCapability_DiscardItem, kNkMAIDCapType_Process, kNkMAIDCapOperation_Start, "Discard item"));
    caps.push_back(plain(kNkMAIDCapability_CurrentItem, kNkMAIDCapType_Unsigned, GET_SET, "Current item"));
    caps.push_back(plain(kNkMAIDCapability_LiveViewImage, kNkMAIDCapType_Array,
                         kNkMAIDCapOperation_Get | kNkMAIDCapOperation_GetArray, "Live view image"));
    caps.push_back(
        plain(kNkMAIDCapability_LiveViewProhibit, kNkMAIDCapType_Unsigned, kNkMAIDCapOperation_Get, "Live view prohibit"));
    caps.push_back(plain(kNkMAIDCapability_ReleaseMode, kNkMAIDCapType_Unsigned, GET_SET, "Release mode"));
    caps.push_back(plain(kNkMAIDCapability_BulbEnd, kNkMAIDCapType_Process, kNkMAIDCapOperation_Start, "Bulb end"));
    return caps;
}

// The module object's table: event procedure and its name. The tables for items and data objects
// below are shared by every item and every data object.
std::vector<Cap> moduleCaps()
{
    Cap name = plain(kNkMAIDCapability_Name, kNkMAIDCapType_String, kNkMAIDCapOperation_Get, "Name");
    name.text = STANDIN_MODULE_NAME;
    return {plain(kNkMAIDCapability_EventProc, kNkMAIDCapType_Callback, kNkMAIDCapOperation_Set, "Event procedure"), name};
}

std::vector<Cap> itemCaps()
{
    Cap name = plain(kNkMAIDCapability_Name, kNkMAIDCapType_String, kNkMAIDCapOperation_Get, "Name");
    name.text = "Item";
    return {plain(kNkMAIDCapability_EventProc, kNkMAIDCapType_Callback, kNkMAIDCapOperation_Set, "Event procedure"), name};
}

std::vector<Cap> dataCaps()
{
    return {plain(kNkMAIDCapability_EventProc, kNkMAIDCapType_Callback, kNkMAIDCapOperation_Set, "Event procedure"),
            plain(kNkMAIDCapability_DataProc, kNkMAIDCapType_Callback, kNkMAIDCapOperation_Set, "Data procedure"),
            plain(kNkMAIDCapability_Acquire, kNkMAIDCapType_Process, kNkMAIDCapOperation_Start, "Acquire")};
}

// A solid picture of the given size and colour with a small white ring a third of the way across,
// JPEG-encoded at quality 90, kept in memory.
QByteArray jpeg(int width, int height, const QColor &colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawEllipse(QPoint(width / 3, height / 2), 3, 3);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// The default clock. It ignores its context and counts microseconds on the steady clock.
int64_t steadyMicroseconds(void *)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds of a shutter text ("1/250", "2"); negative for "Bulb" and what is no time.
double shutterSeconds(const std::string &text)
{
    // "1/250" gives 0.004, "30" gives 30.0, and "1/0" gives -1.0 because its denominator is not
    // positive.
    if (text == "Bulb" || text.empty())
        return -1.0;
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return std::atof(text.c_str());
    const double denominator = std::atof(text.c_str() + slash + 1);
    return denominator > 0 ? std::atof(text.substr(0, slash).c_str()) / denominator : -1.0;
}

// Splits the packed texts at their terminators: "L\0M\0S\0" gives {"L", "M", "S"}. An empty packed
// string gives no texts.
std::vector<std::string> textsOf(const Cap &cap)
{
    std::vector<std::string> texts;
    for (size_t position = 0; position < cap.packed.size();) {
        const std::string text(cap.packed.c_str() + position);
        texts.push_back(text);
        position += text.size() + 1;
    }
    return texts;
}

// For packed texts the count is in bytes, not texts: {"L", "M", "S"} counts 6. For number lists it
// is the number of elements. capGet reports this count and checks the client's buffer against it.
uint32_t elementCount(const Cap &cap)
{
    return cap.kind == kNkMAIDArrayType_PackedString ? uint32_t(cap.packed.size()) : uint32_t(cap.numbers.size());
}

// The distance between neighbouring range values. With lower -5, upper 5 and 31 steps this is 10 /
// 30, about 0.333. With 0 or 1 steps it is 0, so every index means lower.
double rangeStep(const Cap &cap)
{
    return cap.steps > 1 ? (cap.upper - cap.lower) / (cap.steps - 1) : 0.0;
}

// The whole state of the module, shared by the entry point and every control function. lock guards
// the cameras, objects, events and settings; callLock guards the call log; holdLock guards the
// hold. Events are only queued under lock and handed out by deliver.
class Module {
public:
    // Carries out one request on an object, after any queued failure for it. It answers open first
    // and refuses every other command on an object that is closed or whose camera is gone.
    int32_t request(NkMAIDObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data);

    std::recursive_mutex lock;
    std::map<uint32_t, Camera> cameras;
    // Every object ever opened, under its (type, camera, item) key. Entries are never removed, so
    // a Node pointer stays valid for as long as the module exists.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::unique_ptr<Node>> nodes;
    Node moduleNode{kNkMAIDObjectType_Module};
    std::deque<Event> events;
    // The ID of the next item. IDs keep rising across all cameras until standin_reset starts them
    // again at 0x100.
    uint32_t nextItem = 0x100;
    // Bytes handed to the data procedure per call; acquire uses at least 1.
    uint32_t chunkSize = 64 * 1024;
    double timeFactor = 1.0;
    StandInClock clock = steadyMicroseconds;
    void *clockContext = nullptr;
    std::string fileBytes;
    uint32_t fileType = kNkMAIDFileDataType_JPEG;
    // Queued one-shot answers as (command, param, result). The first entry that matches a request
    // answers it and is removed.
    std::vector<std::tuple<uint32_t, uint32_t, int32_t>> failures;
    bool failDataOpen = false;
    std::optional<std::string> liveViewPicture; // what follows the live-view header; a JPEG unless set

    std::mutex callLock;
    std::vector<StandInCall> calls;
    // How many entry-point calls each thread is inside right now. A thread re-enters when an event
    // handler sends a request of its own; a count above 0 on another thread marks a call as
    // overlapped.
    std::map<std::thread::id, int> depth;
    // The small numbers given to threads in the order of their first call: 1, 2 and so on.
    std::map<std::thread::id, uint64_t> threadNumbers;

    // Held requests wait outside the module's lock, so the controls still answer meanwhile.
    std::mutex holdLock;
    std::condition_variable holdReleased;
    // The one (command, param) pair that the next matching request waits on; standin_hold_next
    // replaces it.
    std::optional<std::pair<uint32_t, uint32_t>> holdNext;
    int32_t held = 0;
    // Counts releases. A waiting request wakes when this count has moved past the value it saw
    // when it began to wait.
    uint64_t releases = 0;
    void waitIfHeld(uint32_t command, uint32_t param);
    void releaseHeld();

    int64_t now() { return clock(clockContext); }
    Camera *cameraOf(const Node &node)
    {
        const auto found = cameras.find(node.cameraID);
        return found == cameras.end() ? nullptr : &found->second;
    }
    // Finds or creates the object for the key. A new one starts closed and without callbacks.
    Node *node(uint32_t objectType, uint32_t cameraID, uint32_t itemID)
    {
        auto &slot = nodes[{objectType, cameraID, itemID}];
        if (!slot)
            slot = std::make_unique<Node>(Node{objectType, cameraID, itemID});
        return slot.get();
    }
    Node *sourceNode(uint32_t cameraID) { return node(kNkMAIDObjectType_Source, cameraID, 0); }
    std::vector<Cap> *tableOf(Node &node);
    Cap *capOf(Node &node, uint32_t id);
    void attach(uint32_t id, uint32_t type, const char *name);
    void releaseDue();
    void deliver();
    int32_t open(Node *parent, uint32_t param, uint32_t dataType, NkMAIDParam data);
    int32_t capGet(Cap &cap, Node &node, uint32_t dataType, NkMAIDParam data, bool array);
    int32_t capSet(Cap &cap, Node &node, uint32_t dataType, NkMAIDParam data);
    int32_t capStart(Cap &cap, Node &node, uint32_t dataType, NkMAIDParam data);
    int32_t acquire(Node &node);
    std::string liveViewBytes();

private:
    std::vector<Cap> moduleCaps_ = moduleCaps();
    std::vector<Cap> itemCaps_ = itemCaps();
    std::vector<Cap> dataCaps_ = dataCaps();
};

// Holds only the first request that matches the pending hold, and clears the hold so later ones
// pass. The wait is on the release count rather than a flag: if a request starts waiting at count
// 3, it goes on once standin_release makes the count 4, even if a later hold has been set
// meanwhile.
void Module::waitIfHeld(uint32_t command, uint32_t param)
{
    std::unique_lock guard(holdLock);
    if (holdNext != std::pair(command, param))
        return;
    holdNext.reset();
    ++held;
    const uint64_t release = releases;
    holdReleased.wait(guard, [&] { return releases != release; });
    --held;
}

// Wakes every waiting request at once, and drops any hold that no request has met yet.
void Module::releaseHeld()
{
    std::lock_guard guard(holdLock);
    holdNext.reset();
    ++releases;
    holdReleased.notify_all();
}

Module &module()
{
    static Module *instance = new Module; // never destroyed: a client may still poll at exit
    return *instance;
}

// The module, item and data objects share fixed tables. A source gets its camera's own table, or
// null once that camera is detached.
std::vector<Cap> *Module::tableOf(Node &node)
{
    std::vector<Cap> *caps = nullptr;
    switch (node.objectType) {
    case kNkMAIDObjectType_Module:
        caps = &moduleCaps_;
        break;
    case kNkMAIDObjectType_Item:
        caps = &itemCaps_;
        break;
    case kNkMAIDObjectType_DataObj:
        caps = &dataCaps_;
        break;
    default:
        if (Camera *camera = cameraOf(node))
            caps = &camera->caps;
    }
    return caps;
}

// Null when the object has no table or when the table lacks this ID, for example after
// standin_set_capability removed it.
Cap *Module::capOf(Node &node, uint32_t id)
{
    std::vector<Cap> *caps = tableOf(node);
    if (!caps)
        return nullptr;
    const auto found = std::find_if(caps->begin(), caps->end(), [&](const Cap &cap) { return cap.id == id; });
    return found == caps->end() ? nullptr : &*found;
}

// Replaces any camera under this ID with a fresh one whose Name holds the given text, or an empty
// text for a null name. AddChild is queued only while the module object is open; otherwise the
// client learns of the camera by enumerating.
void Module::attach(uint32_t id, uint32_t type, const char *name)
{
    Camera camera;
    camera.id = id;
    camera.type = type;
    camera.caps = sourceCaps(type);
    for (Cap &cap : camera.caps)
        if (cap.id == kNkMAIDCapability_Name)
            cap.text = name ? name : "";
    cameras[id] = std::move(camera);
    if (moduleNode.open)
        events.push_back({&moduleNode, kNkMAIDEvent_AddChild, id});
}

// Turns every release whose due time has come into a new item, then queues AddChild for each
// unannounced item of a camera whose source is open. Items of a closed source stay unannounced
// until a later poll or an enumeration.
void Module::releaseDue()
{
    const int64_t time = now();
    for (auto &[id, camera] : cameras) {
        // Moves the releases still in the future to the front and the due ones to the back: with
        // time 100 and releases {50, 200, 90}, 200 stays and the two due ones become items.
        const auto due = std::partition(camera.releases.begin(), camera.releases.end(), [&](int64_t at) { return at > time; });
        for (auto it = due; it != camera.releases.end(); ++it) {
            Item item;
            item.id = nextItem++;
            // With no file set through standin_set_file, each item gets a newly generated 320 by
            // 240 JPEG.
            if (fileBytes.empty()) {
                const QByteArray bytes = jpeg(320, 240, QColor(20, 20, 40));
                item.bytes.assign(bytes.constData(), size_t(bytes.size()));
                item.fileType = kNkMAIDFileDataType_JPEG;
            } else {
                item.bytes = fileBytes;
                item.fileType = fileType;
            }
            camera.items.push_back(item);
        }
        camera.releases.erase(due, camera.releases.end());
        Node *source = sourceNode(id);
        for (Item &item : camera.items)
            if (!item.announced && source->open) {
                item.announced = true;
                events.push_back({source, kNkMAIDEvent_AddChild, item.id});
            }
    }
}

// Hands the queued events to their objects' procedures, without the lock: the handlers send requests.
void Module::deliver()
{
    // Takes one event at a time under the lock, so events that handlers queue during delivery are
    // handed out in the same loop. The loop ends when the queue is empty.
    for (;;) {
        Event event{};
        NkMAIDCallback callback{};
        {
            std::lock_guard guard(lock);
            if (events.empty())
                return;
            event = events.front();
            events.pop_front();
            // An event for an object that closed after the event was queued goes nowhere; so does
            // one for an object without an event procedure.
            callback = event.target->open ? event.target->eventProc : NkMAIDCallback{};
        }
        if (callback.pProc)
            reinterpret_cast<NkMAIDEventProc>(callback.pProc)(callback.refProc, event.event, event.data);
    }
}

// Opens a child of parent and fills the client's record: its ID, its type, and the node as
// refModule, which later requests use to find it. A null parent opens the module itself. A source
// opens by camera ID, an item by an item ID its camera holds, and a data object only with param 1.
int32_t Module::open(Node *parent, uint32_t param, uint32_t dataType, NkMAIDParam data)
{
    if (dataType != kNkMAIDDataType_ObjectPtr || !data)
        return kNkMAIDResult_UnexpectedDataType;
    auto *record = reinterpret_cast<NkMAIDObject *>(data);
    Node *child = nullptr;
    if (!parent) {
        // A fresh session: nothing the previous client opened stays open.
        for (auto &[key, node] : nodes)
            *node = Node{node->objectType, node->cameraID, node->itemID};
        // Reassigning keeps the module node at the same address, so pointers to it held by objects
        // stay valid.
        moduleNode = Node{kNkMAIDObjectType_Module};
        events.clear();
        const char *virtualCamera = std::getenv("QUELTVOR_MAID3_VIRTUAL");
        // With QUELTVOR_MAID3_VIRTUAL set to "1" and no camera attached, a camera with ID 1 is
        // attached as the session opens.
        if (cameras.empty() && virtualCamera && std::string(virtualCamera) == "1")
            attach(1, 48, "D810");
        child = &moduleNode;
        record->ulID = 0;
    } else if (parent->objectType == kNkMAIDObjectType_Module && parent->open) {
        if (!cameras.count(param))
            return kNkMAIDResult_ValueOutOfBounds;
        child = sourceNode(param);
        record->ulID = param;
    } else if (parent->objectType == kNkMAIDObjectType_Source && parent->open) {
        Camera *camera = cameraOf(*parent);
        if (!camera || std::none_of(camera->items.begin(), camera->items.end(), [&](const Item &i) { return i.id == param; }))
            return kNkMAIDResult_ValueOutOfBounds;
        child = node(kNkMAIDObjectType_Item, parent->cameraID, param);
        record->ulID = param;
    } else if (parent->objectType == kNkMAIDObjectType_Item && parent->open) {
        if (param != 1)
            return kNkMAIDResult_ValueOutOfBounds;
        // A one-shot failure set by standin_fail_data_open. It refuses only the next data-object
        // open that got this far.
        if (failDataOpen) {
            failDataOpen = false;
            return kNkMAIDResult_DeviceBusy;
        }
        child = node(kNkMAIDObjectType_DataObj, parent->cameraID, parent->itemID);
        record->ulID = 1;
    } else {
        return kNkMAIDResult_InvalidObject;
    }
    // Opening an object that is already open resets its callbacks, so the client has to set its
    // procedures again after each open.
    child->open = true;
    child->eventProc = {};
    child->dataProc = {};
    record->ulType = child->objectType;
    record->refModule = child;
    return kNkMAIDResult_NoError;
}

// Writes the value in the form its type needs; array is true for CapGetArray. A wrong data type
// gives UnexpectedDataType, and a capability without the get bit or a null data gives
// NotSupported.
int32_t Module::capGet(Cap &cap, Node &node, uint32_t dataType, NkMAIDParam data, bool array)
{
    if (!(cap.operations & kNkMAIDCapOperation_Get) || !data)
        return kNkMAIDResult_NotSupported;
    void *target = reinterpret_cast<void *>(data);
    switch (cap.type) {
    case kNkMAIDCapType_Boolean:
        if (dataType != kNkMAIDDataType_BooleanPtr || array)
            return kNkMAIDResult_UnexpectedDataType;
        *static_cast<uint8_t *>(target) = cap.number != 0;
        return kNkMAIDResult_NoError;
    case kNkMAIDCapType_Integer:
        if (dataType != kNkMAIDDataType_IntegerPtr || array)
            return kNkMAIDResult_UnexpectedDataType;
        *static_cast<int32_t *>(target) = int32_t(cap.number);
        return kNkMAIDResult_NoError;
    case kNkMAIDCapType_Unsigned:
        if (dataType != kNkMAIDDataType_UnsignedPtr || array)
            return kNkMAIDResult_UnexpectedDataType;
        *static_cast<uint32_t *>(target) = uint32_t(cap.number);
        return kNkMAIDResult_NoError;
    case kNkMAIDCapType_String: {
        if (dataType != kNkMAIDDataType_StringPtr || array)
            return kNkMAIDResult_UnexpectedDataType;
        auto *text = static_cast<NkMAIDString *>(target);
        std::memset(text->str, 0, sizeof text->str);
        // The memset before this line keeps the text terminated even when strncpy stops at 255
        // bytes.
        std::strncpy(text->str, cap.text.c_str(), sizeof text->str - 1);
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCapType_Enum: {
        if (dataType != kNkMAIDDataType_EnumPtr)
            return kNkMAIDResult_UnexpectedDataType;
        auto *record = static_cast<NkMAIDEnum *>(target);
        // The client first gets the enumeration's header to learn ulElements, then calls again
        // with a buffer of that many elements. A smaller buffer gives BufferSize.
        if (array) {
            if (!record->pData || record->ulElements < elementCount(cap))
                return kNkMAIDResult_BufferSize;
            // An empty list has no data to copy (and memcpy must not see its null pointer).
            if (cap.kind == kNkMAIDArrayType_PackedString && !cap.packed.empty())
                std::memcpy(record->pData, cap.packed.data(), cap.packed.size());
            else if (cap.kind != kNkMAIDArrayType_PackedString && !cap.numbers.empty())
                std::memcpy(record->pData, cap.numbers.data(), cap.numbers.size() * sizeof(uint32_t));
            return kNkMAIDResult_NoError;
        }
        record->ulType = cap.kind;
        record->ulElements = elementCount(cap);
        record->ulValue = cap.current;
        // The default is always the first element.
        record->ulDefault = 0;
        record->wPhysicalBytes = cap.kind == kNkMAIDArrayType_PackedString ? 1 : 4;
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCapType_Range: {
        if (dataType != kNkMAIDDataType_RangePtr || array)
            return kNkMAIDResult_UnexpectedDataType;
        auto *record = static_cast<NkMAIDRange *>(target);
        record->lfLower = cap.lower;
        record->lfUpper = cap.upper;
        record->ulSteps = cap.steps;
        record->ulValueIndex = cap.current;
        record->ulDefaultIndex = 0;
        // With the compensation table at index 15: -5 + 15 × (10 / 30) = 0.0. At index 14 the
        // value is about -0.333.
        record->lfValue = cap.lower + cap.current * rangeStep(cap);
        record->lfDefault = cap.lower;
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCapType_Array: {
        if (dataType != kNkMAIDDataType_ArrayPtr)
            return kNkMAIDResult_UnexpectedDataType;
        Camera *camera = cameraOf(node);
        if (!camera || cap.id != kNkMAIDCapability_LiveViewImage)
            return kNkMAIDResult_NotSupported;
        // Without live view switched on (status 0), a request for a live-view image gets
        // DeviceBusy.
        if (capOf(node, kNkMAIDCapability_LiveViewStatus)->number == 0)
            return kNkMAIDResult_DeviceBusy;
        auto *record = static_cast<NkMAIDArray *>(target);
        const std::string bytes = liveViewBytes();
        // The same two steps as for enumerations: the plain get reports the byte count, and
        // get-array copies that many bytes into the client's buffer. liveViewBytes is called again
        // for each request, so a picture set in between changes the size.
        if (array) {
            if (!record->pData || record->ulElements < bytes.size())
                return kNkMAIDResult_BufferSize;
            std::memcpy(record->pData, bytes.data(), bytes.size());
            return kNkMAIDResult_NoError;
        }
        *record = NkMAIDArray{1, uint32_t(bytes.size()), uint32_t(bytes.size()), 0, 0, 1, 8, nullptr};
        return kNkMAIDResult_NoError;
    }
    default:
        return kNkMAIDResult_NotSupported;
    }
}

// A header the size this module type uses, then a small JPEG.
std::string Module::liveViewBytes()
{
    // The default picture is built once, on first use, and then reused.
    static const std::string picture = [] {
        const QByteArray bytes = jpeg(160, 120, QColor(60, 10, 10));
        return std::string(bytes.constData(), size_t(bytes.size()));
    }();
    // For example, 384 header bytes followed by a JPEG of 5000 bytes gives 5384 bytes, which is
    // the count capGet reports.
    return std::string(size_t(STANDIN_LIVE_VIEW_HEADER), 'H') + (liveViewPicture ? *liveViewPicture : picture);
}

int32_t Module::capSet(Cap &cap, Node &node, uint32_t dataType, NkMAIDParam data)
{
    // Setting the event or data procedure stores a copy of the callback record in the object
    // itself, not in the shared table. A Null data type removes the procedure.
    if (cap.id == kNkMAIDCapability_EventProc || cap.id == kNkMAIDCapability_DataProc) {
        NkMAIDCallback &slot = cap.id == kNkMAIDCapability_EventProc ? node.eventProc : node.dataProc;
        if (dataType == kNkMAIDDataType_Null) {
            slot = {};
            return kNkMAIDResult_NoError;
        }
        if (dataType != kNkMAIDDataType_CallbackPtr || !data)
            return kNkMAIDResult_UnexpectedDataType;
        slot = *reinterpret_cast<const NkMAIDCallback *>(data);
        return kNkMAIDResult_NoError;
    }
    if (!(cap.operations & kNkMAIDCapOperation_Set))
        return kNkMAIDResult_NotSupported;
    switch (cap.type) {
    case kNkMAIDCapType_Boolean:
        if (dataType != kNkMAIDDataType_Boolean)
            return kNkMAIDResult_UnexpectedDataType;
        cap.number = data != 0;
        return kNkMAIDResult_NoError;
    case kNkMAIDCapType_Integer:
        if (dataType != kNkMAIDDataType_Integer)
            return kNkMAIDResult_UnexpectedDataType;
        // The parameter's low 32 bits read as signed: data 0xFFFFFFFF is stored as -1.
        cap.number = int32_t(uint32_t(data));
        return kNkMAIDResult_NoError;
    case kNkMAIDCapType_Unsigned:
        if (dataType != kNkMAIDDataType_Unsigned)
            return kNkMAIDResult_UnexpectedDataType;
        cap.number = uint32_t(data);
        return kNkMAIDResult_NoError;
    case kNkMAIDCapType_String: {
        if (dataType != kNkMAIDDataType_StringPtr || !data)
            return kNkMAIDResult_UnexpectedDataType;
        const auto *text = reinterpret_cast<const NkMAIDString *>(data);
        // The text must end within the record's 256 bytes.
        const void *end = std::memchr(text->str, 0, sizeof text->str);
        if (!end)
            return kNkMAIDResult_ValueOutOfBounds; // no terminator: the module would read past the buffer
        cap.text = text->str;
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCapType_Enum: {
        if (dataType != kNkMAIDDataType_EnumPtr || !data)
            return kNkMAIDResult_UnexpectedDataType;
        const auto *record = reinterpret_cast<const NkMAIDEnum *>(data);
        // The bound here is the number of texts, not the byte count reported by elementCount: with
        // {"L", "M", "S"}, indexes 0 to 2 are accepted and 3 is refused.
        const size_t count = cap.kind == kNkMAIDArrayType_PackedString ? textsOf(cap).size() : cap.numbers.size();
        if (record->ulValue >= count)
            return kNkMAIDResult_ValueOutOfBounds;
        cap.current = record->ulValue;
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCapType_Range: {
        if (dataType != kNkMAIDDataType_RangePtr || !data)
            return kNkMAIDResult_UnexpectedDataType;
        const auto *record = reinterpret_cast<const NkMAIDRange *>(data);
        // With 0 steps, index 0 is still accepted.
        if (record->ulValueIndex >= std::max(cap.steps, 1u))
            return kNkMAIDResult_ValueOutOfBounds;
        cap.current = record->ulValueIndex;
        return kNkMAIDResult_NoError;
    }
    default:
        return kNkMAIDResult_NotSupported;
    }
}

// Runs a process capability on a camera: timed and bulb releases, and discarding an item. Acquire
// only checks its operation bit here; request carries out the transfer after releasing the lock.
int32_t Module::capStart(Cap &cap, Node &node, uint32_t dataType, NkMAIDParam data)
{
    if (!(cap.operations & kNkMAIDCapOperation_Start))
        return kNkMAIDResult_NotSupported;
    if (cap.id == kNkMAIDCapability_Acquire)
        return kNkMAIDResult_NoError; // the transfer itself runs outside the lock, in request()
    Camera *camera = cameraOf(node);
    if (!camera)
        return kNkMAIDResult_InvalidObject;
    const std::vector<std::string> shutters = textsOf(*capOf(node, kNkMAIDCapability_ShutterSpeed));
    const Cap &shutterCap = *capOf(node, kNkMAIDCapability_ShutterSpeed);
    // An index outside the shutter list gives an empty text, which shutterSeconds turns into a
    // negative time.
    const std::string shutter = shutterCap.current < shutters.size() ? shutters[shutterCap.current] : std::string();
    switch (cap.id) {
    case kNkMAIDCapability_Release: {
        const double seconds = shutterSeconds(shutter);
        if (seconds < 0 || camera->bulbOpen)
            return kNkMAIDResult_NotSupported;
        // The picture is due after the shutter time multiplied by the time factor: "1/250" with
        // factor 1 is due 4000 µs from now, and with factor 0 it is due at the next poll.
        camera->releases.push_back(now() + int64_t(std::llround(seconds * timeFactor * 1e6)));
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCapability_BulbStart:
        // A bulb opens only with bulb mode on, the shutter at "Bulb", and no bulb already open.
        // Its item is made when the bulb ends.
        if (capOf(node, kNkMAIDCapability_BulbMode)->number == 0 || shutter != "Bulb" || camera->bulbOpen)
            return kNkMAIDResult_NotSupported;
        camera->bulbOpen = true;
        camera->bulbOpened = now();
        camera->bulbClosed = -1;
        return kNkMAIDResult_NoError;
    // The record that must be passed is not read. Ending when no bulb is open succeeds and changes
    // nothing.
    case kNkMAIDCapability_BulbEnd:
        if (dataType != kNkMAIDDataType_RangePtr || !data)
            return kNkMAIDResult_UnexpectedDataType;
        if (camera->bulbOpen) {
            camera->bulbOpen = false;
            camera->bulbClosed = now();
            // Due at the moment it closes, so the next poll turns it into an item.
            camera->releases.push_back(camera->bulbClosed);
        }
        return kNkMAIDResult_NoError;
    case kNkMAIDCapability_DiscardItem: {
        // Removes the item whose ID the CurrentItem capability holds. An ID no item has removes
        // nothing and still succeeds.
        const auto id = uint32_t(capOf(node, kNkMAIDCapability_CurrentItem)->number);
        std::erase_if(camera->items, [&](const Item &item) { return item.id == id; });
        return kNkMAIDResult_NoError;
    }
    default:
        return kNkMAIDResult_NotSupported;
    }
}

// The item's file through the data procedure, in chunks, without the lock (the procedure reads
// settings of the camera while it runs).
int32_t Module::acquire(Node &node)
{
    // The callback, bytes, type and chunk size are copied under the lock, so the transfer goes on
    // even if the item is removed or the settings change while the procedure runs.
    NkMAIDCallback callback;
    std::string bytes;
    uint32_t type = 0;
    uint32_t chunk = 0;
    {
        std::lock_guard guard(lock);
        Camera *camera = cameraOf(node);
        const auto item =
            camera ? std::find_if(camera->items.begin(), camera->items.end(), [&](const Item &i) { return i.id == node.itemID; })
                   : std::vector<Item>::iterator();
        if (!camera || item == camera->items.end())
            return kNkMAIDResult_InvalidObject;
        if (!node.dataProc.pProc)
            return kNkMAIDResult_NotSupported;
        callback = node.dataProc;
        bytes = item->bytes;
        type = item->fileType;
        chunk = std::max(chunkSize, 1u);
    }
    const auto proc = reinterpret_cast<NkMAIDDataProc>(callback.pProc);
    // Each call gets the total length, the start and this chunk's length. 150000 bytes in
    // 65536-byte chunks are delivered at 0, 65536 and 131072, the last with 18928 bytes. An empty
    // file calls nothing and succeeds.
    for (size_t start = 0; start < bytes.size(); start += chunk) {
        NkMAIDFileInfo info{kNkMAIDDataObjType_File, type, uint32_t(bytes.size()), uint32_t(start),
                            uint32_t(std::min<size_t>(chunk, bytes.size() - start))};
        const int32_t result = proc(callback.refProc, &info, bytes.data() + start);
        // Any answer other than NoError from the data procedure stops the transfer, and that
        // answer becomes the request's result.
        if (result != kNkMAIDResult_NoError)
            return result;
    }
    return kNkMAIDResult_NoError;
}

int32_t Module::request(NkMAIDObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data)
{
    std::unique_lock guard(lock);
    // A queued failure is checked before the object itself, so it can answer even an open or a
    // request on a closed object.
    const auto failure = std::find_if(failures.begin(), failures.end(),
                                      [&](const auto &f) { return std::get<0>(f) == command && std::get<1>(f) == param; });
    if (failure != failures.end()) {
        const int32_t result = std::get<2>(*failure);
        failures.erase(failure);
        return result;
    }
    Node *node = object ? static_cast<Node *>(object->refModule) : nullptr;
    if (command == kNkMAIDCommand_Open)
        return open(node, param, dataType, data);
    if (!node || !node->open)
        return kNkMAIDResult_InvalidObject;
    // A source, item or data object whose camera has been detached refuses every request except
    // open.
    if (node->objectType != kNkMAIDObjectType_Module && !cameraOf(*node))
        return kNkMAIDResult_InvalidObject;
    switch (command) {
    // One poll: releases that are due become items, then the queue is handed out without the lock,
    // because the handlers may send requests.
    case kNkMAIDCommand_Async:
        releaseDue();
        guard.unlock();
        deliver();
        return kNkMAIDResult_NoError;
    case kNkMAIDCommand_Close:
        node->open = false;
        node->eventProc = {};
        node->dataProc = {};
        // Closing an item also removes it from its camera, so the same item cannot be opened again
        // afterwards.
        if (node->objectType == kNkMAIDObjectType_Item)
            if (Camera *camera = cameraOf(*node))
                std::erase_if(camera->items, [&](const Item &item) { return item.id == node->itemID; });
        return kNkMAIDResult_NoError;
    case kNkMAIDCommand_GetCapCount:
    case kNkMAIDCommand_GetCapInfo: {
        const std::vector<Cap> *caps = tableOf(*node);
        if (!caps)
            return kNkMAIDResult_InvalidObject;
        if (command == kNkMAIDCommand_GetCapCount) {
            if (dataType != kNkMAIDDataType_UnsignedPtr || !data)
                return kNkMAIDResult_UnexpectedDataType;
            *reinterpret_cast<uint32_t *>(data) = uint32_t(caps->size());
            return kNkMAIDResult_NoError;
        }
        if (dataType != kNkMAIDDataType_CapInfoPtr || !data)
            return kNkMAIDResult_UnexpectedDataType;
        auto *records = reinterpret_cast<NkMAIDCapInfo *>(data);
        // Fills at most param records, the number the client says its array holds. Each record
        // reports visibility 1.
        for (size_t i = 0; i < std::min<size_t>(param, caps->size()); ++i) {
            const Cap &cap = (*caps)[i];
            records[i] = NkMAIDCapInfo{cap.id, cap.type, 1, cap.operations, {}};
            std::strncpy(records[i].szDescription, cap.description.c_str(), sizeof records[i].szDescription - 1);
        }
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCommand_CapGet:
    case kNkMAIDCommand_CapGetArray:
    case kNkMAIDCommand_CapSet:
    case kNkMAIDCommand_CapStart: {
        Cap *cap = capOf(*node, param);
        if (!cap)
            return kNkMAIDResult_NotSupported;
        if (command == kNkMAIDCommand_CapSet)
            return capSet(*cap, *node, dataType, data);
        if (command != kNkMAIDCommand_CapStart)
            return capGet(*cap, *node, dataType, data, command == kNkMAIDCommand_CapGetArray);
        const int32_t result = capStart(*cap, *node, dataType, data);
        if (result != kNkMAIDResult_NoError || cap->id != kNkMAIDCapability_Acquire)
            return result;
        guard.unlock();
        return acquire(*node);
    }
    case kNkMAIDCommand_EnumChildren:
        // Every enumeration of the module reports every attached camera again, even ones reported
        // before. A source reports only the items not yet announced.
        if (node->objectType == kNkMAIDObjectType_Module) {
            for (const auto &[id, camera] : cameras)
                events.push_back({&moduleNode, kNkMAIDEvent_AddChild, id});
        } else if (node->objectType == kNkMAIDObjectType_Source) {
            for (Item &item : cameraOf(*node)->items)
                if (!item.announced) {
                    item.announced = true;
                    events.push_back({node, kNkMAIDEvent_AddChild, item.id});
                }
        }
        guard.unlock();
        deliver();
        return kNkMAIDResult_NoError;
    default:
        return kNkMAIDResult_NotSupported;
    }
}

} // namespace

// The exported entry point. It logs the call, waits if the call is held, carries it out, stores
// the result in the log, and then calls any completion procedure on the same thread before
// returning. So a request is already finished when the client gets its answer.
STANDIN_EXPORT int32_t MAIDEntryPoint(NkMAIDObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data,
                                      NkMAIDCompletionProc completion, NkMAIDParam completionRef)
{
    Module &m = module();
    const std::thread::id self = std::this_thread::get_id();
    size_t index = 0;
    {
        std::lock_guard guard(m.callLock);
        const bool overlapped = std::any_of(m.depth.begin(), m.depth.end(),
                                            [&](const auto &entry) { return entry.first != self && entry.second > 0; });
        ++m.depth[self];
        // emplace does not change a thread that already has a number, so each thread keeps the
        // number it got on its first call.
        const uint64_t number = m.threadNumbers.emplace(self, m.threadNumbers.size() + 1).first->second;
        m.calls.push_back(
            StandInCall{command, param, dataType, object ? object->ulType : 0, object ? object->ulID : 0, 0, number, overlapped});
        index = m.calls.size() - 1;
    }
    m.waitIfHeld(command, param);
    const int32_t result = m.request(object, command, param, dataType, data);
    {
        std::lock_guard guard(m.callLock);
        --m.depth[self];
        // The log may have been cleared while the request ran; the result is then not recorded.
        if (index < m.calls.size())
            m.calls[index].result = result;
    }
    if (completion)
        completion(object, command, param, dataType, data, completionRef, result);
    return result;
}

STANDIN_EXPORT int32_t standin_attach(uint32_t id, uint32_t cameraType, const char *name)
{
    std::lock_guard guard(module().lock);
    // An ID already attached is refused, rather than having its camera replaced.
    if (module().cameras.count(id))
        return kNkMAIDResult_ValueOutOfBounds;
    module().attach(id, cameraType, name);
    return kNkMAIDResult_NoError;
}

STANDIN_EXPORT int32_t standin_detach(uint32_t id)
{
    Module &m = module();
    std::lock_guard guard(m.lock);
    // The camera's objects stay in the module's map, but later requests on them get InvalidObject.
    // RemoveChild is queued only while the module object is open.
    if (!m.cameras.erase(id))
        return kNkMAIDResult_ValueOutOfBounds;
    if (m.moduleNode.open)
        m.events.push_back({&m.moduleNode, kNkMAIDEvent_RemoveChild, id});
    return kNkMAIDResult_NoError;
}

namespace {

// The capability of an attached camera, and the event that tells its client the value changed.
Cap *controlledCap(uint32_t id, uint32_t capability)
{
    // Returns null for a camera that is not attached. When the capability exists and the source is
    // open, CapChangeValueOnly is queued before the caller checks the new value.
    Module &m = module();
    if (!m.cameras.count(id))
        return nullptr;
    Node *source = m.sourceNode(id);
    Cap *cap = m.capOf(*source, capability);
    if (cap && source->open)
        m.events.push_back({source, kNkMAIDEvent_CapChangeValueOnly, capability});
    return cap;
}

} // namespace

STANDIN_EXPORT int32_t standin_set_value(uint32_t id, uint32_t capability, const char *text)
{
    std::lock_guard guard(module().lock);
    Cap *cap = controlledCap(id, capability);
    if (!cap || !text)
        return kNkMAIDResult_ValueOutOfBounds;
    switch (cap->type) {
    case kNkMAIDCapType_String:
        cap->text = text;
        return kNkMAIDResult_NoError;
    case kNkMAIDCapType_Enum: {
        // Only the exact text chooses an element: "1/250" matches and "1/250s" gives
        // ValueOutOfBounds.
        if (cap->kind == kNkMAIDArrayType_PackedString) {
            const std::vector<std::string> texts = textsOf(*cap);
            const auto found = std::find(texts.begin(), texts.end(), std::string(text));
            if (found == texts.end())
                return kNkMAIDResult_ValueOutOfBounds;
            cap->current = uint32_t(found - texts.begin());
        } else {
            const auto found = std::find(cap->numbers.begin(), cap->numbers.end(), uint32_t(std::atoll(text)));
            if (found == cap->numbers.end())
                return kNkMAIDResult_ValueOutOfBounds;
            cap->current = uint32_t(found - cap->numbers.begin());
        }
        return kNkMAIDResult_NoError;
    }
    case kNkMAIDCapType_Range: {
        const double step = rangeStep(*cap);
        // The nearest step, clamped to the range: for compensation, "-0.3" gives (4.7 / 0.333) =
        // 14.1, which rounds to index 14, so the value becomes about -0.333.
        const double index = step > 0 ? std::round((std::atof(text) - cap->lower) / step) : 0.0;
        cap->current = uint32_t(std::clamp(index, 0.0, double(std::max(cap->steps, 1u) - 1)));
        return kNkMAIDResult_NoError;
    }
    default:
        // Booleans, integers, unsigned values and any other type take the number read by atoll;
        // text that is not a number gives 0.
        cap->number = std::atoll(text);
        return kNkMAIDResult_NoError;
    }
}

STANDIN_EXPORT int32_t standin_set_enum(uint32_t id, uint32_t capability, uint32_t kind, const void *elements, uint32_t count,
                                        uint32_t current)
{
    std::lock_guard guard(module().lock);
    Cap *cap = controlledCap(id, capability);
    if (!cap || (count && !elements))
        return kNkMAIDResult_ValueOutOfBounds;
    // The element data is copied, so the caller may free it afterwards. current is taken as given,
    // even when it is outside the new list.
    cap->type = kNkMAIDCapType_Enum;
    cap->kind = kind;
    cap->current = current;
    cap->packed.clear();
    cap->numbers.clear();
    // Kind 2 takes count 32-bit numbers. Any other kind takes count bytes as packed texts, which
    // must include their terminators.
    if (kind == kNkMAIDArrayType_Unsigned)
        cap->numbers.assign(static_cast<const uint32_t *>(elements), static_cast<const uint32_t *>(elements) + count);
    else
        cap->packed.assign(static_cast<const char *>(elements), count);
    return kNkMAIDResult_NoError;
}

STANDIN_EXPORT int32_t standin_set_range(uint32_t id, uint32_t capability, double lower, double upper, uint32_t steps,
                                         uint32_t current)
{
    std::lock_guard guard(module().lock);
    Cap *cap = controlledCap(id, capability);
    if (!cap)
        return kNkMAIDResult_ValueOutOfBounds;
    cap->type = kNkMAIDCapType_Range;
    cap->lower = lower;
    cap->upper = upper;
    cap->steps = steps;
    cap->current = current;
    return kNkMAIDResult_NoError;
}

STANDIN_EXPORT int32_t standin_set_capability(uint32_t id, uint32_t capability, uint32_t type, uint32_t operations)
{
    Module &m = module();
    std::lock_guard guard(m.lock);
    const auto camera = m.cameras.find(id);
    if (camera == m.cameras.end())
        return kNkMAIDResult_ValueOutOfBounds;
    auto &caps = camera->second.caps;
    const auto found = std::find_if(caps.begin(), caps.end(), [&](const Cap &cap) { return cap.id == capability; });
    if (type == REMOVE) {
        if (found != caps.end())
            caps.erase(found);
        return kNkMAIDResult_NoError;
    }
    // A capability the camera lacks is added at the end of its table, with value 0 and the
    // description "Added".
    Cap &cap = found != caps.end() ? *found : caps.emplace_back(plain(capability, type, operations, "Added"));
    cap.type = type;
    cap.operations = operations;
    return kNkMAIDResult_NoError;
}

STANDIN_EXPORT int32_t standin_value(uint32_t id, uint32_t capability, char *text, uint32_t size)
{
    Module &m = module();
    std::lock_guard guard(m.lock);
    if (!m.cameras.count(id) || !text || size == 0)
        return kNkMAIDResult_ValueOutOfBounds;
    const Cap *cap = m.capOf(*m.sourceNode(id), capability);
    if (!cap)
        return kNkMAIDResult_ValueOutOfBounds;
    std::string value;
    if (cap->type == kNkMAIDCapType_String) {
        value = cap->text;
    } else if (cap->type == kNkMAIDCapType_Enum) {
        if (cap->kind == kNkMAIDArrayType_PackedString) {
            const std::vector<std::string> texts = textsOf(*cap);
            value = cap->current < texts.size() ? texts[cap->current] : std::string();
        } else {
            value = cap->current < cap->numbers.size() ? std::to_string(cap->numbers[cap->current]) : std::string();
        }
    } else if (cap->type == kNkMAIDCapType_Range) {
        char buffer[64];
        // The value the index stands for, printed with %g: index 15 of the compensation range
        // prints "0".
        std::snprintf(buffer, sizeof buffer, "%g", cap->lower + cap->current * rangeStep(*cap));
        value = buffer;
    } else {
        value = std::to_string(cap->number);
    }
    // A text longer than size - 1 bytes is cut to fit, and still ends with a terminator.
    std::snprintf(text, size, "%s", value.c_str());
    return kNkMAIDResult_NoError;
}

STANDIN_EXPORT int32_t standin_queue_event(uint32_t id, uint32_t event, NkMAIDParam data)
{
    Module &m = module();
    std::lock_guard guard(m.lock);
    if (id != 0 && !m.cameras.count(id))
        return kNkMAIDResult_ValueOutOfBounds;
    // The event waits for the next poll or enumeration, and goes nowhere if its object is not open
    // by then.
    m.events.push_back({id == 0 ? &m.moduleNode : m.sourceNode(id), event, data});
    return kNkMAIDResult_NoError;
}

STANDIN_EXPORT void standin_fail_next(uint32_t command, uint32_t param, int32_t result)
{
    std::lock_guard guard(module().lock);
    // Each call adds one failure, so two calls with the same pair fail the next two matching
    // requests.
    module().failures.emplace_back(command, param, result);
}

STANDIN_EXPORT void standin_fail_data_open(void)
{
    std::lock_guard guard(module().lock);
    module().failDataOpen = true;
}

STANDIN_EXPORT void standin_hold_next(uint32_t command, uint32_t param)
{
    std::lock_guard guard(module().holdLock);
    // A later hold replaces one that no request has met yet.
    module().holdNext = std::pair(command, param);
}

STANDIN_EXPORT int32_t standin_held(void)
{
    std::lock_guard guard(module().holdLock);
    return module().held;
}

STANDIN_EXPORT void standin_release(void)
{
    module().releaseHeld();
}

STANDIN_EXPORT void standin_set_live_view(const void *bytes, uint32_t size)
{
    std::lock_guard guard(module().lock);
    // A null pointer sets an empty picture, so live view gives the header alone. Only
    // standin_reset brings back the default JPEG.
    module().liveViewPicture = std::string(static_cast<const char *>(bytes), bytes ? size : 0);
}

STANDIN_EXPORT void standin_set_chunk_size(uint32_t bytes)
{
    std::lock_guard guard(module().lock);
    module().chunkSize = bytes;
}

STANDIN_EXPORT void standin_set_clock(StandInClock clock, void *context)
{
    std::lock_guard guard(module().lock);
    // A null clock brings back the steady clock and drops the context.
    module().clock = clock ? clock : steadyMicroseconds;
    module().clockContext = clock ? context : nullptr;
}

STANDIN_EXPORT void standin_set_time_factor(double factor)
{
    std::lock_guard guard(module().lock);
    module().timeFactor = factor;
}

STANDIN_EXPORT void standin_set_file(const void *bytes, uint32_t size, uint32_t fileType)
{
    std::lock_guard guard(module().lock);
    // Empty bytes bring back the generated JPEG for the next items; the type is kept in either
    // case.
    module().fileBytes.assign(static_cast<const char *>(bytes), bytes ? size : 0);
    module().fileType = fileType;
}

STANDIN_EXPORT void standin_bulb_times(uint32_t id, int64_t *opened, int64_t *closed)
{
    Module &m = module();
    std::lock_guard guard(m.lock);
    const auto camera = m.cameras.find(id);
    // Both times are -1 for a camera that is not attached.
    if (opened)
        *opened = camera == m.cameras.end() ? -1 : camera->second.bulbOpened;
    if (closed)
        *closed = camera == m.cameras.end() ? -1 : camera->second.bulbClosed;
}

STANDIN_EXPORT int32_t standin_call_count(void)
{
    std::lock_guard guard(module().callLock);
    return int32_t(module().calls.size());
}

STANDIN_EXPORT int32_t standin_call(int32_t index, StandInCall *call)
{
    std::lock_guard guard(module().callLock);
    // Copies one logged request; index 0 is the oldest since the last clear.
    if (index < 0 || size_t(index) >= module().calls.size() || !call)
        return kNkMAIDResult_ValueOutOfBounds;
    *call = module().calls[size_t(index)];
    return kNkMAIDResult_NoError;
}

STANDIN_EXPORT void standin_clear_calls(void)
{
    std::lock_guard guard(module().callLock);
    module().calls.clear();
}

// Objects and their open state, thread numbers and the hold count stay as they are; only cameras,
// queued events, failures and settings are reset. The held requests are released after the
// module's lock is freed, so they can run.
STANDIN_EXPORT void standin_reset(void)
{
    Module &m = module();
    {
        std::lock_guard guard(m.lock);
        m.cameras.clear();
        m.events.clear();
        m.failures.clear();
        m.failDataOpen = false;
        m.chunkSize = 64 * 1024;
        m.timeFactor = 1.0;
        m.clock = steadyMicroseconds;
        m.clockContext = nullptr;
        m.fileBytes.clear();
        m.fileType = kNkMAIDFileDataType_JPEG;
        m.nextItem = 0x100;
        m.liveViewPicture.reset();
    }
    m.releaseHeld();
    standin_clear_calls();
}
