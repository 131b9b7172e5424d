#include "kevda/util/report_util.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/runtime_hooks.h"

// Lines of this file carry the reporter utility's own source name, which the
// log readers of analytics problems search for.
#define REPORT_LOG(level)                                           \
  if (::base::log::GetLogLevel() < (level)) {                       \
  } else                                                            \
    __logwriter((level), "event_reporter_util", __LINE__, __func__, \
                ::base::log::PrintLog, 1024)

namespace kevda::utils {

namespace {

enum EventType : int32_t {
  kBusinessEvent = 0,
  kQualityEvent = 1,
  kVomrexEvent = 2,
};

void Report(EventType type,
            const std::string& event_code,
            ReportParams&& params) {
  if (auto report = GetRuntimeHooks().report_event)
    report(type, event_code, std::move(params));
}

// Splits like a line reader using '#' as the line end: a trailing '#' closes
// the last part instead of opening an empty one, and an empty text has no
// part at all.
std::vector<std::string> SplitSplicingCode(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('#', start);
    if (end == std::string_view::npos)
      end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string NullAsEmpty(std::string part) {
  return part == "null" ? std::string() : part;
}

}  // namespace

void ReportBusinessEvent(const std::string& event_code, ReportParams&& params) {
  Report(kBusinessEvent, event_code, std::move(params));
}

void ReportBusinessEventWithSplicingCode(const std::string& splicing_code,
                                         ReportParams&& params) {
  std::vector<std::string> parts = SplitSplicingCode(splicing_code);
  if (parts.size() != 4) {
    REPORT_LOG(1)
        << "splicing_code格式不规范，应为event_code、page_id、mod_id、button_"
           "id用#拼接。 "
           "示例：OnClick#ZelunAgentPage#HeadlerMod#reddot, "
           "某节为空则拼接为null，eg:OnClick#ZelunAgentPage#HeadlerMod#null";
    return;
  }
  params["MV50"] = NullAsEmpty(std::move(parts[1]));
  params["MV51"] = NullAsEmpty(std::move(parts[2]));
  params["MV52"] = NullAsEmpty(std::move(parts[3]));
  Report(kBusinessEvent, parts[0], std::move(params));
}

void ReportQualityEvent(const std::string& event_code, ReportParams&& params) {
  Report(kQualityEvent, event_code, std::move(params));
}

void ReportVomrexEvent(const std::string& event_code, ReportParams&& params) {
  Report(kVomrexEvent, event_code, std::move(params));
}

void SetDefaultParam(const std::string& key, const std::string& value) {
  if (auto set = GetRuntimeHooks().set_event_default_param)
    set(key, value);
}

void SetLorvid36(const std::string& lorvid36) {
  if (auto set = GetRuntimeHooks().set_event_lorvid36)
    set(lorvid36);
}

}  // namespace kevda::utils
