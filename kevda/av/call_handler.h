// The call handler: the audio/video side of a voice call with the assistant.
//
// It owns the call's control path over the audio/video library: two external
// devices ("ai-ctrl-send-device", "ai-ctrl-receive-device"), the reliable send
// stream "ai-ctrl-stream" and the receive stream the library reports for it
// (a name holding "ai-ctrl-stream-recv"). Over that path it sends the
// configure frame (when both streams run, or when the server says hello while
// a call is under way); once that frame has gone out, or the server confirms
// it, the call is connected and call-control messages flow both ways.
// Messages given while connecting are queued and sent in order when the call
// connects. Every change of the connection status reaches the delegate with
// a reason.
//
// Lives on kevda's main looper: the call controller calls there, the
// library's events arrive there through the media event manager, and the
// connect timer runs there. Every entry point checks it; nothing is locked.
// The handler is always owned by a shared pointer (std::make_shared): the
// connect timer reaches it through a weak reference and does nothing once it
// is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/av/media_records.h"
#include "kevda/av/vomrex_handlers/connect_timer.h"

namespace kevda::av {

enum CallConnectStatus : int32_t {
  kCallDisconnected = 0,
  kCallConnecting = 1,
  kCallConnected = 2,
};

// The reason sent with a status change.
enum CallStatusReason : int32_t {
  kCallReasonOk = 0,
  kCallReasonConnectTimeout = -4,
  kCallReasonDestroyed = -5,
  kCallReasonStreamRemoved = -6,
  kCallReasonStreamNotRunning = -7,
  kCallReasonChannelRemoved = -8,
  kCallReasonServerEnded = -9,
};

// Results of the operations besides the library's own.
inline constexpr int32_t kCallRefused = -1;
inline constexpr int32_t kCallMessageQueued = -2;
inline constexpr int32_t kCallMessageRefused = -3;

// The settings of the configure frame, filled by the call controller.
struct CallHandlerConfig {
  std::string user_id;
  std::string trace_id;
  std::string source;
  std::string agent_id;
  std::string app_version;
  std::string token;
  std::string bundle_id;
  std::string os;
  std::string tone_id;
  std::string tone_source;
  std::string voice_call_id;
  int32_t subtitle = 0;
  int32_t voice_share = 0;
  // Sent only when not empty.
  std::string route_env;
  int32_t stream_subtitle = 0;
  int32_t is_temporary = 0;
  std::string project_id;
  std::string voice_interrupt;
  std::string language;
  std::string scene_type;
  std::string call_mode;
  int32_t seq = 0;
  int32_t cmd_id = 0;
  int64_t answer_sub_seq = 0;
  bool audio_player = false;
};

class CallHandlerDelegate {
 public:
  virtual ~CallHandlerDelegate() = default;
  // After every actual change of the status.
  virtual void OnConnectStatusChanged(int32_t status, int32_t reason) = 0;
  // The data of each call-control frame from the server, whole.
  virtual void OnRecvMessage(const std::string& message) = 0;
  // After each channel event "updated" with state 2.
  virtual void OnChannelConnected() = 0;
  // After the server's hello, once the configure frame has been tried.
  virtual void OnServerHello() = 0;
};

class ICallHandler {
 public:
  virtual ~ICallHandler() = default;
  // Not owned; the owner passes null before it releases the handler.
  virtual void SetDelegate(CallHandlerDelegate* delegate) = 0;
  // Keeps "ip_port" as the backend address and "sa_ip" as the service
  // address; 0.
  virtual int32_t InitContext(const InitConfigCall& config) = 0;
  virtual int32_t UnInitContext() = 0;
  // Starts connecting with `config` and enables the control stream, at once
  // when the reply stream is bound, else as soon as it is; -1 when
  // connected already, the library's result when enabling failed.
  virtual int32_t Connect(const CallHandlerConfig& config) = 0;
  // Sends the close frame (when the send stream runs) and resets; -1 when
  // disconnected already.
  virtual int32_t Disconnect() = 0;
  virtual int32_t GetConnectStatus() = 0;
  // Sends when connected (the library's result), queues while connecting
  // (-2), refuses while disconnected (-3).
  virtual int32_t SendMessage(const std::string& message) = 0;
  // Stored for the next configure frame; nothing is sent.
  virtual void UpdateTone(const std::string& tone_id,
                          const std::string& tone_source,
                          const std::string& interrupt) = 0;
  virtual int32_t SetAudioMinDelay(int32_t value) = 0;
  virtual void UpdateCommandSequence(int32_t seq, int32_t cmd_id) = 0;
};

class CallHandler : public ICallHandler,
                    public IDeviceEventListener,
                    public IChannelEventListener,
                    public IStreamEventListener,
                    public std::enable_shared_from_this<CallHandler> {
 public:
  // Joins the three dispatchers and adds the devices and the send stream.
  CallHandler();
  // Leaves the dispatchers, resets with -5 and removes what it added.
  ~CallHandler() override;
  CallHandler(const CallHandler&) = delete;
  CallHandler& operator=(const CallHandler&) = delete;

  void SetDelegate(CallHandlerDelegate* delegate) override;
  int32_t InitContext(const InitConfigCall& config) override;
  int32_t UnInitContext() override;
  int32_t Connect(const CallHandlerConfig& config) override;
  int32_t Disconnect() override;
  int32_t GetConnectStatus() override;
  int32_t SendMessage(const std::string& message) override;
  void UpdateTone(const std::string& tone_id,
                  const std::string& tone_source,
                  const std::string& interrupt) override;
  int32_t SetAudioMinDelay(int32_t value) override;
  void UpdateCommandSequence(int32_t seq, int32_t cmd_id) override;

  void OnDeviceEvent(vomrex::vomrex_data& event) override;
  void OnChannelEvent(vomrex::vomrex_data& event) override;
  void OnStreamEvent(vomrex::vomrex_data& event) override;

 private:
  std::string EncodeConfigure() const;
  void SetupCtrlDevice();
  void SetupCtrlStream();
  void SetupCtrlRecvStream();
  int32_t EnableCtrlStream(bool enable);
  // Whether a connecting call may enable the control stream now: it is not
  // running and the reply stream is bound.
  bool MayEnableCtrlStream() const;
  void TrySendConfig(bool force);
  void UpdateConnectStatus(int32_t status, int32_t reason);
  void ResetConnection(int32_t reason);
  int32_t SendClose();
  int32_t SendToStream(const std::string& bytes);
  int32_t SendBytes(const std::string& bytes);
  void CleanDeviceAndStreams();
  void OnConnectTimeout();

  void OnMediaDeviceEvent(vomrex::vomrex_data& event);
  void OnStreamAdded(vomrex::vomrex_data& event);
  void OnStreamUpdated(vomrex::vomrex_data& event);
  void OnStreamRemoved(vomrex::vomrex_data& event);
  void OnChannelUpdated(vomrex::vomrex_data& event);
  void OnChannelRemoved();

  int32_t connect_status_ = kCallDisconnected;
  CallHandlerDelegate* delegate_ = nullptr;
  std::string backend_address_;
  std::string service_address_;
  // The library's last state of each stream; 2 means running.
  int32_t send_stream_state_ = 1;
  int32_t recv_stream_state_ = 1;
  bool ctrl_stream_added_ = false;
  std::string recv_stream_name_;
  // The reply stream's output is the receive device: what the service
  // sends on it reaches the handler.
  bool recv_stream_bound_ = false;
  std::vector<std::string> pending_messages_;
  // A hello was answered since the status last changed.
  bool hello_answered_ = false;
  CallHandlerConfig config_;
  internal::ConnectTimer connect_timer_;
  const int32_t connect_timeout_ms_ = 10000;
  base::threading::LooperChecker checker_{"CallHandler"};
};

}  // namespace kevda::av
