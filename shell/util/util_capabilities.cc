/*
 * Turns the two embedded templates into capabilities and hands them to the command authority. Each
 * template has its hosts filled in, is parsed, and then goes through add_capability, which copies
 * three checked lists into a new object and adds the identifier and the page origins. The two sets
 * are independent: one that fails to parse or is refused does not undo or block the other.
 */
#include "util/util_capabilities.h"

#include <string_view>
#include <utility>

#include "config/command_authority.h"
#include "config/service_hosts.h"
#include "log/shell_log.h"

namespace tavelin::config {
// The templates' text, embedded from config/capabilities/ at build time.
extern const std::string_view kDesktopCapabilityTemplate;
extern const std::string_view kThirdpageCapabilityTemplate;
}  // namespace tavelin::config

namespace tavelin::util {
namespace {

using base::json::JsonValue;

}  // namespace

namespace util_capabilities_internal {
namespace {

constexpr char kLogFile[] = "util/util_capabilities";

void Info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}

// Every "${name}" of the template replaced by its host setting.
std::string FillHosts(std::string_view text) {
  const std::pair<std::string_view, std::string_view> hosts[] = {
      {"${llm_service_origin}", config::kLlmServiceOrigin},
      {"${llm_internal_domain}", config::kLlmInternalDomain},
      {"${oss_accelerated_domain}", config::kObjectStorageAcceleratedDomain},
      {"${oss_regional_domain}", config::kObjectStorageRegionalDomain},
  };
  std::string out(text);
  for (const auto& [name, value] : hosts) {
    // The search resumes behind the inserted value, so the inserted text is not searched again for
    // the same name and the loop ends even if a value held its own placeholder. A placeholder at 8
    // replaced by a value of 20 characters continues at 28.
    for (size_t at = out.find(name); at != std::string::npos;
         at = out.find(name, at + value.size())) {
      out.replace(at, name.size(), value);
    }
  }
  return out;
}

// A list of texts; empty when missing, of another type, or holding anything
// but texts.
JsonValue TextList(const JsonValue& capability, std::string_view key) {
  if (!capability.Contain(key) || !capability[key].IsArray())
    return JsonValue(base::json::kJsonArray);
  const JsonValue& list = capability[key];
  // One wrong entry empties the whole list rather than being dropped: ["w", 7] gives size 0, and
  // add_capability then adds nothing. A capability is thus never built from part of a list.
  for (size_t i = 0; i < list.Size(); ++i) {
    if (!list[i].IsString())
      return JsonValue(base::json::kJsonArray);
  }
  return list;
}

// Unlike TextList, this leaves the entries unchecked, so entries that are not texts reach the
// authority, which accepts or refuses them.
JsonValue EntryList(const JsonValue& capability, std::string_view key) {
  if (!capability.Contain(key) || !capability[key].IsArray())
    return JsonValue(base::json::kJsonArray);
  return capability[key];
}

// ParseFromJson returns 0 on success. A valid document that is not an object, such as a list, also
// counts as a failure, because the callers look up keys in it.
bool Parse(const std::string& text, JsonValue* out) {
  return out->ParseFromJson(text, text.size()) == 0 && out->IsObject();
}

}  // namespace
}  // namespace util_capabilities_internal

std::string desktop_capability_template() {
  return util_capabilities_internal::FillHosts(
      config::kDesktopCapabilityTemplate);
}

std::string thirdpage_capability_template() {
  return util_capabilities_internal::FillHosts(
      config::kThirdpageCapabilityTemplate);
}

std::vector<std::string> thirdpage_remote_urls() {
  return {std::string(config::kAiPortalOrigin) + "/",
          std::string(config::kUserSupportOrigin) + "/",
          std::string(config::kProductionWebOrigin) + "/"};
}

void add_capability(config::CommandAuthority& authority,
                    const JsonValue& capability_template,
                    const std::vector<std::string>& remote_urls,
                    const std::string& identifier) {
  JsonValue platforms =
      util_capabilities_internal::TextList(capability_template, "platforms");
  JsonValue windows =
      util_capabilities_internal::TextList(capability_template, "windows");
  JsonValue permissions =
      util_capabilities_internal::EntryList(capability_template, "permissions");
  // Logged before the check below, so a set that is left out still shows which of its lists came
  // out empty. The sizes also have to be read before the lists are moved into the capability.
  util_capabilities_internal::Info(
      "Found capabilities identifier: " + identifier +
      ", platforms: " + std::to_string(platforms.Size()) +
      ", windows: " + std::to_string(windows.Size()) +
      ", permissions: " + std::to_string(permissions.Size()));
  if (platforms.Size() == 0 || windows.Size() == 0 || permissions.Size() == 0)
    return;
  util_capabilities_internal::Info("Found capabilities windows configuration");
  JsonValue capability(base::json::kJsonObject);
  capability.SetJsonObject("identifier", JsonValue(identifier));
  capability.SetJsonObject("platforms", std::move(platforms));
  capability.SetJsonObject("windows", std::move(windows));
  capability.SetJsonObject("permissions", std::move(permissions));
  // The "remote" key is written only when there are URLs; the desktop set passes none and so
  // carries no such key.
  if (!remote_urls.empty()) {
    JsonValue urls(base::json::kJsonArray);
    for (const std::string& url : remote_urls)
      urls.AddaJsonObject(JsonValue(url));
    JsonValue remote(base::json::kJsonObject);
    remote.SetJsonObject("urls", std::move(urls));
    capability.SetJsonObject("remote", std::move(remote));
  }
  // Set for both sets, so the third-page set also covers local pages in its windows.
  capability.SetJsonObject("local", JsonValue(true));
  std::string error;
  if (!authority.AddCapabilityJson(capability.ToCompactString(), &error)) {
    log::shell_log(log::kError, util_capabilities_internal::kLogFile,
                   "Failed to add capabilities: " + error);
    return;
  }
  util_capabilities_internal::Info("Added capabilities");
}

void add_runtime_capabilities(config::CommandAuthority& authority) {
  add_runtime_capabilities(authority, thirdpage_remote_urls());
}

void add_runtime_capabilities(
    config::CommandAuthority& authority,
    const std::vector<std::string>& thirdpage_remote_urls) {
  util_capabilities_internal::Info("Adjusting dev capabilities");
  util_capabilities_internal::Info("Existing desktop capabilities file found");
  JsonValue desktop;
  // A desktop template that does not parse skips just this block; the third-page set is still
  // tried. The log shows it only by the absence of the "Parsed" line.
  if (util_capabilities_internal::Parse(desktop_capability_template(),
                                        &desktop)) {
    util_capabilities_internal::Info(
        "Parsed desktop existing capabilities file");
    add_capability(authority, desktop, {}, "desktop-capability-with-remote");
  }
  util_capabilities_internal::Info(
      "Existing thirdpage capabilities file found");
  JsonValue thirdpage;
  if (!util_capabilities_internal::Parse(thirdpage_capability_template(),
                                         &thirdpage))
    return;
  util_capabilities_internal::Info(
      "Parsed thirdpage existing capabilities file");
  add_capability(authority, thirdpage, thirdpage_remote_urls,
                 "thirdpage-capability-with-remote");
}

}  // namespace tavelin::util
