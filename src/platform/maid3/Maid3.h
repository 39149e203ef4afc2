#pragma once

// The MAID3 module interface as the Nikon camera client and the stand-in module both use it: the
// requests, data types, capabilities, events and results that the client sends or expects, and the
// records exchanged with a module, laid out for a 64-bit system.

#include <cstddef>
#include <cstdint>

extern "C" {

/// A pointer-sized request argument: a number or the address of a record.
using NkMAIDParam = std::uintptr_t;

enum : uint32_t {
    kNkMAIDCommand_Async = 0, // one poll: the module does pending work and delivers its events
    kNkMAIDCommand_Open = 1,
    kNkMAIDCommand_Close = 2,
    kNkMAIDCommand_GetCapCount = 3,
    kNkMAIDCommand_GetCapInfo = 4,
    kNkMAIDCommand_CapStart = 5,
    kNkMAIDCommand_CapSet = 6,
    kNkMAIDCommand_CapGet = 7,
    kNkMAIDCommand_CapGetArray = 9,
    kNkMAIDCommand_EnumChildren = 13,
};

enum : uint32_t {
    kNkMAIDDataType_Null = 0,
    kNkMAIDDataType_Boolean = 1,
    kNkMAIDDataType_Integer = 2,
    kNkMAIDDataType_Unsigned = 3,
    kNkMAIDDataType_BooleanPtr = 4,
    kNkMAIDDataType_IntegerPtr = 5,
    kNkMAIDDataType_UnsignedPtr = 6,
    kNkMAIDDataType_StringPtr = 11,
    kNkMAIDDataType_CallbackPtr = 13,
    kNkMAIDDataType_RangePtr = 14,
    kNkMAIDDataType_ArrayPtr = 15,
    kNkMAIDDataType_EnumPtr = 16,
    kNkMAIDDataType_ObjectPtr = 17,
    kNkMAIDDataType_CapInfoPtr = 18,
};

enum : uint32_t {
    kNkMAIDCapType_Process = 0,
    kNkMAIDCapType_Boolean = 1,
    kNkMAIDCapType_Integer = 2,
    kNkMAIDCapType_Unsigned = 3,
    kNkMAIDCapType_String = 8,
    kNkMAIDCapType_Callback = 9,
    kNkMAIDCapType_Array = 11,
    kNkMAIDCapType_Enum = 12,
    kNkMAIDCapType_Range = 13,
};

/// Element kinds of enumerations and arrays.
enum : uint32_t {
    kNkMAIDArrayType_Unsigned = 2,
    kNkMAIDArrayType_PackedString = 7,
};

/// Operation bits of a capability.
enum : uint32_t {
    kNkMAIDCapOperation_Start = 1,
    kNkMAIDCapOperation_Get = 2,
    kNkMAIDCapOperation_Set = 4,
    kNkMAIDCapOperation_GetArray = 8,
};

enum : uint32_t {
    kNkMAIDObjectType_Module = 1,
    kNkMAIDObjectType_Source = 2,
    kNkMAIDObjectType_Item = 3,
    kNkMAIDObjectType_DataObj = 4,
};

enum : uint32_t {
    kNkMAIDCapability_EventProc = 3,
    kNkMAIDCapability_DataProc = 4,
    kNkMAIDCapability_Name = 9,
    kNkMAIDCapability_Acquire = 20,
    kNkMAIDCapability_BatteryLevel = 49,
    kNkMAIDCapability_BulbStart = 0x11,
    kNkMAIDCapability_ImageQuality = 0x8110,
    kNkMAIDCapability_ExposureMode = 0x8111,
    kNkMAIDCapability_ShutterSpeed = 0x8112,
    kNkMAIDCapability_Aperture = 0x8113,
    kNkMAIDCapability_FlexibleProgram = 0x8114,
    kNkMAIDCapability_ExposureCompensation = 0x8115,
    kNkMAIDCapability_Metering = 0x8116,
    kNkMAIDCapability_Sensitivity = 0x8117,
    kNkMAIDCapability_WhiteBalance = 0x8118,
    kNkMAIDCapability_FocusMode = 0x8120,
    kNkMAIDCapability_BulbMode = 0x8141,
    kNkMAIDCapability_ImageSize = 0x8157,
    kNkMAIDCapability_CameraType = 0x81D7,
    kNkMAIDCapability_Release = 0x8225,
    kNkMAIDCapability_LiveViewStatus = 0x823E,
    kNkMAIDCapability_LiveViewZoom = 0x823F,
    kNkMAIDCapability_DiscardItem = 0x8243,
    kNkMAIDCapability_CurrentItem = 0x8244,
    kNkMAIDCapability_LiveViewImage = 0x8247,
    kNkMAIDCapability_LiveViewProhibit = 0x825E,
    kNkMAIDCapability_ReleaseMode = 0x8305,
    kNkMAIDCapability_BulbEnd = 0x8318,
};

enum : uint32_t {
    kNkMAIDEvent_AddChild = 0,
    kNkMAIDEvent_RemoveChild = 1,
    kNkMAIDEvent_CapChange = 4,
    kNkMAIDEvent_OrphanedChildren = 5,
    kNkMAIDEvent_CapChangeValueOnly = 6,
};

enum : int32_t {
    kNkMAIDResult_NoError = 0,
    kNkMAIDResult_Pending = 1,
    kNkMAIDResult_ProcessRunning = 164,
    kNkMAIDResult_OutOfMemory = -118,
    kNkMAIDResult_BufferSize = -119,
    kNkMAIDResult_NotSupported = -120,
    kNkMAIDResult_UnexpectedDataType = -121,
    kNkMAIDResult_ValueOutOfBounds = -122,
    kNkMAIDResult_InvalidObject = -123,
    kNkMAIDResult_DeviceBusy = -124,
};

/// Bit of NkMAIDFileInfo::ulType: the call carries file data.
constexpr uint32_t kNkMAIDDataObjType_File = 0x10;

/// File types of NkMAIDFileInfo::ulFileDataType.
enum : uint32_t {
    kNkMAIDFileDataType_JPEG = 1,
    kNkMAIDFileDataType_TIFF = 2,
    kNkMAIDFileDataType_NIKON = 4,
    kNkMAIDFileDataType_NDF = 257,
};

struct NkMAIDObject {
    uint32_t ulType;
    uint32_t ulID;
    void *refClient;
    void *refModule;
};

struct NkMAIDCapInfo {
    uint32_t ulID;
    uint32_t ulType;
    uint32_t ulVisibility;
    uint32_t ulOperations;
    char szDescription[256];
};

struct NkMAIDEnum {
    uint32_t ulType;
    uint32_t ulElements;
    uint32_t ulValue;
    uint32_t ulDefault;
    int16_t wPhysicalBytes;
    void *pData;
};

struct NkMAIDRange {
    double lfValue;
    double lfDefault;
    uint32_t ulValueIndex;
    uint32_t ulDefaultIndex;
    double lfLower;
    double lfUpper;
    uint32_t ulSteps;
};

struct NkMAIDArray {
    uint32_t ulType;
    uint32_t ulElements;
    uint32_t ulDimSize1;
    uint32_t ulDimSize2;
    uint32_t ulDimSize3;
    uint16_t wPhysicalBytes;
    uint16_t wLogicalBits;
    void *pData;
};

struct NkMAIDString {
    char str[256];
};

struct NkMAIDFileInfo {
    uint32_t ulType;
    uint32_t ulFileDataType;
    uint32_t ulTotalLength;
    uint32_t ulStart;
    uint32_t ulLength;
};

/// Event procedure: (reference of its callback record, event number, event data).
using NkMAIDEventProc = void (*)(NkMAIDParam ref, uint32_t event, NkMAIDParam data);
/// Data procedure: (reference, file information record, chunk bytes) -> 0 to go on, else a result.
using NkMAIDDataProc = int32_t (*)(NkMAIDParam ref, void *info, void *data);
/// Completion procedure of an asynchronous request.
using NkMAIDCompletionProc = void (*)(NkMAIDObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data,
                                      NkMAIDParam ref, int32_t result);

/// The callback record installed through kNkMAIDCapability_EventProc or _DataProc.
struct NkMAIDCallback {
    void (*pProc)();
    NkMAIDParam refProc;
};

/// The one function every module exports, under the name "MAIDEntryPoint".
using NkMAIDEntryPoint = int32_t (*)(NkMAIDObject *object, uint32_t command, uint32_t param, uint32_t dataType, NkMAIDParam data,
                                     NkMAIDCompletionProc completion, NkMAIDParam completionRef);

} // extern "C"

static_assert(sizeof(void *) == 8, "the module records are laid out for a 64-bit system");
static_assert(sizeof(NkMAIDObject) == 24);
static_assert(sizeof(NkMAIDCapInfo) == 272);
static_assert(sizeof(NkMAIDEnum) == 32 && offsetof(NkMAIDEnum, pData) == 24);
static_assert(sizeof(NkMAIDRange) == 48 && offsetof(NkMAIDRange, ulSteps) == 40);
static_assert(sizeof(NkMAIDArray) == 32 && offsetof(NkMAIDArray, pData) == 24);
static_assert(sizeof(NkMAIDString) == 256);
static_assert(sizeof(NkMAIDFileInfo) == 20 && offsetof(NkMAIDFileInfo, ulLength) == 16);
static_assert(sizeof(NkMAIDCallback) == 16);
