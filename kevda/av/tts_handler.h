// The speech-synthesis handler: reads answers aloud for the speech-synthesis
// media service over the audio/video library.
//
// Each read-aloud session has a transport of its own in the library: the
// external devices "tts-send-device-<id>" and "tts-recv-device-<id>", the
// send stream "tts-<id>", the reply stream the service announces for it
// (a name holding "tts-<id>-recv") bound to the receive device, and a frame
// filter on that reply stream. Once both streams run, the handler sends the
// session's text and voice settings in one configure frame; the service
// answers with audio frames (and thinking and sensitive-content notices)
// and one end frame. `End` sends a close frame. Three time-outs guard a
// session: its first frame, the gap between frames, the end after `End`.
//
// Threads. Everything lives on kevda's main looper: the media service calls
// there, the library's events arrive there through the media event manager,
// and the timers run there. The one exception is the frame filter, which
// the library calls on a thread of its own: it only copies the frame's bytes
// and posts them, with the session's id and serial, to the main looper,
// where they are parsed and acted on for the session found by both. A
// session removed (or replaced by one of the same id) meanwhile is never
// touched, and every callback of a session runs on the main looper.
//
// Each session reports its end through `end_callback` at most once,
// whatever ends it afterwards.
//
// A session of an id that had one before uses the same stream names, and
// the service's answers for the earlier one may still be on their way (a
// settings change announces the reply stream again, the removal stops it).
// Nothing in those updates tells the two apart but their order: the service
// answers in order, and the removal of the earlier send stream is answered
// by its stopped state. Until that state has come, updates of the send
// stream and of its reply streams are the earlier session's and are not
// taken by the new one.
//
// The handler is always owned by a shared pointer (std::make_shared): its
// timers and the filter's posted frames reach it through weak references
// and do nothing once it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "kevda/av/event_dispatchers.h"
#include "vomrex/vomrex.h"

namespace kevda {

// The kind of a session's first frame, as the media service records it.
enum class TTSFirstFrameType : int32_t {
  kOther = -1,  // a type the handler does not take
  kData = 0,
  kThink = 1,
  kEof = 2,
  kSensitive = 3,
};

}  // namespace kevda

namespace kevda::av {

struct TTSHandlerConfig {
  uint64_t sdk_version = 0;
  std::string app_version;
  // The platform character; 'w' (119) for the desktop.
  uint8_t os_name = 0;
};

// End kinds of `end_callback`: the service ended the stream, or this side
// ended the session or found it failed.
inline constexpr int32_t kTTSEndByService = 2;
inline constexpr int32_t kTTSEndByClient = 5;
// End codes of this side.
inline constexpr int32_t kTTSEofWithoutData = 1001;
inline constexpr int32_t kTTSStreamDisconnected = 208;
inline constexpr int32_t kTTSFirstFrameTimeout = 401;
inline constexpr int32_t kTTSInterFrameTimeout = 402;
inline constexpr int32_t kTTSCloseTimeout = 403;
inline constexpr int32_t kTTSDestroyed = 404;

// One read-aloud session, as the media service fills it. An empty callback
// is never called.
struct TTSSessionParam {
  std::string session_id;
  std::function<void(uint64_t seq,
                     uint32_t codec_type,
                     const std::string& data,
                     int32_t sample_rate,
                     int32_t channel_num,
                     int32_t bytewidth,
                     int32_t duration)>
      data_callback;
  std::function<void(int32_t kind, int32_t code, const std::string& message)>
      end_callback;
  std::function<void(const std::string& session_id)> sensitive_callback;
  std::function<void(int32_t from, int32_t to)> seq_loss_callback;
  std::function<void(const std::string& session_id, int32_t result)>
      configure_callback;
  std::function<void(TTSFirstFrameType)> first_frame_callback;
  // The signed-in account's login token: sent, never logged.
  std::string token;
  std::string source;
  // A numeric voice type, or a speaker id when `voice_source` is 4.
  std::string voice_type;
  std::string conversation_id;
  std::string agent_id;
  std::string trace_id;
  std::string msg_id;
  // Also selects the longer first-frame time-out.
  bool filter_think = false;
  // The text read aloud: sent; the log has its length (the text itself at
  // level 7 only).
  std::string text;
  int32_t voice_source = 0;
  std::string accept_codecs;
  int32_t msg_repeat_index = 0;
  std::string route_env;
  std::string scene_type;
};

// What the frame filter of a session knows: enough to find the session
// again on the main looper. The library holds its address as the filter's
// user data; the session frees it once the filter is removed.
struct TTSFilterTarget;

// One session's record in the handler's table.
struct TTSSessionInfo : TTSSessionParam {
  TTSSessionInfo();
  TTSSessionInfo(TTSSessionInfo&&) noexcept;
  TTSSessionInfo& operator=(TTSSessionInfo&&) noexcept;
  ~TTSSessionInfo();

  // Tells this session from an earlier one of the same id.
  uint64_t serial = 0;
  std::string send_device;
  std::string recv_device;
  std::string send_stream;
  // Known once the library announced it running.
  std::string recv_stream;
  bool send_stream_ready = false;
  bool configure_sent = false;
  bool close_sent = false;
  bool first_frame_received = false;
  bool eof_received = false;
  // `end_callback` was called: it is not called again.
  bool end_reported = false;
  int32_t last_seq = -1;
  // The library's last states; 2 is running.
  int32_t send_stream_state = 1;
  int32_t recv_stream_state = 1;
  std::shared_ptr<base::threading::Timer> first_frame_timer;
  std::shared_ptr<base::threading::Timer> inter_frame_timer;
  std::shared_ptr<base::threading::Timer> close_timer;
  std::unique_ptr<TTSFilterTarget> filter_target;
};

class ITTSHandler {
 public:
  virtual ~ITTSHandler() = default;
  // Ends the sessions begun before and joins the three dispatchers.
  virtual void Init(const TTSHandlerConfig& config) = 0;
  // Ends every session and leaves the dispatchers.
  virtual void UnInit() = 0;
  virtual void UpdateShareVoice(bool share_voice) = 0;
  virtual void UpdateUserId(std::string user_id) = 0;
  // 0, or the library's result that stopped the set-up (the session is then
  // not kept and hears nothing). A running session of the same id is ended
  // first (5, 404).
  virtual int32_t Begin(const TTSSessionParam& param) = 0;
  // Sends the close frame once (the close time-out runs); after the
  // session's end frame it removes the session without a callback.
  virtual void End(const std::string& session_id) = 0;
  // Removes the session (5, 404).
  virtual void Cancel(const std::string& session_id) = 0;
  // Milliseconds, used unchanged for timers started afterwards; the
  // inter-frame one is every handler's.
  virtual void UpdateTimeoutConfig(int32_t first_frame_with_think_ms,
                                   int32_t first_frame_without_think_ms,
                                   int32_t inter_frame_ms,
                                   int32_t close_ms) = 0;
};

class TTSHandler : public ITTSHandler,
                   public IDeviceEventListener,
                   public IChannelEventListener,
                   public IStreamEventListener,
                   public std::enable_shared_from_this<TTSHandler> {
 public:
  TTSHandler();
  // The owner calls UnInit first. What is left then only loses its frame
  // filters and the handler its place in the dispatchers; the library's other
  // objects stay.
  ~TTSHandler() override;
  TTSHandler(const TTSHandler&) = delete;
  TTSHandler& operator=(const TTSHandler&) = delete;

  void Init(const TTSHandlerConfig& config) override;
  void UnInit() override;
  void UpdateShareVoice(bool share_voice) override;
  void UpdateUserId(std::string user_id) override;
  int32_t Begin(const TTSSessionParam& param) override;
  void End(const std::string& session_id) override;
  void Cancel(const std::string& session_id) override;
  void UpdateTimeoutConfig(int32_t first_frame_with_think_ms,
                           int32_t first_frame_without_think_ms,
                           int32_t inter_frame_ms,
                           int32_t close_ms) override;

  void OnDeviceEvent(vomrex::vomrex_data& event) override;
  void OnChannelEvent(vomrex::vomrex_data& event) override;
  void OnStreamEvent(vomrex::vomrex_data& event) override;

  // The process-wide inter-frame time-out.
  static int32_t InterFrameTimeoutMs();
  // How many sessions the table holds.
  size_t SessionCount() const;

  // The frame filter the library calls on its own thread; `user_data` is the
  // session's TTSFilterTarget.
  static int32_t OnFilterEvent(vomrex_media_frame_t* frame,
                               void* reserved,
                               void* user_data);

  // Writes `data` after `prefix` at level 6, in at most two lines of 1023
  // characters (the rest is not written).
  static void DoPrintData(const std::string& data, const std::string& prefix);

 private:
  enum class Timeout { kFirstFrame, kInterFrame, kClose };

  TTSSessionInfo* Find(const std::string& id, uint64_t serial);
  void SetupSessionTimers(TTSSessionInfo& record);
  void RemoveSessionBySessionId(const std::string& id, bool notify);
  void RemoveAllSessions();
  // Calls the session's end callback unless it reported its end already.
  void ReportEnd(TTSSessionInfo& record,
                 int32_t kind,
                 int32_t code,
                 const std::string& message);
  std::string EncodeConfigure(const TTSSessionInfo& record) const;
  std::string EncodeClose(const TTSSessionInfo& record) const;
  void SendConfigure(TTSSessionInfo& record);
  void SendClose(TTSSessionInfo& record);
  // A frame the filter copied, on the main looper.
  void OnFilteredFrame(const std::string& id,
                       uint64_t serial,
                       const std::string& bytes);
  void OnTimeout(Timeout which, const std::string& id, uint64_t serial);
  void OnChannelUpdated(vomrex::vomrex_data& event);
  void OnChannelRemoved();

  int32_t AddTTSDevices(TTSSessionInfo& record);
  int32_t AddTTSSendStream(TTSSessionInfo& record);
  int32_t SetupTTSRecvStream(TTSSessionInfo& record);
  void DestroySession(TTSSessionInfo& record);
  int32_t SendToStream(TTSSessionInfo& record, const std::string& bytes);
  void OnStreamAdded(vomrex::vomrex_data& event);
  void OnStreamUpdated(vomrex::vomrex_data& event);
  void OnStreamRemoved(vomrex::vomrex_data& event);
  void OnMediaDeviceEvent(vomrex::vomrex_data& event);

  bool initialized_ = false;
  // Node-based: a record stays where it is while it exists.
  std::map<std::string, TTSSessionInfo> sessions_;
  // Send streams removed with their session whose stopped state the service
  // has still to send: how many such answers are to come. Emptied when the
  // channel connects anew, as a new connection carries no old answers.
  std::map<std::string, int32_t> stops_to_come_;
  uint64_t last_serial_ = 0;
  int32_t channel_state_ = 3;
  std::string user_id_;
  uint64_t sdk_version_ = 0;
  std::string app_version_;
  uint8_t os_name_ = 0;
  bool share_voice_ = false;
  int32_t first_frame_with_think_timeout_ms_ = 120000;
  int32_t first_frame_without_think_timeout_ms_ = 10000;
  int32_t close_timeout_ms_ = 5000;
  base::threading::LooperChecker checker_{"TTSHandler"};
};

}  // namespace kevda::av
