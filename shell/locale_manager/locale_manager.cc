#include "locale_manager/locale_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "content/web_db.h"
#include "log/shell_log.h"
#include "path/path.h"
#include "tavelin/build_info.h"
#include "util/app_util.h"

namespace tavelin::locale {

namespace {

constexpr char kLogFile[] = "locale_manager";

std::vector<LanguageId> SupportedLanguages() {
  std::vector<LanguageId> ids;
  for (const char* tag : {"en", "zh-CN", "zh-HK"})
    ids.push_back(*ParseLanguageId(tag));
  return ids;
}

// The language to load after negotiating, or none when the negotiation did
// not give one entry per supported language.
std::optional<LanguageId> Negotiate(const LocaleManager& manager,
                                    const LanguageId& wanted) {
  std::vector<LanguageId> negotiated =
      NegotiateMatching(manager.supported, manager.available, wanted);
  if (negotiated.size() != manager.supported.size()) {
    log::shell_log(log::kError, kLogFile, "locale file parsed failed !!!");
    return std::nullopt;
  }
  if (std::find(negotiated.begin(), negotiated.end(), wanted) !=
      negotiated.end()) {
    return wanted;
  }
  return negotiated.front();
}

}  // namespace

LocaleManager LocaleManager::Fallback() {
  LocaleManager manager;
  manager.bundle = Bundle({"und"});
  return manager;
}

ShellResult<std::string> find_locales_dir() {
  ShellResult<std::string> beside = path::resources_dir("locales");
  if (!beside)
    return beside.error();
  if (util::is_local_build_branch())
    return beside;
  ShellResult<std::string> program = path::resources_dir({});
  if (!program)
    return program.error();
  const std::filesystem::path versioned =
      std::filesystem::path(program.value()) / build_info::kAppFullVersion /
      "locales";
  std::error_code error;
  if (std::filesystem::exists(versioned, error))
    return versioned.string();
  log::shell_log(log::kError, kLogFile,
                 "Neither path exists: original=" + beside.value());
  return ShellError::NotFound();
}

ShellResult<Bundle> load_locale_bundle(const std::string& locales_dir,
                                       const std::string& tag,
                                       const std::vector<LanguageId>& ids) {
  std::vector<std::string> names;
  for (const LanguageId& id : ids)
    names.push_back(id.ToString());
  Bundle bundle(names);
  log::shell_log(log::kInfo, kLogFile, "locale_resource_dir:" + locales_dir);
  std::ifstream file(std::filesystem::path(locales_dir) / tag / kMessageFile,
                     std::ios::binary);
  std::stringstream text;
  if (!file || !(text << file.rdbuf()))
    return ShellError::Io();
  const Resource resource = ParseResource(text.str());
  if (!resource.errors.empty()) {
    for (const SyntaxError& error : resource.errors) {
      log::shell_log(log::kError, kLogFile,
                     "locale file parsed failed:" + error.Debug());
    }
    return bundle;
  }
  ShellResult<void> added = bundle.AddResource(resource);
  if (!added)
    return added.error();
  return bundle;
}

std::string map_system_language(std::string_view name) {
  if (name.find("zh") != std::string_view::npos)
    return name.find("HK") != std::string_view::npos ? "zh-HK" : "zh-CN";
  if (name.find("en") != std::string_view::npos)
    return "en";
  return kDefaultLanguage;
}

std::string map_session_language(std::string_view name) {
  // Only the primary subtag counts: "ven-ZA" is not English, and a region
  // alone names no language.
  const std::string_view primary = name.substr(0, name.find('-'));
  auto is = [primary](std::string_view language) {
    return primary.size() == language.size() &&
           std::equal(primary.begin(), primary.end(), language.begin(),
                      [](char a, char b) {
                        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                      });
  };
  if (is("en"))
    return "en";
  if (is("zh"))
    return name.find("HK") != std::string_view::npos ? "zh-HK" : "zh-CN";
  return kDefaultLanguage;
}

std::string get_system_language() {
  const std::string name = util::get_user_locale_name();
  log::shell_log(log::kInfo, kLogFile, "system_language:" + name);
  return map_system_language(name);
}

LocaleManager build_locale_manager(
    const std::string& stored_choice,
    const std::string& system_locale,
    const ShellResult<std::string>& locales_dir) {
  // Nothing stored: the session's own language when the product has it, so
  // that an English desktop is not greeted in Chinese before any choice.
  const std::string choice = stored_choice.empty() ? "system" : stored_choice;
  log::shell_log(log::kInfo, kLogFile, "user_set_language:" + choice);
  std::string resolved;
  if (stored_choice.empty()) {
    log::shell_log(log::kInfo, kLogFile, "session_language:" + system_locale);
    resolved = map_session_language(system_locale);
  } else if (choice == "system") {
    log::shell_log(log::kInfo, kLogFile, "system_language:" + system_locale);
    resolved = map_system_language(system_locale);
  } else {
    log::shell_log(log::kInfo, kLogFile, "current_set_language:" + choice);
    resolved = choice;
  }
  std::optional<LanguageId> wanted = ParseLanguageId(resolved);
  if (!wanted || !locales_dir)
    return LocaleManager::Fallback();
  log::shell_log(log::kTrace, kLogFile,
                 "locale files dir:" + locales_dir.value());

  LocaleManager manager;
  manager.supported = SupportedLanguages();
  std::error_code error;
  std::filesystem::directory_iterator entries(locales_dir.value(), error);
  if (error)
    return LocaleManager::Fallback();
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::error_code type_error;
    if (entry.is_directory(type_error))
      names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());  // the listing's order is the system's
  for (const std::string& name : names) {
    if (std::optional<LanguageId> id = ParseLanguageId(name)) {
      log::shell_log(log::kInfo, kLogFile, "locale support:\"" + name + "\"");
      manager.available.push_back(*id);
    } else {
      log::shell_log(log::kError, kLogFile,
                     "parse locale dir failed, dir:\"" + name + "\"");
    }
  }
  std::optional<LanguageId> load = Negotiate(manager, *wanted);
  if (!load)
    return LocaleManager::Fallback();
  ShellResult<Bundle> bundle =
      load_locale_bundle(locales_dir.value(), load->ToString(), {*load});
  if (!bundle)
    return LocaleManager::Fallback();
  manager.bundle = std::move(bundle).value();
  manager.language = load->ToString();
  manager.user_set_language = choice;
  log::shell_log(log::kInfo, kLogFile, "get_language:" + manager.language);
  return manager;
}

LocaleManager build_locale_manager() {
  ShellResult<std::string> stored = content::global_kv_get("language");
  return build_locale_manager(stored ? stored.value() : std::string(),
                              util::get_user_locale_name(), find_locales_dir());
}

std::string get_language(const LocaleManager& manager) {
  log::shell_log(
      log::kInfo, kLogFile,
      "current_setget_user_set_languagelanguage:" + manager.language);
  return manager.language;
}

std::string localized_text(const LocaleManager& manager,
                           std::string_view id,
                           std::string_view fallback) {
  if (std::optional<std::string> text = manager.bundle.FormatMessage(id))
    return *text;
  return std::string(fallback);
}

base::json::JsonValue set_app_language(
    LocaleManager& manager,
    const std::string& language,
    const ShellResult<std::string>& locales_dir) {
  const base::json::JsonValue empty(base::json::kJsonObject);
  log::shell_log(log::kInfo, kLogFile, "set_language:" + language);
  // "system" is the session's language, as the next start reads a stored
  // "system"; the product's default only where the session names none it
  // has.
  const std::string requested =
      language == "system" ? get_system_language() : language;
  std::optional<LanguageId> wanted = ParseLanguageId(requested);
  if (!wanted || !locales_dir)
    return build_result_json(1, "", empty);
  std::optional<LanguageId> load = Negotiate(manager, *wanted);
  if (!load)
    return build_result_json(1, "", empty);
  ShellResult<Bundle> bundle =
      load_locale_bundle(locales_dir.value(), load->ToString(), {*load});
  if (!bundle)
    return build_result_json(1, "", empty);
  manager.bundle = std::move(bundle).value();
  manager.language = load->ToString();
  (void)content::global_kv_set("language", language);
  return build_result_json(0, "", empty);
}

}  // namespace tavelin::locale
