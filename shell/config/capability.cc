#include "config/capability.h"

#include "config/internal/catalogue_raw.h"
#include "config/internal/panic.h"

namespace tavelin::config {

namespace {

using base::json::JsonValue;

bool ReadTexts(const JsonValue& json,
               std::string_view key,
               std::vector<std::string>* out,
               std::string* error) {
  const JsonValue& value = json[key];
  if (value.IsNull())
    return true;
  bool ok = value.IsArray();
  for (size_t i = 0; ok && i < value.Size(); ++i) {
    ok = value[i].IsString();
    if (ok)
      out->push_back(value[i].AsString());
  }
  if (!ok && error != nullptr)
    *error =
        "capability key \"" + std::string(key) + "\" is not a list of texts";
  return ok;
}

bool ReadValues(const JsonValue& json,
                std::string_view key,
                std::vector<JsonValue>* out,
                std::string* error) {
  const JsonValue& value = json[key];
  if (value.IsNull())
    return true;
  if (!value.IsArray()) {
    if (error != nullptr)
      *error = "permission key \"" + std::string(key) + "\" is not a list";
    return false;
  }
  for (size_t i = 0; i < value.Size(); ++i)
    out->push_back(value[i]);
  return true;
}

}  // namespace

bool CommandOrigin::Matches(const PageOrigin& page) const {
  if (kind == kLocal)
    return page.local;
  if (page.local)
    return false;
  for (const UrlPattern& pattern : urls) {
    if (pattern.Matches(page.url))
      return true;
  }
  return false;
}

std::optional<CapabilityDocument> CapabilityDocument::FromJson(
    const JsonValue& json,
    std::string* error) {
  auto fail = [error](std::string text) -> std::optional<CapabilityDocument> {
    if (error != nullptr)
      *error = std::move(text);
    return std::nullopt;
  };
  if (!json.IsObject())
    return fail("a capability must be a JSON object");

  CapabilityDocument doc;
  const JsonValue& identifier = json["identifier"];
  if (!identifier.IsString() || identifier.AsString().empty())
    return fail("a capability needs a text \"identifier\"");
  doc.identifier = identifier.AsString();

  const JsonValue& local = json["local"];
  if (!local.IsNull()) {
    if (!local.IsBoolean())
      return fail("capability key \"local\" is not a boolean");
    doc.local = local.AsBoolean();
  }
  const JsonValue& remote = json["remote"];
  if (!remote.IsNull()) {
    if (!remote.IsObject())
      return fail("capability key \"remote\" is not an object");
    if (!ReadTexts(remote, "urls", &doc.remote_urls, error))
      return std::nullopt;
  }
  if (!ReadTexts(json, "windows", &doc.windows, error) ||
      !ReadTexts(json, "webviews", &doc.webviews, error) ||
      !ReadTexts(json, "platforms", &doc.platforms, error)) {
    return std::nullopt;
  }

  const JsonValue& permissions = json["permissions"];
  if (!permissions.IsArray())
    return fail("capability key \"permissions\" is not a list");
  for (size_t i = 0; i < permissions.Size(); ++i) {
    const JsonValue& item = permissions[i];
    CapabilityPermission permission;
    if (item.IsString()) {
      permission.identifier = item.AsString();
    } else if (item.IsObject() && item["identifier"].IsString()) {
      permission.identifier = item["identifier"].AsString();
      if (!ReadValues(item, "allow", &permission.allow, error) ||
          !ReadValues(item, "deny", &permission.deny, error) ||
          !ReadTexts(item, "windows", &permission.windows, error)) {
        return std::nullopt;
      }
    } else {
      return fail(
          "a capability permission must be a text or an object with "
          "a text \"identifier\"");
    }
    doc.permissions.push_back(std::move(permission));
  }
  return doc;
}

std::optional<CapabilityDocument> CapabilityDocument::FromJsonText(
    std::string_view text,
    std::string* error) {
  JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != 0) {
    if (error != nullptr)
      *error = "a capability must be valid JSON";
    return std::nullopt;
  }
  return FromJson(json, error);
}

AllowedCommandTable BuildBuiltinAllowedCommandTable() {
  internal::RawBuiltinCapability raw = internal::RawBuiltin();
  AllowedCommandTable table;
  for (const internal::RawAllowedCommand& command : raw.commands) {
    AllowedCommandEntry entry;
    entry.windows.reserve(command.windows_count);
    for (uint16_t i = 0; i < command.windows_count; ++i) {
      std::string error;
      std::optional<GlobPattern> pattern =
          GlobPattern::Compile(raw.windows[command.windows_begin + i], &error);
      if (!pattern)
        internal::PanicOnUnwrap(error);
      entry.windows.push_back(std::move(*pattern));
    }
    table[command.command_key].push_back(std::move(entry));
  }
  return table;
}

}  // namespace tavelin::config
