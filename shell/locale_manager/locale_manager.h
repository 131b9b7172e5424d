// The interface language: the user's choice (stored under "language" in the
// common store; "system", and nothing stored, follow the session's locale,
// read from LC_ALL, LC_MESSAGES then LANG) resolved against
// the languages the application ships ("en", "zh-CN", "zh-HK"), and the
// shell's own texts from that language's "tavelin.ftl". Building never
// fails: any failure ends in the fallback manager, whose lookups all answer
// their fallback texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "locale_manager/fluent.h"
#include "locale_manager/language_id.h"

namespace tavelin::locale {

inline constexpr char kDefaultLanguage[] = "zh-CN";
inline constexpr char kMessageFile[] = "tavelin.ftl";

struct LocaleManager {
  Bundle bundle;
  std::string language;  // empty in the fallback manager
  std::string user_set_language;
  std::vector<LanguageId> available;
  std::vector<LanguageId> supported;

  static LocaleManager Fallback();
};

// The locales folder: "locales" beside the executable in a local build,
// else in the versioned program folder (NotFound when that is missing).
ShellResult<std::string> find_locales_dir();

// The bundle of `tag` from `locales_dir`/`tag`/tavelin.ftl: Io when the file
// cannot be read, InvalidParam when an id repeats. A file with syntax
// errors is logged and left out (the bundle is empty).
ShellResult<Bundle> load_locale_bundle(const std::string& locales_dir,
                                       const std::string& tag,
                                       const std::vector<LanguageId>& ids);

// "zh…HK…" -> "zh-HK", "zh…" -> "zh-CN", "…en…" -> "en", else "zh-CN".
std::string map_system_language(std::string_view locale_name);
// The language of a session whose locale is `locale_name` (a tag such as
// "en-US"; empty for "C" and "POSIX"): "en" for English, "zh-HK" for a
// Chinese name with "HK", "zh-CN" for other Chinese, else kDefaultLanguage.
// Used when nothing is stored.
std::string map_session_language(std::string_view locale_name);
// map_system_language of the environment's locale, logged.
std::string get_system_language();

// Builds the manager from the stored choice (empty: none, which follows
// map_session_language of `system_locale`), the environment's locale name
// and the locales folder.
LocaleManager build_locale_manager(const std::string& stored_choice,
                                   const std::string& system_locale,
                                   const ShellResult<std::string>& locales_dir);
// The same with the common store, the environment and find_locales_dir.
LocaleManager build_locale_manager();

// Logs and answers the resolved language.
std::string get_language(const LocaleManager& manager);
// The message's text, or the fallback when there is none.
std::string localized_text(const LocaleManager& manager,
                           std::string_view id,
                           std::string_view fallback);

// Switches to `language` ("system" means "zh-CN" until the next start) and
// stores the argument. Answers the command's result: code 0; code 1 when
// the language is not one of the shipped three or cannot be loaded (the
// manager is unchanged).
base::json::JsonValue set_app_language(
    LocaleManager& manager,
    const std::string& language,
    const ShellResult<std::string>& locales_dir);

}  // namespace tavelin::locale
