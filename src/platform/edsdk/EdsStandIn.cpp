// The SDK functions: references with counts, handlers called on one event thread of our own (never
// under the lock, so they may call back in), failures on request and a log of every call.
#include "platform/edsdk/VirtualEdsdk.h"

#include <QDebug>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <variant>

// The object behind every reference.
struct __EdsObject {
    virtual ~__EdsObject() = default;
    // Starts at 1 for whoever created the object; drop frees it when this reaches zero.
    int refs = 1;
    // Unique and never reused, since nextSerial only grows, so deferred work looks objects up by
    // serial and finds nothing once they are freed, even if their address is reused.
    uint64_t serial = 0;
};

namespace edsdk {
namespace {

using Clock = std::chrono::steady_clock;

struct CameraObject;

// The events of one attached camera; kept for the process, so a back-end never holds a dangling port.
struct EventPort : CameraEvents {
    uint64_t camera = 0;
    void propertyChanged(EdsPropertyID property) override;
    void fileReady(CameraFile file, std::chrono::microseconds delay) override;
};

template <typename Handler> struct Installed {
    Handler handler = nullptr;
    void *context = nullptr;
};

// One camera reference; attached and sessionOpen decide which calls succeed, and the three
// handlers are copied out under the lock and called outside it.
struct CameraObject : __EdsObject {
    std::shared_ptr<CameraBackend> backend;
    bool attached = true;
    bool sessionOpen = false;
    Installed<EdsStateEventHandler> state;
    Installed<EdsPropertyEventHandler> property;
    Installed<EdsObjectEventHandler> object;
};

struct ListObject : __EdsObject {
    // Built by EdsGetCameraList, which takes a reference on each camera, so a listed camera stays
    // valid as long as the list even after detach.
    std::vector<CameraObject *> cameras; // each holds a reference of the list
};

struct StreamObject : __EdsObject {
    QByteArray bytes;
};

struct EvfObject : __EdsObject {
    StreamObject *stream = nullptr; // holds a reference of the image
};

struct ItemObject : __EdsObject {
    uint64_t camera = 0;
    CameraFile file;
};

// A deferred call; events run in due order, and order breaks ties in posting order.
struct Event {
    Clock::time_point due;
    uint64_t order = 0;
    std::function<void()> run;
};

struct StandIn {
    std::mutex lock;
    std::condition_variable_any changed;
    // Owns every live object, keyed by the raw pointer handed to callers; a pointer not in this
    // map is never dereferenced.
    std::map<__EdsObject *, std::unique_ptr<__EdsObject>> objects;
    std::map<uint64_t, __EdsObject *> bySerial;
    uint64_t nextSerial = 1;
    std::vector<CameraObject *> attached; // list order; each holds the SDK's own reference
    std::deque<std::unique_ptr<EventPort>> ports;
    Installed<EdsCameraAddedHandler> added;
    // Function name to remaining count and the error to return; see enter.
    std::map<QString, std::pair<int, EdsError>> failures;
    QStringList calls;
    // References given to callers minus those they released; the SDK's own camera references are
    // not counted.
    int handedOut = 0;
    std::vector<Event> events;
    uint64_t nextOrder = 0;
    // Number of events whose run is in progress with the lock released, so drain can wait for
    // them.
    int running = 0;
    bool held = false;
    bool virtualAttached = false;
    // Declared last, so it is destroyed first and joins the dispatcher before the queue and maps
    // it reads are destroyed.
    std::jthread thread;

    StandIn()
    {
        thread = std::jthread([this](std::stop_token stop) { dispatch(stop); });
    }

    ~StandIn()
    {
        // The stop request wakes the dispatcher out of any wait; the jthread member then joins it.
        thread.request_stop();
        changed.notify_all();
    }

    template <typename T> T *make()
    {
        auto object = std::make_unique<T>();
        T *raw = object.get();
        raw->serial = nextSerial++;
        bySerial[raw->serial] = raw;
        objects[raw] = std::move(object);
        return raw;
    }

    // The map check comes first so a stale or foreign pointer is never cast; a reference of
    // another kind yields null.
    template <typename T> T *find(EdsBaseRef ref) { return objects.contains(ref) ? dynamic_cast<T *>(ref) : nullptr; }

    template <typename T> T *findSerial(uint64_t serial)
    {
        const auto it = bySerial.find(serial);
        return it == bySerial.end() ? nullptr : dynamic_cast<T *>(it->second);
    }

    // Under lock. Frees the object when its last reference goes.
    void drop(__EdsObject *object)
    {
        // Each list holds one reference per camera and each EVF image one on its stream, so
        // freeing them gives those back, which may free cameras or streams in turn.
        if (--object->refs > 0)
            return;
        if (auto *list = dynamic_cast<ListObject *>(object))
            for (CameraObject *camera : list->cameras)
                drop(camera);
        if (auto *evf = dynamic_cast<EvfObject *>(object))
            drop(evf->stream);
        bySerial.erase(object->serial);
        objects.erase(object);
    }

    void post(std::function<void()> run, std::chrono::microseconds delay = {})
    {
        events.push_back({Clock::now() + delay, nextOrder++, std::move(run)});
        changed.notify_all();
    }

    // Runs events one at a time on this thread, so handlers never run concurrently with each
    // other.
    void dispatch(std::stop_token stop)
    {
        std::unique_lock guard(lock);
        while (!stop.stop_requested()) {
            // Picks the earliest due event, ties going to the one posted first: with A posted with
            // a 5 ms delay and then B with none, B runs first.
            const auto next = std::min_element(events.begin(), events.end(), [](const Event &a, const Event &b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            // While held, events keep queuing but none runs until holdEvents(false) notifies.
            if (next == events.end() || held) {
                changed.wait(guard, stop, [&] { return !events.empty() && !held; });
                continue;
            }
            // Sleeps until the earliest event is due, or a stop is requested, then looks again.
            if (next->due > Clock::now()) {
                changed.wait_until(guard, stop, next->due, [] { return false; });
                continue;
            }
            // The event leaves the queue before it runs, and the lock is released so its handler
            // can call SDK functions, which take the same non-recursive mutex.
            std::function<void()> run = std::move(next->run);
            events.erase(next);
            ++running;
            guard.unlock();
            run();
            guard.lock();
            --running;
            changed.notify_all();
        }
    }

    // Under lock: the call is logged; a failure asked for is its result.
    std::optional<EdsError> enter(const QString &function, const QString &arguments = {})
    {
        // Logs as Name(arguments), for example EdsSendCommand(0x4, 3).
        calls << function + u'(' + arguments + u')';
        const auto it = failures.find(function);
        if (it == failures.end())
            return std::nullopt;
        const EdsError code = it->second.second;
        // A count of 2 makes the next two calls fail with the stored code; the entry is then
        // removed.
        if (--it->second.first <= 0)
            failures.erase(it);
        return code;
    }

    // Under lock: the camera behind a reference, or the error a call on it returns.
    std::variant<CameraObject *, EdsError> usable(EdsBaseRef ref, bool needsSession)
    {
        // Checks run in this order, so a detached camera reports EDS_ERR_DEVICE_NOT_FOUND whether
        // or not its session was open.
        CameraObject *camera = find<CameraObject>(ref);
        if (!camera)
            return EdsError(EDS_ERR_INVALID_HANDLE);
        if (!camera->attached)
            return EdsError(EDS_ERR_DEVICE_NOT_FOUND);
        if (needsSession && !camera->sessionOpen)
            return EdsError(EDS_ERR_SESSION_NOT_OPEN);
        return camera;
    }

    void attach(const std::shared_ptr<CameraBackend> &backend)
    {
        std::unique_lock guard(lock);
        // The new camera's first reference belongs to the attached list, the SDK's own.
        CameraObject *camera = make<CameraObject>();
        camera->backend = backend;
        attached.push_back(camera);
        ports.push_back(std::make_unique<EventPort>());
        ports.back()->camera = camera->serial;
        EventPort *port = ports.back().get();
        // The added handler is read when the event runs, not now, so one installed just after
        // attach still gets the call.
        post([this] {
            std::unique_lock guard(lock);
            const Installed<EdsCameraAddedHandler> handler = added;
            guard.unlock();
            if (handler.handler)
                handler.handler(handler.context);
        });
        // setEvents comes after the unlock because the port's methods take the lock to post.
        guard.unlock();
        backend->setEvents(port);
    }
};

// A function-local static, built on first use, which also starts the event thread.
StandIn &standIn()
{
    static StandIn instance;
    return instance;
}

QString hex(uint32_t value)
{
    // Hex without padding: hex(255) gives 0xff.
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

void EventPort::propertyChanged(EdsPropertyID property)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // Captures the camera's serial, not a pointer, so an event for a camera freed or detached
    // meanwhile is dropped.
    sdk.post([&sdk, serial = camera, property] {
        std::unique_lock guard(sdk.lock);
        CameraObject *object = sdk.findSerial<CameraObject>(serial);
        if (!object || !object->attached)
            return;
        const Installed<EdsPropertyEventHandler> handler = object->property;
        guard.unlock();
        if (handler.handler)
            handler.handler(kEdsPropertyEvent_PropertyChanged, property, 0, handler.context);
    });
}

void EventPort::fileReady(CameraFile file, std::chrono::microseconds delay)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    sdk.post(
        [&sdk, serial = camera, file = std::move(file)] {
            std::unique_lock guard(sdk.lock);
            CameraObject *object = sdk.findSerial<CameraObject>(serial);
            if (!object || !object->attached)
                return;
            // The item is created when the event runs and its reference goes to the handler, which
            // must release it; without a handler it is released at once, outside the lock, since
            // EdsRelease takes the lock.
            ItemObject *item = sdk.make<ItemObject>();
            item->camera = serial;
            item->file = file;
            ++sdk.handedOut;
            const Installed<EdsObjectEventHandler> handler = object->object;
            guard.unlock();
            if (handler.handler)
                handler.handler(kEdsObjectEvent_DirItemRequestTransfer, item, handler.context);
            else
                EdsRelease(item);
        },
        delay);
}

template <typename Handler>
EdsError installHandler(const QString &function, EdsCameraRef ref, EdsUInt32 event, Handler handler, void *context,
                        Installed<Handler> CameraObject::*slot)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // Logs the event and whether a handler is set, for example 0x100, set.
    if (auto failure = sdk.enter(function, hex(event) + (handler ? QStringLiteral(", set") : QStringLiteral(", none"))))
        return *failure;
    CameraObject *camera = sdk.find<CameraObject>(ref);
    if (!camera)
        return EDS_ERR_INVALID_HANDLE;
    // Removing a handler works on a detached camera too, so an owner can always clean up.
    if (!camera->attached && handler)
        return EDS_ERR_DEVICE_NOT_FOUND;
    // slot picks which of the camera's three handlers is replaced; clearing the context with the
    // handler keeps installedHandlers from counting it.
    camera->*slot = {handler, handler ? context : nullptr};
    return EDS_ERR_OK;
}

} // namespace

void VirtualEdsdk::attach(const std::shared_ptr<CameraBackend> &camera)
{
    if (camera)
        standIn().attach(camera);
}

void VirtualEdsdk::detach(const std::shared_ptr<CameraBackend> &backend)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // Matches by back-end pointer; an unknown or already detached back-end is ignored.
    const auto it =
        std::find_if(sdk.attached.begin(), sdk.attached.end(), [&](CameraObject *camera) { return camera->backend == backend; });
    if (it == sdk.attached.end())
        return;
    CameraObject *camera = *it;
    // From here calls on the camera fail with EDS_ERR_DEVICE_NOT_FOUND, though references already
    // handed out stay valid.
    sdk.attached.erase(it);
    camera->attached = false;
    camera->sessionOpen = false;
    // The SDK's own reference goes once the Shutdown handler has run, so the handler is still there.
    sdk.post([&sdk, serial = camera->serial] {
        std::unique_lock guard(sdk.lock);
        CameraObject *object = sdk.findSerial<CameraObject>(serial);
        if (!object)
            return;
        const Installed<EdsStateEventHandler> handler = object->state;
        guard.unlock();
        if (handler.handler)
            handler.handler(kEdsStateEvent_Shutdown, 0, handler.context);
        guard.lock();
        // Looked up again by serial, since the lock was released while the handler ran.
        if ((object = sdk.findSerial<CameraObject>(serial)))
            sdk.drop(object);
    });
}

std::vector<std::shared_ptr<CameraBackend>> VirtualEdsdk::cameras()
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    std::vector<std::shared_ptr<CameraBackend>> result;
    // Copies the shared pointers under the lock, in list order.
    for (CameraObject *camera : sdk.attached)
        result.push_back(camera->backend);
    return result;
}

void VirtualEdsdk::failNext(const QString &function, int count, EdsError code)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // A count of zero or less clears any failure pending for that function.
    if (count > 0)
        sdk.failures[function] = {count, code};
    else
        sdk.failures.erase(function);
}

QStringList VirtualEdsdk::calls()
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    return sdk.calls;
}

QStringList VirtualEdsdk::calls(const QString &function)
{
    QStringList result;
    // Matches the name followed by a parenthesis, so asking for EdsDownload does not return
    // EdsDownloadComplete calls.
    for (const QString &call : calls())
        if (call.startsWith(function + u'('))
            result << call;
    return result;
}

void VirtualEdsdk::clearCalls()
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    sdk.calls.clear();
}

int VirtualEdsdk::liveReferences()
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    return sdk.handedOut;
}

int VirtualEdsdk::installedHandlers()
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // Counts the camera-added handler plus each handler set on any camera object still alive,
    // detached ones included.
    int count = sdk.added.handler ? 1 : 0;
    for (const auto &[ref, object] : sdk.objects)
        if (const auto *camera = dynamic_cast<const CameraObject *>(object.get()))
            count += (camera->state.handler ? 1 : 0) + (camera->property.handler ? 1 : 0) + (camera->object.handler ? 1 : 0);
    return count;
}

void VirtualEdsdk::holdEvents(bool hold)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    sdk.held = hold;
    // Wakes the dispatcher so releasing the hold lets due events run at once.
    sdk.changed.notify_all();
}

bool VirtualEdsdk::drain(std::chrono::milliseconds deadline)
{
    StandIn &sdk = standIn();
    std::unique_lock guard(sdk.lock);
    // True once nothing is running and nothing queued is already due; events set for later do not
    // count, and false means the deadline passed first.
    return sdk.changed.wait_for(guard, deadline, [&] {
        const auto now = Clock::now();
        return sdk.running == 0 &&
               std::none_of(sdk.events.begin(), sdk.events.end(), [&](const Event &e) { return e.due <= now; });
    });
}

void VirtualEdsdk::reset()
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // Pending events are discarded, including a Shutdown and the dropping of the SDK's reference
    // that detach posted.
    sdk.events.clear();
    sdk.held = false;
    for (CameraObject *camera : sdk.attached) {
        camera->attached = false;
        // Gives up the SDK's own reference; cameras still held by callers stay alive but detached.
        sdk.drop(camera);
    }
    sdk.attached.clear();
    // Handlers are cleared on every live camera so no callback reaches an owner from before the
    // reset.
    for (const auto &[ref, object] : sdk.objects)
        if (auto *camera = dynamic_cast<CameraObject *>(object.get()))
            camera->state = {}, camera->property = {}, camera->object = {};
    sdk.added = {};
    sdk.failures.clear();
    sdk.calls.clear();
}

} // namespace edsdk

using namespace edsdk;

// The common frame of the calls on one object of the SDK's own: log, injected failure, handle and
// out-pointer checks; `work` runs under the lock.
template <typename T, typename Out>
static EdsError onObject(const QString &function, EdsBaseRef ref, Out *out, const std::function<EdsError(StandIn &, T &)> &work)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // Checks run in this order, so with a bad handle and a null out-pointer the result is
    // EDS_ERR_INVALID_HANDLE.
    if (auto failure = sdk.enter(function))
        return *failure;
    T *object = sdk.find<T>(ref);
    if (!object)
        return EDS_ERR_INVALID_HANDLE;
    if (!out)
        return EDS_ERR_INVALID_POINTER;
    return work(sdk, *object);
}

EdsError EdsInitializeSDK()
{
    StandIn &sdk = standIn();
    std::unique_lock guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsInitializeSDK")))
        return *failure;
    // The flag is set under the lock before attaching, so the virtual camera is added at most once
    // per process even if initialisation runs twice or concurrently.
    const bool wanted = qgetenv("QUELTVOR_EDSDK_BACKEND") == "virtual" && !sdk.virtualAttached;
    sdk.virtualAttached = sdk.virtualAttached || wanted;
    // attach takes the lock itself, so it is called after releasing it.
    guard.unlock();
    if (wanted) {
        auto camera = std::make_shared<VirtualCanonCamera>(QStringLiteral("Canon EOS 60D"), false);
        sdk.attach(camera);
    }
    return EDS_ERR_OK;
}

EdsError EdsGetCameraList(EdsCameraListRef *outCameraListRef)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsGetCameraList")))
        return *failure;
    if (!outCameraListRef)
        return EDS_ERR_INVALID_POINTER;
    ListObject *list = sdk.make<ListObject>();
    // Each camera gains one reference for the list, given back when the list is freed; with no
    // cameras the list is empty.
    for (CameraObject *camera : sdk.attached) {
        ++camera->refs;
        list->cameras.push_back(camera);
    }
    // Only the list counts as handed out; the cameras' references belong to the list.
    ++sdk.handedOut;
    *outCameraListRef = list;
    return EDS_ERR_OK;
}

EdsError EdsGetChildCount(EdsBaseRef inRef, EdsUInt32 *outCount)
{
    return onObject<ListObject>(QStringLiteral("EdsGetChildCount"), inRef, outCount, [&](StandIn &, ListObject &list) {
        *outCount = EdsUInt32(list.cameras.size());
        return EdsError(EDS_ERR_OK);
    });
}

EdsError EdsGetChildAtIndex(EdsBaseRef inRef, EdsInt32 inIndex, EdsBaseRef *outRef)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsGetChildAtIndex"), QString::number(inIndex)))
        return *failure;
    ListObject *list = sdk.find<ListObject>(inRef);
    if (!list)
        return EDS_ERR_INVALID_HANDLE;
    // Valid indices run from 0 to count - 1: for a one-camera list, index 1 returns
    // EDS_ERR_INVALID_PARAMETER.
    if (!outRef || inIndex < 0 || size_t(inIndex) >= list->cameras.size())
        return EDS_ERR_INVALID_PARAMETER;
    CameraObject *camera = list->cameras[size_t(inIndex)];
    // Each call hands out a new camera reference that the caller must release, independent of the
    // list's own.
    ++camera->refs;
    ++sdk.handedOut;
    *outRef = camera;
    return EDS_ERR_OK;
}

EdsError EdsGetDeviceInfo(EdsCameraRef inCameraRef, EdsDeviceInfo *outDeviceInfo)
{
    StandIn &sdk = standIn();
    std::unique_lock guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsGetDeviceInfo")))
        return *failure;
    // Device info needs no open session, only an attached camera.
    const auto camera = sdk.usable(inCameraRef, false);
    if (const EdsError *error = std::get_if<EdsError>(&camera))
        return *error;
    if (!outDeviceInfo)
        return EDS_ERR_INVALID_POINTER;
    const QByteArray description = std::get<CameraObject *>(camera)->backend->description().toLatin1();
    // Zeroing first keeps every byte past the copied text null, so a description over 255
    // characters is cut with its terminator intact.
    std::memset(outDeviceInfo, 0, sizeof *outDeviceInfo);
    std::strncpy(outDeviceInfo->szDeviceDescription, description.constData(), EDS_MAX_NAME - 1);
    std::strncpy(outDeviceInfo->szPortName, "usb:virtual", EDS_MAX_NAME - 1);
    return EDS_ERR_OK;
}

static EdsError setSession(const QString &function, EdsCameraRef ref, bool open)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    if (auto failure = sdk.enter(function))
        return *failure;
    const auto camera = sdk.usable(ref, false);
    if (const EdsError *error = std::get_if<EdsError>(&camera))
        return *error;
    // The current state is not checked: opening twice succeeds, and closing a closed session too.
    std::get<CameraObject *>(camera)->sessionOpen = open;
    return EDS_ERR_OK;
}

EdsError EdsOpenSession(EdsCameraRef inCameraRef)
{
    return setSession(QStringLiteral("EdsOpenSession"), inCameraRef, true);
}

EdsError EdsCloseSession(EdsCameraRef inCameraRef)
{
    return setSession(QStringLiteral("EdsCloseSession"), inCameraRef, false);
}

// Runs the back-end's part outside the lock: the back-end posts events, which takes the lock.
static EdsError onBackend(const QString &function, const QString &arguments, EdsBaseRef ref,
                          const std::function<EdsError(CameraBackend &)> &work)
{
    StandIn &sdk = standIn();
    std::unique_lock guard(sdk.lock);
    if (auto failure = sdk.enter(function, arguments))
        return *failure;
    // Every back-end call needs an open session.
    const auto camera = sdk.usable(ref, true);
    if (const EdsError *error = std::get_if<EdsError>(&camera))
        return *error;
    // The shared pointer keeps the back-end alive after unlocking, even if the camera is detached
    // meanwhile.
    const std::shared_ptr<CameraBackend> backend = std::get<CameraObject *>(camera)->backend;
    guard.unlock();
    return work(*backend);
}

EdsError EdsGetPropertyDesc(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsPropertyDesc *outPropertyDesc)
{
    return onBackend(QStringLiteral("EdsGetPropertyDesc"), hex(inPropertyID), inRef, [&](CameraBackend &backend) {
        if (!outPropertyDesc)
            return EdsError(EDS_ERR_INVALID_POINTER);
        std::vector<EdsInt32> allowed;
        if (const EdsError error = backend.propertyDesc(inPropertyID, allowed))
            return error;
        std::memset(outPropertyDesc, 0, sizeof *outPropertyDesc);
        // At most 128 values fit the record; the rest are dropped.
        outPropertyDesc->numElements = EdsInt32(std::min<size_t>(allowed.size(), 128));
        std::copy_n(allowed.begin(), outPropertyDesc->numElements, outPropertyDesc->propDesc);
        return EdsError(EDS_ERR_OK);
    });
}

EdsError EdsGetPropertyData(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsInt32 inParam, EdsUInt32 inPropertySize,
                            EdsVoid *outPropertyData)
{
    return onBackend(QStringLiteral("EdsGetPropertyData"), hex(inPropertyID), inRef, [&](CameraBackend &backend) {
        // Only 4-byte values are supported; this check runs after the camera checks, so a closed
        // session is reported first.
        if (!outPropertyData || inPropertySize != sizeof(EdsUInt32))
            return EdsError(EDS_ERR_INVALID_PARAMETER);
        EdsUInt32 value = 0;
        if (const EdsError error = backend.property(inPropertyID, value))
            return error;
        std::memcpy(outPropertyData, &value, sizeof value);
        return EdsError(EDS_ERR_OK);
    });
}

EdsError EdsSetPropertyData(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsInt32 inParam, EdsUInt32 inPropertySize,
                            const EdsVoid *inPropertyData)
{
    // Read before the call so the log shows the value; unusable data is logged as 0x0 and then
    // rejected inside.
    EdsUInt32 value = 0;
    if (inPropertyData && inPropertySize == sizeof value)
        std::memcpy(&value, inPropertyData, sizeof value);
    return onBackend(QStringLiteral("EdsSetPropertyData"), hex(inPropertyID) + QStringLiteral(", ") + hex(value), inRef,
                     [&](CameraBackend &backend) {
                         if (!inPropertyData || inPropertySize != sizeof value)
                             return EdsError(EDS_ERR_INVALID_PARAMETER);
                         return backend.setProperty(inPropertyID, value);
                     });
}

EdsError EdsSendCommand(EdsCameraRef inCameraRef, EdsCameraCommand inCommand, EdsInt32 inParam)
{
    return onBackend(QStringLiteral("EdsSendCommand"), hex(inCommand) + QStringLiteral(", ") + QString::number(inParam),
                     inCameraRef, [&](CameraBackend &backend) { return backend.command(inCommand, inParam); });
}

EdsError EdsSendStatusCommand(EdsCameraRef inCameraRef, EdsCameraStatusCommand inStatusCommand, EdsInt32 inParam)
{
    return onBackend(QStringLiteral("EdsSendStatusCommand"),
                     hex(inStatusCommand) + QStringLiteral(", ") + QString::number(inParam), inCameraRef,
                     [&](CameraBackend &backend) { return backend.statusCommand(inStatusCommand, inParam); });
}

EdsError EdsSetCapacity(EdsCameraRef inCameraRef, EdsCapacity inCapacity)
{
    return onBackend(
        QStringLiteral("EdsSetCapacity"),
        QStringLiteral("%1, %2, %3").arg(inCapacity.numberOfFreeClusters).arg(inCapacity.bytesPerSector).arg(inCapacity.reset),
        inCameraRef, [&](CameraBackend &backend) { return backend.setCapacity(inCapacity); });
}

EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler inCameraAddedHandler, EdsVoid *inContext)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsSetCameraAddedHandler"),
                                 inCameraAddedHandler ? QStringLiteral("set") : QStringLiteral("none")))
        return *failure;
    // A single handler for the whole SDK, not per camera.
    sdk.added = {inCameraAddedHandler, inCameraAddedHandler ? inContext : nullptr};
    return EDS_ERR_OK;
}

EdsError EdsSetCameraStateEventHandler(EdsCameraRef inCameraRef, EdsStateEvent inEvent, EdsStateEventHandler inStateEventHandler,
                                       EdsVoid *inContext)
{
    return installHandler(QStringLiteral("EdsSetCameraStateEventHandler"), inCameraRef, inEvent, inStateEventHandler, inContext,
                          &CameraObject::state);
}

EdsError EdsSetPropertyEventHandler(EdsCameraRef inCameraRef, EdsPropertyEvent inEvent,
                                    EdsPropertyEventHandler inPropertyEventHandler, EdsVoid *inContext)
{
    return installHandler(QStringLiteral("EdsSetPropertyEventHandler"), inCameraRef, inEvent, inPropertyEventHandler, inContext,
                          &CameraObject::property);
}

EdsError EdsSetObjectEventHandler(EdsCameraRef inCameraRef, EdsObjectEvent inEvent, EdsObjectEventHandler inObjectEventHandler,
                                  EdsVoid *inContext)
{
    return installHandler(QStringLiteral("EdsSetObjectEventHandler"), inCameraRef, inEvent, inObjectEventHandler, inContext,
                          &CameraObject::object);
}

EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef inDirItemRef, EdsDirectoryItemInfo *outDirItemInfo)
{
    return onObject<ItemObject>(
        QStringLiteral("EdsGetDirectoryItemInfo"), inDirItemRef, outDirItemInfo, [&](StandIn &, ItemObject &item) {
            // Only size, format and name are set; every other field stays zero.
            std::memset(outDirItemInfo, 0, sizeof *outDirItemInfo);
            outDirItemInfo->size = EdsUInt64(item.file.bytes.size());
            outDirItemInfo->format = item.file.format;
            std::strncpy(outDirItemInfo->szFileName, item.file.name.toLatin1().constData(), EDS_MAX_NAME - 1);
            return EdsError(EDS_ERR_OK);
        });
}

EdsError EdsCreateMemoryStream(EdsUInt64 inBufferSize, EdsStreamRef *outStream)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsCreateMemoryStream"), QString::number(inBufferSize)))
        return *failure;
    if (!outStream)
        return EDS_ERR_INVALID_POINTER;
    StreamObject *stream = sdk.make<StreamObject>();
    // The reservation is capped at 1 GiB; the stream still grows past it as bytes are appended.
    stream->bytes.reserve(qsizetype(std::min<EdsUInt64>(inBufferSize, 1u << 30)));
    ++sdk.handedOut;
    *outStream = stream;
    return EDS_ERR_OK;
}

EdsError EdsDownload(EdsDirectoryItemRef inDirItemRef, EdsUInt64 inReadSize, EdsStreamRef outStream)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsDownload"), QString::number(inReadSize)))
        return *failure;
    ItemObject *item = sdk.find<ItemObject>(inDirItemRef);
    StreamObject *stream = sdk.find<StreamObject>(outStream);
    if (!item || !stream)
        return EDS_ERR_INVALID_HANDLE;
    // A valid item whose camera has been detached or freed cannot be downloaded.
    CameraObject *camera = sdk.findSerial<CameraObject>(item->camera);
    if (!camera || !camera->attached)
        return EDS_ERR_DEVICE_NOT_FOUND;
    // Copies from the start of the file each time and appends: for a 10-byte file, two downloads
    // of 4 bytes leave the first 4 bytes twice, 8 in all.
    stream->bytes += item->file.bytes.left(qsizetype(std::min<EdsUInt64>(inReadSize, EdsUInt64(item->file.bytes.size()))));
    return EDS_ERR_OK;
}

EdsError EdsDownloadComplete(EdsDirectoryItemRef inDirItemRef)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsDownloadComplete")))
        return *failure;
    // Only checks the handle; the item stays alive until released.
    return sdk.find<ItemObject>(inDirItemRef) ? EDS_ERR_OK : EDS_ERR_INVALID_HANDLE;
}

EdsError EdsGetPointer(EdsStreamRef inStream, EdsVoid **outPointer)
{
    return onObject<StreamObject>(QStringLiteral("EdsGetPointer"), inStream, outPointer, [&](StandIn &, StreamObject &stream) {
        *outPointer = stream.bytes.data();
        return EdsError(EDS_ERR_OK);
    });
}

EdsError EdsGetLength(EdsStreamRef inStream, EdsUInt64 *outLength)
{
    return onObject<StreamObject>(QStringLiteral("EdsGetLength"), inStream, outLength, [&](StandIn &, StreamObject &stream) {
        *outLength = EdsUInt64(stream.bytes.size());
        return EdsError(EDS_ERR_OK);
    });
}

EdsError EdsCreateEvfImageRef(EdsStreamRef inStreamRef, EdsEvfImageRef *outEvfImageRef)
{
    return onObject<StreamObject>(QStringLiteral("EdsCreateEvfImageRef"), inStreamRef, outEvfImageRef,
                                  [&](StandIn &sdk, StreamObject &stream) {
                                      EvfObject *evf = sdk.make<EvfObject>();
                                      evf->stream = &stream;
                                      // The image holds a reference on the stream, given back when
                                      // the image is freed.
                                      ++stream.refs;
                                      ++sdk.handedOut;
                                      *outEvfImageRef = evf;
                                      return EdsError(EDS_ERR_OK);
                                  });
}

EdsError EdsDownloadEvfImage(EdsCameraRef inCameraRef, EdsEvfImageRef inEvfImageRef)
{
    StandIn &sdk = standIn();
    std::unique_lock guard(sdk.lock);
    if (auto failure = sdk.enter(QStringLiteral("EdsDownloadEvfImage")))
        return *failure;
    // The session check comes before the image handle check.
    const auto camera = sdk.usable(inCameraRef, true);
    if (const EdsError *error = std::get_if<EdsError>(&camera))
        return *error;
    EvfObject *evf = sdk.find<EvfObject>(inEvfImageRef);
    if (!evf)
        return EDS_ERR_INVALID_HANDLE;
    // Keeps the serial rather than the pointer, since the stream may be freed while the lock is
    // released for the back-end call.
    const uint64_t streamSerial = evf->stream->serial;
    const std::shared_ptr<CameraBackend> backend = std::get<CameraObject *>(camera)->backend;
    guard.unlock();
    QByteArray frame;
    if (const EdsError error = backend->evfImage(frame))
        return error;
    guard.lock();
    StreamObject *stream = sdk.findSerial<StreamObject>(streamSerial);
    if (!stream)
        return EDS_ERR_INVALID_HANDLE;
    // Replaces the stream's bytes, unlike EdsDownload, which appends.
    stream->bytes = frame;
    return EDS_ERR_OK;
}

EdsUInt32 EdsRelease(EdsBaseRef inRef)
{
    StandIn &sdk = standIn();
    std::lock_guard guard(sdk.lock);
    // Always logged, but the result of enter is ignored, so a failure requested for EdsRelease
    // only uses up its count.
    sdk.enter(QStringLiteral("EdsRelease"));
    if (!sdk.objects.contains(inRef))
        return 0xFFFFFFFF;
    // Computed before drop, which may free the object: refs 2 returns 1, refs 1 returns 0 and
    // frees.
    const int left = inRef->refs - 1;
    --sdk.handedOut;
    sdk.drop(inRef);
    return EdsUInt32(std::max(left, 0));
}
