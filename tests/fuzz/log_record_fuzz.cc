// A log record that a page sends through the shell's "log" command (JSON),
// read and written as a shell line.
//
// Contract: a record is taken exactly when it is an object with an integer
// "level" in 0..65535 and a text "message", whose optional "location" and
// "file" are text, "line" an integer in 0..2^32-1 and "key_values" an object
// of texts (each may be null); a taken record keeps those values, and its
// line reaches the log once, at a level of 1..5, holding the message and
// every key and value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "log/shell_log.h"

using base::json::JsonValue;
namespace log = tavelin::log;

namespace {

int g_lines = 0;
uint16_t g_level = 0;
std::string g_text;

bool UnsignedUpTo(const JsonValue& v, uint64_t max) {
  if (v.GetType() == base::json::kJsonUnsigned)
    return v.AsUInt64() <= max;
  return v.GetType() == base::json::kJsonInteger && v.AsInteger() >= 0 &&
         static_cast<uint64_t>(v.AsInteger()) <= max;
}

bool Absent(const JsonValue& json, const char* key) {
  return !json.Contain(key) || json[key].IsNull();
}

bool Expected(const JsonValue& json) {
  if (!json.IsObject() || !json.Contain("level") ||
      !UnsignedUpTo(json["level"], 0xffff) || !json["message"].IsString()) {
    return false;
  }
  for (const char* key : {"location", "file"}) {
    if (!Absent(json, key) && !json[key].IsString())
      return false;
  }
  if (!Absent(json, "line") && !UnsignedUpTo(json["line"], 0xffffffffu))
    return false;
  if (!Absent(json, "key_values")) {
    if (!json["key_values"].IsObject())
      return false;
    for (const auto& [key, value] : json["key_values"]) {
      if (!value.IsString())
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    log::install_log_sink([](uint16_t level, std::optional<std::string_view>,
                             std::optional<uint32_t>,
                             std::optional<std::string_view> message) {
      ++g_lines;
      g_level = level;
      g_text = message ? std::string(*message) : std::string();
    });
    return true;
  }();
  (void)installed;

  JsonValue json;
  if (json.ParseFromJson(reinterpret_cast<const char*>(data), size) != 0)
    return 0;
  tavelin::ShellResult<log::LogContent> content = log::parse_log_content(json);
  FUZZ_CHECK(content.ok() == Expected(json),
             "a record is taken exactly when its members are of their types");
  if (!content.ok())
    return 0;
  FUZZ_CHECK(content.value().message == json["message"].AsString(),
             "the message is kept");
  FUZZ_CHECK(content.value().level == json["level"].AsUInt64(),
             "the level is kept");

  g_lines = 0;
  log::write_log_content(content.value());
  FUZZ_CHECK(g_lines == 1, "a record is one line");
  FUZZ_CHECK(g_level >= log::kTrace && g_level <= log::kError,
             "the line's level is a shell level");
  FUZZ_CHECK(g_text.find(content.value().message) != std::string::npos,
             "the line holds the message");
  if (content.value().key_values) {
    for (const auto& [key, value] : *content.value().key_values) {
      FUZZ_CHECK(g_text.find(key) != std::string::npos &&
                     g_text.find(value) != std::string::npos,
                 "the line holds every key and value");
    }
  }
  return 0;
}
