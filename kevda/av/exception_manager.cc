#include "kevda/av/exception_manager.h"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/util/report_util.h"

namespace kevda::av {
namespace {

// The library's record codes that are analytics events of kevda; compared
// exactly.
constexpr std::array<std::string_view, 7> kReportableCodes = {
    "e#ai_audio_stream_recv_info", "video_encoder_base_info_stats",
    "e#meeting_audio_device_info", "e#vomrex_sys_device",
    "e#ai_audio_preprocess",       "e#ai_audio_device_info",
    "e#ai_audio_player_info",
};

bool IsReportable(const std::string& code) {
  for (std::string_view known : kReportableCodes) {
    if (code == known)
      return true;
  }
  return false;
}

std::string StringEntry(vomrex::vomrex_data& event, const char* key) {
  return vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), key))
      .ToString();
}

}  // namespace

bool ConvertVomrexDataToReportRecord(vomrex::vomrex_data& event,
                                     ReportRecord& record) {
  vomrex::vomrex_data fields(
      vomrex_variant_dict_get(event.handle(), "report-fields"));
  if (fields.type() != VOMREX_TYPE_ARRAY) {
    KLOG(1) << "report-fields is not array";
    return false;
  }
  const uint32_t size = vomrex_variant_get_size(fields.handle());
  for (uint32_t i = 0; i < size; ++i) {
    vomrex::vomrex_data item(vomrex_variant_array_index(fields.handle(), i));
    const char* text = item.ToCString();
    if (text == nullptr || *text == '\0') {
      KLOG(1) << "item " << i << " is not string or empty";
      continue;
    }
    const std::string field(text);
    const size_t equals = field.find('=');
    if (equals == std::string::npos) {
      KLOG(1) << "item " << field << " lack of '='";
      continue;
    }
    std::string key = field.substr(0, equals);
    std::string value = field.substr(equals + 1);
    if (key.empty()) {
      KLOG(1) << field << " key is empty";
      continue;
    }
    if (value.empty()) {
      KLOG(1) << field << " val is empty";
      continue;
    }
    record[std::move(key)] = std::move(value);
  }
  return true;
}

std::shared_ptr<ExceptionManager> ExceptionManager::GetInstance() {
  static std::once_flag once;
  static std::shared_ptr<ExceptionManager>* instance = nullptr;
  std::call_once(once, [] {
    instance = new std::shared_ptr<ExceptionManager>(new ExceptionManager());
  });
  return *instance;
}

ExceptionManager::ExceptionManager() {
  CHECK_ON_LOOPER(checker_, "ExceptionManager");
  ExceptionEventDispatcher::GetInstance()->AddListener(this);
}

ExceptionManager::~ExceptionManager() {
  // Kept until the process ends: the dispatcher may be gone by then.
  if (auto* dispatcher = ExceptionEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
}

void ExceptionManager::OnExceptionEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnExceptionEvent");
  const std::string type = StringEntry(event, "type");
  if (type == "report.immediately" || type == "report.leave-channel")
    Report(event);
}

void ExceptionManager::Report(vomrex::vomrex_data& event) {
  const std::string code = StringEntry(event, "event-code");
  if (!IsReportable(code))
    return;
  ReportRecord record;
  // A record that failed to convert still goes out with what it holds.
  ConvertVomrexDataToReportRecord(event, record);
  KLOG(6) << "vomrex report event_name: [" << code << "]";
  utils::ReportVomrexEvent(code, std::move(record));
}

}  // namespace kevda::av
