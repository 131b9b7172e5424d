/*
 * Turns launch links into work: a report to the server, a visible main window and a page told what
 * to show. Links come in through handle_scheme_deeplink, directly or from
 * single_instance_callback, which decodes the bytes of a second start and moves to the main thread
 * first. Each accepted link is then handled on the task runtime, which posts back to the main
 * thread for window work. Hooks and the keeper of pending links share one mutex and are copied out
 * before use. Without a main window the links go to the keeper, and just the report is sent.
 */
#include "deeplink/deeplink.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include "base/json/json_value.h"
#include "base/location.h"
#include "bridge/kevda_functions.h"
#include "log/shell_log.h"
#include "quenmark/platform/desktop/single_instance_payload.h"
#include "util/app_handle.h"
#include "util/crypto/crypto.h"
#include "util/task_runtime.h"
#include "webshell/app.h"

namespace tavelin::deeplink {
namespace {

using base::json::JsonValue;
constexpr char kLogFile[] = "scheme";

void Log(uint16_t level, const std::string& text) {
  log::shell_log(level, kLogFile, text);
}

// Returns -1 for anything but a hex digit, so FormDecode can test a pair before it combines it.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Bytes that are not UTF-8 become U+FFFD, one per bad byte.
std::string ToUtf8Lossy(const std::string& bytes) {
  if (bridge::is_utf8(bytes))
    return bytes;
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length to try. A stray continuation byte falls into the two-byte
    // class, where the check below turns it down.
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The size test comes first, so a sequence cut off by the end counts as bad. For FF FE 7A,
    // both FF and FE ask for four bytes where fewer remain: two U+FFFD come out, then "z".
    if (c >= 0x80 && (i + length > bytes.size() ||
                      !bridge::is_utf8(bytes.substr(i, length)))) {
      out += "\xEF\xBF\xBD";
      // Advances by one byte, not by the tried length, so a good character right after a bad byte
      // is kept.
      ++i;
      continue;
    }
    out.append(bytes, i, length);
    i += length;
  }
  return out;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte, a "%" not
// followed by two hex digits itself.
std::string FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() &&
               HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 +
                                      HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // Repair waits until all escapes are decoded, because one character may be spread over several:
  // "%C3%A9" is valid only as a pair.
  return ToUtf8Lossy(out);
}

// Quotes and escapes the text as one JSON string. The request body, the page script and the logged
// lists all rely on this for values that come from outside.
std::string JsonString(std::string_view text) {
  JsonValue value{std::string(text)};
  return value.ToCompactString();
}

std::string DebugList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i)
      out += ", ";
    out += JsonString(list[i]);
  }
  return out + "]";
}

// Everything here is read and written under the mutex; set_deeplink_hooks and set_pending_links
// may be called while link tasks run.
struct State {
  std::mutex mutex;
  DeeplinkHooks hooks;
  PendingLinks pending;
};
State& GetState() {
  static State state;
  return state;
}
// Returns a copy, so a hook is called without the mutex held and may itself call a setter. A task
// goes on with the hooks it copied, even if they are replaced meanwhile.
DeeplinkHooks Hooks() {
  std::lock_guard<std::mutex> lock(GetState().mutex);
  return GetState().hooks;
}

// One flag for the whole process: it is used up by the first call that does not come from a
// finished page load, even if no report hook is set by then.
std::once_flag g_launch_reported;

void StoreRefresh(webshell::App* app, const std::string& link) {
  Log(log::kInfo, "Received tavelin://launch?target_page deep link:" + link);
  ShellResult<LaunchQuery> query = parse_launch_link(link);
  // A link without a target, or with an empty one, is meant just to bring the window forward, so
  // the page is left alone.
  if (!query.ok() || !query.value().target_page ||
      query.value().target_page->empty()) {
    return;
  }
  const std::string target = *query.value().target_page;
  DeeplinkHooks hooks = Hooks();
  // Window calls belong to the main thread. The window is looked up again there because it may
  // have gone since the link was accepted.
  app->PostToMainThread(FROM_HERE, [app, target, hooks] {
    std::shared_ptr<webshell::Window> main = app->GetWindow("main");
    if (!main) {
      log::shell_log(log::kWarn, kLogFile,
                     "Deeplink : tavelin_launch_for_store_refresh main_win is "
                     "None");
      return;
    }
    const std::string user = hooks.user_id ? hooks.user_id() : std::string();
    main->EvaluateScript(
        build_store_refresh_script(target, user),
        [](bool ok, const std::string& error) {
          if (ok) {
            Log(log::kInfo,
                "Deeplink : tavelin_launch_for_store_refresh in success");
          } else {
            Log(log::kError,
                "Deeplink : tavelin_launch_for_store_refresh in failed, " +
                    error);
          }
        });
    const std::string url = main->Url();
    if (url.empty())
      return;
    std::string path = url;
    if (size_t scheme = path.find("://"); scheme != std::string::npos) {
      const size_t slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    // When nothing but slashes is left, the search finds no other character and the whole text is
    // erased.
    path.erase(0, path.find_first_not_of('/') == std::string::npos
                      ? path.size()
                      : path.find_first_not_of('/'));
    Log(log::kInfo,
        "Deeplink : tavelin_launch_for_store_refresh Current path vs target: " +
            path + " == " + target);
    Log(log::kInfo, "Triggering store refresh for page: " + target);
    // Sent whether or not the path equals the target, and without looking at the script's outcome.
    app->Emit(kStoreRefreshEvent, JsonValue());
  });
}

void ProcessLaunchUrl(webshell::App* app,
                      const std::string& link,
                      bool main_missing) {
  if (link.rfind(kLaunchPrefix, 0) != 0) {
    Log(log::kWarn, "deeplink: unknown scheme: " + link);
    return;
  }
  ShellResult<LaunchQuery> query = parse_launch_link(link);
  // None of these failures returns: a link with a bad or missing launch_id sends no report but
  // still shows the window and may refresh the page.
  if (!query.ok()) {
    Log(log::kWarn,
        "url parse error: " + query.error().Display() + " | scheme: " + link);
  } else if (!query.value().launch_id) {
    Log(log::kWarn, "not found: launch_id | scheme: " + link);
  } else if (query.value().launch_id->empty()) {
    Log(log::kWarn, "invalid launch_id:  | scheme: " + link);
  } else {
    DeeplinkHooks hooks = Hooks();
    const std::string body = web_state_body(
        *query.value().launch_id, query.value().from_source.value_or(""));
    // The hook hands back the outcome as text, so this thread waits for it; that is why links are
    // handled on the runtime and not on the main thread.
    const std::string outcome = hooks.send_launch_state
                                    ? hooks.send_launch_state(body)
                                    : "resp err: no API client";
    Log(log::kInfo, "deeplink: " + outcome);
    Log(log::kInfo, "deeplink: send end");
  }
  // Must stay ahead of every use of app, which may be null when the main window is missing.
  if (main_missing)
    return;
  Log(log::kInfo, "Received tavelin://launch deep link:" + link);
  DeeplinkHooks hooks = Hooks();
  if (hooks.show_and_focus_main) {
    // Posted before StoreRefresh posts its own task, so the window is asked to show before the
    // page is told what to load.
    app->PostToMainThread(FROM_HERE,
                          [app, hooks] { hooks.show_and_focus_main(app); });
  }
  StoreRefresh(app, link);
}

}  // namespace

ShellResult<LaunchQuery> parse_launch_link(std::string_view link) {
  // A URL has a scheme: letters first, then letters, digits, "+-.", then
  // ":"; no blank or control character anywhere.
  const size_t colon = link.find(':');
  // The order matters: an empty link has no colon, so link[0] is not read. A colon in first place,
  // as in "://launch", means an empty scheme.
  bool valid = colon != std::string_view::npos && colon > 0 &&
               std::isalpha(static_cast<unsigned char>(link[0]));
  for (size_t i = 0; valid && i < colon; ++i) {
    const char c = link[i];
    valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
            c == '-' || c == '.';
  }
  // The cast makes bytes from 0x80 up compare as large values, so UTF-8 text passes while blanks
  // and control characters fail.
  for (char c : link)
    valid = valid && static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
  if (!valid)
    return ShellError::InvalidParamWithNameValue("url", std::string(link));
  LaunchQuery query;
  const size_t question = link.find('?');
  if (question == std::string_view::npos)
    return query;
  std::string_view rest = link.substr(question + 1);
  // Cuts off the fragment: "launch_id=7#frag" leaves "launch_id=7".
  rest = rest.substr(0, rest.find('#'));
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      // Splits at the first "=", so a value may contain more of them. A key without "=" is present
      // with an empty value.
      const size_t eq = pair.find('=');
      const std::string key = FormDecode(pair.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
      std::optional<std::string>* slot = nullptr;
      if (key == "launch_id")
        slot = &query.launch_id;
      else if (key == "from_source")
        slot = &query.from_source;
      else if (key == "target_page")
        slot = &query.target_page;
      // Tests whether the key was seen, not whether its value is empty: "launch_id=&launch_id=7"
      // keeps the empty first value.
      if (slot && !*slot)
        *slot = value;
    }
    if (amp == std::string_view::npos)
      break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

std::vector<std::string> select_launch_links(
    const std::vector<std::string>& strings) {
  std::vector<std::string> links;
  for (const std::string& s : strings) {
    if (s.rfind(kLaunchPrefix, 0) == 0)
      links.push_back(s);
  }
  return links;
}

std::string web_state_body(const std::string& launch_id,
                           const std::string& from_source) {
  // Put together by hand so that the keys keep this order; the two values go through JsonString.
  return "{\"uuid\":" + JsonString(launch_id) +
         ",\"state\":\"appArousal\",\"from_source\":" +
         JsonString(from_source) + "}";
}

std::string build_store_refresh_script(std::string_view target_page,
                                       std::string_view user_id) {
  return "localStorage.setItem('storeRefresh', JSON.stringify({ uri: " +
         JsonString(::util::crypto::Encode64(std::string(target_page))) +
         ", storetime: Date.now(), user_id: " + JsonString(user_id) + " }));";
}

void set_deeplink_hooks(DeeplinkHooks hooks) {
  std::lock_guard<std::mutex> lock(GetState().mutex);
  DeeplinkHooks& current = GetState().hooks;
  // Hooks are merged one by one, so a caller can set a single hook and leave the others as they
  // are. An empty hook therefore cannot clear one set before.
  if (hooks.send_launch_state)
    current.send_launch_state = std::move(hooks.send_launch_state);
  if (hooks.show_and_focus_main)
    current.show_and_focus_main = std::move(hooks.show_and_focus_main);
  if (hooks.user_id)
    current.user_id = std::move(hooks.user_id);
  if (hooks.report_launched)
    current.report_launched = std::move(hooks.report_launched);
}

void set_pending_links(PendingLinks pending) {
  std::lock_guard<std::mutex> lock(GetState().mutex);
  GetState().pending = std::move(pending);
}

void single_instance_callback(const char* data, uint32_t size) {
  if (!data || size == 0) {
    Log(log::kError, "Invalid args or length in single_instance_callback");
    return;
  }
  // The bytes are copied because the work goes on in tasks after the caller's buffer may be gone.
  const std::string text(data, size);
  if (!bridge::is_utf8(text)) {
    Log(log::kError,
        "Failed to convert args to UTF-8 string: invalid utf-8 sequence");
    return;
  }
  // The guard escapes a "|" inside a field; a payload without escapes
  // splits on every "|" as before.
  std::vector<std::string> fields = tv::DecodeHandOverPayload(text);
  Log(log::kInfo, "deeplink: handler from single_instance_callback: " +
                      DebugList(fields) + ", length: " + std::to_string(size));
  ShellResult<webshell::App*> app = util::get_util_app_handle();
  if (!app.ok()) {
    Log(log::kError, "single_instance_callback: get_app_handle failed");
    return;
  }
  util::TaskRuntime* runtime = util::shell_runtime();
  if (!runtime)
    return;
  // Hops to the runtime, then to the main thread, where handle_scheme_deeplink has to run. The app
  // pointer is plain, so the application must outlive both tasks.
  runtime->Post(FROM_HERE, [app = app.value(), fields]() mutable {
    DeeplinkHooks hooks = Hooks();
    app->PostToMainThread(FROM_HERE, [app, hooks, fields]() mutable {
      if (hooks.show_and_focus_main)
        hooks.show_and_focus_main(app);
      // Passing false lets a hand-over trigger the one-time launch report.
      handle_scheme_deeplink(app, std::move(fields), false);
    });
  });
}

void handle_scheme_deeplink(webshell::App* app,
                            std::vector<std::string> links,
                            bool from_page_load_finished) {
  Log(log::kInfo, std::string("deeplink: process urls, "
                              "from_page_load_finished: ") +
                      (from_page_load_finished ? "true" : "false"));
  if (!from_page_load_finished) {
    // The hook gets the full list, including arguments that are not launch links.
    std::call_once(g_launch_reported, [&links] {
      DeeplinkHooks hooks = Hooks();
      if (hooks.report_launched)
        hooks.report_launched(links);
    });
  }
  bool main_missing = false;
  if (!app || !app->GetWindow("main")) {
    Log(log::kInfo,
        "deeplink: app_handle.get_webview_window(\"main\") is None");
    PendingLinks pending;
    {
      std::lock_guard<std::mutex> lock(GetState().mutex);
      pending = GetState().pending;
    }
    // Called on a copy, after the lock is released. The keeper also gets the unfiltered list.
    if (pending.replace)
      pending.replace(links);
    main_missing = true;
  }
  util::TaskRuntime* runtime = util::shell_runtime();
  // Links are still handled when the main window is missing; main_missing then limits each to its
  // report.
  for (const std::string& link : select_launch_links(links)) {
    Log(log::kInfo, "deeplink: process url:" + link);
    if (runtime) {
      runtime->Post(FROM_HERE, [app, link, main_missing] {
        ProcessLaunchUrl(app, link, main_missing);
      });
    }
  }
}

}  // namespace tavelin::deeplink
