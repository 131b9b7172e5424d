/*
 * Keeps one quality record per read-aloud session and sends it when the session closes. A record
 * starts with CreateDataReportItem, is filled by the Mark and Set methods through WithItem, and
 * leaves the map in BeginReport, so a mark that comes later finds nothing. BeginReport evens out
 * the stage times and then reports the same record twice: as a signed JSON POST through an HTTP
 * client of its own, and as a quality event with MV codes. Alongside the records, the manager
 * listens to the app state, network and signal connection and keeps short histories of them, which
 * outlive single sessions and are written out for failed ones only. Records, HTTP clients and each
 * history have a mutex of their own.
 */
#include "kevda/services/media/tts_data_report_manager.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/media_records.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/tts_media_player_manager.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/report_util.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

using base::threading::LooperThread;

base::ScopeSingletonContext g_tts_data_report_cell;

// Used for the log lines and the MV parameters. The JSON body carries real booleans instead.
const char* TTSReportFlag(bool value) {
  return value ? "1" : "0";
}

// Goes by the enum's number: 300 gives "3", while a number not listed here, such as 700, gives
// "0".
std::string TTSReportNetworkTypeCode(util::networkinfo::NetworkType type) {
  switch (static_cast<int32_t>(type)) {
    case 100:
      return "1";
    case 200:
      return "2";
    case 300:
      return "3";
    case 400:
      return "4";
    case 500:
      return "5";
    case 600:
      return "6";
    default:
      return "0";
  }
}

// Reads the state at the moment of the call, so a mark has to call it when its stage happens, not
// when the report is built.
int32_t TTSReportAppState() {
  return static_cast<int32_t>(
      util::applifecycle::GetCurrentAppLifecycleState());
}

// `later` - `earlier`, 0 when a clock stepped back in between.
uint64_t TTSReportAge(uint64_t later, uint64_t earlier) {
  // Both values are unsigned: without the test, 5 - 8 would wrap to a number close to 2^64 and be
  // reported as a huge time.
  return later > earlier ? later - earlier : 0;
}

// Each stage is raised to at least the one before it: a stage never marked
// (0) then reports the time of the stage before, and no span is negative.
void TTSReportAlign(TTSDataReportItem& item) {
  // The array's order is the order of the stages and decides which value is raised. With begin
  // 1000 and stages 1200, 0, 1500, 0, 1400, the result is 1200, 1200, 1500, 1500, 1500: the
  // unmarked ones take the stage before, and the prepare time of 1400 is lifted to 1500.
  uint64_t* stages[] = {
      &item.send_configure_time, &item.first_frame_receive_time,
      &item.first_frame_written_time, &item.enough_frame_receive_time,
      &item.player_prepare_time};
  // Starting from the begin time also covers the first stage: a configure time that was never
  // marked becomes the begin time and reports a span of 0.
  uint64_t floor = item.begin_time;
  for (uint64_t* stage : stages) {
    if (*stage < floor)
      *stage = floor;
    floor = *stage;
  }
}

// May be null; each caller tests it and reports without the signal connection in that case.
signal::SignalService* TTSReportSignalService() {
  return signal::QuerySignalService();
}

}  // namespace

// Takes over only what the play's config says about the conversation and its switches. The voice,
// the stream type and the play type are not set here; they have to be in the item before
// CreateDataReportItem copies it, or be set through a later call.
TTSDataReportItem::TTSDataReportItem(const TTSUserConfig& config)
    : conversation_id(config.conversation_id),
      agent_id(config.agent_id),
      deep_think_on(config.deep_think_on),
      net_search_on(config.net_search_on),
      filter_think(config.filter_think) {}

TTSDataReportManager* TTSDataReportManager::GetInstance() {
  return ScopeSingletonOf<TTSDataReportManager>(
      g_tts_data_report_cell, &TTSDataReportManager::Release,
      [] { return new TTSDataReportManager(); });
}

// The cell is emptied before the destructor starts, and its lock is held until the destructor has
// finished.
void TTSDataReportManager::Release(void* cell) {
  auto& context = *static_cast<base::ScopeSingletonContext*>(cell);
  ScopeCellLock lock(context);
  delete static_cast<TTSDataReportManager*>(
      std::exchange(context.instance, nullptr));
}

// The signal service is remembered only if it accepted the listener, so the destructor removes
// exactly what was added here. It is held weakly: the manager does not keep the service alive.
TTSDataReportManager::TTSDataReportManager() {
  util::applifecycle::AddAppLifecycleListener(this);
  util::networkinfo::AddNetworkListener(this);
  if (signal::SignalService* service = TTSReportSignalService()) {
    if (service->AddListener(this))
      signal_service_ = service->weak_from_this();
  } else {
    KLOG(1) << "[tts report] signal service add listener failed!";
  }
}

TTSDataReportManager::~TTSDataReportManager() {
  util::applifecycle::RemoveAppLifecycleListener(this);
  util::networkinfo::RemoveNetworkListener(this);
  // Not looked up again: a lookup would make a service where none is.
  if (std::shared_ptr<signal::SignalService> service = signal_service_.lock())
    service->RemoveListener(this);
  // Destroyed outside the lock: a client's destruction waits for a
  // completion running on the IO looper, which takes the lock.
  std::unordered_map<base::net::HttpClient*,
                     std::unique_ptr<base::net::HttpClient>>
      clients;
  {
    // The lock covers just the swap. An OnComplete that gets the lock afterwards finds no entry
    // and returns, so the clients have one owner here.
    std::lock_guard lock(clients_mutex_);
    clients.swap(clients_);
  }
  clients.clear();
}

// Wall time can jump in either direction, which is why stage times are aligned and ages are cut
// off at 0 before they are reported.
uint64_t TTSDataReportManager::WallClockMs() {
  return static_cast<uint64_t>(util::time::GetTimestampMsec());
}

// The time source is a function pointer that can be exchanged at run time; it is atomic because
// times are read on more than one thread. Stage times, history entries and the request's timestamp
// all come through Now(), and they must share one clock, since they are subtracted from each
// other.
std::atomic<uint64_t (*)()>& TTSDataReportManager::Clock() {
  static std::atomic<uint64_t (*)()> clock{&TTSDataReportManager::WallClockMs};
  return clock;
}

// Belongs to the process, not to the instance: a manager made anew does not repeat the warning.
// The exchange in ReportUrl returns the old value, so of several threads only the first one logs.
std::atomic<bool>& TTSDataReportManager::SecretTold() {
  static std::atomic<bool> told{false};
  return told;
}

std::atomic<bool>& TTSDataReportManager::OriginTold() {
  static std::atomic<bool> told{false};
  return told;
}

uint64_t TTSDataReportManager::Now() {
  return Clock().load()();
}

// Finds the session's record and runs `change` on it with items_mutex_ held, returning what
// `change` returned, or false when there is no record. `change` must therefore not call another
// method that takes the same mutex, nor keep the reference, as BeginReport may erase the record as
// soon as the lock is free. An unknown session is logged after the lock is released.
template <typename Change>
bool TTSDataReportManager::WithItem(const std::string& session_id,
                                    Change&& change) {
  {
    std::lock_guard lock(items_mutex_);
    auto it = items_.find(session_id);
    if (it != items_.end())
      return change(it->second);
  }
  KLOG(3) << "[tts report] find tts data item failed! session_id = "
          << session_id;
  return false;
}

bool TTSDataReportManager::CreateDataReportItem(const std::string& session_id,
                                                const TTSDataReportItem& item) {
  {
    std::lock_guard lock(items_mutex_);
    // For a session id already present, try_emplace leaves the existing record as it is, so a
    // second create cannot wipe times that were already marked.
    auto [it, inserted] = items_.try_emplace(session_id, item);
    if (!inserted) {
      KLOG(1) << "[tts report] data report item already created! session_id = "
              << session_id;
      return false;
    }
    // The zero point of every reported span. Whatever begin time and session id the caller's item
    // held are replaced in the stored copy.
    it->second.begin_time = Now();
    it->second.session_id = session_id;
  }
  KLOG(6) << "[tts report] create new data report item, session_id = "
          << session_id
          << ", deep_think_on = " << TTSReportFlag(item.deep_think_on)
          << ", net_search_on = " << TTSReportFlag(item.net_search_on)
          << ", filter_think = " << TTSReportFlag(item.filter_think)
          << ", voice source = " << item.voice_source
          << ", voice_type = " << item.voice_type;
  return true;
}

bool TTSDataReportManager::MarkSendConfigureTime(
    const std::string& session_id) {
  // Read before the lock, so that waiting for another thread does not add to the measured time. A
  // repeated mark overwrites the earlier one here, unlike the first-frame mark.
  const uint64_t now = Now();
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        item.send_configure_time = now;
        return true;
      }))
    return false;
  KLOG(6) << "[tts report] mark send configure time = " << now
          << ", session_id = " << session_id;
  return true;
}

// Can be called for every frame: only the first call for a session sets the time. It returns false
// both for a session without a record and for a repeated mark, so false alone does not mean that
// the record is missing.
bool TTSDataReportManager::MarkFirstFrameReceiveTime(
    const std::string& session_id) {
  const uint64_t now = Now();
  const int32_t state = TTSReportAppState();
  bool first = false;
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        // Zero stands for "not marked yet". A later frame leaves both the time and the app state
        // of the first one.
        if (item.first_frame_receive_time != 0)
          return true;
        first = true;
        item.first_frame_receive_time = now;
        item.first_frame_app_state = state;
        return true;
      }))
    return false;
  if (!first)
    return false;
  KLOG(6) << "[tts report] mark first frame receive time = " << now
          << ", app_state = " << state << ", session_id = " << session_id;
  return true;
}

bool TTSDataReportManager::MarkFirstFrameWrittenTime(
    const std::string& session_id) {
  const uint64_t now = Now();
  // No test for an earlier mark: the last call before the report wins.
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        item.first_frame_written_time = now;
        return true;
      }))
    return false;
  KLOG(6) << "[tts report] mark first frame written time = " << now
          << ", session_id = " << session_id;
  return true;
}

bool TTSDataReportManager::MarkEnoughFrameReceiveTime(
    const std::string& session_id) {
  const uint64_t now = Now();
  const int32_t state = TTSReportAppState();
  // The time and the app state are stored under one lock, so a report taken at the same moment has
  // both or neither.
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        item.enough_frame_receive_time = now;
        item.enough_frame_app_state = state;
        return true;
      }))
    return false;
  KLOG(6) << "[tts report] mark enough frame receive time = " << now
          << ", app_state = " << state << ", session_id = " << session_id;
  return true;
}

// This is the last stage in TTSReportAlign: a player prepared before the enough-frame mark is
// reported with the time of that mark.
bool TTSDataReportManager::MarkPlayerPrepareTime(
    const std::string& session_id) {
  const uint64_t now = Now();
  const int32_t state = TTSReportAppState();
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        item.player_prepare_time = now;
        item.player_prepare_app_state = state;
        return true;
      }))
    return false;
  KLOG(6) << "[tts report] mark player prepare time = " << now
          << ", app_state = " << state << ", session_id = " << session_id;
  return true;
}

// Goes out only as MV529; the JSON body has no field for it.
bool TTSDataReportManager::SetFirstFrameType(const std::string& session_id,
                                             int32_t type) {
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        item.first_frame_type = type;
        return true;
      }))
    return false;
  KLOG(6) << "[tts report] set first frame type, session_id = " << session_id
          << ", type = " << type;
  return true;
}

// Has to come before BeginReport, which removes the record. MV506 is always this value, while the
// JSON body uses it only if the player gives no position above 0.
bool TTSDataReportManager::SetTotalTime(const std::string& session_id,
                                        uint64_t total_ms) {
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        item.total_time = total_ms;
        return true;
      }))
    return false;
  KLOG(6) << "[tts report] set total time = " << total_ms
          << ", session_id = " << session_id;
  return true;
}

// A later error replaces an earlier one. What makes a session count as failed is a code other than
// 0: with code 0 the type and the message are still sent, but the session is counted as a success
// and its history texts stay empty.
bool TTSDataReportManager::SetErrorInfo(const std::string& session_id,
                                        int32_t error_type,
                                        int32_t error_code,
                                        const std::string& message) {
  // The surroundings are read before the lock: the services answer on their
  // own locks.
  const int32_t app_state = TTSReportAppState();
  std::shared_ptr<util::networkinfo::INetworkInfo> network =
      util::networkinfo::GetActiveNetworkInfo();
  signal::SignalService* signal = TTSReportSignalService();
  const bool has_signal = signal != nullptr;
  // The -1 is only a filler for a missing service. It is never stored, because the assignment
  // below is made only when has_signal is true.
  const int32_t signal_state = has_signal ? signal->GetState() : -1;
  const int32_t signal_error = has_signal ? signal->GetLastError() : 0;
  if (!WithItem(session_id, [&](TTSDataReportItem& item) {
        item.err_type = error_type;
        item.err_code = error_code;
        item.err_info = message;
        item.err_app_state = app_state;
        // Without an active network the record's network fields keep the values they had.
        if (network) {
          item.err_network_connected = network->IsConnected();
          item.err_network_type =
              TTSReportNetworkTypeCode(network->GetNetworkType());
          item.err_network_detail = network->GetInterfaceIndex();
        }
        if (has_signal) {
          item.err_signal_state = signal_state;
          item.err_signal_error = signal_error;
        }
        return true;
      }))
    return false;
  KLOG(6) << "[tts report] set error info, session_id = " << session_id
          << ", error_type = " << error_type << ", error_code = " << error_code
          << ", message = " << message;
  return true;
}

// Closes the session's record: true means that there was one, not that the HTTP report was sent,
// as the result of that step is not passed on. A second call for the same session returns false
// without a log line.
bool TTSDataReportManager::BeginReport(const std::string& session_id) {
  TTSDataReportItem item;
  {
    std::lock_guard lock(items_mutex_);
    auto it = items_.find(session_id);
    if (it == items_.end())
      return false;
    // Moved out and erased under one lock, so two callers closing the same session cannot both
    // report it. Building and sending then work on the local copy, without the lock.
    item = std::move(it->second);
    items_.erase(it);
  }
  // Must come before both reports, which take their spans from the aligned stages.
  TTSReportAlign(item);
  BeginReportForMolvet(item);
  BeginReportForVinsora(item);
  return true;
}

// Returns the address for the report, or an empty string when nothing is to be sent. The settings
// are read on each call, so a change to them applies from the next report on.
std::string TTSDataReportManager::ReportUrl() {
  const utils::QualityReportSettings settings =
      utils::GetNetSettings().quality_report;
  if (settings.app_secret.empty() || settings.origin.empty()) {
    if (!SecretTold().exchange(true)) {
      KLOG(3) << "[tts report] no monitoring origin or app secret in the "
                 "network settings, reports are not sent";
    }
    return std::string();
  }
  constexpr std::string_view kHttps = "https://";
  if (settings.origin.compare(0, kHttps.size(), kHttps) != 0) {
    // The signature and the session's details would travel in the clear.
    if (!OriginTold().exchange(true)) {
      KLOG(3) << "[tts report] monitoring origin is not https, reports are "
                 "not sent, origin = "
              << settings.origin;
    }
    return std::string();
  }
  std::string url = settings.origin;
  // Takes off all the slashes at the end, so an origin written with one, with several or without
  // gives the same address.
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url + kReportPath;
}

// Returns false when no address is available or no client could be made. Once a request was handed
// to a client it returns true, even if the client refused to start; the log line then tells the
// difference.
bool TTSDataReportManager::BeginReportForMolvet(const TTSDataReportItem& item) {
  const std::string url = ReportUrl();
  if (url.empty())
    return false;
  const std::string secret = utils::GetNetSettings().quality_report.app_secret;

  base::json::JsonValue indicators(base::json::kJsonObject);
  // Milliseconds since the session began: a begin time of 1000 and a stage at 1250 give 250.
  auto span = [&](uint64_t stage) {
    return base::json::JsonValue(
        static_cast<long long>(TTSReportAge(stage, item.begin_time)));
  };
  indicators.SetJsonObject("send_configure_time",
                           span(item.send_configure_time));
  indicators.SetJsonObject("first_frame_receive_time",
                           span(item.first_frame_receive_time));
  indicators.SetJsonObject("first_frame_written_time",
                           span(item.first_frame_written_time));
  indicators.SetJsonObject("enough_frame_receive_time",
                           span(item.enough_frame_receive_time));
  indicators.SetJsonObject("player_prepare_time",
                           span(item.player_prepare_time));
  // The play position now; a stopped session has no player any more, and
  // its position is the one recorded before the stop.
  const int64_t position =
      TTSMediaPlayerManager::GetInstance()->GetCurrentPosition(item.session_id);
  // A position of 0 or less counts as no answer from the player. With a recorded total of 4200, a
  // position of 0 sends 4200 and a position of 5100 sends 5100.
  indicators.SetJsonObject(
      "total_time",
      base::json::JsonValue(static_cast<long long>(
          position > 0 ? static_cast<uint64_t>(position) : item.total_time)));
  // Only the error code decides, not the type or the message. One of the two counts is 1 and the
  // other 0.
  const bool failed = item.err_code != 0;
  indicators.SetJsonObject("fail_count", base::json::JsonValue(failed ? 1 : 0));
  indicators.SetJsonObject("success_count",
                           base::json::JsonValue(failed ? 0 : 1));

  const RuntimeStartupConfig& startup = Runtime::StartupConfig();
  base::json::JsonValue latitudes(base::json::kJsonObject);
  // Numbers in this object are sent as text, through to_string; only the switches written by
  // `flag` are JSON booleans.
  auto text = [&](const char* key, const std::string& value) {
    latitudes.SetJsonObject(key, base::json::JsonValue(value));
  };
  auto flag = [&](const char* key, bool value) {
    latitudes.SetJsonObject(key, base::json::JsonValue(value));
  };
  text("device_model", util::deviceinfo::GetDeviceModel());
  text("bundle_id", startup.app_bundle_id);
  text("os_version", util::deviceinfo::GetOSVersion());
  text("app_version", startup.app_version);
  // The state while the report is built, in contrast to the three below, which were recorded at
  // their stages.
  text("app_state", std::to_string(TTSReportAppState()));
  text("first_frame_app_state", std::to_string(item.first_frame_app_state));
  text("enough_frame_app_state", std::to_string(item.enough_frame_app_state));
  text("player_prepare_app_state",
       std::to_string(item.player_prepare_app_state));
  flag("is_release", startup.is_release_version);
  text("user_id", utils::account::GetUserId());
  text("os_type", util::deviceinfo::GetOSName());
  text("voice_type", item.voice_type);
  text("voice_source", std::to_string(item.voice_source));
  text("stream_type", item.stream_type);
  flag("is_local", item.is_local);
  text("agent_id", item.agent_id);
  text("err_type", std::to_string(item.err_type));
  text("err_code", std::to_string(item.err_code));
  text("err_info", item.err_info);
  flag("deep_think_on", item.deep_think_on);
  flag("net_search_on", item.net_search_on);
  flag("filter_think", item.filter_think);
  text("env_type", std::to_string(startup.server_env));

  base::json::JsonValue entry(base::json::kJsonObject);
  entry.SetJsonObject("appMark",
                      base::json::JsonValue("7523_623697_uvnaqde_fef"));
  entry.SetJsonObject("sec_lvl_en_name", base::json::JsonValue("tts_v2"));
  entry.SetJsonObject("indicators", std::move(indicators));
  entry.SetJsonObject("latitudes", std::move(latitudes));
  // The request's body is an array, here with a single entry for the one session.
  base::json::JsonValue body(base::json::kJsonArray);
  body.AddaJsonObject(std::move(entry));
  const std::string content = body.ToStyledString();
  KLOG(6) << "[tts report] create http request, session_id = "
          << item.session_id << ", content = " << content;

  std::unique_ptr<base::net::HttpClient> owned =
      base::net::CreateHttpClient(LooperThread::IOLooper(), this, nullptr);
  if (!owned) {
    KLOG(3) << "[tts report] report failed! create http client failed";
    return false;
  }
  // One timestamp for the header and the signature.
  const std::string ts = std::to_string(Now());
  // Null for an address the client cannot take; the start then refuses it.
  auto request =
      base::net::CreateHttpRequest(url, base::net::HttpMethod::kPost, true);
  if (request) {
    request->AddHeader("Content-Type", "application/json");
    request->AddHeader("appid", kAppId);
    request->AddHeader("ts", ts);
    // The digest is taken over the app id, the secret and the timestamp in this order, and the
    // timestamp must be the very string sent as "ts". The secret itself is not put into a header.
    request->AddHeader("sign",
                       util::crypto::Md5(std::string(kAppId) + secret + ts));
    request->AddHeader("X-Language", utils::GetCurrentLanguageTag());
    request->SetBody(content);
  }
  // Taken before the move below: from then on the map owns the client, and this pointer is also
  // its key there.
  base::net::HttpClient* client = owned.get();
  // In the set before the start: the completion may run on the IO looper
  // before Execute returns.
  {
    std::lock_guard lock(clients_mutex_);
    clients_.emplace(client, std::move(owned));
  }
  const bool started = client->Execute(std::move(request));
  KLOG(6) << "[tts report] begin report, result = " << TTSReportFlag(started)
          << ", session_id = " << item.session_id;
  if (!started) {
    // A request that never started never completes: kept, its client would
    // stay until the process ends, one more for every report.
    std::unique_ptr<base::net::HttpClient> failed_client;
    {
      // The entry may already be gone, for instance when the destructor has swapped the map.
      // failed_client is declared outside this block, so the client is destroyed after the lock is
      // released; under the lock, its destruction could wait for a completion that itself waits
      // for the lock.
      std::lock_guard lock(clients_mutex_);
      auto it = clients_.find(client);
      if (it != clients_.end()) {
        failed_client = std::move(it->second);
        clients_.erase(it);
      }
    }
  }
  return true;
}

// Success and failure are treated alike: the outcome is logged and the client is given up. A
// report that failed is not sent again, as its record has already left the map.
void TTSDataReportManager::OnComplete(base::net::HttpClient* client,
                                      base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  const int32_t error = response->GetConnectErrorCode();
  std::string body;
  // A response without a body is logged with an empty text.
  if (base::net::ByteBuffer bytes = response->TakeBody())
    body.assign(bytes->begin(), bytes->end());
  KLOG(6) << "[tts report] report complete, code = " << status
          << ", connect error code = " << error << ", body = " << body;
  std::unique_ptr<base::net::HttpClient> done;
  {
    std::lock_guard lock(clients_mutex_);
    // No entry means that the client was already taken out elsewhere, and whoever took it destroys
    // it.
    auto it = clients_.find(client);
    if (it == clients_.end())
      return;
    done = std::move(it->second);
    clients_.erase(it);
  }
  // The client is inside its own callback: it goes once that returned.
  if (auto io = LooperThread::IOLooper()) {
    // The client is captured as a shared_ptr because a lambda holding a unique_ptr could not be
    // copied. The task does nothing itself: the client is destroyed along with it.
    io->PostTask(
        FROM_HERE,
        [done = std::shared_ptr<base::net::HttpClient>(std::move(done))] {});
  }
}

// Sends the record as text parameters under MV codes. It does not depend on the monitoring
// address, so this event goes out even when the HTTP report is skipped.
void TTSDataReportManager::BeginReportForVinsora(
    const TTSDataReportItem& item) {
  const uint64_t now = Now();
  auto since_begin = [&](uint64_t stage) {
    return std::to_string(TTSReportAge(stage, item.begin_time));
  };
  auto flag = [](bool value) { return std::string(TTSReportFlag(value)); };
  // Stays 0 when there is no media service to ask.
  int32_t fatal_error = 0;
  if (MediaService* media = QueryMediaService())
    fatal_error = media->GetLatestNetworkFatalError();
  // A list, so that the log line shows the codes in this order. The codes must differ from each
  // other, since they become the keys of the parameters.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"MV501", since_begin(item.send_configure_time)},
      {"MV502", since_begin(item.first_frame_receive_time)},
      {"MV503", since_begin(item.first_frame_written_time)},
      // The player-prepare time comes before the enough-frame time here,
      // the reverse of the stages' order.
      {"MV504", since_begin(item.player_prepare_time)},
      {"MV505", since_begin(item.enough_frame_receive_time)},
      {"MV506", std::to_string(item.total_time)},
      {"MV507", flag(item.filter_think)},
      {"MV508", std::to_string(TTSReportAppState())},
      {"MV509", item.voice_type},
      {"MV510", std::to_string(item.voice_source)},
      {"MV511", flag(item.is_local)},
      {"MV512", item.agent_id},
      {"MV513", std::to_string(item.err_type)},
      {"MV514", std::to_string(item.err_code)},
      {"MV515", flag(item.deep_think_on)},
      {"MV516", flag(item.net_search_on)},
      {"MV517", std::to_string(item.first_frame_app_state)},
      {"MV518", std::to_string(item.enough_frame_app_state)},
      {"MV519", std::to_string(item.player_prepare_app_state)},
      {"MV520", AppStateHistoryText(item, now)},
      {"MV521", NetworkHistoryText(item, now)},
      {"MV522", SignalHistoryText(item, now)},
      {"MV523", std::to_string(item.err_app_state)},
      {"MV524", flag(item.err_network_connected)},
      {"MV525", item.err_network_type},
      {"MV526", std::to_string(item.err_signal_state)},
      {"MV527", std::to_string(item.err_signal_error)},
      {"MV528", item.err_info},
      {"MV529", std::to_string(item.first_frame_type)},
      {"MV530", std::to_string(item.play_type)},
      {"MV531", std::to_string(item.err_network_detail)},
      {"MV532", std::to_string(fatal_error)},
  };
  std::string listed = "{";
  utils::ReportParams params;
  for (const auto& [key, value] : entries) {
    // A size above 1 means that something already follows the opening brace. The line reads like
    // "{MV501:200,MV502:450}".
    if (listed.size() > 1)
      listed += ",";
    listed += key + ":" + value;
    params.emplace(key, value);
  }
  listed += "}";
  KLOG(6) << "[tts report] begin report for vinsora session_id = "
          << item.session_id << ", params = " << listed;
  utils::ReportQualityEvent(kQualityEventCode, std::move(params));
}

// Lists the app's changes during the session, newest first, as age:state with 1 for resumed and 2
// for paused. With now 9000, a begin time of 2000 and changes at 1500 (1), 4000 (2) and 7000 (1),
// the text is "2000:1,5000:2"; the change at 1500 came before the session and is left out.
std::string TTSDataReportManager::AppStateHistoryText(
    const TTSDataReportItem& item,
    uint64_t now) {
  if (item.err_code == 0)
    return std::string();
  std::lock_guard lock(app_state_mutex_);
  std::string text;
  for (auto it = app_state_history_.rbegin(); it != app_state_history_.rend();
       ++it) {
    // Entries are appended as they happen, so the walk from the newest can stop at the first one
    // that is too old.
    if (it->time < item.begin_time)
      break;
    if (!text.empty())
      text += ",";
    text += std::to_string(TTSReportAge(now, it->time)) + ":" +
            std::to_string(it->state);
  }
  return text;
}

std::string TTSDataReportManager::NetworkHistoryText(
    const TTSDataReportItem& item,
    uint64_t now) {
  if (item.err_code == 0)
    return std::string();
  // The first part is the network as it is now, with age 0; past changes follow, newest first.
  // Each part is age:connected-type-interface-IP stack, so "0:1-1-3-1,3000:1-2-4-1" tells of a
  // change of type 3000 ms ago.
  std::string text = "0:";
  if (std::shared_ptr<util::networkinfo::INetworkInfo> network =
          util::networkinfo::GetActiveNetworkInfo()) {
    text += std::string(TTSReportFlag(network->IsConnected())) + "-" +
            TTSReportNetworkTypeCode(network->GetNetworkType()) + "-" +
            std::to_string(network->GetInterfaceIndex()) + "-" +
            std::to_string(network->GetIPStack());
  } else {
    // Nothing known of the network now: reported as not connected.
    text += "0-0-0-0";
  }
  // Unlike the app states, the changes may date from up to kHistoryWindowMs before the session
  // began. The test avoids an unsigned wrap: with a begin time smaller than the window, the limit
  // is 0 and the whole history is listed.
  const uint64_t oldest = item.begin_time > kHistoryWindowMs
                              ? item.begin_time - kHistoryWindowMs
                              : 0;
  std::lock_guard lock(network_mutex_);
  for (auto it = network_history_.rbegin(); it != network_history_.rend();
       ++it) {
    if (it->time < oldest)
      break;
    text += "," + std::to_string(TTSReportAge(now, it->time)) + ":" +
            TTSReportFlag(it->connected) + "-" + it->type + "-" +
            std::to_string(it->detail) + "-" + it->detail_text;
  }
  return text;
}

std::string TTSDataReportManager::SignalHistoryText(
    const TTSDataReportItem& item,
    uint64_t now) {
  if (item.err_code == 0)
    return std::string();
  signal::SignalService* signal = TTSReportSignalService();
  // Without the service the text is empty, even if changes were recorded earlier; the network text
  // writes zeros in the like case.
  if (!signal)
    return std::string();
  // The service is asked before signal_mutex_ is taken, so its own lock is never acquired here
  // while that mutex is held. OnSignalStateChanged takes the mutex from within the service's call,
  // and the opposite order could block both.
  std::string text = "0:" + std::to_string(signal->GetState()) + "-" +
                     std::to_string(signal->GetLastError());
  const uint64_t oldest = item.begin_time > kHistoryWindowMs
                              ? item.begin_time - kHistoryWindowMs
                              : 0;
  std::lock_guard lock(signal_mutex_);
  for (auto it = signal_history_.rbegin(); it != signal_history_.rend(); ++it) {
    if (it->time < oldest)
      break;
    text += "," + std::to_string(TTSReportAge(now, it->time)) + ":" +
            std::to_string(it->state) + "-" + std::to_string(it->error);
  }
  return text;
}

void TTSDataReportManager::OnResume(uint64_t /*frozen_ms*/) {
  KLOG(6) << "[tts report] on resume, this = " << this;
  std::lock_guard lock(app_state_mutex_);
  // The oldest entry goes before the new one is added, so the history never grows past
  // kMaxAppStates, however long the process runs.
  if (app_state_history_.size() >= kMaxAppStates)
    app_state_history_.pop_front();
  // The time is read under the lock, so entries stand in the order of their times as long as the
  // clock does not step back. AppStateHistoryText relies on that order.
  app_state_history_.push_back({Now(), 1});
}

void TTSDataReportManager::OnPause() {
  KLOG(6) << "[tts report] on pause, this = " << this;
  std::lock_guard lock(app_state_mutex_);
  if (app_state_history_.size() >= kMaxAppStates)
    app_state_history_.pop_front();
  // 2 marks a pause and 1 a resume; these numbers go into the MV520 text as they are.
  app_state_history_.push_back({Now(), 2});
}

void TTSDataReportManager::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  NetworkEntry entry;
  entry.time = Now();
  // A change without network info is still recorded, with its time and the entry's default values.
  if (info) {
    entry.connected = info->IsConnected();
    entry.type = TTSReportNetworkTypeCode(info->GetNetworkType());
    // The interface index and the IP stack are read only if the info has details; otherwise both
    // keep their defaults.
    if (info->HasDetail()) {
      entry.detail = info->GetInterfaceIndex();
      entry.detail_text = std::to_string(info->GetIPStack());
    }
  }
  // The entry is filled before this point, so the info object is not asked anything while the
  // mutex is held.
  std::lock_guard lock(network_mutex_);
  if (network_history_.size() >= kMaxNetworkChanges)
    network_history_.pop_front();
  network_history_.push_back(std::move(entry));
}

void TTSDataReportManager::OnSignalStateChanged(
    signal::SignalState state,
    signal::SignalState /*last_state*/,
    signal::SignalError error) {
  std::lock_guard lock(signal_mutex_);
  if (signal_history_.size() >= kMaxSignalChanges)
    signal_history_.pop_front();
  // Stores the new state together with its error; the state before it can be seen from the
  // preceding entry, as long as that is still in the history.
  signal_history_.push_back({Now(), state, error});
}

}  // namespace kevda
