/*
 * Declares, with C linkage, the integer and handle types, fixed-size records, callback signatures,
 * numeric codes and entry points the camera driver uses to reach the SDK. Every call returns an
 * EdsError, where zero is EDS_ERR_OK, except EdsRelease, which returns a count. Results come back
 * through pointers and records the caller provides, so the caller owns that storage. References
 * handed out by the SDK carry counts and each must be given back with EdsRelease.
 */
#pragma once

// The camera SDK functions, records and constants the Canon driver calls, under their published
// names. On Linux they are served by our own stand-in (VirtualEdsdk.h), which offers no camera
// unless QUELTVOR_EDSDK_BACKEND=virtual is set or a test attaches one.

#include <cstdint>

extern "C" {

typedef uint32_t EdsError;
typedef uint32_t EdsUInt32;
typedef int32_t EdsInt32;
typedef uint64_t EdsUInt64;
typedef int32_t EdsBool;
typedef char EdsChar;
typedef void EdsVoid;

// Every reference kind is this one pointer type, so passing a list where a camera is expected
// compiles; the implementation checks the kind at run time and answers EDS_ERR_INVALID_HANDLE for
// the wrong one.
typedef struct __EdsObject *EdsBaseRef;
typedef EdsBaseRef EdsCameraListRef;
typedef EdsBaseRef EdsCameraRef;
typedef EdsBaseRef EdsStreamRef;
typedef EdsBaseRef EdsEvfImageRef;
typedef EdsBaseRef EdsDirectoryItemRef;

// Property IDs, commands and event codes are all 32-bit unsigned values, so only the names below
// keep one group apart from another.
typedef EdsUInt32 EdsPropertyID;
typedef EdsUInt32 EdsCameraCommand;
typedef EdsUInt32 EdsCameraStatusCommand;
typedef EdsUInt32 EdsPropertyEvent;
typedef EdsUInt32 EdsObjectEvent;
typedef EdsUInt32 EdsStateEvent;

// Length of every name buffer below; writers copy at most EDS_MAX_NAME - 1 characters into a
// zeroed record, so the text always ends in a null.
enum : EdsUInt32 { EDS_MAX_NAME = 256 };

typedef struct {
    EdsChar szPortName[EDS_MAX_NAME];
    EdsChar szDeviceDescription[EDS_MAX_NAME];
    EdsUInt32 deviceSubType;
    EdsUInt32 reserved;
} EdsDeviceInfo;

// Allowed values of one property: only the first numElements entries of propDesc are filled, and
// the count is capped at 128, so any further values are lost.
typedef struct {
    EdsInt32 form;
    EdsInt32 access;
    EdsInt32 numElements;
    EdsInt32 propDesc[128];
} EdsPropertyDesc;

// One file the camera offers for transfer; size is in bytes and szFileName is a Latin-1 copy of
// its name.
typedef struct {
    EdsUInt64 size;
    EdsBool isFolder;
    EdsUInt32 groupID;
    EdsUInt32 option;
    EdsChar szFileName[EDS_MAX_NAME];
    EdsUInt32 format;
    EdsUInt32 dateTime;
} EdsDirectoryItemInfo;

// Passed by value to EdsSetCapacity; the implementation hands the three fields to the camera
// back-end unchanged.
typedef struct {
    EdsInt32 numberOfFreeClusters;
    EdsInt32 bytesPerSector;
    EdsBool reset;
} EdsCapacity;

// Handlers are plain C function pointers; the context given at registration comes back with every
// call, and is stored as null when the handler is removed.
typedef EdsError (*EdsCameraAddedHandler)(EdsVoid *inContext);
typedef EdsError (*EdsStateEventHandler)(EdsStateEvent inEvent, EdsUInt32 inEventData, EdsVoid *inContext);
typedef EdsError (*EdsPropertyEventHandler)(EdsPropertyEvent inEvent, EdsPropertyID inPropertyID, EdsUInt32 inParam,
                                            EdsVoid *inContext);
typedef EdsError (*EdsObjectEventHandler)(EdsObjectEvent inEvent, EdsBaseRef inRef, EdsVoid *inContext);

enum : EdsError {
    EDS_ERR_OK = 0x00000000,
    EDS_ERR_INTERNAL_ERROR = 0x00000002,
    EDS_ERR_NOT_SUPPORTED = 0x00000007,
    EDS_ERR_DEVICE_NOT_FOUND = 0x00000080,
    EDS_ERR_DEVICE_BUSY = 0x00000081,
    EDS_ERR_INVALID_PARAMETER = 0x00000060,
    EDS_ERR_INVALID_HANDLE = 0x00000061,
    EDS_ERR_INVALID_POINTER = 0x00000062,
    EDS_ERR_PROPERTIES_UNAVAILABLE = 0x00000050,
    EDS_ERR_SESSION_NOT_OPEN = 0x00002003,
    EDS_ERR_OBJECT_NOTREADY = 0x0000A102,
};

enum : EdsPropertyID {
    kEdsPropID_BatteryLevel = 0x08,
    kEdsPropID_SaveTo = 0x0B,
    kEdsPropID_ImageQuality = 0x100,
    kEdsPropID_WhiteBalance = 0x106,
    kEdsPropID_ISOSpeed = 0x402,
    kEdsPropID_MeteringMode = 0x403,
    kEdsPropID_AFMode = 0x404,
    kEdsPropID_Av = 0x405,
    kEdsPropID_Tv = 0x406,
    kEdsPropID_ExposureCompensation = 0x407,
    kEdsPropID_AEModeSelect = 0x436,
    kEdsPropID_Evf_OutputDevice = 0x500,
    kEdsPropID_Evf_Mode = 0x501,
    kEdsPropID_Evf_Zoom = 0x507,
};

// Property values, each group matching by prefix the property ID of the same name; they travel
// through EdsSetPropertyData as a 4-byte value.
enum : EdsUInt32 {
    kEdsSaveTo_Camera = 1,
    kEdsSaveTo_Host = 2,
    kEdsEvfOutputDevice_TFT = 1,
    kEdsEvfOutputDevice_PC = 2,
    kEdsEvfZoom_Fit = 1,
    kEdsEvfZoom_x5 = 5,
};

enum : EdsCameraCommand {
    kEdsCameraCommand_TakePicture = 0x00,
    kEdsCameraCommand_BulbStart = 0x02,
    kEdsCameraCommand_BulbEnd = 0x03,
    kEdsCameraCommand_PressShutterButton = 0x04,
};

// Parameters for kEdsCameraCommand_PressShutterButton, signed because EdsSendCommand takes an
// EdsInt32 parameter.
enum : EdsInt32 {
    kEdsCameraCommand_ShutterButton_OFF = 0x00,
    kEdsCameraCommand_ShutterButton_Completely = 0x03,
};

enum : EdsCameraStatusCommand {
    kEdsCameraStatusCommand_UILock = 0x00,
    kEdsCameraStatusCommand_UIUnLock = 0x01,
};

// The implementation only logs the event code given at registration, so one handler per kind is
// kept for each camera whatever code is passed.
enum : EdsUInt32 {
    kEdsPropertyEvent_All = 0x100,
    kEdsPropertyEvent_PropertyChanged = 0x101,
    kEdsObjectEvent_All = 0x200,
    kEdsObjectEvent_DirItemRequestTransfer = 0x208,
    kEdsStateEvent_All = 0x300,
    kEdsStateEvent_Shutdown = 0x301,
};

EdsError EdsInitializeSDK();
EdsError EdsGetCameraList(EdsCameraListRef *outCameraListRef);
EdsError EdsGetChildCount(EdsBaseRef inRef, EdsUInt32 *outCount);
EdsError EdsGetChildAtIndex(EdsBaseRef inRef, EdsInt32 inIndex, EdsBaseRef *outRef);
EdsError EdsGetDeviceInfo(EdsCameraRef inCameraRef, EdsDeviceInfo *outDeviceInfo);
EdsError EdsOpenSession(EdsCameraRef inCameraRef);
EdsError EdsCloseSession(EdsCameraRef inCameraRef);
EdsError EdsGetPropertyDesc(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsPropertyDesc *outPropertyDesc);
// Property data moves as raw bytes; the implementation accepts only an inPropertySize of
// sizeof(EdsUInt32) and otherwise returns EDS_ERR_INVALID_PARAMETER.
EdsError EdsGetPropertyData(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsInt32 inParam, EdsUInt32 inPropertySize,
                            EdsVoid *outPropertyData);
EdsError EdsSetPropertyData(EdsBaseRef inRef, EdsPropertyID inPropertyID, EdsInt32 inParam, EdsUInt32 inPropertySize,
                            const EdsVoid *inPropertyData);
EdsError EdsSendCommand(EdsCameraRef inCameraRef, EdsCameraCommand inCommand, EdsInt32 inParam);
EdsError EdsSendStatusCommand(EdsCameraRef inCameraRef, EdsCameraStatusCommand inStatusCommand, EdsInt32 inParam);
EdsError EdsSetCapacity(EdsCameraRef inCameraRef, EdsCapacity inCapacity);
EdsError EdsSetCameraAddedHandler(EdsCameraAddedHandler inCameraAddedHandler, EdsVoid *inContext);
EdsError EdsSetCameraStateEventHandler(EdsCameraRef inCameraRef, EdsStateEvent inEvent, EdsStateEventHandler inStateEventHandler,
                                       EdsVoid *inContext);
EdsError EdsSetPropertyEventHandler(EdsCameraRef inCameraRef, EdsPropertyEvent inEvent,
                                    EdsPropertyEventHandler inPropertyEventHandler, EdsVoid *inContext);
EdsError EdsSetObjectEventHandler(EdsCameraRef inCameraRef, EdsObjectEvent inEvent, EdsObjectEventHandler inObjectEventHandler,
                                  EdsVoid *inContext);
EdsError EdsGetDirectoryItemInfo(EdsDirectoryItemRef inDirItemRef, EdsDirectoryItemInfo *outDirItemInfo);
// A memory stream starts empty and collects downloaded bytes; read them with EdsGetPointer and
// EdsGetLength.
EdsError EdsCreateMemoryStream(EdsUInt64 inBufferSize, EdsStreamRef *outStream);
// EdsDownload appends to the stream, and EdsDownloadComplete does not release the item; the caller
// still releases it.
EdsError EdsDownload(EdsDirectoryItemRef inDirItemRef, EdsUInt64 inReadSize, EdsStreamRef outStream);
EdsError EdsDownloadComplete(EdsDirectoryItemRef inDirItemRef);
EdsError EdsGetPointer(EdsStreamRef inStream, EdsVoid **outPointer);
EdsError EdsGetLength(EdsStreamRef inStream, EdsUInt64 *outLength);
// The image reference holds a reference on its stream, so the stream's bytes stay reachable until
// both are released.
EdsError EdsCreateEvfImageRef(EdsStreamRef inStreamRef, EdsEvfImageRef *outEvfImageRef);
EdsError EdsDownloadEvfImage(EdsCameraRef inCameraRef, EdsEvfImageRef inEvfImageRef);
/// Drops one reference; the count left, or 0xFFFFFFFF for a reference that is not valid.
EdsUInt32 EdsRelease(EdsBaseRef inRef);

} // extern "C"
