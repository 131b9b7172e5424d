#include "records/payload_records.h"

namespace tavelin::records {

namespace {

using base::json::JsonValue;

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<ContentInfo> ContentInfo::FromJson(const JsonValue& json,
                                                 std::string* error) {
  if (!json.IsObject()) {
    *error = "invalid type: expected struct ContentInfo";
    return std::nullopt;
  }
  ContentInfo info;
  for (const auto& [key, field] :
       {std::pair<const char*, std::string*>{"pkg_path", &info.pkg_path},
        {"app_version", &info.app_version},
        {"md5", &info.md5},
        {"signature", &info.signature}}) {
    if (!json.Contain(key))
      continue;
    if (!json[key].IsString()) {
      *error = std::string("invalid type for `") + key + "`: expected a string";
      return std::nullopt;
    }
    *field = json[key].AsString();
  }
  info.version_data = json["version_data"];
  return info;
}

std::optional<ContentInfo> ContentInfo::FromText(std::string_view text,
                                                 std::string* error) {
  JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != 0) {
    *error = "invalid JSON";
    return std::nullopt;
  }
  return FromJson(json, error);
}

JsonValue ContentInfo::ToJson() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("pkg_path", pkg_path);
  json.SetJsonObject("version_data", version_data);
  json.SetJsonObject("app_version", app_version);
  json.SetJsonObject("md5", md5);
  // Records of unsigned packages keep the four members readers expect.
  if (!signature.empty())
    json.SetJsonObject("signature", signature);
  return json;
}

std::string ContentInfo::Debug() const {
  return "ContentInfo { pkg_path: " + Quoted(pkg_path) +
         ", version_data: " + version_data.ToCompactString() +
         ", app_version: " + Quoted(app_version) + ", md5: " + Quoted(md5) +
         " }";
}

JsonValue DisableAppData::ToJson() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("code", code);
  json.SetJsonObject("message", message);
  json.SetJsonObject("data", data);
  return json;
}

JsonValue SelectTextStatusDataItem::ToJson() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("enable", enable);
  json.SetJsonObject("is_open_accessibility", is_open_accessibility);
  return json;
}

JsonValue SelectTextStatusData::ToJson() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("code", code);
  json.SetJsonObject("message", message);
  json.SetJsonObject("data", data.ToJson());
  return json;
}

const char* ToText(SelectionMethod value) {
  switch (value) {
    case SelectionMethod::kAutomation:
      return "Automation";
    case SelectionMethod::kClipboard:
      return "Clipboard";
    case SelectionMethod::kNone:
      break;
  }
  return "None";
}

const char* ToText(PickingStatus value) {
  switch (value) {
    case PickingStatus::kAbort:
      return "Abort";
    case PickingStatus::kFail:
      return "Fail";
    case PickingStatus::kSuccess:
      return "Success";
    case PickingStatus::kNone:
      break;
  }
  return "None";
}

const char* ToText(ClipboardError value) {
  switch (value) {
    case ClipboardError::kOpenClipboardError:
      return "OpenClipboardError";
    case ClipboardError::kReadClipboardError:
      return "ReadClipboardError";
    case ClipboardError::kEmptyClipboardError:
      return "EmptyClipboardError";
    case ClipboardError::kCopyClipboardError:
      return "CopyClipboardError";
    case ClipboardError::kCtrlAbortError:
      return "CtrlAbortError";
    case ClipboardError::kRetryReadError:
      return "RetryReadError";
    case ClipboardError::kRetryGetDataError:
      return "RetryGetDataError";
  }
  return "";
}

std::string DynamicResourceError::Display() const {
  return "Failed to parse JSON: " + parser_error;
}

}  // namespace tavelin::records
