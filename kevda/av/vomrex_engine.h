// The start of the audio/video library for the whole process, the handler
// through which the library hands out every event, and the two settings the
// call media service changes later (the library's log file, its tracer
// fields).
//
// StartUp, ShutDown and the setters keep no state; they run on the caller's
// thread (the media service's, kevda's main looper). FireVomrexEvent runs on
// the library's event thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vomrex/vomrex.h"

namespace kevda::av {

// Initialises the library, registers the media event manager's handlers
// (before the start, so that no event of the start is missed), starts the
// library with the start dictionary and sets its fixed preferences, those
// whatever the start answered. Returns vomrex_startup's result. Call it once
// per process.
int StartUp();

// Stops the library at kevda's stop (the media service's uninit): its
// channels, media sessions and sound devices end, nothing of it runs any
// more (no attempt to reach the sound server follows) and the events it had
// not handed out are dropped. The handlers StartUp registered stay with the
// library, so that a later StartUp starts it again.
void ShutDown();

// The library's log file as StartUp names it: the logger's directory,
// "/vomrex_", the logger's file name for `seconds` (Beijing time) and
// ".dwelp".
std::string VomrexLogPathFor(int64_t seconds);

// Sets "logger.log-path"; the library's result.
int SetEngineLogPath(const std::string& path);

// Updates "preference.tracer-reporter.setting" with {"insight-basics": the
// fields as strings, in key order} ({"insight-basics": 0} for no fields);
// true when the library accepted it.
bool SetVomrexTracerReporterSetting(
    const std::map<std::string, std::string>& fields);

// The fire-event handler: calls callback(user_data, event) and returns 0.
// The event stays the library's.
int32_t FireVomrexEvent(vomrex_event_callback_t callback,
                        vomrex_variant_t* event,
                        void* user_data);

}  // namespace kevda::av
