#pragma once

// The controls of the stand-in module, exported beside MAIDEntryPoint for tests and demonstrations.
// The client never calls them. The module offers no camera unless QUELTVOR_MAID3_VIRTUAL=1 is set
// when it is opened, or a caller attaches one.

#include "platform/maid3/Maid3.h"

#include <cstdint>

extern "C" {

/// One request as the module received it.
struct StandInCall {
    uint32_t command;
    uint32_t param;
    uint32_t dataType;
    uint32_t objectType; // 0 for a request without an object record
    uint32_t objectID;
    int32_t result;
    uint64_t thread;    // a number per calling thread
    int32_t overlapped; // another thread was inside the entry point at the same time
};

/// Time source of the virtual camera in microseconds; the steady clock unless set.
using StandInClock = int64_t (*)(void *context);

/// Attaches a camera: reported at the next poll, or at once to an enumeration. 0 or a negative result.
int32_t standin_attach(uint32_t id, uint32_t cameraType, const char *name);
int32_t standin_detach(uint32_t id);
/// Sets the current value of a number or text capability from its text ("80", "Bulb", "-0.3").
int32_t standin_set_value(uint32_t id, uint32_t capability, const char *text);
/// Replaces an enumeration: `kind` 2 takes `count` uint32 elements, kind 7 `count` bytes of packed texts.
int32_t standin_set_enum(uint32_t id, uint32_t capability, uint32_t kind, const void *elements, uint32_t count, uint32_t current);
int32_t standin_set_range(uint32_t id, uint32_t capability, double lower, double upper, uint32_t steps, uint32_t current);
/// Changes a capability's type and operation bits; type 0xFFFFFFFF removes it from the table.
int32_t standin_set_capability(uint32_t id, uint32_t capability, uint32_t type, uint32_t operations);
/// The current value as text into `text` (at most `size` bytes with the terminator); enumerations give
/// their current element, ranges their value with "%g".
int32_t standin_value(uint32_t id, uint32_t capability, char *text, uint32_t size);
/// Queues an event for the next poll: for the module object (id 0) or a camera's source.
int32_t standin_queue_event(uint32_t id, uint32_t event, NkMAIDParam data);
/// The next request with this command and parameter answers `result` and does nothing else.
void standin_fail_next(uint32_t command, uint32_t param, int32_t result);
/// The next data object fails to open.
void standin_fail_data_open(void);
/// The next request with this command and parameter waits, before the module carries it out, until
/// `standin_release`: a camera slow to answer. A failure set for it meanwhile is its answer.
void standin_hold_next(uint32_t command, uint32_t param);
/// The number of requests waiting now.
int32_t standin_held(void);
/// Lets every waiting request go on and forgets a hold that no request met yet.
void standin_release(void);
/// What follows the live-view header from now on (`size` bytes, none for a header alone).
void standin_set_live_view(const void *bytes, uint32_t size);
void standin_set_chunk_size(uint32_t bytes);
void standin_set_clock(StandInClock clock, void *context);
/// Shutter time x factor = time from a release to its item.
void standin_set_time_factor(double factor);
/// The bytes and file type of the next items; no bytes returns to a generated JPEG.
void standin_set_file(const void *bytes, uint32_t size, uint32_t fileType);
/// When the last bulb opened and closed on the module's clock (microseconds; -1 when not yet).
void standin_bulb_times(uint32_t id, int64_t *opened, int64_t *closed);
int32_t standin_call_count(void);
int32_t standin_call(int32_t index, StandInCall *call);
void standin_clear_calls(void);
/// Detaches every camera, forgets failures, files and settings: a fresh module.
void standin_reset(void);

} // extern "C"
