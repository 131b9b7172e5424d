// The speech-recognition handler: turns what the user says into text for the
// call media service's recognition controller, one session at a time.
//
// A session records the default microphone (16 kHz mono, chunks of 320
// samples, through the external PCM device "asr-audio-data-device") and
// sends the audio over the reliable send stream "newasr-send-stream" to the
// voice service: a configure frame once the stream runs, the chunks as data
// frames (PCM, or Opus when "media.asr.opus_enc_switch" is on), and an empty
// data frame as the end marker after StopASR. Chunks that arrive while the
// stream is connecting are kept, up to 60 s of audio, and sent in order once
// it runs. The final text, or why there is none, reaches the delegate as
// JSON and is reported as the quality event "asr_vosket_result".
//
// Each session's audio also goes to its dump (AsrAudioDumpManager): a
// recognised session's dump is deleted, a failed one kept, so that RetryASR
// can send the recording again instead of the microphone.
//
// A session ends with its final result, the server's end of stream with a
// non-zero status, the close time-out (armed by StopASR with by_self and by
// a retry), the send stream's own connect time-out, an empty recording in a
// retry (each with a result), or CancelASR (without one).
//
// Threads. Lives on kevda's main looper: the controller calls there, the
// library's events and media frames arrive there through the media event
// manager, and the close timer runs there; every entry point checks it and
// nothing is locked. The file looper writes each chunk to the dump, saves
// the dump at the end of a session and runs a retry's upload; those tasks
// hold the dump and message managers (which may be used there) and only a
// weak reference to the handler, which is touched again on the main looper
// only. The handler is always owned by a shared pointer
// (std::make_shared).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/asr_message_manager.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/av/network_event_handler.h"
#include "kevda/av/vomrex_handlers/connect_timer.h"
#include "kevda/av/vomrex_handlers/vomrex_device_handler.h"
#include "kevda/av/vomrex_handlers/vomrex_stream_handler.h"

namespace kevda::av {

class AsrAudioDumpManager;

// One recognition session, as the controller fills it.
struct ASRSessionParam {
  std::string user_id;
  // The device identity; carried, not used here.
  std::string lorvid;
  std::string session_id;
  std::string app_version;
  std::string conversation_id;
  bool share_voice = false;
  uint64_t sdk_version = 0;
  // The platform code ('w', 119, on the desktop).
  uint32_t os_name = 0;
  // The close time-out in milliseconds; 0: no close timer.
  uint32_t timeout = 0;
  // Carried, not used here.
  uint32_t intermediate_interval = 0;
  // A recording sent instead of the microphone (a retry); set by RetryASR.
  std::string input_file;
};
// The name the controller's side gives the same record.
using ASRConfig = ASRSessionParam;

enum class ASRConnectState : int32_t {
  kIdle = 0,        // no session
  kConnecting = 1,  // a session, its send stream not running yet
  kConnected = 2,   // the configure frame sent, audio flows
};

// The "err" of a result.
inline constexpr int32_t kASRResultOk = 0;
inline constexpr int32_t kASRNoInputData = 101;
inline constexpr int32_t kASREofTimeout = 103;

// What the handler tells its owner; called on the main looper.
class ASRDelegate {
 public:
  virtual ~ASRDelegate() = default;
  // The microphone's capture started ("core-audio-start-done" with
  // success) or did not, or stopped.
  virtual void OnMicCaptureStateChanged(const std::string& session_id,
                                        bool started) = 0;
  // "volume_float" and "max-energy" of the microphone's "mic-volume".
  virtual void OnMicVolume(const std::string& session_id,
                           double volume,
                           uint32_t max_energy) = 0;
  // A session's result: the styled JSON object {"session_id",
  // "asr_trace_id", "result", "err", "errmsg", "role": "asr", "stage": 1,
  // "cost", "backend_status"}, valid during the call; `codec_type` is 1
  // when Opus encoding is switched on, else 0.
  virtual void OnRecognitionResult(const std::string& session_id,
                                   const char* json,
                                   uint32_t length,
                                   int32_t codec_type) = 0;
};

class IASRHandler {
 public:
  virtual ~IASRHandler() = default;
  // Not owned; the owner passes null before it goes away.
  virtual void SetDelegate(ASRDelegate* delegate) = 0;
  // Starts a session recording the microphone, its dump named by
  // `session_id`; false (nothing changes) while a session runs. A failing
  // set-up step is logged and the start still counts.
  virtual bool StartASR(const ASRSessionParam& param,
                        const std::string& session_id) = 0;
  // Stops the microphone and sends the end marker (once the stream runs);
  // with `by_self`, the close time-out starts. False without a session, or
  // when switching the microphone off failed.
  virtual bool StopASR(const std::string& session_id, bool by_self) = 0;
  // Sends the end marker and ends the session without a result.
  virtual void CancelASR(const std::string& session_id) = 0;
  // Sends the recording of `param.session_id` again; false while a session
  // runs or without that recording.
  virtual bool RetryASR(const ASRSessionParam& param) = 0;
};

class ASRHandler : public IASRHandler,
                   public IDeviceEventListener,
                   public IStreamEventListener,
                   public IChannelEventListener,
                   public ASRMessageDelegate,
                   public VomrexStreamHandlerDelegate,
                   public VomrexDeviceHandlerDelegate,
                   public INetworkEventListener,
                   public std::enable_shared_from_this<ASRHandler> {
 public:
  // Makes the devices, the send stream, the message and dump managers and
  // joins the three dispatchers and the network event fan-out.
  ASRHandler();
  // Leaves them and releases what it made.
  ~ASRHandler() override;
  ASRHandler(const ASRHandler&) = delete;
  ASRHandler& operator=(const ASRHandler&) = delete;

  void SetDelegate(ASRDelegate* delegate) override;
  bool StartASR(const ASRSessionParam& param,
                const std::string& session_id) override;
  bool StopASR(const std::string& session_id, bool by_self) override;
  void CancelASR(const std::string& session_id) override;
  bool RetryASR(const ASRSessionParam& param) override;

  // Device custom events (type 7): the microphone's volume and capture.
  void OnDeviceEvent(vomrex::vomrex_data& event) override;
  // Old reply streams ("asr-reply-") that run are switched off.
  void OnStreamEvent(vomrex::vomrex_data& event) override;
  // A channel update while connecting sets the stream and devices up again.
  void OnChannelEvent(vomrex::vomrex_data& event) override;

  // ASRMessageDelegate: the final result and the end of stream. One that
  // names a session other than the current one's trace id is dropped.
  void OnFinalMessageRecv(const std::string& text,
                          uint32_t cost,
                          int32_t backend_status,
                          const std::string& session) override;
  void OnEof(int32_t status,
             const std::string& message,
             const std::string& session) override;

  // VomrexStreamHandlerDelegate: the send stream runs, or gave up
  // connecting.
  void OnStreamStateChange(const std::string& stream_id,
                           StreamState state,
                           StreamResultCode reason) override;

  // VomrexDeviceHandlerDelegate of the audio-data device: the microphone's
  // chunks, and the device's stop.
  void OnDeviceStateChange(const std::string& device_id, bool running) override;
  void OnOutputMediaframe(const std::string& device_id,
                          const void* data,
                          uint32_t size) override;

  ASRConnectState connect_state() const;
  // The chunks kept while connecting.
  size_t cached_chunk_count() const;

  // The most audio kept while connecting: 60 s of 16 kHz 16-bit mono.
  static constexpr size_t kMaxCachedBytes = 60 * 16000 * 2;

 private:
  bool SetupStreamAndDevices(bool on);
  bool SetupMicCapture(bool on);
  void UpdateState(ASRConnectState state);
  void ResetConnectState();
  void OnASRConnected();
  void GenAsrTraceId(const std::string& session_id);
  // Whether a reply naming `session` belongs to the session under way;
  // logs the drop of one that does not.
  bool IsForThisSession(const std::string& session, const char* what) const;
  void OnRecvCallback(const std::string& result,
                      int32_t err,
                      const std::string& errmsg,
                      int32_t cost,
                      int32_t backend_status);
  void OnVosketDataResport(const std::string& result,
                           int32_t err,
                           const std::string& errmsg);
  void OnCloseTimeout();
  void SetMasterVolume();
  void FreeCache();
  // Ends the session at its stream's connect time-out.
  void OnConnectTimeout();
  void OnChannelLost();

  ASRDelegate* delegate_ = nullptr;
  ASRSessionParam session_;
  std::shared_ptr<VomrexExtDeviceHandler> send_device_;
  std::shared_ptr<VomrexExtDeviceHandler> recv_device_;
  std::shared_ptr<VomrexExtDeviceHandler> audio_data_device_;
  std::shared_ptr<VomrexMicDeviceHandler> mic_;
  std::shared_ptr<VomrexStreamHandler> send_stream_;
  std::shared_ptr<ASRMessageManager> message_manager_;
  bool stopped_ = false;
  bool close_pending_ = false;
  ASRConnectState connect_state_ = ASRConnectState::kIdle;
  // Chunks that came while connecting, in arrival order.
  std::list<std::string> audio_cache_;
  size_t cached_bytes_ = 0;
  // The cache was full this session: told once.
  bool cache_full_logged_ = false;
  std::shared_ptr<AsrAudioDumpManager> dump_manager_;
  std::string trace_id_;
  uint32_t close_timeout_ms_ = 15000;
  internal::ConnectTimer close_timer_;
  // Advanced at every reset: a retry's upload and what it posts back act
  // only for the session they were made for. Read on the file looper.
  std::shared_ptr<std::atomic<uint64_t>> generation_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  base::threading::LooperChecker checker_{"ASRHandler"};
};

}  // namespace kevda::av
