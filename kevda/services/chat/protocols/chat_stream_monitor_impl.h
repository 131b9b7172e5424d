// Measures one streamed answer from the moment its request is built until
// its stream ends, and reports it: the business events "OnAgentSend",
// "OnAgentChat" and "OnAgentFinish", the quality event "chat_core_qua_start"
// when the headers arrive and, once per stream, "chat_core_qua_end" with the
// phase timings, byte counts, gaps between events, background and network
// changes, the end reason and the progress of the replacement spans. It
// changes nothing in the answer.
//
// Main looper: every call of the chat stream comes there (each entry point
// checks it) and the monitor has no lock. The base library calls the life-cycle
// listener on the reporting thread and the network listener on its adapter
// thread: both notices are posted to the main looper with a weak reference, so
// make the monitor with Create (which registers it once a shared owner exists).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/chat/protocols/chat_stream.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/networkinfo/network_info.h"

namespace kevda {

namespace sse {
class SSEResponse;
}  // namespace sse

class ChatStreamMonitorImpl : public util::applifecycle::IAppLifecycleListener,
                              public util::networkinfo::INetworkListener {
 public:
  // One replacement span of the answer.
  struct ReplaceInfo {
    // False (logged) when the step belongs to another id.
    bool Update(const std::string& id,
                const std::string& display_type,
                int32_t new_status,
                uint64_t time);

    std::string replace_id;
    uint64_t pending_at = 0;
    uint64_t started_at = 0;
    uint64_t finished_at = 0;
    std::string display_type;
    int32_t status = -2;
  };

  // Main looper. Sends "OnAgentSend" and registers the listeners.
  static std::shared_ptr<ChatStreamMonitorImpl> Create(
      const std::string& url,
      const std::string& conversation_id,
      const std::string& body,
      const std::unordered_map<std::string, std::string>& headers,
      const std::unordered_map<std::string, std::string>& params);

  ChatStreamMonitorImpl(const ChatStreamMonitorImpl&) = delete;
  ChatStreamMonitorImpl& operator=(const ChatStreamMonitorImpl&) = delete;
  ~ChatStreamMonitorImpl() override;

  void SetHeaderResponse(std::unique_ptr<sse::SSEResponse> response);
  void OnStreamOpen(const std::string& trace_id, uint64_t header_time);
  // Once per event with data, at the tick time it was parsed.
  void OnStreamData(const std::string& data, uint64_t time);
  void HandleMessage(ChatStreamMessage* message);
  // Between these, the notices of a batch of events handed over together
  // take `now` for the time of handling instead of each reading the clock:
  // the batch is handled within a moment.
  void BeginBatch(uint64_t now) { batch_now_ = now; }
  void EndBatch() { batch_now_ = 0; }
  // An event that could not be read (the event-stream parser's error, empty
  // data, or data that is not UTF-8 text): counted, and reported with the
  // end event as "MV579" when there was any.
  void OnStreamParseError(int64_t error_code);
  uint64_t parse_error_count() const { return parse_error_count_; }
  void SetCompleteResponse(std::unique_ptr<sse::SSEResponse> response);
  void OnStreamClose(ChatStreamState close_reason, uint64_t time);
  void OnStreamError(ChatStreamState close_reason, uint64_t time);

  // util::applifecycle::IAppLifecycleListener, any thread.
  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;
  // util::networkinfo::INetworkListener, any thread.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;

  // The interval key of a gap between two data arrivals.
  static const char* IntervalKeyOf(uint64_t gap_ms);

  const std::string& api_path() const { return api_path_; }
  const std::string& end_reason() const { return end_reason_; }
  const std::string& speech_type_path() const { return speech_type_path_; }
  const std::string& network_change_list() const {
    return network_change_list_;
  }
  bool in_background() const { return in_background_; }

 private:
  struct ContentStatistics {
    uint64_t total_bytes = 0;
    uint64_t content_bytes = 0;
  };
  struct SpeechStep {
    std::string type;
    uint64_t time = 0;
  };

  ChatStreamMonitorImpl(const std::string& url,
                        const std::string& conversation_id);

  uint64_t ResolveTimestamp(uint64_t time) const;
  void UpdateIntervals(uint64_t time);
  void ParseRequestBody(const std::string& body);
  void ParseRequestParams(
      const std::unordered_map<std::string, std::string>& params);
  void ParseRequestHeaders(
      const std::unordered_map<std::string, std::string>& headers);
  void ParseApiPath();
  void ReportBizOnAgentEvent(int32_t kind);
  void ReportQualityStreamStart();
  void ReportQualityStreamEnd(uint64_t closed_at);
  void HandleTextEntity(const BaseEntityObject* entity, uint64_t t, uint64_t s);
  void HandleThinkEntity(const BaseEntityObject* entity,
                         uint64_t t,
                         uint64_t s);
  void HandleDeepSearchEntity(const BaseEntityObject* entity,
                              uint64_t t,
                              uint64_t s);
  void HandleReplaceEntity(const BaseEntityObject* entity,
                           uint64_t t,
                           uint64_t s);
  void HandleStepEntity(uint64_t t);
  void HandleMetaEntity(const BaseEntityObject* entity);
  void UpdateContentStatistics(const std::string& type,
                               uint64_t size,
                               uint64_t visible);
  ContentStatistics GetContentMessageStatistics(const std::string& type) const;
  void OnSetSpeechType(const std::string& type, uint64_t t, bool custom);
  void OnSetThinkEnd(uint64_t t);
  void OnSetReplaceInfo(const std::string& id,
                        const std::string& display_type,
                        int32_t status,
                        uint64_t t);
  void UpdateEndReason();
  std::map<std::string, std::string> CalculateStepInfo();
  void PrintReportData() const;
  void ApplyResume();
  void ApplyPause();
  void ApplyConnectivityChanged();

  const base::threading::LooperChecker checker_{"ChatStreamMonitor"};
  std::weak_ptr<ChatStreamMonitorImpl> weak_self_;
  bool listening_ = false;

  bool end_reported_ = false;
  bool new_report_switch_ = false;
  // The handling time of the batch being handled; 0 outside a batch.
  uint64_t batch_now_ = 0;
  std::string url_;
  std::string agent_id_;
  std::string chat_model_id_;
  std::string trace_id_;
  std::string conversation_id_;
  std::string multimedia_type_;
  std::string input_type_;
  std::string end_reason_;
  std::string refer_;
  std::string trace_param_;
  std::string report_page_id_ = "AllAgentPage";
  std::string report_module_id_ = "main_mod";
  std::string report_button_id_;
  std::string ic_;
  std::string network_change_list_;
  uint64_t total_bytes_ = 0;
  std::string api_path_;
  std::string model_error_msg_;
  std::string model_error_code_;
  std::string reserved_;
  uint64_t parse_error_count_ = 0;
  bool sensitive_ = false;
  bool has_sub_model_ = false;
  bool use_http3_ = false;
  bool in_background_ = false;
  int32_t net_switch_ = 0;
  int32_t header_status_code_ = 0;
  int32_t complete_status_code_ = 200;
  int32_t header_connect_error_code_ = 0;
  uint64_t created_at_ = 0;
  uint64_t opened_at_ = 0;
  uint64_t total_time_ = 0;
  uint64_t open_cost_ = 0;
  uint64_t dns_cost_ = 0;
  uint64_t tcp_connect_cost_ = 0;
  uint64_t last_data_at_ = 0;
  uint64_t last_resume_at_ = 0;
  uint64_t last_pause_at_ = 0;
  int32_t close_reason_ = 2;
  // Per interval bucket, in bucket order.
  static constexpr size_t kIntervalBucketCount = 6;
  std::array<uint64_t, kIntervalBucketCount> interval_counts_{};
  std::array<uint64_t, kIntervalBucketCount> interval_sums_{};
  std::map<std::string, std::string> report_params_;
  std::unordered_map<std::string, ContentStatistics> content_statistics_;
  // The entry of the type the last update was for.
  ContentStatistics* last_statistics_ = nullptr;
  std::string last_statistics_type_;
  bool speech_order_broken_ = false;
  uint64_t step_base_time_ = 0;
  uint64_t closed_at_ = 0;
  std::vector<SpeechStep> speech_steps_;
  std::vector<ReplaceInfo> replace_steps_;
  std::string speech_type_path_;
};

}  // namespace kevda
