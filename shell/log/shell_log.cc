/*
 * Carries diagnostic lines from the shell and from pages to one destination. write_shell_log picks
 * it per line: the sink once the process-wide slot is filled, the console form until then.
 * install_log_sink and seal_log_sink compete for that slot through FillSlot, and the first one
 * wins. Page records take two steps, parse_log_content to check the JSON and write_log_content to
 * flatten the result into an ordinary line.
 */
#include "log/shell_log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace tavelin::log {

namespace {

struct SinkSlot {
  std::mutex mutex;
  // Set once, under the mutex, after `sink`; read without it to choose the
  // path of a line.
  std::atomic<bool> filled{false};
  LogSink sink;
};

// The slot is allocated once and never deleted, so no static destructor can remove the mutex or
// sink while another thread still logs.
SinkSlot& Slot() {
  static SinkSlot* slot = new SinkSlot();  // lines may be written at exit
  return *slot;
}

// Returns false and drops the given sink when the slot is taken; the mutex lets only one of two
// racing callers fill it.
bool FillSlot(LogSink sink) {
  SinkSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.filled.load(std::memory_order_relaxed))
    return false;
  slot.sink = std::move(sink);
  // Release pairs with the acquire load in write_shell_log: a thread that sees true also sees the
  // finished sink. Storing the flag before the move would break that.
  slot.filled.store(true, std::memory_order_release);
  return true;
}

std::string_view LevelName(uint16_t level) {
  switch (level) {
    case kTrace:
      return "Trace";
    case kDebug:
      return "Debug";
    case kInfo:
      return "Info";
    case kWarn:
      return "Warn";
    case kError:
      return "Error";
  }
  return "";
}

void WriteConsoleLine(uint16_t level,
                      std::optional<std::string_view> file,
                      std::optional<uint32_t> line,
                      std::optional<std::string_view> message) {
  std::string text = "===>|";
  text += LevelName(level);
  text += '|';
  text += file.value_or("");
  text += ':';
  text += std::to_string(line.value_or(0));
  text += "| ";
  text += message.value_or("");
  text += '\n';
  // One write per line, so lines of several threads do not interleave.
  const char* data = text.data();
  size_t left = text.size();
  // write may take only part of the text: if 10 of 25 bytes go out, the next round sends the
  // remaining 15.
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written <= 0)
      return;  // no console: the line is lost, as it would be anyway
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// The member `key` when present and not null.
const base::json::JsonValue* Optional(const base::json::JsonValue& json,
                                      std::string_view key) {
  if (!json.Contain(key) || json[key].IsNull())
    return nullptr;
  return &json[key];
}

ShellError BadField(std::string_view key, const base::json::JsonValue& value) {
  return ShellError::InvalidParamWithNameValue(std::string(key),
                                               value.ToCompactString());
}

bool IsUnsignedUpTo(const base::json::JsonValue& value, uint64_t max) {
  if (!value.IsInteger())
    return false;
  // -1 stops here, before the unsigned read; 65536 as a level passes this test and fails the
  // comparison with 0xffff.
  if (value.GetType() != base::json::kJsonUnsigned && value.AsInteger() < 0)
    return false;
  return value.AsUInt64() <= max;
}

}  // namespace

void write_shell_log(uint16_t level,
                     std::optional<std::string_view> file,
                     std::optional<uint32_t> line,
                     std::optional<std::string_view> message) {
  SinkSlot& slot = Slot();
  // A line that reads false while a sink is being installed still goes to the console.
  if (slot.filled.load(std::memory_order_acquire)) {
    // Held for the whole call: sink calls never overlap.
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The mutex is not recursive, so a sink must not log through write_shell_log itself. The views
    // are only lent for the call; a sink that keeps a line must copy them.
    slot.sink(level, file, line, message);
    return;
  }
  WriteConsoleLine(level, file, line, message);
}

void install_log_sink(LogSink sink) {
  FillSlot(std::move(sink));
}

void seal_log_sink() {
  FillSlot([](uint16_t, std::optional<std::string_view>,
              std::optional<uint32_t>, std::optional<std::string_view>) {});
}

ShellResult<LogContent> parse_log_content(const base::json::JsonValue& json) {
  if (!json.IsObject())
    return ShellError::InvalidParamWithNameValue("contents",
                                                 json.ToCompactString());
  LogContent content;
  if (!json.Contain("level") || !IsUnsignedUpTo(json["level"], 0xffff))
    return BadField("level", json["level"]);
  content.level = static_cast<uint16_t>(json["level"].AsUInt64());
  if (!json.Contain("message") || !json["message"].IsString())
    return BadField("message", json["message"]);
  content.message = json["message"].AsString();
  // Both keys follow the same rule, so each is paired with the field it fills; absent or null
  // leaves the field unset.
  for (auto [key, field] : {std::pair{"location", &content.location},
                            std::pair{"file", &content.file}}) {
    if (const base::json::JsonValue* value = Optional(json, key)) {
      if (!value->IsString())
        return BadField(key, *value);
      *field = value->AsString();
    }
  }
  if (const base::json::JsonValue* value = Optional(json, "line")) {
    if (!IsUnsignedUpTo(*value, 0xffffffffu))
      return BadField("line", *value);
    content.line = static_cast<uint32_t>(value->AsUInt64());
  }
  if (const base::json::JsonValue* value = Optional(json, "key_values")) {
    if (!value->IsObject())
      return BadField("key_values", *value);
    // A std::map sorts by key, so the pairs are later printed in key order, not in the page's
    // order.
    std::map<std::string, std::string> pairs;
    for (const auto& [key, item] : *value) {
      if (!item.IsString())
        return BadField("key_values", *value);
      pairs[key] = item.AsString();
    }
    content.key_values = std::move(pairs);
  }
  return content;
}

void write_log_content(const LogContent& content) {
  uint16_t level = content.level >= kTrace && content.level <= kError
                       ? content.level
                       : kInfo;
  std::string text = "[webview";
  if (content.location) {
    text += ':';
    text += *content.location;
  }
  text += "] ";
  text += content.message;
  // A present but empty map still adds the dash: message "m" with {} gives "[webview] m - ".
  if (content.key_values) {
    text += " - ";
    bool first = true;
    for (const auto& [key, value] : *content.key_values) {
      if (!first)
        text += ", ";
      first = false;
      text += key;
      text += '=';
      text += value;
    }
  }
  std::optional<std::string_view> file;
  if (content.file)
    file = *content.file;
  // The views point into content and the local text, both of which outlive this call.
  write_shell_log(level, file, content.line, text);
}

}  // namespace tavelin::log
