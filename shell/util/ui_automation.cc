/*
 * Starts the AT-SPI client only once an accessibility bus is known to be there. The probe takes a
 * bus address from the environment, or else asks the session bus for one; atspi_init runs after a
 * positive answer, never before.
 */
#include "util/ui_automation.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <stdlib.h>

#include "log/shell_log.h"

namespace tavelin::util {

namespace ui_automation_internal {
namespace {

constexpr char kLogFile[] = "util/ui_automation";
// How long the session bus may take to name the accessibility bus.
constexpr int kBusTimeoutMs = 1000;

bool AccessibilityBusAnswers() {
  const char* direct = ::getenv("AT_SPI_BUS_ADDRESS");
  // Any non-empty value counts as an answer; no connection is tried.
  if (direct != nullptr && *direct != '\0')
    return true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The expected type "(s)" turns a reply of another shape into an error, so the unpacking below
  // can rely on one string.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
      nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const gchar* address = nullptr;
  // "&s" borrows the text from the reply, so it must be tested before the unref.
  g_variant_get(reply, "(&s)", &address);
  const bool answered = address != nullptr && *address != '\0';
  g_variant_unref(reply);
  return answered;
}

}  // namespace
}  // namespace ui_automation_internal

UiAutomation::~UiAutomation() = default;

int UiAutomation::DesktopCount() const {
  return atspi_get_desktop_count();
}

ShellResult<std::unique_ptr<UiAutomation>> create_ui_automation() {
  if (!ui_automation_internal::AccessibilityBusAnswers()) {
    log::shell_log(log::kWarn, ui_automation_internal::kLogFile,
                   "no accessibility bus");
    return ShellError::Unsupport("no accessibility bus");
  }
  // 0: started now; 1: started before on this process.
  const int started = atspi_init();
  if (started != 0 && started != 1)
    return ShellError::InitFailed("atspi_init");
  // The constructor is private; this friend can call it, std::make_unique could not.
  return std::unique_ptr<UiAutomation>(new UiAutomation());
}

}  // namespace tavelin::util
