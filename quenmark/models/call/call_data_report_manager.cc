/*
 * Times voice and video calls and turns what is known about them into quality events made of keyed
 * texts. A record is created under a trace id in one of three maps, updated by later calls, then
 * looked up by the matching begin call, which builds the parameter map, logs it or its main
 * values, and hands it to the reporter. Audio-send, intent and video reports need no record; video
 * relies on a single pending start time instead. Shared helpers read app, network and media state
 * when called, with fixed fallbacks when a service is absent. Creation has to come before updates
 * and reports.
 */
#include "quenmark/models/call/call_data_report_manager.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/audio_controller.h"
#include "kevda/services/media/call_controller.h"
#include "kevda/services/media/media_service.h"
#include "quenmark/models/biz_model_family.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/networkinfo/network_info.h"
#include "util/time/time_util.h"

namespace tv {
// Named: the unity build puts several files into one unit.
namespace call_report {
namespace {

using kevda::utils::ReportParams;

// The parameter keys have meaning only within one event: "MV501" is the error type in the
// connect-quality report but the trace id in the call-info report.
constexpr char kConnectQualityEvent[] = "call_connect_quality";
constexpr char kCallInfoEvent[] = "call_info";
constexpr char kVosketErrorSummaryEvent[] = "call_vosket_error_summary";
constexpr char kAudioSendVosketErrorEvent[] = "call_audio_send_vosket_error";
constexpr char kIntentExceptionEvent[] = "call_intent_exception";
constexpr char kVideoQualityEvent[] = "call_video_quality";

// Holds the instance pointer and the flag that guards it. Creation and release both go through
// this cell.
base::ScopeSingletonContext g_cell;
// Clocks are held as atomic function pointers so that they can be swapped while other code loads
// them. Durations in milliseconds use the tick clock; the call-info cost uses the wall clock and
// is in seconds.
std::atomic<int64_t (*)()> g_tick_ms{&util::time::GetTickTimestampMsec};
std::atomic<int64_t (*)()> g_wall_s{&util::time::GetTimestamp};

// Report values are texts, so every boolean goes through here to get the same spelling in all
// events.
std::string Flag(bool value) {
  return value ? "1" : "0";
}

// The report as its log line shows it: {key:value,...}, in the map's order.
std::string ContentText(const ReportParams& params) {
  // Two entries such as MV501=4 and MV502=5 become {MV501:4,MV502:5}; an empty map gives {}.
  // Values are copied in without escaping, so a message with a comma or colon shows it raw. Only
  // the log uses this text; the reporter gets the map itself.
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first)
      text += ",";
    first = false;
    text += key;
    text += ":";
    text += value;
  }
  return text + "}";
}

// Asked for anew at each use and not cached, so a service that appears or goes away between two
// calls is noticed. The result may be null, and every caller here checks it.
kevda::MediaService* Media() {
  return kevda::QueryMediaService();
}

// Null when either the media service or its call controller is absent, so callers need one check
// for both.
kevda::CallController* CallControllerOrNull() {
  kevda::MediaService* media = Media();
  return media ? media->GetCallController() : nullptr;
}

// The audio/video engine's last network fatal error; 0 without the service.
std::string NetworkFatalErrorText() {
  kevda::MediaService* media = Media();
  return std::to_string(media ? media->GetLatestNetworkFatalError() : 0);
}

// "1" while the call's audio goes through the local player.
std::string PlayerModeText() {
  kevda::MediaService* media = Media();
  // A missing service and a missing audio controller both end in "0", the same text as a
  // controller that is not in player mode.
  kevda::AudioController* audio = media ? media->GetAudioController() : nullptr;
  return Flag(audio != nullptr && audio->IsPlayerMode());
}

// The platform's side of the call's context, read at the moment of use.
struct Context {
  // The initial values are what a report shows when a source is absent. The signal pair starts at
  // -1 and 0, and has_signal tells an error of 0 that was really read from one that was never
  // read.
  int32_t app_lifecycle_state = -1;
  bool network_connected = false;
  int32_t network_value_a = 0;
  int32_t network_value_b = 0;
  bool has_signal = false;
  int32_t signal_state = -1;
  int32_t signal_error = 0;
};

// Each source is read independently: a missing active network leaves its three fields at false, 0
// and 0 without stopping the signal values from being read, and the other way round.
Context ReadContext() {
  Context context;
  context.app_lifecycle_state =
      static_cast<int32_t>(util::applifecycle::GetCurrentAppLifecycleState());
  std::shared_ptr<util::networkinfo::INetworkInfo> network =
      util::networkinfo::GetActiveNetworkInfo();
  if (network) {
    context.network_connected = network->IsConnected();
    context.network_value_a = static_cast<int32_t>(network->GetNetworkType());
    context.network_value_b = network->GetIPStack();
  }
  if (kevda::CallController* call = CallControllerOrNull()) {
    context.has_signal = true;
    context.signal_state = call->GetSignalState();
    context.signal_error = call->GetSignalError();
  }
  return context;
}

// The one way out to the reporter for all events. It takes the map as an rvalue, so callers must
// finish logging the content before they call it.
void Send(const char* event, ReportParams&& params) {
  kevda::utils::ReportQualityEvent(event, std::move(params));
}

// Always answers false, so a lookup that fails can log and return in one statement. The update
// methods and two of the record reports share it, which is why the line names only the trace and
// not the kind of record.
bool MissingRecord(const std::string& trace_id) {
  KLOG(3) << "[call report] find call data item failed! trace = " << trace_id;
  return false;
}

}  // namespace
}  // namespace call_report

// Creates the instance on first use and registers its release in the same guarded section, so each
// instance is registered once. A call after a release finds the pointer null and builds and
// registers a fresh, empty instance.
CallDataReportManager* CallDataReportManager::GetInstance() {
  base::ScopeSingletonContext* context = &call_report::g_cell;
  // Spins until the previous value of the flag was 0, meaning this thread took it. The flag covers
  // only the pointer and the creation, not later use of the returned object.
  while (context->flag.exchange(1) != 0) {
  }
  if (context->instance == nullptr) {
    context->instance = new CallDataReportManager();
    base::RegisterScopeSingleton(static_cast<void*>(context),
                                 &CallDataReportManager::ReleaseInstance);
  }
  auto* instance = static_cast<CallDataReportManager*>(context->instance);
  // The pointer was copied to a local first, so nothing in the cell is read once the flag is given
  // up.
  context->flag.store(0);
  return instance;
}

// The cell arrives as the untyped pointer that was given at registration, and must be cast back to
// the same type.
void CallDataReportManager::ReleaseInstance(void* cell) {
  auto* context = static_cast<base::ScopeSingletonContext*>(cell);
  while (context->flag.exchange(1) != 0) {
  }
  auto* instance = static_cast<CallDataReportManager*>(context->instance);
  // The pointer is cleared while the flag is held and the object deleted after it is dropped. A
  // concurrent lookup therefore sees null rather than a dying object, and does not spin while the
  // destructor runs. A pointer obtained earlier is no longer valid after this.
  context->instance = nullptr;
  context->flag.store(0);
  delete instance;
}

void CallDataReportManager::SetClocks(int64_t (*tick_ms)(),
                                      int64_t (*wall_s)()) {
  // The two clocks are replaced one after the other, each on its own. Records that already exist
  // keep the times taken from the earlier clock, so a swap belongs between calls, not in the
  // middle of one.
  call_report::g_tick_ms.store(tick_ms ? tick_ms
                                       : &util::time::GetTickTimestampMsec);
  call_report::g_wall_s.store(wall_s ? wall_s : &util::time::GetTimestamp);
}

// Loads the function pointer, then calls it. The result is unsigned to match the record fields, so
// differences are taken in unsigned arithmetic and expect the start not to lie after the current
// time.
uint64_t CallDataReportManager::TickNow() {
  return static_cast<uint64_t>(call_report::g_tick_ms.load()());
}

uint64_t CallDataReportManager::WallNow() {
  return static_cast<uint64_t>(call_report::g_wall_s.load()());
}

// Takes the record by value and moves it into the map, so the caller's own copy is not tied to the
// stored one. A refused duplicate leaves the first record untouched.
bool CallDataReportManager::CreateDataReportItem(const std::string& trace_id,
                                                 CallDataReportItem item) {
  if (trace_id.empty()) {
    KLOG(1) << "[call report] create data report item failed!! trace empty.";
    return false;
  }
  if (data_items_.count(trace_id) != 0) {
    KLOG(1) << "[call report] data report item already created! trace = "
            << trace_id;
    return false;
  }
  auto [it, inserted] = data_items_.emplace(trace_id, std::move(item));
  if (!inserted) {
    KLOG(1) << "[call report] insert data report item failed!! trace = "
            << trace_id;
    return false;
  }
  // The map key overrides whatever trace id the caller put in the item, so the id sent later is
  // always the one the record is found by.
  it->second.trace_id = trace_id;
  // Zero means the caller gave no start. A preset start is kept: with begin_time 4200 and a
  // connect mark at tick 5750, the connect time is 1550 ms.
  if (it->second.begin_time == 0)
    it->second.begin_time = TickNow();
  KLOG(6) << "[call report] create new data report item, trace = " << trace_id;
  return true;
}

bool CallDataReportManager::CreateReportCallInfoItem(
    const std::string& trace_id) {
  if (trace_id.empty()) {
    KLOG(1) << "[call report] create report call info item failed!! trace "
               "empty.";
    return false;
  }
  if (call_info_items_.count(trace_id) != 0) {
    KLOG(1) << "[call report] data report item already created! trace = "
            << trace_id;
    return false;
  }
  ReportCallInfoItem item;
  item.trace_id = trace_id;
  // Wall-clock seconds, subtracted again when the call info is reported; the sequence number stays
  // 0 until it is set.
  item.create_time = WallNow();
  if (!call_info_items_.emplace(trace_id, std::move(item)).second) {
    KLOG(1) << "[call report] insert data report item failed!! trace = "
            << trace_id;
    return false;
  }
  KLOG(6) << "[call report] create report call info item, trace = " << trace_id;
  return true;
}

bool CallDataReportManager::CreateReportVosketErrorSummaryItem(
    const std::string& trace_id) {
  if (trace_id.empty()) {
    KLOG(1) << "[call report] create report vosket error summary item "
               "failed!! trace empty.";
    return false;
  }
  if (vosket_error_summary_items_.count(trace_id) != 0) {
    KLOG(1) << "[call report] data report summary item already created! "
               "trace = "
            << trace_id;
    return false;
  }
  // The count starts at 0, so a summary sent before any loss reports "0".
  ReportVosketErrorSummaryItem item;
  item.trace_id = trace_id;
  if (!vosket_error_summary_items_.emplace(trace_id, std::move(item)).second) {
    KLOG(1) << "[call report] insert data report summary item failed!! "
               "trace = "
            << trace_id;
    return false;
  }
  KLOG(6) << "[call report] create report summary item, trace = " << trace_id;
  return true;
}

// Stores the error together with a snapshot of the platform state at this moment. The
// connect-quality report later sends that snapshot and does not read the state again, so a record
// without an error goes out with its stored values, by default -1 for the app state. A second
// error replaces the first along with its snapshot.
bool CallDataReportManager::SetErrorInfo(const std::string& trace_id,
                                         int32_t type,
                                         int32_t code,
                                         const std::string& msg) {
  auto it = data_items_.find(trace_id);
  if (it == data_items_.end())
    return call_report::MissingRecord(trace_id);
  CallDataReportItem& item = it->second;
  item.error_type = type;
  item.error_code = code;
  item.error_msg = msg;
  const call_report::Context context = call_report::ReadContext();
  item.app_lifecycle_state = context.app_lifecycle_state;
  item.network_connected = context.network_connected;
  item.network_value_a = context.network_value_a;
  item.network_value_b = context.network_value_b;
  // Without the call controller the long connection is not known: the
  // record keeps what it had.
  if (context.has_signal) {
    item.signal_state = context.signal_state;
    item.signal_error = context.signal_error;
  }
  KLOG(6) << "[call report] set error info, trace = " << trace_id
          << ", type = " << type << ", code = " << code << ", msg = " << msg;
  return true;
}

bool CallDataReportManager::MarkConnectTime(const std::string& trace_id) {
  auto it = data_items_.find(trace_id);
  if (it == data_items_.end())
    return call_report::MissingRecord(trace_id);
  // Stored as a duration, not a point in time. Marking again overwrites it with the longer span,
  // and a call that was never marked reports 0.
  it->second.connect_time = TickNow() - it->second.begin_time;
  KLOG(6) << "[call report] mark connect time, trace = " << trace_id
          << ", time = " << it->second.connect_time;
  return true;
}

bool CallDataReportManager::SetCallInfoForSeq(const std::string& trace_id,
                                              int32_t seq) {
  auto it = call_info_items_.find(trace_id);
  if (it == call_info_items_.end())
    return call_report::MissingRecord(trace_id);
  it->second.seq = seq;
  KLOG(6) << "[call report] set seq call info, trace = " << trace_id
          << ", seq = " << seq;
  return true;
}

bool CallDataReportManager::IncrementVosketErrorForAudioSend(
    const std::string& trace_id) {
  auto it = vosket_error_summary_items_.find(trace_id);
  if (it == vosket_error_summary_items_.end())
    return call_report::MissingRecord(trace_id);
  // Only counts. The separate audio-send report does not touch this record, so a caller that wants
  // both the event and the count has to make both calls.
  ++it->second.audio_send_count;
  return true;
}

bool CallDataReportManager::MarkVideoStartTime() {
  // Zero stands for no pending start. There is one start for the whole manager, not one per trace,
  // so a second video start before a report is timed from the first.
  if (video_start_time_ == 0)
    video_start_time_ = TickNow();
  return true;
}

bool CallDataReportManager::BeginReport(const std::string& trace_id) {
  auto it = data_items_.find(trace_id);
  if (it == data_items_.end())
    return call_report::MissingRecord(trace_id);
  // A copy, because the erase further down invalidates the iterator and destroys the stored
  // record.
  const CallDataReportItem item = it->second;
  // The error, app, network and signal values come from the record, whereas the network fatal
  // error and the player mode are read now, at sending time.
  kevda::utils::ReportParams params{
      {"MV501", std::to_string(item.error_type)},
      {"MV502", std::to_string(item.error_code)},
      {"MV503", item.error_msg},
      {"MV504", std::to_string(item.app_lifecycle_state)},
      {"MV505", call_report::Flag(item.network_connected)},
      {"MV506", std::to_string(item.network_value_a)},
      {"MV507", std::to_string(item.network_value_b)},
      {"MV508", std::to_string(item.signal_state)},
      {"MV509", std::to_string(item.signal_error)},
      {"MV510", item.trace_id},
      {"MV511", std::to_string(item.connect_time)},
      {"MV515", call_report::NetworkFatalErrorText()},
      {"MV516", call_report::Flag(item.from_connect)},
      {"MV517", call_report::PlayerModeText()},
      {"MV518", std::to_string(item.fetch_call_config_cost)},
  };
  // Logged while the map still holds its content; it is moved to the reporter below.
  KLOG(6) << "[call report] begin report trace = " << item.trace_id
          << ", content = " << call_report::ContentText(params);
  // Taken away before the report leaves: whatever the reporter does, a
  // second report of this call finds nothing.
  data_items_.erase(it);
  call_report::Send(call_report::kConnectQualityEvent, std::move(params));
  return true;
}

bool CallDataReportManager::BeginReportCallInfo(const std::string& trace_id) {
  auto it = call_info_items_.find(trace_id);
  if (it == call_info_items_.end())
    return call_report::MissingRecord(trace_id);
  // Copied before the erase, since the cost and the sequence number are still needed once the
  // record is gone.
  const ReportCallInfoItem item = it->second;
  call_info_items_.erase(it);
  // Whole seconds: created at 1700000000 and reported at 1700000042 gives "42".
  const uint64_t cost = WallNow() - item.create_time;
  KLOG(6) << "[call report] begin report call info, trace = " << trace_id
          << ", cost = " << cost << ", seq = " << item.seq;
  call_report::Send(call_report::kCallInfoEvent,
                    kevda::utils::ReportParams{
                        {"MV501", item.trace_id},
                        {"MV502", std::to_string(cost)},
                        {"MV503", std::to_string(item.seq)},
                        {"MV504", call_report::PlayerModeText()},
                    });
  return true;
}

bool CallDataReportManager::BeginReportVosketErrorSummary(
    const std::string& trace_id) {
  if (trace_id.empty()) {
    KLOG(3) << "[call report] report vosket error summary failed! trace id "
               "empty.";
    return false;
  }
  auto it = vosket_error_summary_items_.find(trace_id);
  if (it == vosket_error_summary_items_.end()) {
    KLOG(3) << "[call report] begin report vosket error summary failed! "
               "trace = "
            << trace_id;
    return false;
  }
  // The record is only read, and its count is not reset. After two losses, two summaries in a row
  // both send "2", and a further loss would make the next one "3".
  const uint32_t count = it->second.audio_send_count;
  KLOG(6) << "[call report] begin report vosket error summary, trace = "
          << trace_id << ", audio_send_count = " << count;
  call_report::Send(call_report::kVosketErrorSummaryEvent,
                    kevda::utils::ReportParams{
                        {"MV501", trace_id},
                        {"MV502", std::to_string(count)},
                        {"MV503", call_report::NetworkFatalErrorText()},
                        {"MV504", call_report::PlayerModeText()},
                    });
  return true;
}

// Works for any non-empty trace id, whether or not records exist for it, and changes none of them.
void CallDataReportManager::BeginReportVosketErrorForAudioSend(
    const std::string& trace_id) {
  if (trace_id.empty()) {
    KLOG(3) << "[call report] report audio send vosket error, trace id empty.";
    return;
  }
  // Read afresh for each loss. Without a call controller the signal state and error go out as "-1"
  // and "0".
  const call_report::Context context = call_report::ReadContext();
  kevda::utils::ReportParams params{
      {"MV501", trace_id},
      {"MV502", std::to_string(context.app_lifecycle_state)},
      {"MV503", call_report::Flag(context.network_connected)},
      {"MV504", std::to_string(context.network_value_a)},
      {"MV505", std::to_string(context.network_value_b)},
      {"MV506", std::to_string(context.signal_state)},
      {"MV507", std::to_string(context.signal_error)},
      {"MV508", call_report::NetworkFatalErrorText()},
      {"MV509", call_report::PlayerModeText()},
  };
  KLOG(6) << "[call report] begin report audio send vosket error, trace = "
          << trace_id << ", content = " << call_report::ContentText(params);
  call_report::Send(call_report::kAudioSendVosketErrorEvent, std::move(params));
}

void CallDataReportManager::ReportIntent(const base::variant::Variant& data) {
  // The type is the one required field, so its presence is checked before anything is read; this
  // also turns away values that are not maps.
  if (!VariantMapHasField(&data, "type"))
    return;
  const int32_t type = data.GetInt32("type");
  // The code is optional: {"type": 8, "reason": "busy"} is sent with type "8", code "0" and reason
  // "busy".
  const int32_t code = data.GetInt32("code", 0);
  const std::string reason = data.GetString("reason");
  KLOG(6) << "[call report] report call intent exception, type = " << type
          << ", code = " << code << ", reason = " << reason;
  call_report::Send(call_report::kIntentExceptionEvent,
                    kevda::utils::ReportParams{
                        {"MV501", data.GetString("agentId")},
                        {"MV502", data.GetString("sessionId")},
                        {"MV503", std::to_string(type)},
                        {"MV504", std::to_string(code)},
                        {"MV505", reason},
                        {"MV506", call_report::PlayerModeText()},
                    });
}

bool CallDataReportManager::ReportVideoConnectStatus(int32_t state,
                                                     int32_t code,
                                                     const std::string& msg) {
  // No pending start is an ordinary case, not a failure, hence true. It makes only the first state
  // after a start count; later ones are dropped here until a new start is marked.
  if (video_start_time_ == 0)
    return true;
  const uint64_t cost = TickNow() - video_start_time_;
  // Cleared after the cost is taken and before the report is sent, so the next start is timed
  // afresh. A start at tick 20000 and a state at 20345 give "345", even if a second start was
  // marked at 20100.
  video_start_time_ = 0;
  const call_report::Context context = call_report::ReadContext();
  kevda::utils::ReportParams params{
      {"MV501", std::to_string(state)},
      {"MV502", std::to_string(code)},
      {"MV503", msg},
      {"MV504", std::to_string(context.app_lifecycle_state)},
      {"MV505", call_report::Flag(context.network_connected)},
      {"MV506", std::to_string(context.network_value_a)},
      {"MV507", std::to_string(context.network_value_b)},
      {"MV508", std::to_string(context.signal_state)},
      // The video report knows no long connection as -1, not 0.
      {"MV509", std::to_string(context.has_signal ? context.signal_error : -1)},
      {"MV511", std::to_string(cost)},
      {"MV512", call_report::NetworkFatalErrorText()},
      {"MV513", call_report::PlayerModeText()},
  };
  // The content has to be turned into text before the move in the next statement, after which the
  // map can't be relied on to hold it.
  KLOG(6) << "[call report] begin video report, content = "
          << call_report::ContentText(params);
  call_report::Send(call_report::kVideoQualityEvent, std::move(params));
  return true;
}

}  // namespace tv
