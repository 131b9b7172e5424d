// Custom frame filters: functions of the caller that see every data frame a
// stream receives, before the stream's devices get it.
//
// A filter is added to "channel.<channel>.<stream>.filters" under a name of
// its own. Both names come from outside and may hold dots, so a path is
// never split at its dots: it is read as "channel." + a channel the caller
// has joined + "." + the stream + ".filters". A path that two joined
// channels would read ("channel.a.b.c.filters" with "a" and "a.b" joined)
// is refused; a filter remembers the channel it was added for, so a channel
// joined later does not take over its frames. The stream need not be there
// yet: a receive stream the server announces later has its frames filtered
// from the first one on.
//
// Threads. The filters run on one library thread of their own, never on the
// network thread (a slow filter must not hold up the connection's pings),
// one frame at a time in the order the frames arrived, each frame through
// the path's filters in the order they were added; what follows a frame (its
// devices) runs on that thread after them, so a device never gets a frame
// before the filters have seen it, nor ahead of an earlier one. The queue
// in front of the thread is bounded: past the bound a frame is dropped,
// counted and logged. Add and remove may be called on any thread, the filter
// thread included.
//
// Removal. Once RemoveFilter has returned, no call of that filter runs or
// starts. Called from inside a filter (on the filter thread), it does not
// wait: the call under way is then the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "variant.h"

namespace vomrex::internal {

// The filter thread's name, as the process's thread list shows it.
inline constexpr char kFilterThreadName[] = "vomrex filters";

// The path of a stream's filters.
std::string FilterPath(std::string_view channel, std::string_view stream);

// Whether the caller has joined a channel of this name (its join is
// recorded); read while a path is matched.
using ChannelKnown = std::function<bool(const std::string& channel)>;

// vomrex_add_custom_filter. Settings (a dictionary, or null for the
// defaults): "media-type" int32, 3 (data frames; another type would never
// be called, and is VOMREX_ERR_UNSUPPORTED), "realloc-frame" bool (every
// call gets a frame of its own, so either value is served); other keys are
// ignored. Results: VOMREX_ERR_INVALID_ARGUMENT for a null or empty name or
// path or a null callback, VOMREX_ERR_UNKNOWN_PATH for a path not of the
// form above, VOMREX_ERR_NOT_FOUND when no joined channel begins it,
// VOMREX_ERR_AMBIGUOUS_NAME when two do, VOMREX_ERR_TYPE_MISMATCH for
// settings that are no dictionary or a key of another type,
// VOMREX_ERR_EXISTS for a name the path has already.
int32_t AddFilter(const char* path,
                  const char* name,
                  vomrex_filter_callback_t callback,
                  void* user_data,
                  const vomrex_variant* settings,
                  const ChannelKnown& channel_known);

// vomrex_remove_filter: VOMREX_ERR_INVALID_ARGUMENT, VOMREX_ERR_UNKNOWN_PATH
// as for AddFilter, VOMREX_ERR_NOT_FOUND when the path has no filter of
// that name.
int32_t RemoveFilter(const char* path, const char* name);

// What happens to a frame after its filters: given the payload, on the
// filter thread.
using AfterFilters = std::function<void(std::string_view payload)>;

// A data frame of `stream` that the transport received on `channel` (the
// network thread). When the stream has filters, or frames of it are still
// on their way through the filter thread, the frame joins the queue (a copy
// of the payload and of `then`) and the answer is true, also when the queue
// was full and the frame dropped. False: nothing to do here, and the caller
// hands the frame on itself.
bool QueueForFilters(const std::string& channel,
                     const std::string& stream,
                     std::string_view payload,
                     const AfterFilters& then);

// The bound of the queue in front of the filter thread. A frame is always
// taken into an empty queue, whatever its size.
struct FilterQueueLimits {
  size_t frames = 1024;
  size_t bytes = size_t{64} << 20;
};
// Takes effect for the frames queued from now on (tests make it small).
void SetFilterQueueLimits(const FilterQueueLimits& limits);

// Frames dropped at a full queue since the process started.
uint64_t DroppedFilterFrames();

// Waits until the queue is empty and the filter thread idle. False, without
// waiting, on the filter thread itself.
bool FlushFilters();

// How many filters the path has (for tests, which watch a removal).
size_t FilterCount(std::string_view path);

// For vomrex_shutdown: drops every filter (waiting for a call under way)
// and every queued frame (what would have followed it is not run), restores
// the default queue limits and ends the filter thread (joined; the next
// filter starts one again). Called from inside a filter, the thread stays
// until the next reset: it is the one running the caller.
void ResetFilters();

}  // namespace vomrex::internal
