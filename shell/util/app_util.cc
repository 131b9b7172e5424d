/*
 * Helpers around the process's surroundings: the PATH, the user's language, location events for
 * pages and a warning box. The largest part puts the folder of the running version at the front of
 * PATH. It splits PATH, drops entries for numbered versions beside the program and joins the rest
 * behind the new folder. Any step that fails before that is logged and leaves PATH as it was.
 */
#include "util/app_util.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "log/shell_log.h"
#include "util/emit_util.h"

namespace tavelin::util {

namespace {

constexpr char kLogFile[] = "util/app_util";

// True for an empty part as well, so the caller counts "1..2.3" as four parts.
bool AllDigits(std::string_view part) {
  for (char c : part) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool IsVersionedEntry(std::string_view entry, std::string_view folder) {
  if (entry.substr(0, folder.size()) != folder)
    return false;
  std::string_view rest = entry.substr(folder.size());
  if (rest.empty() || rest.front() != '/')
    return false;
  rest.remove_prefix(1);
  size_t parts = 0;
  while (true) {
    const size_t dot = rest.find('.');
    if (!AllDigits(rest.substr(0, dot)))
      return false;
    ++parts;
    if (dot == std::string_view::npos)
      break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Valid UTF-8 as the toolkit reads it; otherwise each bad byte becomes
// U+FFFD.
std::string LossyUtf8(const std::string& text, bool* lossy) {
  *lossy = !g_utf8_validate(text.data(), text.size(), nullptr);
  if (!*lossy)
    return text;
  // Returns a new string that the caller owns, hence the copy and the g_free.
  gchar* valid = g_utf8_make_valid(text.data(), text.size());
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

// The second text is the placeholder itself, as it stands when no branch name was put in its
// place.
bool is_local_build_branch(std::string_view branch) {
  return branch == "local_branch" || branch == "${VORN_BRANCH}";
}

bool is_local_build_branch() {
  return is_local_build_branch(build_info::kBranch);
}

std::vector<std::string> filter_versioned_paths(
    const std::vector<std::string>& entries,
    std::string_view folder) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (!IsVersionedEntry(entry, folder))
      kept.push_back(entry);
  }
  return kept;
}

void setup_path_env() {
  std::error_code error;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    log::shell_log(log::kError, kLogFile,
                   "Failed to get current executable path: " + error.message());
    return;
  }
  if (!exe.has_parent_path()) {
    log::shell_log(log::kError, kLogFile, "Failed to get parent directory");
    return;
  }
  const std::string program = exe.parent_path().string();
  const std::string versioned =
      (exe.parent_path() / build_info::kAppFullVersion).string();
  const char* path = ::getenv("PATH");
  if (path == nullptr ||
      !g_utf8_validate(path, static_cast<gssize>(strlen(path)), nullptr)) {
    log::shell_log(log::kWarn, kLogFile,
                   "Failed to get PATH environment variable, skipping setup");
    return;
  }
  bool lossy = false;
  const std::string folder = LossyUtf8(program, &lossy);
  if (lossy) {
    log::shell_log(log::kWarn, kLogFile,
                   "Non-UTF8 path detected (using lossy conversion): "
                   "original=" +
                       program + ", converted=" + folder);
  }
  std::vector<std::string> entries;
  std::string_view rest(path);
  // Empty entries are kept: "a::b" gives "a", "" and "b", and joins to the same text again.
  while (true) {
    const size_t colon = rest.find(':');
    entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos)
      break;
    rest.remove_prefix(colon + 1);
  }
  std::string joined;
  const std::vector<std::string> kept = filter_versioned_paths(entries, folder);
  for (size_t i = 0; i < kept.size(); ++i) {
    // Goes by the index and not by whether `joined` is empty, or a leading empty entry would lose
    // its colon.
    if (i > 0)
      joined += ':';
    joined += kept[i];
  }
  log::shell_log(log::kDebug, kLogFile,
                 std::string(lossy ? "Removed versioned paths under (lossy): "
                                   : "Removed versioned paths under: ") +
                     folder);
  // Only the flag matters here. A converted path would name a folder that does not exist, so PATH
  // is left alone instead.
  bool versioned_lossy = false;
  LossyUtf8(versioned, &versioned_lossy);
  if (versioned_lossy) {
    log::shell_log(log::kError, kLogFile,
                   "Path contains invalid Unicode characters: " + versioned +
                       ", skipping PATH modification");
    return;
  }
  const std::string value = versioned + ":" + joined;
  ::setenv("PATH", value.c_str(), 1);
  log::shell_log(log::kInfo, kLogFile,
                 "Updated PATH - removed parent dir and added versioned "
                 "path: " +
                     versioned);
}

// A minimal system runs in the C locale: every program there speaks English,
// so a window titled in the default language would be the odd one out.
constexpr char kUntranslatedLocaleTag[] = "en";

// Cuts the modifier, then the character set, and turns underscores into hyphens:
// "sr_RS.UTF-8@latin" gives "sr-RS" and "C.UTF-8" gives "en". Empty when nothing is left or
// another character turns up.
std::string locale_name_to_tag(std::string_view name) {
  name = name.substr(0, name.find('@'));
  name = name.substr(0, name.find('.'));
  if (name == "C" || name == "POSIX")
    return kUntranslatedLocaleTag;
  if (name.empty())
    return {};
  std::string tag;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (c == '_' || c == '-')
      tag += '-';
    else if (letter || digit)
      tag += c;
    else
      return {};  // not a locale name
  }
  return tag;
}

std::string get_user_locale_name() {
  // The first variable that is set and not empty decides, even if its value gives no tag; the
  // later ones are not tried then.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = ::getenv(variable);
    if (value != nullptr && *value != '\0')
      return locale_name_to_tag(value);
  }
  return kUntranslatedLocaleTag;
}

void emit_location_event(int32_t access,
                         double latitude,
                         double longitude,
                         int32_t callback_type) {
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("access", access);
  data.SetJsonObject("lat", latitude);
  data.SetJsonObject("lng", longitude);
  data.SetJsonObject("callback_type", callback_type);
  // The coordinates are written as JSON numbers, since std::to_string would always print six
  // decimals.
  log::shell_log(log::kInfo, kLogFile,
                 "location handler: " + std::to_string(access) + ", " +
                     base::json::JsonValue(latitude).ToCompactString() + ", " +
                     base::json::JsonValue(longitude).ToCompactString() + ", " +
                     std::to_string(callback_type));
  emit_to_global_event("bridge_api://tavelin_location_event", std::move(data));
}

base::json::JsonValue build_mem_kv_result(int32_t code,
                                          base::json::JsonValue data) {
  return build_result_json(code, "", std::move(data));
}

base::json::JsonValue Payload::ToJson() const {
  base::json::JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("key", key);
  json.SetJsonObject("value", value);
  return json;
}

// Blocks until the user answers: gtk_dialog_run turns a main loop of its own, in which other
// events are still handled. Needs GTK initialised and belongs on its main thread.
void show_message_box(const std::string& caption, const std::string& text) {
  // The text goes in through "%s", so a percent sign in it is not taken as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tavelin::util
