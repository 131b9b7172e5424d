// Records the shell exchanges with the pages and the library stack as JSON:
// the content package record, the text marker's event and answer payloads,
// the text marker's enumerations and the dynamic-resource error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"

namespace tavelin::records {

struct ContentInfo {
  std::string pkg_path;
  base::json::JsonValue version_data;
  std::string app_version;
  std::string md5;
  // The Base64 of the package's minisign signature file; empty for the
  // installed package and for records written before packages were signed.
  std::string signature;

  // A missing text member reads as empty and a missing "version_data" as
  // null; unknown members are ignored. None, with `error` set, for text
  // that is not a JSON object or a member of another type.
  static std::optional<ContentInfo> FromJson(const base::json::JsonValue& json,
                                             std::string* error);
  static std::optional<ContentInfo> FromText(std::string_view text,
                                             std::string* error);
  base::json::JsonValue ToJson() const;
  // ContentInfo { pkg_path: "...", version_data: ..., app_version: "...",
  // md5: "..." }
  std::string Debug() const;
};

// {"code", "message", "data"}.
struct DisableAppData {
  int32_t code = 0;
  std::string message;
  base::json::JsonValue data;
  base::json::JsonValue ToJson() const;
};

struct SelectTextStatusDataItem {
  bool enable = false;
  bool is_open_accessibility = false;
  base::json::JsonValue ToJson() const;
};

struct SelectTextStatusData {
  int32_t code = 0;
  std::string message;
  SelectTextStatusDataItem data;
  base::json::JsonValue ToJson() const;
};

enum class SelectionMethod { kNone, kAutomation, kClipboard };
enum class PickingStatus { kNone, kAbort, kFail, kSuccess };
enum class ClipboardError {
  kOpenClipboardError,
  kReadClipboardError,
  kEmptyClipboardError,
  kCopyClipboardError,
  kCtrlAbortError,
  kRetryReadError,
  kRetryGetDataError,
};
const char* ToText(SelectionMethod value);
const char* ToText(PickingStatus value);
const char* ToText(ClipboardError value);

// "Failed to parse JSON: " + the parser's text.
struct DynamicResourceError {
  std::string parser_error;
  std::string Display() const;
};

}  // namespace tavelin::records
