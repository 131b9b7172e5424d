// The application's status icon: a left click brings the main window
// forward, a right click opens the "tray-menu" window beside the click,
// whose page asks get_menu_position_info where to draw, brings the main
// window forward ("Show"), starts a conversation there through
// tray_menu_new_conversation ("New conversation") and ends the application
// through tray_menu_exit_app ("Quit"). The icon is a StatusNotifierItem
// registered with the session's watcher; without one the creation is tried
// again on a schedule. Log lines go to the shell log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::appstate {
class AppState;
}  // namespace tavelin::appstate

namespace tavelin::system_tray {

// A monitor in physical pixels, with the factor from logical pixels.
struct TrayMonitor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
};

struct TraySetup {
  // Before the first attempt, and between attempts; at most `max_attempts`.
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds retry_delay{10000};
  int max_attempts = 11;
  // The monitors; empty: the display's.
  std::function<std::vector<TrayMonitor>()> monitors;
  // Whose locale manager gives the tooltip; null: the product's name.
  appstate::AppState* state = nullptr;
  // Whether the desktop's surfaces are light, or why that is not known;
  // empty: the desktop's settings (theme::desktop_uses_light_theme).
  std::function<std::optional<bool>(std::string* error)> light_theme;
};

// Starts the icon's creation on the shell's runtime and returns at once.
// The app must outlive the process's use of the tray. Main thread.
void setup_system_tray(webshell::App& app, TraySetup setup = {});

// The menu's answer: {"click_position", "monitor_position", "monitor_size",
// "uses_light_theme"} (MenuInfo); never fails. Main thread.
base::json::JsonValue get_menu_position_info();

// Reports the quit and asks the application to exit with code 0.
void tray_menu_exit_app(webshell::App& app);

// The event the chat page starts a new conversation on.
inline constexpr char kNewConversationEvent[] =
    "bridge_api://tavelin_new_conversation";

// "New conversation": brings the main window forward on a new
// conversation. A main window on the chat page hears
// kNewConversationEvent; one on another page is taken to the chat page,
// which opens on a new conversation. Main thread.
void tray_menu_new_conversation(webshell::App& app);

// One tray analytics report ("MV50" = "PCSystemPage", "MV51" = area,
// "MV52" = detail when given); its failure is dropped.
void report_tray_event(std::string_view event_code,
                       std::string_view area,
                       std::optional<std::string> detail = std::nullopt);

}  // namespace tavelin::system_tray
