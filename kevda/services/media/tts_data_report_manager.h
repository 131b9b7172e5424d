// The read-aloud quality report: the stages, errors and surroundings of each
// read-aloud session, sent when the session is paused or stopped.
//
// The session manager and the controller mark a session's stages while it
// runs (configure sent, first frame received and written, enough audio,
// player prepared); BeginReport closes the record and sends it twice: as a
// signed POST to the monitoring platform and as the quality event
// "tts_quality". A failed session also carries what happened around it: the
// recent application-state, network and long-connection changes, which the
// manager keeps from its first use on.
//
// The monitoring platform's origin and the app secret the signature is made
// with are deployment settings (the network settings' "quality_report").
// Without a secret, or with an origin that is not https, the POST is not sent
// (a line says why) and the quality event still goes out.
//
// Threads: the marks arrive on the main looper, the file looper and the
// synthesis callbacks' threads; the records have one lock. The histories are
// appended to on the notifiers' threads, each under its own lock. The report
// requests complete on the IO looper.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/net/http_client.h"
#include "kevda/signal/signal_service.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/networkinfo/network_info.h"

namespace kevda {

struct TTSUserConfig;

// One session's record. Times are wall-clock milliseconds, 0 until marked.
struct TTSDataReportItem {
  TTSDataReportItem() = default;
  // Takes the request's conversation, agent and switches.
  explicit TTSDataReportItem(const TTSUserConfig& config);

  std::string conversation_id;
  std::string agent_id;
  bool is_local = false;
  std::string voice_type;
  uint32_t voice_source = 0;
  std::string stream_type;
  int32_t err_code = 0;
  int32_t err_type = 0;
  std::string err_info;
  bool deep_think_on = false;
  bool net_search_on = false;
  bool filter_think = false;
  int32_t first_frame_type = -1;
  // 2 text play, 1 history play, 0 real-time play.
  int32_t play_type = -1;
  int32_t err_app_state = -1;
  bool err_network_connected = false;
  std::string err_network_type;
  int32_t err_network_detail = 0;
  int32_t err_signal_state = -1;
  int32_t err_signal_error = 0;
  uint64_t send_configure_time = 0;
  uint64_t first_frame_receive_time = 0;
  int32_t first_frame_app_state = 0;
  uint64_t first_frame_written_time = 0;
  uint64_t enough_frame_receive_time = 0;
  int32_t enough_frame_app_state = 0;
  uint64_t player_prepare_time = 0;
  int32_t player_prepare_app_state = 0;
  uint64_t total_time = 0;
  uint64_t begin_time = 0;
  std::string session_id;
};

class TTSDataReportManager : public base::net::HttpClient::Delegate,
                             public util::applifecycle::IAppLifecycleListener,
                             public util::networkinfo::INetworkListener,
                             public signal::SignalService::Listener {
 public:
  static constexpr char kReportPath[] =
      "/api/aigc/v1/datareport/molvetmonitor/report";
  static constexpr char kAppId[] = "yatucyo_lqv";
  static constexpr char kQualityEventCode[] = "tts_quality";
  static constexpr size_t kMaxAppStates = 10;
  static constexpr size_t kMaxNetworkChanges = 6;
  static constexpr size_t kMaxSignalChanges = 6;
  // How far before a session's begin its network and long-connection
  // changes still count.
  static constexpr uint64_t kHistoryWindowMs = 30 * 60 * 1000;

  // The process-wide instance; never freed by callers.
  static TTSDataReportManager* GetInstance();

  // Each answers false, and changes nothing, for a session without a record
  // (CreateDataReportItem: for one that has a record already).
  bool CreateDataReportItem(const std::string& session_id,
                            const TTSDataReportItem& item);
  bool MarkSendConfigureTime(const std::string& session_id);
  // Only the first call counts.
  bool MarkFirstFrameReceiveTime(const std::string& session_id);
  bool MarkFirstFrameWrittenTime(const std::string& session_id);
  bool MarkEnoughFrameReceiveTime(const std::string& session_id);
  bool MarkPlayerPrepareTime(const std::string& session_id);
  bool SetFirstFrameType(const std::string& session_id, int32_t type);
  bool SetTotalTime(const std::string& session_id, uint64_t total_ms);
  // Records the error with the application, network and long-connection
  // state at this moment; a later error replaces it.
  bool SetErrorInfo(const std::string& session_id,
                    int32_t error_type,
                    int32_t error_code,
                    const std::string& message);
  // Closes the record: sends both reports and forgets the session.
  bool BeginReport(const std::string& session_id);

  // HttpClient::Delegate (IO looper).
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  // IAppLifecycleListener.
  void OnResume(uint64_t frozen_ms) override;
  void OnPause() override;
  // INetworkListener.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  // SignalService::Listener (main looper).
  void OnSignalStateChanged(signal::SignalState state,
                            signal::SignalState last_state,
                            signal::SignalError error) override;

 private:
  friend class TTSDataReportManagerTestPeer;
  static uint64_t WallClockMs();
  // The wall clock the records and histories read.
  static std::atomic<uint64_t (*)()>& Clock();
  // The missing-secret and refused-origin lines are written once per
  // process: every paused or stopped session would repeat them.
  static std::atomic<bool>& SecretTold();
  static std::atomic<bool>& OriginTold();

  struct AppStateEntry {
    uint64_t time = 0;
    int32_t state = 0;
  };
  struct NetworkEntry {
    uint64_t time = 0;
    bool connected = false;
    std::string type;
    int32_t detail = 0;
    std::string detail_text;
  };
  struct SignalEntry {
    uint64_t time = 0;
    int32_t state = 0;
    int32_t error = 0;
  };

  TTSDataReportManager();
  ~TTSDataReportManager() override;
  static void Release(void* cell);

  static uint64_t Now();
  // Runs `change` on the session's record under the records' lock; false
  // (with the not-found line) when there is none.
  template <typename Change>
  bool WithItem(const std::string& session_id, Change&& change);

  bool BeginReportForMolvet(const TTSDataReportItem& item);
  void BeginReportForVinsora(const TTSDataReportItem& item);
  // The request's URL, or "" (with a line) when the settings allow none.
  std::string ReportUrl();
  std::string AppStateHistoryText(const TTSDataReportItem& item, uint64_t now);
  std::string NetworkHistoryText(const TTSDataReportItem& item, uint64_t now);
  std::string SignalHistoryText(const TTSDataReportItem& item, uint64_t now);

  std::mutex items_mutex_;
  std::unordered_map<std::string, TTSDataReportItem> items_;
  std::mutex clients_mutex_;
  std::unordered_map<base::net::HttpClient*,
                     std::unique_ptr<base::net::HttpClient>>
      clients_;
  std::mutex app_state_mutex_;
  std::deque<AppStateEntry> app_state_history_;
  std::mutex network_mutex_;
  std::deque<NetworkEntry> network_history_;
  std::mutex signal_mutex_;
  std::deque<SignalEntry> signal_history_;
  // The long-connection service listened to: the one of the runtime the
  // manager was made in, which may be gone by the time the manager goes.
  std::weak_ptr<signal::SignalService> signal_service_;
};

}  // namespace kevda
