/*
 * Turns the embedded JSON document into two lists of domain patterns and keeps them for the
 * process. GetWebDomainSettings takes the holder's mutex and, on the first call, has
 * ReadWebDomainSettings find the resource and ParseWebDomainSettings check it. One bad entry
 * refuses the whole document, which then counts as two empty lists. Later calls copy what the
 * holder keeps.
 */
#include "kevda/services/web/web_domain_settings.h"

#include <mutex>
#include <span>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "util/file/app_res.h"

namespace kevda {

namespace {

constexpr char kResourceName[] = "network/web_domains.json";

// Letters are compared as ASCII ranges, so the result does not depend on the locale and a name
// with other letters passes only in its ASCII form. A single label such as "localhost" is
// accepted; "a..b" and ".a" are not.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' ||
      host.back() == '.' || host.front() == '-' ||
      host.find("..") != std::string::npos)
    return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool ReadList(const base::json::JsonValue& root,
              const char* name,
              std::vector<std::string>* out,
              std::string* error) {
  const base::json::JsonValue& list = root[name];
  if (!list.IsArray()) {
    *error = std::string(name) + ": missing or not an array";
    return false;
  }
  // Entries are appended as they pass, so a refusal at element 2 leaves elements 0 and 1 in `out`.
  // The caller drops the whole settings object in that case.
  for (size_t i = 0; i < list.Size(); ++i) {
    const base::json::JsonValue& item = list[i];
    if (!item.IsString() || !IsDomainPattern(item.AsString())) {
      *error = std::string(name) + ": element " + std::to_string(i) +
               " is not a domain pattern";
      return false;
    }
    out->push_back(item.AsString());
  }
  return true;
}

}  // namespace

bool IsDomainPattern(const std::string& pattern) {
  // "*." alone is too short for this branch and fails below, because '*' is no host character.
  // "*.*.com" fails too: its remainder "*.com" is checked as a plain host name.
  if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0)
    return IsHostName(pattern.substr(2));
  return IsHostName(pattern);
}

std::optional<WebDomainSettings> ParseWebDomainSettings(const std::string& text,
                                                        std::string* error) {
  // Gives the code below a string to write to when the caller passes a null `error`.
  std::string ignored;
  if (!error)
    error = &ignored;
  base::json::JsonValue root;
  if (root.ParseFromJson(text.data(), text.size()) != 0 || !root.IsObject()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  // Runs before the lists are read, so a misspelt "trusted_domain" is reported by its own name and
  // not as a missing "trusted_domains".
  for (const auto& [key, value] : root) {
    if (key != "trusted_domains" && key != "js_api_allowed_domains") {
      *error = "unknown member \"" + key + "\"";
      return std::nullopt;
    }
  }
  WebDomainSettings settings;
  if (!ReadList(root, "trusted_domains", &settings.trusted_domains, error) ||
      !ReadList(root, "js_api_allowed_domains",
                &settings.js_api_allowed_domains, error))
    return std::nullopt;
  return settings;
}

WebDomainSettings ReadWebDomainSettings() {
  std::span<const uint8_t> bytes;
  if (!util::file::FindAppRes(kResourceName, bytes)) {
    KLOG(1) << "[web_sdk] no embedded domain lists";
    return WebDomainSettings();
  }
  std::string error;
  auto settings = ParseWebDomainSettings(
      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      &error);
  if (!settings) {
    KLOG(1) << "[web_sdk] embedded domain lists refused: " << error;
    return WebDomainSettings();
  }
  return std::move(*settings);
}

WebDomainSettingsHolder& WebDomainSettingsHolder::Get() {
  // Never deleted, so the lists stay usable while other static objects are destroyed at exit.
  static WebDomainSettingsHolder* holder = new WebDomainSettingsHolder();
  return *holder;
}

WebDomainSettings GetWebDomainSettings() {
  WebDomainSettingsHolder& holder = WebDomainSettingsHolder::Get();
  // Held across the read, so threads that arrive together wait for one read; the returned copy is
  // also made before the lock is released.
  std::lock_guard lock(holder.mutex);
  if (!holder.loaded) {
    // Set whatever the read gives: a missing or refused document is not tried again.
    holder.loaded = true;
    holder.settings = ReadWebDomainSettings();
  }
  return holder.settings;
}

}  // namespace kevda
