// The engine inside the library: its event thread, the handlers the caller
// registered, the start and the channel, and the seam where the network
// transport plugs in.
//
// Every event the library raises, whoever raises it (the transport's threads,
// the test hooks), is queued and handed to the caller on the one event thread
// through the fire-event handler, in the order raised. The caller's thread
// never runs an event: a caller that raised one from inside its own handler
// would otherwise re-enter itself, and listeners that expect one thread would
// see several.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "variant.h"

namespace vomrex::internal {

// The event thread's name, as the process's thread list shows it.
inline constexpr char kEventThreadName[] = "vomrex events";

// The categories of vomrex_handle_event.
inline constexpr std::string_view kEventCategories[] = {
    "event.channel", "event.stream", "event.device", "event.exception",
    "event.custom"};

bool IsEventCategory(std::string_view category);

// Queues `event` for the event thread and takes over one reference to it
// (released once the caller's handler has run, or when the event is
// dropped). Events of a category without a registered handler are dropped.
// VOMREX_ERR_NOT_READY before vomrex_initialize (the event is released).
int32_t RaiseEvent(std::string_view category, vomrex_variant* event);

// The bytes of data frames one stream may have waiting in the event queue.
// A caller whose handler falls behind a server that sends faster loses the
// oldest frames past it, counted, rather than the process its memory.
inline constexpr size_t kQueuedFrameBytesLimit = size_t{8} << 20;

// RaiseEvent for an event that carries a data frame of `stream` holding
// `bytes` bytes: when the stream's frames waiting would pass
// kQueuedFrameBytesLimit, its oldest waiting frames are dropped (this one is
// always queued).
int32_t RaiseDataFrameEvent(std::string_view category,
                            vomrex_variant* event,
                            const std::string& stream,
                            size_t bytes);

// Data frames dropped from the event queue since the library was loaded.
uint64_t DroppedDataFrames();

// What carries a channel to the voice service. The engine checks a call's
// arguments and records the join before it asks the transport; the
// transport answers the call at once (0 when it has taken it on) and reports
// what follows (connected, refused, broken, streams) as events through
// RaiseEvent, from any thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // `parameters`: the join dictionary as the caller gave it; the transport
  // copies what it keeps.
  virtual int32_t Join(const std::string& channel,
                       const vomrex_variant* parameters) = 0;
  virtual int32_t Leave(const std::string& channel) = 0;
};

// Installs the transport the channel calls go to; null leaves the library
// without one, and the channel calls then answer VOMREX_ERR_UNSUPPORTED.
void SetTransport(std::shared_ptr<Transport> transport);

// A text of the start dictionary ("product-id"); empty when it is absent,
// not a text, or the library was not started.
std::string StartSettingText(std::string_view key);

// For vomrex_shutdown: ends the transport (the test transport too) and the
// media leg, then drops pending events (waiting for one being handed out),
// the start and the joins. The registered handlers and the fire-event
// handler stay: the caller registers its handlers once per process.
void StopEngine();

// The last step of vomrex_shutdown: the event thread ends (joined), and
// what is still queued is dropped; the next event starts a thread again.
// From inside a handler it does nothing: the thread is the caller's.
void EndEventThread();

// What the test library (src/test_hooks.cc) reaches; the shipped library
// exports none of it.
// Blocks until every event raised before the call has been handed out or
// dropped; VOMREX_ERR_NOT_ALLOWED on the event thread.
int32_t FlushEvents();
// The next vomrex_startup answers `result` and starts nothing.
void FailNextStartup(int32_t result);
// Copies, one reference for the caller; null when there is none.
vomrex_variant* StartupSettings();
vomrex_variant* RecordedJoinParameters(const char* channel);

}  // namespace vomrex::internal
