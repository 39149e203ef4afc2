/*
 * Wraps one loaded MAID module bundle. Every call into the module goes through its entry point
 * under `lock_`. Events come back through `eventProc`, which dispatches them to the `NikonObject`
 * registered as the event reference. `initWithURL` loads the bundle, opens the module object and
 * enumerates its children. Each AddChild event opens a `NikonSource` and hands it to the delegate,
 * while RemoveChild closes it. Once `loaded_` is set, a timer on the application thread sends the
 * Async command at the poll period: 0.1 s after a camera is added and 2 s after one is removed.
 * Capability reads and writes translate between `NikonValue` and the module's typed records.
 */
#include "drivers/nikon/NikonModule.h"

#include "drivers/nikon/NikonSource.h"
#include "image/FITSImage.h"
#include "platform/bundle/Bundle.h"
#include "support/Dispatch.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

QString description(const NkMAIDCapInfo &info)
{
    // Stops at the first NUL or at the field's size, so a description that fills the whole field
    // is still read without a terminator.
    return QString::fromLatin1(info.szDescription, qsizetype(strnlen(info.szDescription, sizeof info.szDescription)));
}

// The message with the capability's number and description in front: "<prefix>: %d (%s) <rest>".
void logCap(const char *prefix, const NkMAIDCapInfo &info, const QString &rest)
{
    qWarning().noquote()
        << QStringLiteral("%1: %2 (%3) %4").arg(QLatin1String(prefix)).arg(info.ulID).arg(description(info), rest);
}

QString failed(const char *request, int32_t result)
{
    return QStringLiteral("%1 failed -> %2").arg(QLatin1String(request)).arg(result);
}

// The integer a text begins with, after leading blanks; 0 when none.
int32_t leadingInteger(const QString &text)
{
    // Leading blanks are trimmed and strtol stops at the first non-digit: " 12ab" gives 12.
    const QByteArray bytes = text.trimmed().toLatin1();
    return int32_t(std::strtol(bytes.constData(), nullptr, 10));
}

// Header bytes in front of the live-view JPEG, by module type.
qsizetype liveViewHeaderSize(int32_t moduleType)
{
    // Types 1 and 2 get 64 bytes, type 3 gets 128 and every other type gets 384.
    if (moduleType == 1 || moduleType == 2)
        return 64;
    return moduleType == 3 ? 128 : 384;
}

// A lower bound of 0, an upper bound of 10 and 11 steps give a step of 1.
double rangeStep(const NkMAIDRange &range)
{
    // One step has no width: its only value is the lower bound.
    return range.ulSteps > 1 ? (range.lfUpper - range.lfLower) / (range.ulSteps - 1) : 0.0;
}

std::optional<int64_t> integerFrom(const NikonValue &value)
{
    // Booleans map to 1 and 0, finite reals round to the nearest integer (2.5 gives 3), and texts
    // must parse whole as an integer after trimming; NaN and infinities give no value.
    if (const auto *flag = std::get_if<bool>(&value))
        return *flag ? 1 : 0;
    if (const auto *real = std::get_if<double>(&value))
        return std::isfinite(*real) ? std::optional<int64_t>(std::llround(*real)) : std::nullopt;
    if (const auto *text = std::get_if<QString>(&value)) {
        bool ok = false;
        const qlonglong number = text->trimmed().toLongLong(&ok);
        return ok ? std::optional<int64_t>(number) : std::nullopt;
    }
    // Every other alternative is left to `integerOf`.
    return integerOf(value);
}

std::optional<double> realFrom(const NikonValue &value)
{
    // Text is parsed as a real first, so "3.4" stays 3.4 instead of failing the integer parse.
    if (const auto *text = std::get_if<QString>(&value)) {
        bool ok = false;
        const double number = text->trimmed().toDouble(&ok);
        return ok ? std::optional<double>(number) : std::nullopt;
    }
    if (const auto real = realOf(value))
        return real;
    if (const auto integer = integerFrom(value))
        return double(*integer);
    return std::nullopt;
}

QByteArray textFrom(const NikonValue &value)
{
    // Text passes through as Latin-1, numbers are formatted so that 3 becomes "3", and anything
    // else gives empty bytes.
    if (const auto text = textOf(value))
        return text->toLatin1();
    if (const auto real = realOf(value))
        return QByteArray::number(*real);
    if (const auto integer = integerFrom(value))
        return QByteArray::number(qlonglong(*integer));
    return {};
}

// The texts packed one after another in `bytes` (the element count is their total length).
std::vector<QString> packedTexts(const QByteArray &bytes, uint32_t count)
{
    std::vector<QString> texts;
    // Never reads past the buffer or the count. For example, "ab\0cde\0" with count 7 works like
    // this: the first scan stops at 2 and gives "ab", the position jumps to 3, and the second scan
    // finds 3 bytes, gives "cde" and ends at 7.
    const qsizetype end = std::min<qsizetype>(count, bytes.size());
    for (qsizetype position = 0; position < end;) {
        const qsizetype length = qsizetype(strnlen(bytes.constData() + position, size_t(end - position)));
        texts.push_back(QString::fromLatin1(bytes.constData() + position, length));
        position += length + 1;
    }
    return texts;
}

// Element data for an enumeration record, with room for a terminator after packed texts.
QByteArray elementBuffer(const NkMAIDEnum &record)
{
    // Unsigned elements get at least 4 bytes each, so an unsigned record of 5 elements with 2
    // physical bytes gets 4 * 5 + 1 = 21 bytes.
    const qsizetype width = std::max<qsizetype>(record.wPhysicalBytes, record.ulType == kNkMAIDArrayType_Unsigned ? 4 : 1);
    return QByteArray(width * qsizetype(record.ulElements) + 1, '\0');
}

QByteArray elementBuffer(const NkMAIDArray &record)
{
    // Each element gets at least one byte, even when the record reports zero physical bytes.
    return QByteArray(qsizetype(std::max<uint16_t>(record.wPhysicalBytes, 1)) * qsizetype(record.ulElements), '\0');
}

// Reads an enumeration or array record, then its element data into `elements`; false (logged with the
// request's text) when either request fails: any result but 0, or with `negativeFails` only below 0.
template <typename Record>
bool readElements(NikonModule &module, NikonObject &object, const NkMAIDCapInfo &info, uint32_t dataType, Record &record,
                  QByteArray &elements, const char *prefix, const char *getText, const char *arrayText,
                  bool negativeFails = false)
{
    // With `negativeFails`, positive results count as success too.
    const auto fails = [&](int32_t result) { return negativeFails ? result < 0 : result != kNkMAIDResult_NoError; };
    // The first request fills in the record's counts, and those counts size the buffer for the
    // second request.
    int32_t result = module.execSync(&object, kNkMAIDCommand_CapGet, info.ulID, dataType, NkMAIDParam(&record));
    if (fails(result)) {
        logCap(prefix, info, failed(getText, result));
        return false;
    }
    elements = elementBuffer(record);
    // The module writes the elements into this buffer, which the caller keeps in `elements` for
    // decoding.
    record.pData = elements.data();
    result = module.execSync(&object, kNkMAIDCommand_CapGetArray, info.ulID, dataType, NkMAIDParam(&record));
    if (fails(result)) {
        logCap(prefix, info, failed(arrayText, result));
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<NikonModule> NikonModule::initWithURL(const QString &location, std::shared_ptr<NikonModuleDelegate> delegate)
{
    const QString bundleName = QFileInfo(location).fileName();
    std::unique_ptr<Bundle> bundle = Bundle::load(location);
    if (!bundle) {
        qWarning().noquote() << QStringLiteral("NikonModule: %1 failed to load").arg(bundleName);
        return nullptr;
    }
    // A bundle without the MAIDEntryPoint export is not used as a module.
    const auto entryPoint = reinterpret_cast<NkMAIDEntryPoint>(bundle->symbol("MAIDEntryPoint"));
    if (!entryPoint) {
        qWarning().noquote() << QStringLiteral("NikonModule: %1 failed to get entry point").arg(bundleName);
        return nullptr;
    }
    std::shared_ptr<NikonModule> module(new NikonModule);
    module->bundle_ = std::move(bundle);
    module->entryPoint_ = entryPoint;
    module->obj.refClient = module.get();
    // Before opening: cameras reported while the module object opens reach the delegate.
    module->delegate_ = std::move(delegate);

    // The timer lives on the application thread; `setPollPeriod` and `shutDown` route their start
    // and stop calls there.
    module->timer_ = new QTimer;
    if (QCoreApplication *application = QCoreApplication::instance())
        module->timer_->moveToThread(application->thread());
    // The timeout handler holds only a weak reference, so the timer never keeps the module alive,
    // and it polls only while `loaded_` is set.
    std::weak_ptr<NikonObject> weak = module;
    QObject::connect(module->timer_, &QTimer::timeout, [weak] {
        if (const auto self = std::static_pointer_cast<NikonModule>(weak.lock()))
            if (self->loaded_.load())
                self->async();
    });

    // Opens the module object itself, with no parent; this installs `eventProc` and enumerates
    // children, so cameras already attached are added during this call.
    if (!module->open(*module, false)) {
        qWarning().noquote() << QStringLiteral("NikonModule: %1 failed to open").arg(bundleName);
        // Half open, its event procedure would still point at this object once it is gone.
        if (module->obj.refModule)
            module->close(*module);
        return nullptr;
    }
    qInfo().noquote() << QStringLiteral("NikonModule: %1 opened").arg(bundleName);
    // A camera reported while opening has set its period already; that one holds.
    module->loaded_.store(true);
    module->setPollPeriod(module->pollPeriod_.load());
    return module;
}

NikonModule::~NikonModule()
{
    // A QTimer is deleted on its own thread; from any other thread the deletion is queued there.
    if (timer_) {
        if (QThread::currentThread() == timer_->thread())
            delete timer_;
        else
            timer_->deleteLater();
    }
}

std::shared_ptr<NikonModuleDelegate> NikonModule::delegate() const
{
    std::lock_guard lock(lock_);
    return delegate_;
}

std::vector<std::shared_ptr<NikonSource>> NikonModule::sources() const
{
    std::lock_guard lock(lock_);
    return sources_;
}

void NikonModule::setPollPeriod(double seconds)
{
    pollPeriod_.store(seconds);
    if (!loaded_.load())
        return;
    std::weak_ptr<NikonObject> weak = weak_from_this();
    // The restart checks `loaded_` again when it runs, because a queued restart may arrive after
    // `shutDown`. The period becomes milliseconds: 0.1 s gives 100 ms and 2.0 s gives 2000 ms.
    auto restart = [weak] {
        if (const auto self = std::static_pointer_cast<NikonModule>(weak.lock()))
            if (self->loaded_.load())
                self->timer_->start(int(std::lround(self->pollPeriod_.load() * 1000.0)));
    };
    // When called from another thread, the restart is queued to the main queue.
    if (QThread::currentThread() == timer_->thread())
        restart();
    else
        runOnMainQueue(restart);
}

int32_t NikonModule::execSync(NikonObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data)
{
    std::lock_guard lock(lock_);
    // A null object passes a null MAID object pointer, as `open` does for the module object. No
    // completion procedure is given, so the returned result is the whole answer.
    return entryPoint_(object ? &object->obj : nullptr, command, param, dataType, data, nullptr, 0);
}

int32_t NikonModule::execAsync(NikonObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data,
                               NkMAIDParam ref)
{
    // The completion procedure only logs that it was called.
    static const NkMAIDCompletionProc completion = [](NkMAIDObject *, uint32_t, uint32_t, uint32_t, NkMAIDParam, NkMAIDParam,
                                                      int32_t) { qInfo("CompletionProc"); };
    std::lock_guard lock(lock_);
    return entryPoint_(object ? &object->obj : nullptr, command, param, dataType, data, completion, ref);
}

void NikonModule::async()
{
    // Sent to the module object itself on each timer tick.
    execSync(this, kNkMAIDCommand_Async, 0, kNkMAIDDataType_Null, 0);
}

void NikonModule::eventProc(NkMAIDParam ref, uint32_t event, NkMAIDParam data)
{
    // `ref` is the object pointer registered with the event procedure in `open`; a null `ref` is
    // ignored, and so are events without a case here.
    auto *object = reinterpret_cast<NikonObject *>(ref);
    if (!object)
        return;
    switch (event) {
    case kNkMAIDEvent_AddChild:
        object->handleAddChild(data);
        break;
    case kNkMAIDEvent_RemoveChild:
        object->handleRemoveChild(data);
        break;
    case kNkMAIDEvent_CapChange:
        object->handleCapChange(data);
        break;
    case kNkMAIDEvent_OrphanedChildren:
        object->handleOrphanedChildren(data);
        break;
    case kNkMAIDEvent_CapChangeValueOnly:
        object->handleCapChangeValueOnly(data);
        break;
    default:
        break;
    }
}

bool NikonModule::open(NikonObject &object, bool asLeaf)
{
    std::lock_guard lock(lock_);
    // The object is opened under its parent, addressed by its child ID; the module object has no
    // parent and passes null.
    int32_t result = execSync(object.parent().get(), kNkMAIDCommand_Open, object.childID(), kNkMAIDDataType_ObjectPtr,
                              NkMAIDParam(&object.obj));
    if (result < 0) {
        qWarning("NikonModule.open: kNkMAIDCommand_Open failed -> %d", result);
        return false;
    }
    // Only negative results fail here and in the steps below, so positive results are accepted.
    result = execSync(&object, kNkMAIDCommand_GetCapCount, 0, kNkMAIDDataType_UnsignedPtr, NkMAIDParam(&object.capCount));
    if (result < 0) {
        qWarning("NikonModule.open: kNkMAIDCommand_GetCapCount failed -> %d", result);
        return false;
    }
    // Makes room for every capability before GetCapInfo fills the list in.
    object.caps.assign(object.capCount, NkMAIDCapInfo{});
    result = execSync(&object, kNkMAIDCommand_GetCapInfo, object.capCount, kNkMAIDDataType_CapInfoPtr,
                      NkMAIDParam(object.caps.data()));
    if (result < 0) {
        qWarning("NikonModule.open: kNkMAIDCommand_GetCapInfo failed -> %d", result);
        return false;
    }
    // Walks a copy of the capability list, so the loop does not depend on `object.caps` while
    // `getCapability` runs inside it.
    for (const NkMAIDCapInfo &info : std::vector<NkMAIDCapInfo>(object.caps)) {
        if (info.ulID == kNkMAIDCapability_CameraType) {
            if (const auto type = integerOf(getCapability(info.ulID, object)))
                object.setType(int32_t(*type));
        } else if (info.ulID == kNkMAIDCapability_Name) {
            const QString name = textOf(getCapability(info.ulID, object)).value_or(QString());
            object.setName(name);
            // The module object, which has no parent, takes its type from the integer after the
            // name's first four characters: "abcd 7x" gives 7.
            if (!object.parent())
                object.setType(leadingInteger(name.mid(4)));
        }
        // Each capability is logged by number and description, but only for sources.
        if (object.parent())
            qInfo().noquote() << QString::asprintf("%05d ", int(info.ulID)) + description(info);
    }
    // A leaf stops here, with no event procedure and no children enumerated.
    if (asLeaf)
        return true;
    // The event reference is this object, so `eventProc` dispatches its events to it.
    NkMAIDCallback callback{reinterpret_cast<void (*)()>(&NikonModule::eventProc), NkMAIDParam(&object)};
    result = execSync(&object, kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc, kNkMAIDDataType_CallbackPtr,
                      NkMAIDParam(&callback));
    if (result < 0) {
        qWarning("NikonModule.open: kNkMAIDCommand_CapSet kNkMAIDCapability_EventProc -> %d", result);
        return false;
    }
    // The event procedure is installed before this step, so children reported by the enumeration
    // reach `handleAddChild`.
    result = execSync(&object, kNkMAIDCommand_EnumChildren, 0, kNkMAIDDataType_Null, 0);
    if (result < 0) {
        qWarning("NikonModule.open: kNkMAIDCommand_EnumChildren failed -> %d", result);
        return false;
    }
    return true;
}

bool NikonModule::close(NikonObject &object)
{
    std::lock_guard lock(lock_);
    // The event procedure is cleared before closing, so no event reaches the object afterwards.
    // Unlike `open`, any result other than NoError fails here, and a failed clear skips the Close.
    int32_t result = execSync(&object, kNkMAIDCommand_CapSet, kNkMAIDCapability_EventProc, kNkMAIDDataType_Null, 0);
    if (result != kNkMAIDResult_NoError) {
        qWarning("NikonModule.open: kNkMAIDCommand_CapSet kNkMAIDCapability_EventProc -> %d", result);
        return false;
    }
    result = execSync(&object, kNkMAIDCommand_Close, 0, kNkMAIDDataType_Null, 0);
    if (result != kNkMAIDResult_NoError) {
        qWarning("NikonModule.close: kNkMAIDCommand_Close failed -> %d", result);
        return false;
    }
    return true;
}

void NikonModule::handleAddChild(uint64_t data)
{
    // The base handler runs first.
    NikonObject::handleAddChild(data);
    // The source is a child of this module, addressed by the ID from the event.
    auto source = std::make_shared<NikonSource>(shared_from_this(), uint32_t(data));
    std::lock_guard lock(lock_);
    if (!open(*source, false)) {
        // A source that opened only partly is closed, so the module no longer holds its event
        // procedure.
        if (source->obj.refModule)
            close(*source);
        return;
    }
    sources_.push_back(source);
    // The delegate learns of the source only after it has opened and joined `sources_`.
    if (delegate_)
        delegate_->added(source);
    // Polls faster, every 100 ms, once a camera is present.
    setPollPeriod(0.1);
}

void NikonModule::handleRemoveChild(uint64_t data)
{
    NikonObject::handleRemoveChild(data);
    std::lock_guard lock(lock_);
    const auto found = std::find_if(sources_.begin(), sources_.end(),
                                    [&](const std::shared_ptr<NikonSource> &source) { return source->obj.ulID == data; });
    if (found == sources_.end())
        return;
    const std::shared_ptr<NikonSource> source = *found;
    // The delegate is told while the source is still open.
    if (delegate_)
        delegate_->removed(source);
    sources_.erase(std::find(sources_.begin(), sources_.end(), source));
    close(*source);
    // Polling slows to every 2 s.
    setPollPeriod(2.0);
}

void NikonModule::shutDown()
{
    // Cleared first, so a tick that arrives before the stop no longer sends Async.
    loaded_.store(false);
    std::weak_ptr<NikonObject> weak = weak_from_this();
    // The stop is queued to the main queue; the weak reference skips it once the module is gone.
    runOnMainQueue([weak] {
        if (const auto self = std::static_pointer_cast<NikonModule>(weak.lock()))
            self->timer_->stop();
    });
    std::lock_guard lock(lock_);
    // Sources close before the module object, and the delegate is dropped last.
    for (const std::shared_ptr<NikonSource> &source : sources_)
        close(*source);
    sources_.clear();
    close(*this);
    delegate_.reset();
}

const NkMAIDCapInfo *NikonModule::lookUp(uint32_t capability, NikonObject &object, const char *operation)
{
    const NkMAIDCapInfo *info = object.capInfo(capability);
    // Logs only when an operation name is given; `hasCapability` passes none, so probing stays
    // quiet.
    if (!info && operation)
        qWarning("NikonModule.%s: %d not found", operation, int(capability));
    return info;
}

bool NikonModule::hasCapability(uint32_t capability, NikonObject &object)
{
    return lookUp(capability, object, nullptr) != nullptr;
}

std::optional<std::vector<NikonValue>> NikonModule::supportedValuesOf(uint32_t capability, NikonObject &object)
{
    std::lock_guard lock(lock_);
    const NkMAIDCapInfo *info = lookUp(capability, object, "supportedValuesOf");
    // A capability the object lacks gives an empty list, while one that cannot be read gives
    // nullopt.
    if (!info)
        return std::vector<NikonValue>{};
    const char *prefix = "NikonModule.supportedValuesOf";
    if (!(info->ulOperations & kNkMAIDCapOperation_Get)) {
        logCap(prefix, *info, QStringLiteral("unsupported operation kNkMAIDCapOperation_Get"));
        return std::nullopt;
    }
    std::vector<NikonValue> values;
    if (info->ulType == kNkMAIDCapType_Enum) {
        NkMAIDEnum record{};
        QByteArray elements;
        // Here only negative results fail, unlike the enumeration reads in `getCapability` and
        // `setCapability`.
        if (!readElements(*this, object, *info, kNkMAIDDataType_EnumPtr, record, elements, prefix,
                          "kNkMAIDCommand_CapGet kNkMAIDCapType_Enum", "kNkMAIDCommand_CapGetArray kNkMAIDCapType_Enum", true))
            return std::nullopt;
        if (record.ulType == kNkMAIDArrayType_Unsigned) {
            // Each element is read as a 32-bit unsigned number.
            const auto *numbers = reinterpret_cast<const uint32_t *>(elements.constData());
            for (uint32_t i = 0; i < record.ulElements; ++i)
                values.emplace_back(numbers[i]);
        } else if (record.ulType == kNkMAIDArrayType_PackedString) {
            for (const QString &text : packedTexts(elements, record.ulElements))
                values.emplace_back(text);
        } else {
            logCap(prefix, *info, QStringLiteral("unsupported capability enum type %1").arg(record.ulType));
            return std::nullopt;
        }
        return values;
    }
    if (info->ulType == kNkMAIDCapType_Range) {
        NkMAIDRange record{};
        const int32_t result =
            execSync(&object, kNkMAIDCommand_CapGet, capability, kNkMAIDDataType_RangePtr, NkMAIDParam(&record));
        if (result < 0) {
            logCap(prefix, *info, failed("kNkMAIDCommand_CapGet kNkMAIDCapType_Range", result));
            return std::nullopt;
        }
        // The values are lower + i * step for each i below ulSteps: 0 to 10 in 11 steps gives 0,
        // 1, ..., 10, and a single step gives just the lower bound.
        const double step = rangeStep(record);
        double value = record.lfLower;
        for (uint32_t i = 0; i < record.ulSteps; ++i, value += step)
            values.emplace_back(value);
        return values;
    }
    logCap(prefix, *info, QStringLiteral("unsupported capability type %1").arg(info->ulType));
    return std::nullopt;
}

NikonValue NikonModule::getCapability(uint32_t capability, NikonObject &object)
{
    std::lock_guard lock(lock_);
    const NkMAIDCapInfo *info = lookUp(capability, object, "getCapability");
    if (!info)
        return {};
    const char *prefix = "NikonModule.getCapability";
    if (!(info->ulOperations & kNkMAIDCapOperation_Get)) {
        logCap(prefix, *info, QStringLiteral("unsupported operation kNkMAIDCapOperation_Get"));
        return {};
    }
    const auto get = [&](uint32_t dataType, void *data) {
        return execSync(&object, kNkMAIDCommand_CapGet, capability, dataType, NkMAIDParam(data));
    };
    // Each type is read into its own record. Boolean, Integer, String and Range need NoError,
    // while Unsigned accepts any non-negative result.
    switch (info->ulType) {
    case kNkMAIDCapType_Boolean: {
        uint8_t flag = 0;
        const int32_t result = get(kNkMAIDDataType_BooleanPtr, &flag);
        if (result == kNkMAIDResult_NoError)
            return flag != 0;
        logCap(prefix, *info, failed("kNkMAIDCommand_CapGet kNkMAIDCapType_Boolean", result));
        return {};
    }
    case kNkMAIDCapType_Integer: {
        int32_t number = 0;
        const int32_t result = get(kNkMAIDDataType_IntegerPtr, &number);
        if (result == kNkMAIDResult_NoError)
            return number;
        logCap(prefix, *info, failed("kNkMAIDCommand_CapGet kNkMAIDCapType_Integer", result));
        return {};
    }
    case kNkMAIDCapType_Unsigned: {
        uint32_t number = 0;
        const int32_t result = get(kNkMAIDDataType_UnsignedPtr, &number);
        if (result >= 0)
            return number;
        logCap(prefix, *info, failed("kNkMAIDCommand_CapGet kNkMAIDCapType_Unsigned", result));
        return {};
    }
    case kNkMAIDCapType_String: {
        NkMAIDString text{};
        const int32_t result = get(kNkMAIDDataType_StringPtr, &text);
        if (result == kNkMAIDResult_NoError)
            return QString::fromLatin1(text.str, qsizetype(strnlen(text.str, sizeof text.str)));
        logCap(prefix, *info, failed("kNkMAIDCommand_CapGet kNkMAIDCapType_String", result));
        return {};
    }
    case kNkMAIDCapType_Range: {
        NkMAIDRange range{};
        const int32_t result = get(kNkMAIDDataType_RangePtr, &range);
        if (result == kNkMAIDResult_NoError)
            return range.lfLower + range.ulValueIndex * rangeStep(range);
        logCap(prefix, *info, failed("kNkMAIDCommand_CapGet kNkMAIDCapType_Range", result));
        return {};
    }
    case kNkMAIDCapType_Array: {
        NkMAIDArray array{};
        QByteArray elements;
        if (!readElements(*this, object, *info, kNkMAIDDataType_ArrayPtr, array, elements, prefix,
                          "kNkMAIDCommand_CapGet kNkMAIDDataType_ArrayPtr", "kNkMAIDCommand_CapGetArray"))
            return {};
        // Array values are decoded only for the live-view image.
        if (capability != kNkMAIDCapability_LiveViewImage) {
            logCap(prefix, *info, QStringLiteral("unsupported enum type %1").arg(array.ulType));
            return {};
        }
        // The header for this module type is cut off, and the rest, up to the reported element
        // count, goes to FITSImage; a frame no longer than the header gives an empty value.
        const qsizetype header = liveViewHeaderSize(type());
        const qsizetype length = std::min<qsizetype>(array.ulElements, elements.size());
        if (length <= header)
            return {};
        if (auto image = FITSImage::initWithData(elements.mid(header, length - header)))
            return image;
        return {};
    }
    case kNkMAIDCapType_Enum: {
        NkMAIDEnum record{};
        QByteArray elements;
        if (!readElements(*this, object, *info, kNkMAIDDataType_EnumPtr, record, elements, prefix,
                          "kNkMAIDCommand_CapGet kNkMAIDDataType_EnumPtr", "kNkMAIDCommand_CapGetArray"))
            return {};
        if (record.ulType == kNkMAIDArrayType_Unsigned) {
            // `ulValue` is the current index; an index past the last element gives an empty value.
            if (record.ulValue >= record.ulElements)
                return {};
            return reinterpret_cast<const uint32_t *>(elements.constData())[record.ulValue];
        }
        if (record.ulType == kNkMAIDArrayType_PackedString) {
            const std::vector<QString> texts = packedTexts(elements, record.ulElements);
            if (record.ulValue >= texts.size())
                return {};
            return texts[record.ulValue];
        }
        logCap(prefix, *info, QStringLiteral("unsupported enum type %1").arg(record.ulType));
        return {};
    }
    default:
        logCap(prefix, *info, QStringLiteral("unsupported capability type %1").arg(info->ulType));
        return {};
    }
}

bool NikonModule::setCapability(uint32_t capability, const NikonValue &value, NikonObject &object)
{
    std::lock_guard lock(lock_);
    const NkMAIDCapInfo *info = lookUp(capability, object, "setCapability");
    if (!info)
        return false;
    const char *prefix = "NikonModule.setCapability";
    const auto set = [&](uint32_t dataType, NkMAIDParam data, const char *failure) {
        const int32_t result = execSync(&object, kNkMAIDCommand_CapSet, capability, dataType, data);
        if (result == kNkMAIDResult_NoError)
            return true;
        logCap(prefix, *info, failed(failure, result));
        return false;
    };
    switch (info->ulType) {
    case kNkMAIDCapType_Boolean:
        // Values become integers through `integerFrom`, and anything that cannot be converted
        // sends 0, which is false.
        return set(kNkMAIDDataType_Boolean, integerFrom(value).value_or(0) != 0, "kNkMAIDCommand_CapSet kNkMAIDCapType_Boolean");
    case kNkMAIDCapType_Integer:
        // Truncated to 32 bits and passed as the parameter itself, so -1 goes out as 0xFFFFFFFF.
        return set(kNkMAIDDataType_Integer, NkMAIDParam(uint32_t(int32_t(integerFrom(value).value_or(0)))),
                   "kNkMAIDCommand_CapSet kNkMAIDCapType_Integer");
    case kNkMAIDCapType_Unsigned:
        return set(kNkMAIDDataType_Unsigned, NkMAIDParam(uint32_t(integerFrom(value).value_or(0))),
                   "kNkMAIDCommand_CapSet kNkMAIDCapType_Unsigned");
    case kNkMAIDCapType_String: {
        // At most 255 bytes, so the module always finds the terminator.
        NkMAIDString text{};
        const QByteArray bytes = textFrom(value);
        std::memcpy(text.str, bytes.constData(), size_t(std::min<qsizetype>(bytes.size(), sizeof text.str - 1)));
        return set(kNkMAIDDataType_StringPtr, NkMAIDParam(&text), "kNkMAIDCommand_CapSet kNkMAIDCapType_String");
    }
    case kNkMAIDCapType_Enum: {
        NkMAIDEnum record{};
        QByteArray elements;
        // The current record is read for its element list; only `ulValue` changes before the
        // record is sent back.
        if (!readElements(*this, object, *info, kNkMAIDDataType_EnumPtr, record, elements, prefix,
                          "kNkMAIDCommand_CapGet kNkMAIDCapType_Enum", "kNkMAIDCommand_CapGetArray"))
            return false;
        std::optional<uint32_t> index;
        if (record.ulType == kNkMAIDArrayType_PackedString) {
            const std::vector<QString> texts = packedTexts(elements, record.ulElements);
            // The wanted text must match an element exactly.
            const QString wanted = QString::fromLatin1(textFrom(value));
            const auto found = std::find(texts.begin(), texts.end(), wanted);
            if (found != texts.end())
                index = uint32_t(found - texts.begin());
        } else if (record.ulType == kNkMAIDArrayType_Unsigned) {
            const auto *numbers = reinterpret_cast<const uint32_t *>(elements.constData());
            // A value with no integer form searches for 0xFFFFFFFF.
            const auto wanted = uint32_t(integerFrom(value).value_or(-1));
            const auto found = std::find(numbers, numbers + record.ulElements, wanted);
            if (found != numbers + record.ulElements)
                index = uint32_t(found - numbers);
        } else {
            logCap(prefix, *info, QStringLiteral("unsupported enum type %1").arg(record.ulType));
            return false;
        }
        // A value that is not among the elements fails without a log.
        if (!index)
            return false;
        record.ulValue = *index;
        return set(kNkMAIDDataType_EnumPtr, NkMAIDParam(&record), "kNkMAIDCommand_CapSet kNkMAIDCapType_Enum");
    }
    case kNkMAIDCapType_Range: {
        NkMAIDRange range{};
        const int32_t result =
            execSync(&object, kNkMAIDCommand_CapGet, capability, kNkMAIDDataType_RangePtr, NkMAIDParam(&range));
        if (result != kNkMAIDResult_NoError) {
            logCap(prefix, *info, failed("kNkMAIDCommand_CapGet kNkMAIDCapType_Range", result));
            return false;
        }
        // The nearest step, clamped to the range: texts with one decimal lie between steps.
        const double step = rangeStep(range);
        // A value without a real form picks the lower bound.
        const double wanted = realFrom(value).value_or(range.lfLower);
        const double last = range.ulSteps > 0 ? double(range.ulSteps - 1) : 0.0;
        // With a lower bound of 0, an upper bound of 10 and 11 steps, "3.4" rounds to index 3 and
        // value 3.0, while 20 clamps to index 10. A zero step or a NaN picks index 0.
        const double index =
            step != 0.0 && std::isfinite(wanted) ? std::clamp(std::round((wanted - range.lfLower) / step), 0.0, last) : 0.0;
        range.ulValueIndex = uint32_t(index);
        range.lfValue = range.lfLower + range.ulValueIndex * step;
        return set(kNkMAIDDataType_RangePtr, NkMAIDParam(&range), "kNkMAIDCommand_CapSet kNkMAIDCapType_Range");
    }
    default:
        logCap(prefix, *info, QStringLiteral("unsupported capability type %1").arg(info->ulType));
        return false;
    }
}

bool NikonModule::startProcess(uint32_t capability, NikonObject &object)
{
    std::lock_guard lock(lock_);
    const NkMAIDCapInfo *info = lookUp(capability, object, "startProcess");
    if (!info)
        return false;
    uint64_t zeros = 0;
    // BulbEnd is started with a zeroed 8-byte record as range data; every other process is started
    // with no data.
    const bool withRecord = capability == kNkMAIDCapability_BulbEnd;
    const int32_t result =
        execSync(&object, kNkMAIDCommand_CapStart, capability, withRecord ? kNkMAIDDataType_RangePtr : kNkMAIDDataType_Null,
                 withRecord ? NkMAIDParam(&zeros) : 0);
    // Pending and ProcessRunning also count as started.
    if (result == kNkMAIDResult_NoError || result == kNkMAIDResult_Pending || result == kNkMAIDResult_ProcessRunning)
        return true;
    logCap("NikonModule.startProcess", *info, QStringLiteral("kNkMAIDCapOperation_Start failed -> %1").arg(result));
    return false;
}
