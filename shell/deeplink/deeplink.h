// Launch links "tavelin://launch?launch_id=..&from_source=..&target_page=.."
// and the hand-over from a second start of the application.
//
// A link reaches the shell on the command line, from a second start (the
// single-instance guard hands its working directory and arguments over), or
// from the list of links kept while the main window did not exist yet. Each
// accepted link reports the launch to the server ("/api/joint/app/state"),
// then shows the main window and asks its page to show the target page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/shell_error.h"

namespace webshell {
class App;
}

namespace tavelin::deeplink {

inline constexpr char kLaunchPrefix[] = "tavelin://launch";
inline constexpr char kStoreRefreshEvent[] =
    "bridge_api://tavelin_share_on_store_refresh";
inline constexpr char kAppStatePath[] = "/api/joint/app/state";

// The query of a launch link, read as a form (percent escapes and "+"
// decoded; the first of duplicate keys wins; text that is not UTF-8 after
// decoding has its bad bytes replaced by U+FFFD).
struct LaunchQuery {
  std::optional<std::string> launch_id;
  std::optional<std::string> from_source;
  std::optional<std::string> target_page;
};
// InvalidParamWithNameValue "url" when the link is not a URL.
ShellResult<LaunchQuery> parse_launch_link(std::string_view link);

// The strings that begin with the prefix (case counts), in order.
std::vector<std::string> select_launch_links(
    const std::vector<std::string>& strings);

// {"uuid": launch id, "state": "appArousal", "from_source": source}.
std::string web_state_body(const std::string& launch_id,
                           const std::string& from_source);

// The script that tells the main page which page to show. Both values go in
// as JSON string literals: neither can end the string and run as script.
std::string build_store_refresh_script(std::string_view target_page,
                                       std::string_view user_id);

// What the link tasks need of the rest of the shell; each has a working
// default once the application runs, and tests replace them.
struct DeeplinkHooks {
  // Sends the launch-state body; the log text of the outcome ("resp status:
  // 200 OK" or "resp err: ...").
  std::function<std::string(const std::string& body)> send_launch_state;
  // Shows and focuses the main window.
  std::function<void(webshell::App* app)> show_and_focus_main;
  // The signed-in user's id; empty when none.
  std::function<std::string()> user_id;
  // The first call with from_page_load_finished false reports the launch.
  std::function<void(const std::vector<std::string>& links)> report_launched;
};
// Replaces the hooks (any member left empty keeps its default).
void set_deeplink_hooks(DeeplinkHooks hooks);

// The keeper of links that arrived before the main window existed.
struct PendingLinks {
  std::function<void(std::vector<std::string> links)> replace;
};
void set_pending_links(PendingLinks pending);

// The guard's callback: bytes not terminated; returns at once.
extern "C" void single_instance_callback(const char* data, uint32_t size);

// Main thread. Consumes `links`.
void handle_scheme_deeplink(webshell::App* app,
                            std::vector<std::string> links,
                            bool from_page_load_finished);

}  // namespace tavelin::deeplink
