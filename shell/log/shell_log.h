// The shell's one entry for diagnostic lines. Until the library is bound the
// lines go to standard output in the console form
//   ===>|<Level>|<file>:<line>| <message>
// afterwards every line goes to the sink the binding installs (the library's
// log). Any thread, at any time; never fails, never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"

namespace tavelin::log {

// The shell's levels; the library maps them onto its own.
inline constexpr uint16_t kTrace = 1;
inline constexpr uint16_t kDebug = 2;
inline constexpr uint16_t kInfo = 3;
inline constexpr uint16_t kWarn = 4;
inline constexpr uint16_t kError = 5;

using LogSink = std::function<void(uint16_t level,
                                   std::optional<std::string_view> file,
                                   std::optional<uint32_t> line,
                                   std::optional<std::string_view> message)>;

void write_shell_log(uint16_t level,
                     std::optional<std::string_view> file,
                     std::optional<uint32_t> line,
                     std::optional<std::string_view> message);

// write_shell_log with the caller's line. `file`: the source path below the
// shell's folder, without extension ("bridge/mod").
inline void shell_log(
    uint16_t level,
    std::string_view file,
    std::string_view message,
    std::source_location where = std::source_location::current()) {
  write_shell_log(level, file, where.line(), message);
}

// Fills the process's sink slot unless it is filled already (the first sink
// stays for the life of the process).
void install_log_sink(LogSink sink);
// Fills the slot with a sink that drops every line, unless it is filled.
void seal_log_sink();

// A log record sent by a page.
struct LogContent {
  uint16_t level = kInfo;
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::optional<std::map<std::string, std::string>> key_values;
};

// Reads a record: "level" (0..65535) and "message" are required; "location",
// "file" (strings), "line" (0..2^32-1) and "key_values" (object of strings)
// may be absent or null. Other keys are ignored. InvalidParamWithNameValue
// naming the offending key otherwise.
ShellResult<LogContent> parse_log_content(const base::json::JsonValue& json);

// One shell line from a page record: levels outside 1..5 become Info; the
// text is "[webview(:location)] message( - k=v, ...)".
void write_log_content(const LogContent& content);

}  // namespace tavelin::log
