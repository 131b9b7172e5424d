#include "webshell/plugins/log_plugin.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "webshell/app.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell {
namespace {

using base::json::JsonValue;

}  // namespace

namespace log_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:log|";
// Page text beyond this is cut: one page must not flood the log.
constexpr size_t kMaxText = 4096;
constexpr int32_t kDebugLevel = 7;

const char* PageLevelName(int64_t level) {
  switch (level) {
    case 1:
      return "trace";
    case 2:
      return "debug";
    case 3:
      return "info";
    case 4:
      return "warn";
    default:
      return "error";
  }
}

// Control characters are escaped so that page text cannot forge log lines.
std::string Printable(std::string_view text) {
  std::string out;
  size_t limit = text.size() < kMaxText ? text.size() : kMaxText;
  out.reserve(limit);
  for (size_t i = 0; i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (limit < text.size())
    out += "...";
  return out;
}

}  // namespace
}  // namespace log_plugin_internal

std::optional<int32_t> LogLevelOfPageLevel(int64_t page_level) {
  switch (page_level) {
    case 1:
    case 2:
      return 7;
    case 3:
      return 6;
    case 4:
      return 4;
    case 5:
      return 3;
    default:
      return std::nullopt;
  }
}

void RegisterLogPlugin(App& app) {
  plugins::Add(
      app.commands(), log_plugin_internal::kPlugin, "log",
      SyncCommand<int64_t, std::string, std::optional<std::string>,
                  std::optional<std::string>, std::optional<uint32_t>,
                  std::optional<JsonValue>>(
          {"level", "message", "location", "file", "line", "keyValues"},
          [](const Invocation& inv, int64_t level, std::string message,
             std::optional<std::string> location,
             std::optional<std::string> file, std::optional<uint32_t> line,
             std::optional<JsonValue> key_values) {
            std::optional<int32_t> log_level = LogLevelOfPageLevel(level);
            if (!log_level)
              return InvokeResult::Error(
                  "invalid argument `level`: expected 1 (trace) to 5 (error)");
            std::string where;
            if (file) {
              where = log_plugin_internal::Printable(*file);
              if (line)
                where += ":" + std::to_string(*line);
            } else if (location) {
              where = log_plugin_internal::Printable(*location);
            }
            const bool with_text =
                base::log::GetLogLevel() >= log_plugin_internal::kDebugLevel;
            KLOG(*log_level)
                << "page " << log_plugin_internal::Printable(inv.webview_label)
                << " " << log_plugin_internal::PageLevelName(level)
                << (where.empty() ? "" : " at ") << where
                << (with_text ? ": " : "")
                << (with_text ? log_plugin_internal::Printable(message)
                              : std::string())
                << (with_text && key_values && key_values->IsObject() &&
                            key_values->Size() > 0
                        ? " " + log_plugin_internal::Printable(
                                    key_values->ToCompactString())
                        : std::string());
            return InvokeResult::Ok();
          }));
}

}  // namespace webshell
