#include "quenmark/models/call/call_view_models_detail.h"

#include <string>
#include <utility>

namespace tv::Call::call_vm_detail {

const char* Flag(bool value) {
  return value ? "1" : "0";
}

CallCommonInfo CurrentCallCommonInfo(const CallBizModelProxy& call) {
  auto answer = call.GetCurrentCallCommonInfo({});
  return answer ? std::move(answer->info) : CallCommonInfo();
}

void ReportCallEvent(const CallBizModelProxy& call,
                     const char* code,
                     ReportProperties properties) {
  CallBizModelStub::ReportCallEventArgs args;
  args.splicing_code = code;
  args.properties = std::move(properties);
  call.ReportCallEvent(std::move(args));
}

void ReportCallEvent(const char* code, ReportProperties properties) {
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create())
    ReportCallEvent(*call, code, std::move(properties));
}

void AddCallKeys(const CallCommonInfo& info, ReportProperties& properties) {
  properties["MV70"] = info.tone_id;
  properties["MV71"] = info.support_miravel_o ? "e2e" : "chain";
  properties["MV85"] = info.video_on ? "video" : "voice";
  properties["MV86"] = info.front_camera ? "front" : "rear";
}

void ReportCallPageEnter() {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  const CallCommonInfo info = CurrentCallCommonInfo(*call);
  if (info.tone_id.empty())
    return;
  ReportProperties properties = {
      {"MV60", std::to_string(info.report_data.enter_type)}};
  AddCallKeys(info, properties);
  ReportCallEvent(*call, "OnPageEnter#VoiceCallPage#main_mod#null",
                  std::move(properties));
}

ReportProperties TimedCallProperties(const CallCommonInfo& info,
                                     int64_t now_ms) {
  ReportProperties properties;
  properties["MV58"] = std::to_string((now_ms - info.trace_time) / 1000);
  properties["MV60"] = std::to_string(info.report_data.enter_type);
  AddCallKeys(info, properties);
  properties["MV87"] = info.report_data.widget_id;
  return properties;
}

void ShowCallToast(int32_t key, const std::string& content) {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return;
  CallBizModelStub::ShowToastArgs args;
  args.toast_key = key;
  args.toast_content = content;
  call->ShowToast(std::move(args));
}

}  // namespace tv::Call::call_vm_detail
