#include "cppext/upload_log.h"

#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "log/shell_log.h"

namespace tavelin::cppext {
namespace {
constexpr char kLogFile[] = "cppext/upload_log";
}  // namespace

void upload_veskor_log(const std::string& key) {
  log::shell_log(log::kInfo, kLogFile, "load upload_veskor_log for key:" + key);
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("log_code", base::json::JsonValue(key));
  args.SetJsonObject("from", base::json::JsonValue(0));
  // Progress and completion reach the pages through the model's events;
  // this answer is not awaited.
  ShellResult<void> started = bridge::biz_model_async_call_with_callback(
      "kUploadLog", 1, args, [](ShellResult<std::string>) {});
  if (!started) {
    log::shell_log(
        log::kError, kLogFile,
        "invoke actice uoload log failed: " + started.error().Display());
  }
}

}  // namespace tavelin::cppext
