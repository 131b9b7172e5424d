// The property store's entry points for the rest of the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "property_paths.h"
#include "variant.h"

namespace vomrex::internal {

// Stores a value as the library itself does (a default device, what the
// start named): the path and the value's type are checked, the path's
// operations are not, so get-only paths can be given values.
int32_t PublishProperty(const char* path, const vomrex_variant* value);

// A copy of the stored value whatever operations the path takes (a set-only
// path included); null when the path is unknown or holds no value.
vomrex_variant* ReadStoredProperty(const char* path);

// Told what the caller did to the registry and to the paths the library acts
// on, after the store has taken it and outside its lock, on the caller's
// thread. The transport, the media leg and the players listen, each to what
// it needs (the defaults do nothing); streams the server announced
// (AddServerStream) are not told.
class StoreListener {
 public:
  virtual ~StoreListener() = default;
  virtual void OnStreamAdded(const std::string& /*id*/) {}
  // "stream.%s.enabled" was set.
  virtual void OnStreamEnabled(const std::string& /*id*/) {}
  // "stream.%s.setting" was set.
  virtual void OnStreamSettings(const std::string& /*id*/) {}
  virtual void OnStreamRemoved(const std::string& /*id*/) {}
  // "device.external.%s.input" was set with `value` (checked already).
  virtual void OnExternalInput(const std::string& /*device*/,
                               const vomrex_variant* /*value*/) {}
  // "channel.%s.session.reconnect" was set to true.
  virtual void OnChannelReconnect(const std::string& /*channel*/) {}
  // A device of `device_class` was added or removed by the caller.
  virtual void OnDeviceAdded(int32_t /*device_class*/,
                             const std::string& /*name*/) {}
  virtual void OnDeviceRemoved(int32_t /*device_class*/,
                               const std::string& /*name*/) {}
  // Any path was set, updated or executed by the caller: `pattern` is the
  // path's row ("device.media-player.%s.setting"), `name` what stood for %s
  // (empty for paths without one), `value` what was given (for an update,
  // the keys given, not the merged dictionary). Told after the specific
  // calls above.
  // Asked before a caller's write of any path is taken (after its type
  // check): anything but VOMREX_OK refuses the write with that code and
  // nothing is stored or told. Asked outside the store's lock.
  virtual int32_t CheckWrite(std::string_view /*pattern*/,
                             const std::string& /*name*/,
                             const vomrex_variant* /*value*/) {
    return 0;
  }
  virtual void OnPropertyWritten(std::string_view /*pattern*/,
                                 const std::string& /*name*/,
                                 const vomrex_variant* /*value*/) {}
};

// Held weakly, in the order added: a listener that is gone is simply not
// told. Adding one twice has no effect.
void AddStoreListener(std::weak_ptr<StoreListener> listener);

// The caller's own streams, in the order they were added.
std::vector<std::string> LocalStreamIds();
// Whether a stream of that id is there: one of the caller's or one the
// server announced and the client took.
bool StreamKnown(std::string_view id);
// A copy of the settings a stream was added with (null when none were given
// or the stream is not there).
vomrex_variant* StreamSettings(std::string_view id);

// The streams a server may have announced at a time: as many as a session
// takes of the caller's.
inline constexpr size_t kServerStreamLimit = 16;

// Enters a stream the server announced, so that its paths resolve
// ("stream.%s.output" of a receive stream). VOMREX_ERR_EXISTS when a stream
// of that id is there already; VOMREX_ERR_NOT_ALLOWED past
// kServerStreamLimit.
int32_t AddServerStream(const std::string& session,
                        const std::string& id,
                        vomrex_variant* settings_taken);
// Drops a stream the server announced; the caller's own are left alone.
void RemoveServerStream(const std::string& id);

// Drops every value stored for `name` in paths of `owner` (a camera that
// went: its sub-type, preview and setting).
void ForgetNamedValues(NameOwner owner, const std::string& name);

}  // namespace vomrex::internal
