// A private connection to a message bus for the desktop monitors: blocking
// method calls with a time-out, and the signals of chosen match rules handed
// to one handler on the bus library's own thread. Needs no main loop of any
// kind, so it serves code that runs on the base library's loopers.
//
// Shared by the desktop monitors of both libraries; callers include GIO
// themselves.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kevda::desktop {

// Owns one reference of a GVariant.
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct BusSignal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  GVariantPtr body;  // a tuple; an empty tuple when the signal has no body
};

class BusLink {
 public:
  // Called on the bus library's thread while the link is open. It must
  // return quickly (post the work elsewhere) and must not close the link.
  using SignalHandler = std::function<void(const BusSignal&)>;

  // Connects to `address`; empty means the system bus of this machine (as
  // its environment names it). Null with `error` set when that fails.
  static std::unique_ptr<BusLink> Open(const std::string& address,
                                       std::string* error);

  // Removes the match rules and closes the connection. Once it returns the
  // handler is not called again.
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // A blocking method call, waiting at most `timeout_ms`. `params` is
  // consumed when floating. On failure: null, the error's D-Bus name (empty
  // when it has none) in `error_name` and its text in `error`.
  GVariantPtr Call(const char* destination,
                   const char* path,
                   const char* interface,
                   const char* method,
                   GVariant* params,
                   int timeout_ms,
                   std::string* error_name,
                   std::string* error);

  // One property through org.freedesktop.DBus.Properties; null on failure.
  GVariantPtr GetProperty(const char* destination,
                          const char* path,
                          const char* interface,
                          const char* name,
                          int timeout_ms,
                          std::string* error);
  bool SetProperty(const char* destination,
                   const char* path,
                   const char* interface,
                   const char* name,
                   GVariant* value,
                   int timeout_ms,
                   std::string* error);

  // Asks the bus for the signals of `rule` (kept until the link closes).
  bool AddMatch(const std::string& rule, int timeout_ms, std::string* error);

  void SetSignalHandler(SignalHandler handler);

 private:
  struct Core;
  BusLink() = default;

  GDBusConnection* connection_ = nullptr;
  std::shared_ptr<Core> core_;
  uint64_t core_id_ = 0;
  guint filter_id_ = 0;
  std::vector<std::string> rules_;
};

}  // namespace kevda::desktop
