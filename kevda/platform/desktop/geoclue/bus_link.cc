/*
 * Wraps a private GIO connection to a message bus: blocking calls go out on it directly, while
 * signals come in through a filter on the bus library's thread. Open registers a shared Core under
 * a number and installs the filter, which turns the number back into the Core and runs its handler
 * under the Core's lock. The destructor silences the handler before it touches the connection.
 * Signals that arrive with no handler set are dropped, so set one before adding a match.
 */
#include "kevda/platform/desktop/geoclue/bus_link.h"

#include <map>
#include <mutex>
#include <utility>

namespace kevda::desktop {

// What the bus thread reaches through a filter: the handler under a lock of
// its own, so that closing the link can wait for a running call and then
// make sure no further call happens.
struct BusLink::Core {
  std::mutex mutex;
  SignalHandler handler;
};

namespace {

// The filter's user data is only a number looked up here: the bus library
// may still run a filter shortly after it was removed, and a number cannot
// dangle.
std::mutex g_cores_mutex;
// Numbers are not reused, so a late filter run finds no entry instead of another link's Core.
uint64_t g_next_core_id = 1;

// Never destroyed, so the bus thread can still look here while the process exits. The values are
// void because Core is private to BusLink and cannot be named at this scope.
std::map<uint64_t, std::weak_ptr<void>>& Cores() {
  static auto* cores = new std::map<uint64_t, std::weak_ptr<void>>;
  return *cores;
}

std::string Text(const gchar* s) {
  return s != nullptr ? std::string(s) : std::string();
}

// Consumes `e`. The name is read before the prefix is stripped:
// "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: refused" gives first that D-Bus name, then
// the text "refused". A local time-out has no remote name and leaves `error_name` empty.
void SetError(GError* e, std::string* error_name, std::string* error) {
  if (e == nullptr)
    return;
  if (error_name != nullptr) {
    gchar* remote = g_dbus_error_get_remote_error(e);
    *error_name = Text(remote);
    g_free(remote);
  }
  if (error != nullptr) {
    g_dbus_error_strip_remote_error(e);
    *error = Text(e->message);
  }
  g_error_free(e);
}

}  // namespace

std::unique_ptr<BusLink> BusLink::Open(const std::string& address,
                                       std::string* error) {
  GError* e = nullptr;
  std::string where = address;
  if (where.empty()) {
    gchar* system =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
    if (system == nullptr) {
      SetError(e, nullptr, error);
      return nullptr;
    }
    where = system;
    g_free(system);
  }
  // Not the connection that g_bus_get_sync shares across the process, so the destructor can close
  // it without cutting off other users.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(
          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (connection == nullptr) {
    SetError(e, nullptr, error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  std::unique_ptr<BusLink> link(new BusLink());
  link->connection_ = connection;
  link->core_ = std::make_shared<Core>();
  {
    std::lock_guard<std::mutex> lock(g_cores_mutex);
    link->core_id_ = g_next_core_id++;
    Cores()[link->core_id_] = link->core_;
  }
  auto filter = [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                   gpointer user_data) -> GDBusMessage* {
    // Method replies pass through here too and must be returned, or blocking calls would not get
    // their answers.
    if (!incoming || g_dbus_message_get_message_type(message) !=
                         G_DBUS_MESSAGE_TYPE_SIGNAL) {
      return message;
    }
    std::shared_ptr<Core> core;
    {
      std::lock_guard<std::mutex> lock(g_cores_mutex);
      auto it = Cores().find(reinterpret_cast<uintptr_t>(user_data));
      if (it != Cores().end()) {
        // The strong reference keeps the Core alive through the call even if the link goes
        // meanwhile. g_cores_mutex is released before the handler runs, so a slow handler does not
        // hold up other links.
        core = std::static_pointer_cast<Core>(it->second.lock());
      }
    }
    if (!core)
      return message;
    BusSignal signal;
    signal.sender = Text(g_dbus_message_get_sender(message));
    signal.path = Text(g_dbus_message_get_path(message));
    signal.interface = Text(g_dbus_message_get_interface(message));
    signal.member = Text(g_dbus_message_get_member(message));
    GVariant* body = g_dbus_message_get_body(message);
    // The message owns its body, so a reference is taken; the new empty tuple is floating and is
    // sunk instead.
    signal.body.reset(body != nullptr
                          ? g_variant_ref(body)
                          : g_variant_ref_sink(g_variant_new("()")));
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->handler)
      core->handler(signal);
    return message;
  };
  link->filter_id_ = g_dbus_connection_add_filter(
      connection, filter,
      reinterpret_cast<gpointer>(static_cast<uintptr_t>(link->core_id_)),
      nullptr);
  return link;
}

BusLink::~BusLink() {
  {
    // Waits for a running handler, so a handler that destroyed its own link would wait for itself.
    // A filter already past the lookup then finds the handler empty.
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->handler = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_cores_mutex);
    Cores().erase(core_id_);
  }
  g_dbus_connection_remove_filter(connection_, filter_id_);
  if (!g_dbus_connection_is_closed(connection_)) {
    // Failures are ignored, but each rule may block for up to 2000 ms.
    for (const auto& rule : rules_) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "RemoveMatch",
          g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          2000, nullptr, nullptr);
      if (reply != nullptr)
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  }
  g_object_unref(connection_);
}

GVariantPtr BusLink::Call(const char* destination,
                          const char* path,
                          const char* interface,
                          const char* method,
                          GVariant* params,
                          int timeout_ms,
                          std::string* error_name,
                          std::string* error) {
  GError* e = nullptr;
  // Services such as the location service are started by the bus on their
  // first call, so auto-start stays on.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, destination, path, interface, method, params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &e);
  if (reply == nullptr) {
    SetError(e, error_name, error);
  }
  return GVariantPtr(reply);
}

GVariantPtr BusLink::GetProperty(const char* destination,
                                 const char* path,
                                 const char* interface,
                                 const char* name,
                                 int timeout_ms,
                                 std::string* error) {
  GVariantPtr reply =
      Call(destination, path, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", interface, name), timeout_ms, nullptr, error);
  if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(v)"))) {
    if (reply && error != nullptr)
      *error = "unexpected reply";
    return nullptr;
  }
  GVariant* value = nullptr;
  // Unwraps the variant into a reference of its own, which outlives `reply`: (<uint32 8>,) yields
  // a plain uint32 8.
  g_variant_get(reply.get(), "(v)", &value);
  return GVariantPtr(value);
}

bool BusLink::SetProperty(const char* destination,
                          const char* path,
                          const char* interface,
                          const char* name,
                          GVariant* value,
                          int timeout_ms,
                          std::string* error) {
  // Set answers with an empty tuple, so a non-null reply means success. A floating `value` is
  // consumed.
  return Call(destination, path, "org.freedesktop.DBus.Properties", "Set",
              g_variant_new("(ssv)", interface, name, value), timeout_ms,
              nullptr, error) != nullptr;
}

bool BusLink::AddMatch(const std::string& rule,
                       int timeout_ms,
                       std::string* error) {
  if (!Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "AddMatch",
            g_variant_new("(s)", rule.c_str()), timeout_ms, nullptr, error)) {
    return false;
  }
  // Kept only once the bus has accepted it, so the destructor removes just the rules that were
  // added.
  rules_.push_back(rule);
  return true;
}

void BusLink::SetSignalHandler(SignalHandler handler) {
  // Waits for a running handler, so a handler must not call this on its own link.
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->handler = std::move(handler);
}

}  // namespace kevda::desktop
