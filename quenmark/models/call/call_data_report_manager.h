// Quality data about voice and video calls, sent as the quality events
// "call_connect_quality", "call_info", "call_vosket_error_summary",
// "call_audio_send_vosket_error", "call_intent_exception" and
// "call_video_quality". The call business model "kCall" feeds it: a record
// per call and kind, keyed by the call's trace id, grows with what the model
// learns and becomes one report when the model says so; the other reports
// are built on the spot. Every report is a map of "MV5xx" keys to texts.
//
// One instance per process, made on first use and released with the base
// library's singletons. Its maps take no lock: the only caller is "kCall",
// which lives on kevda's main looper (the context values it reads come from
// the media service, which lives there as well).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/variant/variant.h"
#include "kevda/util/report_util.h"

namespace tv {

// The connect-quality record of one call, made by "kCall"'s
// SetReportConnectInfo and handed over by value.
struct CallDataReportItem {
  std::string trace_id;                 // "MV510"
  int32_t error_type = 0;               // "MV501"
  int32_t error_code = 0;               // "MV502"
  std::string error_msg;                // "MV503"
  uint64_t fetch_call_config_cost = 0;  // "MV518"
  bool from_connect = false;            // "MV516"
  int32_t app_lifecycle_state = -1;     // "MV504"
  bool network_connected = false;       // "MV505"
  int32_t network_value_a = 0;          // "MV506", the network's type
  int32_t network_value_b = 0;          // "MV507", its IP families
  int32_t signal_state = -1;            // "MV508"
  int32_t signal_error = 0;             // "MV509"
  // Tick milliseconds; not reported, the origin of `connect_time`.
  uint64_t begin_time = 0;
  uint64_t connect_time = 0;  // "MV511", ms from `begin_time` to connected
};

// What "call_info" reports when the call ends.
struct ReportCallInfoItem {
  std::string trace_id;
  uint64_t create_time = 0;  // wall-clock seconds
  int32_t seq = 0;
};

// How often the voice service's audio-send stream was reported down.
struct ReportVosketErrorSummaryItem {
  std::string trace_id;
  uint32_t audio_send_count = 0;
};

class CallDataReportManager {
 public:
  static CallDataReportManager* GetInstance();

  CallDataReportManager(const CallDataReportManager&) = delete;
  CallDataReportManager& operator=(const CallDataReportManager&) = delete;

  // Records. Each refuses an empty trace id and a trace that already has a
  // record of its kind, with a line, and answers false.
  bool CreateDataReportItem(const std::string& trace_id,
                            CallDataReportItem item);
  bool CreateReportCallInfoItem(const std::string& trace_id);
  bool CreateReportVosketErrorSummaryItem(const std::string& trace_id);

  // Updates of a record; false (and a level-3 line) without one.
  bool SetErrorInfo(const std::string& trace_id,
                    int32_t type,
                    int32_t code,
                    const std::string& msg);
  bool MarkConnectTime(const std::string& trace_id);
  bool SetCallInfoForSeq(const std::string& trace_id, int32_t seq);
  bool IncrementVosketErrorForAudioSend(const std::string& trace_id);
  // A video start that is already pending keeps its time. Always true.
  bool MarkVideoStartTime();

  // Reports. "call_connect_quality" and "call_info" take their record
  // away; the summary keeps its record, so a later connect of the same
  // trace counts on from it.
  bool BeginReport(const std::string& trace_id);
  bool BeginReportCallInfo(const std::string& trace_id);
  bool BeginReportVosketErrorSummary(const std::string& trace_id);
  void BeginReportVosketErrorForAudioSend(const std::string& trace_id);
  // `data` is an intent's data map with "type" set to its voice event type;
  // a value that is not a map holding "type" sends nothing.
  void ReportIntent(const base::variant::Variant& data);
  // Sends "call_video_quality" for the pending video start, then forgets
  // the start; nothing without one. Always true.
  bool ReportVideoConnectStatus(int32_t state,
                                int32_t code,
                                const std::string& msg);

 private:
  friend class CallDataReportManagerTestPeer;
  // The tick clock (milliseconds) and the wall clock (seconds) the records
  // are timed on; null gives back the real one.
  static void SetClocks(int64_t (*tick_ms)(), int64_t (*wall_s)());
  CallDataReportManager() = default;
  ~CallDataReportManager() = default;

  // The release of the base library's singleton scope.
  static void ReleaseInstance(void* cell);
  static uint64_t TickNow();
  static uint64_t WallNow();

  std::unordered_map<std::string, CallDataReportItem> data_items_;
  uint64_t video_start_time_ = 0;
  std::unordered_map<std::string, ReportCallInfoItem> call_info_items_;
  std::unordered_map<std::string, ReportVosketErrorSummaryItem>
      vosket_error_summary_items_;
};

}  // namespace tv
