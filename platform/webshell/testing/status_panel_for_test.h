// A desktop panel's status-item watcher for tests, on a thread and a bus
// connection of its own as a desktop's would be: it takes the item's
// registration on the session bus it is given and clicks the item as a
// panel does.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/threading/looper_test_util.h"

namespace webshell::testing {

class StatusPanelForTest {
 public:
  // Waits up to 5 s for the watcher's name on the bus at `address`.
  explicit StatusPanelForTest(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    base::threading::test::WaitUntil(
        [this] { return ready_.load() || done_.load(); }, 5000);
  }
  ~StatusPanelForTest() {
    if (context_) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  StatusPanelForTest(const StatusPanelForTest&) = delete;
  StatusPanelForTest& operator=(const StatusPanelForTest&) = delete;

  bool ready() const { return ready_; }
  // The bus name of the item that registered, empty before.
  std::string item() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return item_;
  }
  // Calls `method` (x, y) on the registered item, without waiting.
  void Click(const std::string& method, int x, int y) {
    struct Call {
      StatusPanelForTest* self;
      std::string method;
      int x, y;
      // GLib hands the call to the panel's thread under a lock that
      // ThreadSanitizer does not see; this pair states the hand-off.
      std::atomic<bool> made{false};
    };
    auto* made = new Call{this, method, x, y};
    made->made.store(true, std::memory_order_release);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          if (!call->made.load(std::memory_order_acquire))
            return G_SOURCE_REMOVE;
          g_dbus_connection_call(
              call->self->connection_, call->self->item().c_str(),
              "/StatusNotifierItem", "org.kde.StatusNotifierItem",
              call->method.c_str(), g_variant_new("(ii)", call->x, call->y),
              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        made, [](gpointer data) { delete static_cast<Call*>(data); });
  }
  // A right click on the item at screen (x, y); true once it was taken.
  bool ContextMenu(int x, int y) {
    GVariant* answer = g_dbus_connection_call_sync(
        connection_, item().c_str(), "/StatusNotifierItem",
        "org.kde.StatusNotifierItem", "ContextMenu",
        g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (answer)
      g_variant_unref(answer);
    return answer != nullptr;
  }

 private:
  static constexpr char kWatcherXml[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

  void Run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
             const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<StatusPanelForTest*>(data);
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            {
              std::lock_guard<std::mutex> lock(self->mutex_);
              self->item_ = service;
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {nullptr}};
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                        node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned) {
        g_variant_unref(owned);
        ready_ = true;
      }
    }
    done_ = !ready_;
    g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> done_{false};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  mutable std::mutex mutex_;
  std::string item_;
};

}  // namespace webshell::testing
