/*
 * Measures one chat answer stream and turns it into usage and quality reports. Create reads the
 * request and hooks the monitor to lifecycle and network changes; OnStreamOpen then sends the
 * start report, OnStreamData times the arrivals, HandleMessage sorts parsed messages into byte
 * counts, phases and replacement spans, and OnStreamClose or OnStreamError sends the end report.
 * The start report leaves its fields in report_params_, which the end report extends, so a stream
 * that was not opened gets no end report. The state has no lock: stream calls check their looper,
 * and listener callbacks are posted to the main looper.
 */
#include "kevda/services/chat/protocols/chat_stream_monitor_impl.h"

#include <array>
#include <utility>

#include "base/json/json_value.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper_checker.h"
#include "base/threading/main_looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/sse/sse_response.h"
#include "kevda/util/report_util.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

using base::json::JsonValue;

// Read once per monitor, in the constructor. While it is on, ResolveTimestamp uses the times
// callers pass; the start report tells the two modes apart by MV534, "6" for on and "5" for off.
constexpr char kNewReportSwitchKey[] =
    "infra.report.chat_monitor_new_report_v2_switch";

// A gap belongs to the first bucket whose bound lies above it, so the table must stay in ascending
// order.
struct IntervalBucket {
  uint64_t below;  // exclusive upper bound of the gap
  const char* key;
};

// Gaps between two data arrivals, in ascending order; the last bucket takes
// everything above.
constexpr std::array<IntervalBucket, 6> kIntervalBuckets = {{
    {500, "INTERVAL_KEY_500"},
    {1000, "INTERVAL_KEY_1000"},
    {3000, "INTERVAL_KEY_3000"},
    {10000, "INTERVAL_KEY_10000"},
    {60000, "INTERVAL_KEY_60000"},
    {UINT64_MAX, "INTERVAL_KEY_MAX"},
}};

// Report keys of the interval counts and sums, in bucket order.
constexpr std::array<const char*, 6> kIntervalCountKeys = {
    "MV522", "MV523", "MV524", "MV525", "MV526", "MV527"};
// The same index means the same bucket in both key lists: a gap of 700 ms falls in bucket 1,
// adding 1 to MV523 and 700 to MV529.
constexpr std::array<const char*, 6> kIntervalSumKeys = {
    "MV528", "MV529", "MV530", "MV531", "MV532", "MV533"};

// The order in which the phases of an answer are expected; a later phase
// never precedes an earlier one.
const std::map<std::string, int>& SpeechTypeOrder() {
  // Made on first use and not freed, so the reference stays good even while other statics are
  // destroyed at exit. The ranks must differ from each other, as OnSetSpeechType takes an equal
  // rank for a repeat of the same phase.
  static const auto* const order = new std::map<std::string, int>{
      {"status", 1},   {"step", 2},        {"search_with_text", 3},
      {"reasoner", 4}, {"deep_search", 5}, {"think_end_for_report", 6},
      {"text", 7},
  };
  return *order;
}

// Request paths that name the kind of request; the first one the url holds
// wins, so a longer path comes before its prefix.
const std::vector<std::string>& MonitoredApiPaths() {
  // A url with "/api/chat/repeat" also holds "/api/chat"; with the two swapped, a repeat would be
  // reported as a plain chat.
  static const auto* const paths = new std::vector<std::string>{
      "/api/chat/repeat",
      "/api/chat",
      "/api/user/agent/conversation/continue",
      "/api/user/agent/guide/detail",
      "/api/user/agent/conversation/generateConvHint",
      "/api/user/agent/conversation/getOptimizeAnalyse",
      "/api/user/agent/conversation/getOptimizeExpression",
      "/api/user/agent/doc/translate",
      "/api/user/agent/conversation/translate",
      "/api/conversation/longtext",
      "/api/user/agent/docDeepMode/search",
  };
  return *paths;
}

// Readable names of the report keys, for the log block.
const std::map<std::string, std::string>& ReportLabels() {
  // Affects the log alone: PrintReportData writes keys found here with their label and the
  // remaining ones bare, so a new report key works without an entry.
  static const auto* const labels = new std::map<std::string, std::string>{
      {"MV505", "think_first_cost(思考首字耗时)"},
      {"MV506", "total_bytes(总字节)"},
      {"MV510", "total_cost(总耗时)"},
      {"MV511", "text_first_cost(正文首字耗时)"},
      {"MV513", "text_total_cost(正文过程耗时)"},
      {"MV515", "search_total_cost(引文过程耗时)"},
      {"MV521", "is_resume(结束时前后台状态)"},
      {"MV541", "last_pause_duration(最后一次后台持续时间)"},
      {"MV564", "search_first_byte_cost(引文首字耗时)"},
      {"MV566", "think_total_cost(思考过程耗时)"},
      {"MV569", "last_resume_duration(最后一次进入前台持续时间)"},
      {"MV571", "network_change_list(网络变化状态)"},
      {"MV572", "text_total_bytes(正文协议总字节)"},
      {"MV573", "text_content_bytes(正文可见总字节)"},
      {"MV574", "think_total_bytes(思考协议总字节)"},
      {"MV575", "think_content_bytes(思考可见总字节)"},
      {"MV576", "deepsearch_total_bytes(深度搜索协议总字节)"},
      {"MV577", "deepsearch_content_bytes(深度搜索可见总字节)"},
      {"MV578", "replace_total_bytes(replace 协议总字节)"},
  };
  return *labels;
}

// The four report keys of one replacement span. Entry i serves the span that was seen i-th,
// whatever its id; spans beyond the table are tracked but left out of the report.
struct ReplaceReportKeys {
  const char* state;
  const char* wait;
  const char* run;
  const char* display_type;
};

// Only this many replacement spans are reported.
constexpr std::array<ReplaceReportKeys, 5> kReplaceReportKeys = {{
    {"MV544", "MV545", "MV546", "MV547"},
    {"MV548", "MV549", "MV550", "MV568"},
    {"MV552", "MV553", "MV554", "MV555"},
    {"MV556", "MV557", "MV558", "MV559"},
    {"MV560", "MV561", "MV562", "MV563"},
}};

// Stands in answer text where a replacement will go; the id follows directly and ends at the next
// ")".
constexpr char kReplaceMark[] = "[](@replace=";

// The clock for times the monitor takes itself. Times passed in by callers must come from the same
// clock, since they are subtracted from and compared with these.
uint64_t TickNow() {
  return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

// A later time minus an earlier one; 0 when the clocks of the two disagree
// (a time taken before the other), never a wrapped-around figure.
uint64_t Elapsed(uint64_t later, uint64_t earlier) {
  // Elapsed(130, 100) is 30 and Elapsed(100, 130) is 0, where a plain unsigned subtraction would
  // give a number near 2^64.
  return later > earlier ? later - earlier : 0;
}

// Reads a member as text; a value of another kind, such as a number, gives an empty string instead
// of being converted.
std::string StringMember(const JsonValue& object, const char* key) {
  const JsonValue& value = object[key];
  return value.IsString() ? value.AsString() : std::string();
}

}  // namespace

// Applies one status to the span: -1 pending, 1 started, 0 and 2 finished, which CalculateStepInfo
// reports as success and failure. The first call fixes the id; a call with another id changes
// nothing and returns false. A status that comes twice overwrites its time.
bool ChatStreamMonitorImpl::ReplaceInfo::Update(const std::string& id,
                                                const std::string& type,
                                                int32_t new_status,
                                                uint64_t time) {
  if (!replace_id.empty() && replace_id != id) {
    KLOG(1) << "replace_id not same.";
    return false;
  }
  if (replace_id.empty())
    replace_id = id;
  KLOG(6) << "update replace_id: " << id << ", type: " << type
          << " status: " << new_status;
  switch (new_status) {
    case -1:
      pending_at = time;
      status = -1;
      break;
    case 1:
      started_at = time;
      display_type = type;
      status = 1;
      break;
    case 0:
    case 2:
      // An end without a start counts as started when it became pending: pending at 100 and
      // finished at 400 gives a wait of 0 and a run of 300.
      if (started_at == 0)
        started_at = pending_at;
      finished_at = time;
      // An end that names no type keeps the one given at the start.
      if (!type.empty())
        display_type = type;
      status = new_status;
      break;
    default:
      // Another status is kept but sets no time; for a span that was pending, CalculateStepInfo
      // then reports an empty state with a wait and run of 0.
      status = new_status;
      break;
  }
  return true;
}

// Registers the monitor before it parses the request. The listener lists get a raw pointer, which
// the destructor takes out again. The weak reference cannot be set in the constructor, because no
// shared_ptr owns the object at that point.
std::shared_ptr<ChatStreamMonitorImpl> ChatStreamMonitorImpl::Create(
    const std::string& url,
    const std::string& conversation_id,
    const std::string& body,
    const std::unordered_map<std::string, std::string>& headers,
    const std::unordered_map<std::string, std::string>& params) {
  std::shared_ptr<ChatStreamMonitorImpl> monitor(
      new ChatStreamMonitorImpl(url, conversation_id));
  CHECK_ON_LOOPER(monitor->checker_, "Create");
  // The weak reference is in place before a listener can be called.
  monitor->weak_self_ = monitor;
  util::applifecycle::AddAppLifecycleListener(monitor.get());
  util::networkinfo::AddNetworkListener(monitor.get());
  // Tells the destructor that there are registrations to undo.
  monitor->listening_ = true;
  monitor->ParseRequestBody(body);
  monitor->ParseRequestHeaders(headers);
  monitor->ParseRequestParams(params);
  monitor->ParseApiPath();
  // Comes after the parsing because the event carries the fields read there. The trace id is still
  // empty here; OnStreamOpen sets it.
  monitor->ReportBizOnAgentEvent(1);
  return monitor;
}

ChatStreamMonitorImpl::ChatStreamMonitorImpl(const std::string& url,
                                             const std::string& conversation_id)
    : url_(url), conversation_id_(conversation_id) {
  KLOG(6) << "construct";
  if (NetworkConfigService* config = QueryNetworkConfigService())
    new_report_switch_ = config->GetBool(kNewReportSwitchKey, false);
  // Start of the open cost, and of the total time when the stream ends in OnStreamError.
  created_at_ = TickNow();
  // First entry of the list; ApplyConnectivityChanged appends "_" and the type at that moment, so
  // one change from A to B reads "A_B".
  network_change_list_ = util::networkinfo::GetNetworkTypeStr();
}

ChatStreamMonitorImpl::~ChatStreamMonitorImpl() {
  KLOG(6) << "destruct";
  // The listener lists hold this object by raw pointer, so it has to leave them before its members
  // are destroyed.
  if (listening_) {
    // Once these return, no listener call runs or starts on this monitor.
    util::applifecycle::RemoveAppLifecycleListener(this);
    util::networkinfo::RemoveNetworkListener(this);
  }
}

namespace {

// Bounds are exclusive: 499 gives index 0, while 500 gives index 1.
size_t IntervalIndexOf(uint64_t gap_ms) {
  for (size_t i = 0; i < kIntervalBuckets.size(); ++i) {
    if (gap_ms < kIntervalBuckets[i].below)
      return i;
  }
  // Reached just for a gap of UINT64_MAX, which is not below its own bound.
  return kIntervalBuckets.size() - 1;
}

}  // namespace

const char* ChatStreamMonitorImpl::IntervalKeyOf(uint64_t gap_ms) {
  // Ties the table to the bucket count of the class, so that adding a bucket in one place alone
  // does not compile.
  static_assert(kIntervalBuckets.size() == kIntervalBucketCount);
  return kIntervalBuckets[IntervalIndexOf(gap_ms)].key;
}

// Chooses the time an event is booked under. With the switch on it is the caller's time,
// unchanged; otherwise the argument is ignored and the time of handling counts.
uint64_t ChatStreamMonitorImpl::ResolveTimestamp(uint64_t time) const {
  if (new_report_switch_)
    return time;
  // A nonzero batch_now_ replaces the clock reading, so events handled while it is set share one
  // time.
  return batch_now_ ? batch_now_ : TickNow();
}

// Books the gap since the previous arrival. The first arrival has no gap and just sets the base.
// Arrivals at 1000, 1400 and 2400 give gaps of 400 and 1000, which go to buckets 0 and 2, as 1000
// is not below the bound of bucket 1.
void ChatStreamMonitorImpl::UpdateIntervals(uint64_t time) {
  if (last_data_at_ == 0) {
    last_data_at_ = time;
    return;
  }
  // An arrival stamped earlier than the one before counts as a gap of 0 in the first bucket.
  const uint64_t gap = Elapsed(time, last_data_at_);
  const size_t bucket = IntervalIndexOf(gap);
  interval_counts_[bucket] += 1;
  interval_sums_[bucket] += gap;
  last_data_at_ = time;
}

// Picks the report fields out of the request body. If the body is not a JSON object, they keep
// their initial values and the monitor carries on, so the reports are sent all the same.
void ChatStreamMonitorImpl::ParseRequestBody(const std::string& body) {
  JsonValue root;
  if (root.ParseFromJson(body.data(), body.size(), 2, true) != 0 ||
      !root.IsObject()) {
    // The body carries the user's question: only its size is logged.
    KLOG(1) << "Request body parse failed, req_body = (" << body.size()
            << " bytes)";
    return;
  }
  agent_id_ = StringMember(root, "agentId");
  chat_model_id_ = StringMember(root, "chatModelId");
  // Anything but an integer, for instance a string "1", leaves the initial value in place.
  if (root["netSwitch"].IsInteger())
    net_switch_ = static_cast<int32_t>(root["netSwitch"].AsInteger());
  const std::string ext = StringMember(root, "chatModelExtInfo");
  if (ext.empty()) {
    KLOG(6) << "chatModelExtInfo is empty";
  } else {
    // The member is a string that itself holds JSON, hence the second parse.
    JsonValue ext_root;
    if (ext_root.ParseFromJson(ext.data(), ext.size(), 2, true) != 0 ||
        !ext_root.IsObject()) {
      KLOG(1) << "chatModelExtInfo parse failed, chatModelExtInfo = "
              << LogExcerpt(ext);
      return;
    }
    // A sub model counts as present when its id is a string with some text; an empty id is the
    // same as none.
    if (ext_root.Contain("subModelId"))
      has_sub_model_ = !StringMember(ext_root, "subModelId").empty();
  }
  const JsonValue& multimedia = root["multimedia"];
  // One attachment reports its own type and two or more report "multipleType", even when their
  // types are equal. An empty or absent list leaves the field as it was.
  if (multimedia.IsArray() && multimedia.Size() == 1) {
    // The index is a typed zero since a bare 0 could also be taken for a null key pointer.
    multimedia_type_ = StringMember(multimedia[size_t{0}], "type");
  } else if (multimedia.IsArray() && multimedia.Size() >= 2) {
    multimedia_type_ = "multipleType";
  }
}

// The lookup is exact, letter case included, so the header has to arrive under this lower-case
// name.
void ChatStreamMonitorImpl::ParseRequestHeaders(
    const std::unordered_map<std::string, std::string>& headers) {
  auto found = headers.find("x-event-input-type");
  input_type_ = found == headers.end() ? std::string() : found->second;
}

// A fallback applies when the key is absent; a key that is present with an empty value stays
// empty. Page, module and button become parts of the code that ReportBizOnAgentEvent builds.
void ChatStreamMonitorImpl::ParseRequestParams(
    const std::unordered_map<std::string, std::string>& params) {
  auto read = [&params](const char* key, const char* fallback) {
    auto found = params.find(key);
    return found == params.end() ? std::string(fallback) : found->second;
  };
  trace_param_ = read("trId", "");
  refer_ = read("refer", "");
  report_module_id_ = read("reportModId", "main_mod");
  report_page_id_ = read("reportPageId", "AllAgentPage");
  report_button_id_ = read("reportButtonId", "");
}

// Finds the path to report as MV517: a known path if the url holds one, otherwise the part from
// "/api/" up to the conversation id. A url without either leaves it unset.
void ChatStreamMonitorImpl::ParseApiPath() {
  for (const auto& path : MonitoredApiPaths()) {
    if (url_.find(path) != std::string::npos) {
      api_path_ = path;
      return;
    }
  }
  const size_t start = url_.find("/api/");
  if (start == std::string::npos)
    return;
  // Stopping before the conversation id keeps the path equal across conversations: "/api/foo/123"
  // with id "123" becomes "/api/foo". The empty id is tested apart because find would report it at
  // position 0.
  size_t end = conversation_id_.empty() ? std::string::npos
                                        : url_.find(conversation_id_);
  // An id that is absent, or stands before "/api/", does not bound the path, so the rest of the
  // url is taken, query included.
  if (end == std::string::npos || end < start)
    end = url_.size();
  api_path_ = url_.substr(start, end - start);
  if (!api_path_.empty() && api_path_.back() == '/')
    api_path_.pop_back();
}

// Sends a usage event: 1 on creation, 2 on the first data, 3 at the end. Another number is logged
// and sends nothing.
void ChatStreamMonitorImpl::ReportBizOnAgentEvent(int32_t kind) {
  const char* name = nullptr;
  switch (kind) {
    case 1:
      name = "OnAgentSend";
      break;
    case 2:
      name = "OnAgentChat";
      break;
    case 3:
      name = "OnAgentFinish";
      break;
    default:
      KLOG(1) << "unknown event type: " << kind;
      return;
  }
  utils::ReportParams params = {
      {"MV20", agent_id_},
      {"MV54", conversation_id_},
      {"MV55", trace_id_},
      {"MV56", refer_},
      {"MV57", trace_param_},
      {"MV91", chat_model_id_},
      {"MV58", std::to_string(net_switch_)},
      {"MV59", input_type_},
  };
  // The parts keep their places even when empty: with the default page and module and no button, a
  // send gives "OnAgentSend#AllAgentPage#main_mod##".
  const std::string code = std::string(name) + "#" + report_page_id_ + "#" +
                           report_module_id_ + "#" + report_button_id_ + "#";
  utils::ReportBusinessEventWithSplicingCode(code, std::move(params));
}

// Copies what the end report needs out of the response, which is owned here and freed on return.
// Without a response the fields stay as they were.
void ChatStreamMonitorImpl::SetHeaderResponse(
    std::unique_ptr<sse::SSEResponse> response) {
  CHECK_ON_LOOPER(checker_, "SetHeaderResponse");
  if (!response)
    return;
  header_status_code_ = response->GetStatusCode();
  header_connect_error_code_ = response->GetConnectErrorCode();
  use_http3_ = response->IsUseHttp3();
  const auto statistics = response->GetStatistics();
  dns_cost_ = statistics.dns_cost_ms;
  tcp_connect_cost_ = statistics.connect_cost_ms;
}

// Counts a damaged event without ending the stream; the count goes into the end report as MV579.
void ChatStreamMonitorImpl::OnStreamParseError(int64_t error_code) {
  CHECK_ON_LOOPER(checker_, "OnStreamParseError");
  ++parse_error_count_;
  KLOG(3) << "stream event unreadable, error_code: " << error_code
          << ", count: " << parse_error_count_;
}

// Keeps the status at completion apart from the one that came with the headers: MV542 carries this
// one, MV507 the other.
void ChatStreamMonitorImpl::SetCompleteResponse(
    std::unique_ptr<sse::SSEResponse> response) {
  CHECK_ON_LOOPER(checker_, "SetCompleteResponse");
  if (response)
    complete_status_code_ = response->GetStatusCode();
}

// The trace id has to be stored before the start report, which carries it. The opening time also
// becomes the base from which CalculateStepInfo measures the first phase.
void ChatStreamMonitorImpl::OnStreamOpen(const std::string& trace_id,
                                         uint64_t header_time) {
  CHECK_ON_LOOPER(checker_, "OnStreamOpen");
  KLOG(6) << "OnStreamOpen, trace_id = " << trace_id;
  opened_at_ = ResolveTimestamp(header_time);
  open_cost_ = Elapsed(opened_at_, created_at_);
  trace_id_ = trace_id;
  ReportQualityStreamStart();
  step_base_time_ = opened_at_;
}

// Fills report_params_ and sends a copy of it. The entries stay in the map, where they let
// ReportQualityStreamEnd know that a start was sent and become the first part of its report.
void ChatStreamMonitorImpl::ReportQualityStreamStart() {
  KLOG(6) << "ReportOnOpenEvent";
  report_params_.clear();
  report_params_["MV20"] = agent_id_;
  report_params_["MV54"] = conversation_id_;
  report_params_["MV55"] = trace_id_;
  report_params_["MV91"] = chat_model_id_;
  report_params_["MV501"] = has_sub_model_ ? "1" : "0";
  report_params_["MV502"] = net_switch_ == 1 ? "1" : "0";
  report_params_["MV503"] = multimedia_type_;
  report_params_["MV504"] = input_type_;
  report_params_["MV534"] = new_report_switch_ ? "6" : "5";
  report_params_["MV539"] = "KEVDA";
  utils::ReportQualityEvent(
      "chat_core_qua_start",
      utils::ReportParams(report_params_.begin(), report_params_.end()));
}

// Times raw arrivals; their content is handled in HandleMessage.
void ChatStreamMonitorImpl::OnStreamData(const std::string& data,
                                         uint64_t time) {
  CHECK_ON_LOOPER(checker_, "OnStreamData");
  (void)data;
  const uint64_t t = ResolveTimestamp(time);
  // Zero means that no data has come yet. The test must run before UpdateIntervals, which sets the
  // time, or the first-data event would not be sent.
  if (last_data_at_ == 0)
    ReportBizOnAgentEvent(2);
  UpdateIntervals(t);
}

// Books one parsed message. The caller keeps ownership, and the data must still be in the message:
// one emptied by ReleaseData is logged and skipped.
void ChatStreamMonitorImpl::HandleMessage(ChatStreamMessage* message) {
  CHECK_ON_LOOPER(checker_, "HandleMessage");
  if (!message || !message->data()) {
    KLOG(1) << "why data is nullptr ???";
    return;
  }
  const uint64_t t = ResolveTimestamp(message->tick_timestamp());
  // The size covers the event name plus the data, so "speech_type" with "text" adds 15. It is
  // added before the type is looked at, so messages of unsupported types count in the total as
  // well.
  const uint64_t s = message->size();
  total_bytes_ += s;
  ChatStreamMessageData* data = message->data();
  switch (message->type()) {
    case ChatStreamMessageType::kDefault:
      switch (data->kind) {
        case ChatStreamMessageDataType::kKeyValueProperty:
          break;
        case ChatStreamMessageDataType::kFlag:
          // The kind has just been tested, so a plain cast is enough here.
          if (static_cast<ChatStreamFlagMessage*>(data)->flag ==
              ChatStreamFlag::kSensitive) {
            // Remembered until the close, where it turns the end reason "done" into "sensitive".
            sensitive_ = true;
          }
          break;
        case ChatStreamMessageDataType::kContentObject: {
          const BaseEntityObject* entity =
              static_cast<ChatStreamContentObjectMessage*>(data)->entity.get();
          if (!entity)
            break;
          const std::string& type = entity->type;
          if (type == "text") {
            HandleTextEntity(entity, t, s);
          } else if (type == "replace") {
            HandleReplaceEntity(entity, t, s);
          } else if (type == "step") {
            HandleStepEntity(t);
          } else if (type == "think") {
            HandleThinkEntity(entity, t, s);
          } else if (type == "deepSearch") {
            HandleDeepSearchEntity(entity, t, s);
          } else if (type == "meta") {
            HandleMetaEntity(entity);
          }
          break;
        }
        default:
          KLOG(1) << "HandleDefaultMessage unsupported type: "
                  << static_cast<int32_t>(data->kind);
          break;
      }
      break;
    case ChatStreamMessageType::kSpeechType:
      // A phase named by the server, so it goes into the path without the "[customized]" mark that
      // derived phases get.
      if (auto* text = data->As<ChatStreamStringMessage>())
        OnSetSpeechType(text->data, t, false);
      break;
    default:
      break;
  }
}

// Adds one event to the figures of its type: size is the whole event, visible the bytes of its
// text that count as content.
void ChatStreamMonitorImpl::UpdateContentStatistics(const std::string& type,
                                                    uint64_t size,
                                                    uint64_t visible) {
  // Nearly every event is of the type before: its entry is kept at hand
  // (the map's entries stay where they are).
  if (!last_statistics_ || last_statistics_type_ != type) {
    last_statistics_ = &content_statistics_[type];
    last_statistics_type_ = type;
  }
  ContentStatistics& statistics = *last_statistics_;
  statistics.total_bytes += size;
  statistics.content_bytes += visible;
}

// Uses find because [] would add an entry and cannot be used in a const method. A type that did
// not occur gives an empty record, which ReportQualityStreamEnd reports like any other.
ChatStreamMonitorImpl::ContentStatistics
ChatStreamMonitorImpl::GetContentMessageStatistics(
    const std::string& type) const {
  auto found = content_statistics_.find(type);
  if (found == content_statistics_.end()) {
    KLOG(6) << "\u200bNo statistics data exists for the type: " << type;
    return {};
  }
  return found->second;
}

// Counts a piece of answer text and looks for a replacement mark in it. A piece with no text is
// left out of the type's figures, though HandleMessage has already added it to the total.
void ChatStreamMonitorImpl::HandleTextEntity(const BaseEntityObject* entity,
                                             uint64_t t,
                                             uint64_t s) {
  const auto* text = entity->As<TextEntityObject>();
  if (!text || text->msg.empty())
    return;
  UpdateContentStatistics("text", s, text->msg.size());
  const size_t mark = text->msg.find(kReplaceMark);
  if (mark == std::string::npos)
    return;
  // sizeof counts the closing NUL, hence the minus one. For "[](@replace=ab1)" the id starts at 12
  // and ends at 15, giving "ab1".
  const size_t id_start = mark + sizeof(kReplaceMark) - 1;
  const size_t id_end = text->msg.find(')', id_start);
  if (id_end == std::string::npos)
    return;
  // The mark opens the span as pending; replace events with the same id move it on later. Just the
  // first mark of a piece is read.
  OnSetReplaceInfo(text->msg.substr(id_start, id_end - id_start), "", -1, t);
}

void ChatStreamMonitorImpl::HandleThinkEntity(const BaseEntityObject* entity,
                                              uint64_t t,
                                              uint64_t s) {
  const auto* think = entity->As<ThinkEntityObject>();
  if (!think)
    return;
  UpdateContentStatistics("think", s, think->content.size());
  // Status 2 closes the thinking phase; other values add to the byte counts alone.
  if (think->status == 2)
    OnSetThinkEnd(t);
}

void ChatStreamMonitorImpl::HandleDeepSearchEntity(
    const BaseEntityObject* entity,
    uint64_t t,
    uint64_t s) {
  // The visible size is the sum over the message's components: two of 10 and 5 bytes add 15.
  const auto* search = entity->As<DeepSearchEntityObject>();
  if (!search)
    return;
  uint64_t visible = 0;
  for (const auto& component : search->contents)
    visible += component.msg.size();
  UpdateContentStatistics("deepSearch", s, visible);
  // An event without components is taken as the end of thinking.
  if (search->contents.empty())
    OnSetThinkEnd(t);
}

void ChatStreamMonitorImpl::HandleReplaceEntity(const BaseEntityObject* entity,
                                                uint64_t t,
                                                uint64_t s) {
  const auto* replace = entity->As<ReplaceEntityObject>();
  if (!replace)
    return;
  // A replace event adds no visible bytes, which is why the end report has a total for this type
  // but no content figure.
  UpdateContentStatistics("replace", s, 0);
  OnSetReplaceInfo(replace->id, replace->display,
                   static_cast<int32_t>(replace->status), t);
}

// A step event marks a phase and adds nothing to the per-type figures; its bytes appear in the
// total alone.
void ChatStreamMonitorImpl::HandleStepEntity(uint64_t t) {
  OnSetSpeechType("step", t, true);
}

// A later meta event overwrites the values of an earlier one. A model error text set here makes a
// normal close end as "modelError".
void ChatStreamMonitorImpl::HandleMetaEntity(const BaseEntityObject* entity) {
  const auto* meta = entity->As<MetaEntityObject>();
  if (!meta)
    return;
  ic_ = std::to_string(static_cast<uint64_t>(meta->ic));
  model_error_msg_ = meta->model_error_msg;
  model_error_code_ = std::to_string(meta->model_error_code);
}

// Books the end of thinking as a phase of its own, ranked between deep search and text. Repeated
// calls keep the first time, though the name may be added to the path again.
void ChatStreamMonitorImpl::OnSetThinkEnd(uint64_t t) {
  KLOG(6) << "[step_info]SetThinkEnd";
  OnSetSpeechType("think_end_for_report", t, true);
}

// Keeps two records: a path of the names as they came, and the first time of each ranked phase.
// Recorded phases are in ascending rank, because a new one is appended only when it ranks above
// those before it.
void ChatStreamMonitorImpl::OnSetSpeechType(const std::string& type,
                                            uint64_t t,
                                            bool custom) {
  KLOG(6) << "[step_info]SetSpeechType : " << LogExcerpt(type)
          << ", is_custom_type:" << (custom ? "1" : "0");
  // Tested once before appending: the path may end a little over the bound.
  if (speech_type_path_.size() < 300) {
    if (!speech_type_path_.empty())
      speech_type_path_ += "/";
    if (custom)
      speech_type_path_ += "[customized]";
    speech_type_path_ += type;
  }
  const auto& order = SpeechTypeOrder();
  auto rank = order.find(type);
  // An unknown name shows in the path but has no rank and gets no time.
  if (rank == order.end())
    return;
  for (const auto& step : speech_steps_) {
    const int step_rank = order.at(step.type);
    // Repeats are found before the order is judged: after ranks 1, 4 and 7, another 4 is a repeat
    // and ignored, while a 5 meets the 7 and marks the order as broken.
    if (step_rank == rank->second)
      return;
    if (step_rank > rank->second) {
      speech_order_broken_ = true;
      KLOG(3) << "speech type out of order.";
      return;
    }
  }
  speech_steps_.push_back({type, ResolveTimestamp(t)});
}

// Finds the span by id or opens a new one, so a replace event without an earlier mark gets a span
// too, without a pending time. Spans stay in the order they were first seen, which decides their
// report keys.
void ChatStreamMonitorImpl::OnSetReplaceInfo(const std::string& id,
                                             const std::string& display_type,
                                             int32_t status,
                                             uint64_t t) {
  KLOG(6) << "[step_info]SetReplaceInfo id[" << LogExcerpt(id) << "] type["
          << LogExcerpt(display_type) << "] status[" << status << "]";
  if (id.empty()) {
    KLOG(1) << "replace_id is empty";
    return;
  }
  for (auto& step : replace_steps_) {
    if (step.replace_id == id) {
      step.Update(id, display_type, status, ResolveTimestamp(t));
      return;
    }
  }
  ReplaceInfo step;
  step.Update(id, display_type, status, ResolveTimestamp(t));
  replace_steps_.push_back(std::move(step));
}

// Total time runs from the opening here. closed_at_ and the end reason must be set before the end
// report, which reads both.
void ChatStreamMonitorImpl::OnStreamClose(ChatStreamState close_reason,
                                          uint64_t time) {
  CHECK_ON_LOOPER(checker_, "OnStreamClose");
  KLOG(6) << "OnStreamClose";
  closed_at_ = ResolveTimestamp(time);
  close_reason_ = static_cast<int32_t>(close_reason);
  total_time_ = Elapsed(closed_at_, opened_at_);
  KLOG(6) << "[step_info] total time is " << total_time_;
  ReportBizOnAgentEvent(3);
  UpdateEndReason();
  ReportQualityStreamEnd(closed_at_);
}

// Unlike OnStreamClose it measures from creation, since a stream can fail before it opens. In that
// case the usage event is sent, but ReportQualityStreamEnd stops for want of a start report.
void ChatStreamMonitorImpl::OnStreamError(ChatStreamState close_reason,
                                          uint64_t time) {
  CHECK_ON_LOOPER(checker_, "OnStreamError");
  KLOG(6) << "OnStreamError";
  closed_at_ = ResolveTimestamp(time);
  close_reason_ = static_cast<int32_t>(close_reason);
  total_time_ = Elapsed(closed_at_, created_at_);
  ReportBizOnAgentEvent(3);
  UpdateEndReason();
  ReportQualityStreamEnd(closed_at_);
}

// A model error outranks the sensitive flag, and both matter just for a normal close: a canceled
// stream is "manualStop" whatever was received before.
void ChatStreamMonitorImpl::UpdateEndReason() {
  switch (static_cast<ChatStreamState>(close_reason_)) {
    case ChatStreamState::kClosed:
      if (!model_error_msg_.empty()) {
        end_reason_ = "modelError";
      } else if (sensitive_) {
        end_reason_ = "sensitive";
      } else {
        end_reason_ = "done";
      }
      break;
    case ChatStreamState::kCanceled:
      end_reason_ = "manualStop";
      break;
    default:
      end_reason_ = "interrupt";
      break;
  }
}

// Completes the fields of the start report and sends the whole map. It runs once per monitor, so a
// second close or error call adds nothing.
void ChatStreamMonitorImpl::ReportQualityStreamEnd(uint64_t closed_at) {
  if (end_reported_) {
    KLOG(1) << "has already report chat_core_qua_end event, no need to report "
               "again";
    return;
  }
  // Filled by ReportQualityStreamStart, so an empty map means that the stream did not open.
  if (report_params_.empty()) {
    KLOG(1) << "chat_core_qua_start event has not been report, no need to "
               "report end event";
    return;
  }
  end_reported_ = true;
  KLOG(6) << "ReportOnCloseEvent";
  KLOG(6) << "dns_cost_millis_ = " << dns_cost_
          << "tcp_connect_cost_millis_ = " << tcp_connect_cost_;

  auto& p = report_params_;
  p["MV506"] = std::to_string(total_bytes_);
  p["MV507"] = std::to_string(header_status_code_);
  // A model error takes precedence over a connect error: text "busy" with code 7 gives "busy:7".
  // Without either the field is sent empty.
  if (!model_error_msg_.empty()) {
    p["MV508"] = model_error_msg_ + ":" + model_error_code_;
  } else if (header_connect_error_code_ != 0) {
    p["MV508"] = std::to_string(header_connect_error_code_);
  } else {
    p["MV508"] = "";
  }
  p["MV509"] = end_reason_;
  p["MV510"] = std::to_string(total_time_);
  p["MV516"] = std::to_string(open_cost_);
  p["MV517"] = api_path_;
  p["MV519"] = ic_;
  for (size_t i = 0; i < kIntervalBuckets.size(); ++i)
    p[kIntervalCountKeys[i]] = std::to_string(interval_counts_[i]);
  for (size_t i = 0; i < kIntervalBuckets.size(); ++i)
    p[kIntervalSumKeys[i]] = std::to_string(interval_sums_[i]);
  p["MV539"] = "KEVDA";
  p["MV540"] = use_http3_ ? "1" : "0";
  p["MV521"] = in_background_ ? "0" : "1";
  uint64_t last_pause_duration = 0;
  uint64_t last_resume_duration = 0;
  // Paused at 5000, resumed at 8000 and closed at 9000 gives 3000 in the background and 1000
  // since. If still paused at the close, the pause lasts until 9000, giving 4000 and 0. Without a
  // pause both stay 0.
  if (in_background_) {
    last_pause_duration = Elapsed(closed_at, last_pause_at_);
  } else if (last_pause_at_ != 0) {
    last_pause_duration = Elapsed(last_resume_at_, last_pause_at_);
    last_resume_duration = Elapsed(closed_at, last_resume_at_);
  }
  p["MV541"] = std::to_string(last_pause_duration);
  p["MV569"] = std::to_string(last_resume_duration);
  p["MV571"] = network_change_list_;
  p["MV542"] = std::to_string(complete_status_code_);
  p["MV543"] = reserved_;

  // The call is evaluated before the loop starts and also writes two fields into this same map. A
  // key already present is logged, and the step figure replaces it.
  for (auto& [key, value] : CalculateStepInfo()) {
    if (p.count(key)) {
      KLOG(1) << "item.first is exist " << key;
    }
    p[key] = std::move(value);
  }

  const auto text = GetContentMessageStatistics("text");
  const auto think = GetContentMessageStatistics("think");
  const auto deep_search = GetContentMessageStatistics("deepSearch");
  const auto replace = GetContentMessageStatistics("replace");
  p["MV572"] = std::to_string(text.total_bytes);
  p["MV573"] = std::to_string(text.content_bytes);
  p["MV574"] = std::to_string(think.total_bytes);
  p["MV575"] = std::to_string(think.content_bytes);
  p["MV576"] = std::to_string(deep_search.total_bytes);
  p["MV577"] = std::to_string(deep_search.content_bytes);
  p["MV578"] = std::to_string(replace.total_bytes);
  // Only a damaged stream carries it, so that every other report stays as
  // it was.
  if (parse_error_count_ > 0)
    p["MV579"] = std::to_string(parse_error_count_);

  PrintReportData();
  utils::ReportQualityEvent("chat_core_qua_end",
                            utils::ReportParams(p.begin(), p.end()));
}

// Turns the recorded times into durations, each measured from the phase before it. Opened at 1000
// with status at 1200, step at 1500, text at 2500 and a close at 4000, it gives MV512=200,
// MV564=300, MV511=1000 and MV513=1500. The time of a phase that did not occur falls to the next
// one recorded.
std::map<std::string, std::string> ChatStreamMonitorImpl::CalculateStepInfo() {
  KLOG(6) << "[step_info] steam is closed, calculate step info.";
  std::map<std::string, std::string> info;
  uint64_t prev = step_base_time_;
  for (const auto& step : speech_steps_) {
    const uint64_t since_prev = Elapsed(step.time, prev);
    if (step.type == "status") {
      info["MV512"] = std::to_string(Elapsed(step.time, step_base_time_));
    } else if (step.type == "step") {
      info["MV564"] = std::to_string(since_prev);
    } else if (step.type == "search_with_text") {
      info["MV515"] = std::to_string(since_prev);
    } else if (step.type == "reasoner" || step.type == "deep_search") {
      // Both kinds share MV505 and MV535. If both were recorded, deep_search comes later in the
      // list and its values stay.
      const bool deep = step.type == "deep_search";
      info["MV535"] = deep ? "1" : "0";
      KLOG(6) << "Report MV535=" << (deep ? "1" : "0") << " for deep_search";
      info["MV505"] = std::to_string(since_prev);
    } else if (step.type == "think_end_for_report") {
      info["MV566"] = std::to_string(since_prev);
    } else if (step.type == "text") {
      info["MV511"] = std::to_string(since_prev);
      info["MV513"] = std::to_string(Elapsed(closed_at_, step.time));
    } else {
      KLOG(1) << "[step_info] step " << step.type << " has not been processed.";
    }
    prev = step.time;
  }

  for (size_t i = 0; i < replace_steps_.size() && i < kReplaceReportKeys.size();
       ++i) {
    const ReplaceInfo& step = replace_steps_[i];
    const ReplaceReportKeys& keys = kReplaceReportKeys[i];
    std::string state;
    int64_t wait = 0;
    int64_t run = 0;
    // Signed, unlike Elapsed: a span started at 100 and marked pending again at 150 shows a wait
    // of -50.
    const auto signed_diff = [](uint64_t later, uint64_t earlier) {
      return static_cast<int64_t>(later - earlier);
    };
    // The answer text did not hold a mark for this span, so there is no time to measure a wait
    // from.
    if (step.pending_at == 0) {
      state = "no start";
    } else {
      switch (step.status) {
        case -1:
          state = "pending";
          break;
        case 1:
          state = "start";
          wait = signed_diff(step.started_at, step.pending_at);
          break;
        case 0:
        case 2:
          state = step.status == 0 ? "complete_success" : "complete_failed";
          wait = signed_diff(step.started_at, step.pending_at);
          run = signed_diff(step.finished_at, step.started_at);
          break;
        default:
          break;
      }
    }
    // Written for the states without times as well, so a reported span has all four of its keys.
    info[keys.state] = state;
    info[keys.wait] = std::to_string(wait);
    info[keys.run] = std::to_string(run);
    info[keys.display_type] = step.display_type;
  }

  report_params_["MV565"] = speech_order_broken_ ? "1" : "0";
  report_params_["MV567"] = speech_type_path_;
  return info;
}

// Builds one log block: labeled keys first, then the rest, both in key order. It runs after the
// map is complete, so the log shows what is sent.
void ChatStreamMonitorImpl::PrintReportData() const {
  std::string text;
  const auto& labels = ReportLabels();
  for (const auto& [key, label] : labels) {
    auto found = report_params_.find(key);
    if (found != report_params_.end())
      text += "\nchat-report " + key + "_" + label + ": " + found->second;
  }
  for (const auto& [key, value] : report_params_) {
    if (!labels.count(key))
      text += "\nchat-report " + key + ": " + value;
  }
  KLOG(6) << text;
}

void ChatStreamMonitorImpl::OnResume(uint64_t frozen_ms) {
  (void)frozen_ms;
  // The state is changed on the main looper, not inside the callback. Handing over the weak
  // reference means a queued task does not keep the monitor alive.
  base::threading::PostToMainLooper(FROM_HERE, weak_self_,
                                    &ChatStreamMonitorImpl::ApplyResume);
}

void ChatStreamMonitorImpl::OnPause() {
  base::threading::PostToMainLooper(FROM_HERE, weak_self_,
                                    &ChatStreamMonitorImpl::ApplyPause);
}

void ChatStreamMonitorImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  (void)info;
  base::threading::PostToMainLooper(
      FROM_HERE, weak_self_, &ChatStreamMonitorImpl::ApplyConnectivityChanged);
}

void ChatStreamMonitorImpl::ApplyResume() {
  CHECK_ON_LOOPER(checker_, "ApplyResume");
  in_background_ = false;
  // The time at which the posted task runs, a little after the change itself.
  last_resume_at_ = TickNow();
}

void ChatStreamMonitorImpl::ApplyPause() {
  CHECK_ON_LOOPER(checker_, "ApplyPause");
  // Stays set until ApplyResume; the end report reads it to tell where the app was at the close.
  in_background_ = true;
  last_pause_at_ = TickNow();
}

void ChatStreamMonitorImpl::ApplyConnectivityChanged() {
  CHECK_ON_LOOPER(checker_, "ApplyConnectivityChanged");
  // The type is asked for when the task runs, so two quick changes may both add the later type.
  network_change_list_ += "_" + util::networkinfo::GetNetworkTypeStr();
}

}  // namespace kevda
