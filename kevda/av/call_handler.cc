/*
 * Carries a call's control messages over two data streams. Outgoing protobuf frames are written to
 * an external send device that feeds the control stream, and the service's frames come back as
 * media frames of a receive device bound to the reply stream. Connect starts an attempt, stream
 * events report when both directions are bound and running, the configure frame then goes out, and
 * messages queued meanwhile follow it. Device, channel and stream events all act on one shared
 * call status, which changes only in UpdateConnectStatus. Operations and event callbacks check
 * that they run on the handler's looper.
 */
#include "kevda/av/call_handler.h"

#include <string_view>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"
#include "kevda/framework/runtime/runtime.h"

namespace kevda::av {
namespace {

namespace proto = ::halvenor::vosket::tavelin;
using base::json::JsonValue;

constexpr char kSession[] = "session";
constexpr char kSendDevice[] = "ai-ctrl-send-device";
constexpr char kReceiveDevice[] = "ai-ctrl-receive-device";
constexpr char kCtrlStream[] = "ai-ctrl-stream";
// The reply stream's name only has to contain this text. OnStreamAdded searches for it and keeps
// the full name in recv_stream_name_, which later property writes and comparisons use.
constexpr char kCtrlRecvStream[] = "ai-ctrl-stream-recv";
// "raw " in memory order: the four-char code of plain data streams.
constexpr int32_t kRawFourCharCode = 544694642;
// Values of a stream event's "state". Going back from 2 to 1 while connected counts as losing the
// call.
constexpr int32_t kStreamRunning = 2;
constexpr int32_t kStreamStarting = 1;

// Added, updated and removed are compared with an event's "type", while kChannelConnected is
// compared with "state". The equal numbers are therefore not interchangeable.
constexpr int32_t kStreamAddedEvent = 1;
constexpr int32_t kStreamUpdatedEvent = 2;
constexpr int32_t kStreamRemovedEvent = 3;
constexpr int32_t kChannelUpdatedEvent = 2;
constexpr int32_t kChannelRemovedEvent = 3;
constexpr int32_t kChannelConnected = 2;
constexpr int32_t kDeviceMediaFrameEvent = 4;

// The server's end frame with this status ends nothing.
constexpr int32_t kEofKeepsCall = -4;
// A call-control message is an 8-byte header, then its JSON text.
constexpr size_t kMessageHeader = 8;

// An existing device or stream counts as added. The names are fixed, and SetupCtrlStream can run
// again before the first stream's added event has arrived.
bool AddSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_EXISTS;
}
// Something already gone counts as removed, so cleaning up after the library dropped a stream logs
// no error.
bool RemoveSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_NOT_FOUND;
}

// The property takes a dictionary, {"enabled": true}, rather than a bare boolean.
int32_t SetEnabled(const std::string& stream, bool enable) {
  vomrex::vomrex_data value;
  value["enabled"] = enable;
  return vomrex::SetVomrexProperty("stream.%s.enabled", stream,
                                   std::move(value));
}

// A list property holding the one name.
int32_t SetNameList(const char* format,
                    const std::string& owner,
                    const char* name) {
  // For example, format "stream.%s.input" with owner "ai-ctrl-stream" and name
  // "ai-ctrl-send-device" writes ["ai-ctrl-send-device"] to stream.ai-ctrl-stream.input.
  vomrex::vomrex_data list(vomrex_variant_array_alloc());
  vomrex::vomrex_data item(vomrex_variant_string_alloc(name));
  vomrex_variant_array_append(list.handle(), item.handle());
  return vomrex::SetVomrexProperty(format, owner, std::move(list));
}

// The JSON text of a call-control message: what follows its header.
std::string_view MessageText(const std::string& message) {
  std::string_view text(message);
  // A 20-byte message gives its last 12 bytes and one of exactly 8 gives an empty text, while a
  // shorter one comes back whole. The view points into the message and must not outlive it.
  if (text.size() >= kMessageHeader)
    text.remove_prefix(kMessageHeader);
  return text;
}

// What a message asks for, for the log: its "intent", without the rest of
// the text, which may hold what the user said.
std::string MessageIntent(const std::string& message) {
  const std::string_view text = MessageText(message);
  JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != base::json::kJsonParseOk)
    return "(not json)";
  // A missing intent and one that is not a string both give "(none)"; "(not json)" is kept for
  // text that does not parse.
  const JsonValue& intent = json["intent"];
  return intent.IsString() ? intent.AsString() : "(none)";
}

// The level-6 lines name a message's intent and length only; its text may
// hold what the user said and goes to level 7, in debug builds only.
std::string MessageSummary(const std::string& message) {
  return "intent = " + MessageIntent(message) +
         ", length = " + std::to_string(message.size());
}

// With NDEBUG set the body is empty, so the parameters are marked to avoid unused warnings.
void LogMessageText([[maybe_unused]] const char* what,
                    [[maybe_unused]] const std::string& message) {
#ifndef NDEBUG
  KLOG(7) << "[call_handler] " << what << " text: " << MessageText(message);
#endif
}

}  // namespace

CallHandler::CallHandler() {
  CHECK_ON_LOOPER(checker_, "CallHandler");
  KLOG(6) << "[call_handler] call handler init";
  // Listening starts before anything is created, so the control stream's added event finds this
  // object registered. ctrl_stream_added_ is set from that event, not from the result of the add
  // call.
  DeviceEventDispatcher::GetInstance()->AddListener(this);
  ChannelEventDispatcher::GetInstance()->AddListener(this);
  StreamEventDispatcher::GetInstance()->AddListener(this);
  SetupCtrlDevice();
  SetupCtrlStream();
}

CallHandler::~CallHandler() {
  CHECK_ON_LOOPER(checker_, "~CallHandler");
  KLOG(6) << "[call_handler] call handler uninit";
  // A dispatcher may already be gone when the handler dies, so it is looked up without creating it
  // again.
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  // The reset comes before the clean-up, because it disables the streams by name while they still
  // exist. It also tells the delegate if a call was under way, so a delegate that is still set
  // must be alive here.
  ResetConnection(kCallReasonDestroyed);
  CleanDeviceAndStreams();
  connect_timer_.Stop();
}

// ---- Set-up -----------------------------------------------------------------

void CallHandler::SetupCtrlDevice() {
  const struct {
    const char* name;
    const char* what;
  } devices[] = {{kSendDevice, "send"}, {kReceiveDevice, "receive"}};
  for (const auto& device : devices) {
    vomrex::vomrex_data settings;
    settings["source-type"] = int32_t{0};
    settings["pending-size"] = int32_t{4096};
    const int32_t ret = vomrex_add_device(VOMREX_DEVICE_EXTERNAL, device.name,
                                          settings.handle());
    // A failed add is logged and the loop goes on, so one device's failure does not keep the other
    // from being set up.
    if (!AddSucceeded(ret)) {
      KLOG(3) << "[call_handler] failed to add " << device.what
              << " device: " << ret << ", device: " << device.name;
    }
    vomrex::vomrex_data preview(vomrex_variant_bool_alloc(1));
    const int32_t preview_ret = vomrex::SetVomrexProperty(
        "device.external.%s.preview", device.name, std::move(preview));
    KLOG(6) << "[call_handler] preview " << device.what
            << " device: " << device.name << ", ret = " << preview_ret;
  }
}

// Runs from the constructor, and again on each connected channel event until the stream's added
// event arrives. Repeating it is harmless: an existing stream is accepted and its input and
// settings are written again.
void CallHandler::SetupCtrlStream() {
  vomrex::vomrex_data settings;
  settings["type"] = int32_t{3};
  settings["input"] = kSendDevice;
  settings["source-type"] = int32_t{0};
  settings["direct"] = int32_t{1};
  int32_t ret = vomrex_add_stream(kSession, kCtrlStream, settings.handle());
  if (!AddSucceeded(ret)) {
    KLOG(3) << "[call_handler] failed to add ctrl send stream: " << ret
            << ", stream_id: " << kCtrlStream;
    // There is no stream to bind or configure. ctrl_stream_added_ stays as it was, so while it is
    // false a later channel connection tries again.
    return;
  }
  // The library feeds a stream from the devices of its input list; the
  // "input" of the settings alone does not bind the device.
  const int32_t input_ret =
      SetNameList("stream.%s.input", kCtrlStream, kSendDevice);
  if (input_ret != VOMREX_OK) {
    KLOG(3) << "[call_handler] failed to bind ctrl send device: " << input_ret;
  }
  vomrex::vomrex_data setting;
  setting["reliable"] = true;
  setting["four-char-code"] = kRawFourCharCode;
  ret = vomrex::SetVomrexProperty("stream.%s.setting", kCtrlStream,
                                  std::move(setting));
  if (ret != VOMREX_OK)
    KLOG(3) << "[call_handler] failed to set ctrl stream settings: " << ret;
  KLOG(6) << "[call_handler] setup ctrl send stream: " << ret;
}

// Sets the flag that Connect and MayEnableCtrlStream wait for. A failed binding leaves it false,
// which keeps the control stream from being enabled with nowhere for replies to go.
void CallHandler::SetupCtrlRecvStream() {
  const int32_t ret =
      SetNameList("stream.%s.output", recv_stream_name_, kReceiveDevice);
  recv_stream_bound_ = ret == VOMREX_OK;
  KLOG(6) << "[call_handler] binding receive device " << kReceiveDevice
          << " to stream " << recv_stream_name_ << ": " << ret;
}

// Lets an event finish what Connect could not do yet. A control stream already in the running
// state is not enabled a second time, because each enable brings another greeting from the
// service.
bool CallHandler::MayEnableCtrlStream() const {
  return connect_status_ == kCallConnecting &&
         send_stream_state_ == kStreamStarting && recv_stream_bound_;
}

// The two directions differ: enabling writes only the control stream, while disabling also turns
// off the reply stream once its name is known. The returned code is that of the control stream
// alone.
int32_t CallHandler::EnableCtrlStream(bool enable) {
  const int32_t ret = SetEnabled(kCtrlStream, enable);
  if (ret != VOMREX_OK)
    KLOG(3) << "[call_handler] failed to enable ctrl stream: " << ret;
  if (enable) {
    KLOG(6) << "[call_handler] enable ctrl stream, ret:" << ret;
  } else {
    if (!recv_stream_name_.empty())
      SetEnabled(recv_stream_name_, false);
    KLOG(6) << "[call_handler] disable ctrl stream, ret:" << ret;
  }
  return ret;
}

// ---- Operations
// ---------------------------------------------------------------

void CallHandler::SetDelegate(CallHandlerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  // The pointer is kept but not owned. Null silences the notifications, and whoever sets a
  // delegate must clear it before the delegate dies, since the destructor can still call it.
  delegate_ = delegate;
}

// Only stores the addresses. EncodeConfigure reads them, so a change made after the configure
// frame was sent takes effect with the next one.
int32_t CallHandler::InitContext(const InitConfigCall& config) {
  CHECK_ON_LOOPER(checker_, "InitContext");
  backend_address_ = config.ip_port;
  service_address_ = config.sa_ip;
  return 0;
}

// Releases nothing: the addresses stay stored, and the devices and streams last until the
// destructor.
int32_t CallHandler::UnInitContext() {
  CHECK_ON_LOOPER(checker_, "UnInitContext");
  return 0;
}

// A return of 0 means the attempt has begun; the outcome reaches the delegate later. Calling it
// again while connecting replaces the configuration but does not restart the timeout, because
// UpdateConnectStatus ignores an unchanged status.
int32_t CallHandler::Connect(const CallHandlerConfig& config) {
  CHECK_ON_LOOPER(checker_, "Connect");
  if (connect_status_ == kCallConnected) {
    KLOG(6) << "[call_handler] already connected";
    return kCallRefused;
  }
  // The service greets each enable at once on the reply stream, and the
  // library drops what reaches a stream with no device bound: the stream is
  // enabled once the reply stream is bound to the receive device, never
  // before (OnStreamAdded enables it then).
  if (recv_stream_bound_) {
    const int32_t ret = EnableCtrlStream(true);
    // A failed enable leaves both the stored configuration and the status untouched.
    if (ret != VOMREX_OK)
      return ret;
  } else {
    KLOG(6) << "[call_handler] reply stream not bound yet, enable waits";
  }
  // Stored before the status changes, because that change calls the delegate and the new
  // configuration must be in place by then.
  config_ = config;
  UpdateConnectStatus(kCallConnecting, kCallReasonOk);
  return 0;
}

int32_t CallHandler::Disconnect() {
  CHECK_ON_LOOPER(checker_, "Disconnect");
  if (connect_status_ == kCallDisconnected) {
    KLOG(6) << "[call_handler] already disconnected";
    return kCallRefused;
  }
  // The close frame has to go first, since the reset disables the stream that carries it. While
  // the send stream is not running, SendClose refuses and the disconnect goes ahead without it.
  SendClose();
  ResetConnection(kCallReasonOk);
  return 0;
}

int32_t CallHandler::GetConnectStatus() {
  CHECK_ON_LOOPER(checker_, "GetConnectStatus");
  return connect_status_;
}

// The result depends on the status: refused when disconnected, queued when connecting, and
// otherwise the code of the write itself.
int32_t CallHandler::SendMessage(const std::string& message) {
  CHECK_ON_LOOPER(checker_, "SendMessage");
  if (connect_status_ == kCallDisconnected) {
    KLOG(4) << "[call_handler] cannot send message while disconnected";
    return kCallMessageRefused;
  }
  if (connect_status_ == kCallConnecting) {
    // Kept in order of arrival. UpdateConnectStatus sends the queue once connected, and
    // ResetConnection discards it.
    pending_messages_.push_back(message);
    return kCallMessageQueued;
  }
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_CALL_CTRL);
  // Allocated with new because set_allocated_msg_frame_call_ctrl hands ownership to the frame,
  // which deletes it.
  auto* call_ctrl = new proto::FrameCallCtrl;
  call_ctrl->set_data(message);
  frame.set_allocated_msg_frame_call_ctrl(call_ctrl);
  const std::string bytes = frame.SerializeAsString();
  // The frame's text form holds the message: it goes with the message's
  // own text, at level 7.
  KLOG(6) << "[call_handler] encoded call frame: type " << frame.uint32_type()
          << ", " << bytes.size() << " bytes";
#ifndef NDEBUG
  KLOG(7) << "[call_handler] encoded call frame: " << frame.DebugString();
#endif
  const int32_t ret = SendToStream(bytes);
  // A dropped message is not logged as an error here, but the caller still gets its code.
  if (ret != VOMREX_OK && ret != VOMREX_ERR_MESSAGE_DROPPED)
    KLOG(1) << "[call_handler] failed to send message: " << ret;
  KLOG(6) << "[call_handler] sent message to server, ret = " << ret << ", "
          << MessageSummary(message);
  LogMessageText("sent message", message);
  return ret;
}

void CallHandler::UpdateTone(const std::string& tone_id,
                             const std::string& tone_source,
                             const std::string& interrupt) {
  CHECK_ON_LOOPER(checker_, "UpdateTone");
  // Changes the stored configuration only. Nothing is sent to a call under way; the next configure
  // frame carries the new values.
  config_.tone_id = tone_id;
  config_.tone_source = tone_source;
  config_.voice_interrupt = interrupt;
  // Interrupt "1" selects "faec_vad"; any other value, the empty string included, selects
  // "aec_vad".
  config_.call_mode = interrupt == "1" ? "faec_vad" : "aec_vad";
  KLOG(6) << "[call_handler] update user config: tone_id[" << tone_id
          << "], tone_source[" << tone_source << "], interrupt[" << interrupt
          << "]";
}

int32_t CallHandler::SetAudioMinDelay(int32_t value) {
  CHECK_ON_LOOPER(checker_, "SetAudioMinDelay");
  vomrex::vomrex_data delay(vomrex_variant_int32_alloc(value));
  const int32_t ret =
      vomrex_set_property("preference.audio.min_delay", delay.handle());
  KLOG(6) << "[call_handler] set audio min delay, ret = " << ret;
  return ret;
}

void CallHandler::UpdateCommandSequence(int32_t seq, int32_t cmd_id) {
  CHECK_ON_LOOPER(checker_, "UpdateCommandSequence");
  // Stored for the next configure frame, which writes both numbers as strings.
  config_.seq = seq;
  config_.cmd_id = cmd_id;
}

// ---- The connection
// -----------------------------------------------------------

void CallHandler::TrySendConfig(bool force) {
  // Unforced calls come from both streams' updates, so whichever starts last sends the configure.
  // If the send stream reaches 2 while the reply stream is at 1, nothing goes out; when the reply
  // stream reaches 2 as well, it does. A forced call skips these checks, though SendToStream still
  // needs a running send stream.
  if (!force && !(send_stream_state_ == kStreamRunning &&
                  recv_stream_state_ == kStreamRunning &&
                  connect_status_ == kCallConnecting)) {
    return;
  }
  const int32_t ret = SendToStream(EncodeConfigure());
  KLOG(6) << "[call_handler] sent configure to server, ret = " << ret;
  // A successful write is enough to count as connected, without waiting for the service's
  // configure-ok frame. A failed write leaves the status alone, and if that is connecting the
  // timeout keeps running.
  if (ret == VOMREX_OK)
    UpdateConnectStatus(kCallConnected, kCallReasonOk);
}

// Builds a configure frame whose settings travel as JSON text inside one protobuf string field.
// Numeric settings are written as JSON strings, so a seq of 3 becomes "3".
std::string CallHandler::EncodeConfigure() const {
  auto* configure = new proto::FrameConfigure;
  configure->set_str_usr_id(config_.user_id);
  configure->set_str_trace_id(config_.trace_id);

  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("source", config_.source);
  json.SetJsonObject("agentid", config_.agent_id);
  json.SetJsonObject("appversion", config_.app_version);
  json.SetJsonObject("token", config_.token);
  json.SetJsonObject("boundid", config_.bundle_id);
  json.SetJsonObject("os", config_.os);
  json.SetJsonObject("toneid", config_.tone_id);
  json.SetJsonObject("tonesource", config_.tone_source);
  json.SetJsonObject("voicecallid", config_.voice_call_id);
  json.SetJsonObject("subtitle", std::to_string(config_.subtitle));
  json.SetJsonObject("voiceshare", std::to_string(config_.voice_share));
  if (!config_.route_env.empty())
    json.SetJsonObject("routeenv", config_.route_env);
  json.SetJsonObject("streamsubtitle", std::to_string(config_.stream_subtitle));
  json.SetJsonObject("istemporary", std::to_string(config_.is_temporary));
  json.SetJsonObject("projectid", config_.project_id);
  json.SetJsonObject("voiceinterrupt", config_.voice_interrupt);
  json.SetJsonObject("language", config_.language);
  json.SetJsonObject("scenetype", config_.scene_type);
  json.SetJsonObject("callmode", config_.call_mode);
  json.SetJsonObject("seq", std::to_string(config_.seq));
  json.SetJsonObject("cmdid", std::to_string(config_.cmd_id));
  json.SetJsonObject("answersubseq", std::to_string(config_.answer_sub_seq));
  // Release versions leave the key out altogether rather than sending it empty.
  if (!Runtime::StartupConfig().is_release_version)
    json.SetJsonObject("sa_ip", service_address_);
  configure->set_str_conf_json(json.ToStyledString());
  if (!backend_address_.empty())
    configure->set_str_backend_addr(backend_address_);
  configure->set_bool_audio_player(config_.audio_player);

  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_CONFIGURE);
  frame.set_allocated_msg_frame_configure(configure);
  // Serialized before the masking below, which changes this same frame. In the other order the
  // service would receive "***" as the token.
  std::string bytes = frame.SerializeAsString();

  // The log's copy has the token masked.
  json.SetJsonObject("token", "***");
  frame.mutable_msg_frame_configure()->set_str_conf_json(json.ToStyledString());
  KLOG(6) << "[call_handler] encoded configure: " << frame.DebugString();
  return bytes;
}

void CallHandler::UpdateConnectStatus(int32_t status, int32_t reason) {
  // A repeated status is ignored along with its reason. When both streams are removed in turn, the
  // delegate hears of the first loss only.
  if (status == connect_status_)
    return;
  KLOG(6) << "[call_handler] call status update to " << status << " from "
          << connect_status_;
  // Set before the delegate is called, so GetConnectStatus gives the new value inside the
  // callback.
  connect_status_ = status;
  // Each change of status allows one more answer to a server hello.
  hello_answered_ = false;
  if (status == kCallConnecting) {
    // The timer gets a weak reference, so a pending timeout does not keep the handler alive. The
    // handler must be owned by a shared_ptr for that reference to lead anywhere.
    connect_timer_.Start(static_cast<uint64_t>(connect_timeout_ms_),
                         weak_from_this(), &CallHandler::OnConnectTimeout);
  } else {
    connect_timer_.Stop();
  }
  if (delegate_ != nullptr)
    delegate_->OnConnectStatusChanged(status, reason);
  // Tests the member and not the argument, because the delegate may have disconnected during its
  // callback.
  if (connect_status_ == kCallConnected && !pending_messages_.empty()) {
    KLOG(6) << "[call_handler] status connected, send cached message";
    // The queue is emptied into a local vector first. SendMessage appends to pending_messages_
    // when the status is connecting, and must not change the vector this loop walks.
    std::vector<std::string> pending;
    pending.swap(pending_messages_);
    for (const std::string& message : pending)
      SendMessage(message);
  }
}

// Ends an attempt or a call for the given reason. When already disconnected the delegate hears
// nothing, but the streams are still disabled and the queue is still cleared.
void CallHandler::ResetConnection(int32_t reason) {
  UpdateConnectStatus(kCallDisconnected, reason);
  EnableCtrlStream(false);
  pending_messages_.clear();
}

// Fires only for an attempt still connecting, since every other change of status stops the timer.
void CallHandler::OnConnectTimeout() {
  CHECK_ON_LOOPER(checker_, "OnConnectTimeout");
  KLOG(6) << "[call_handler] connect timeout, stop connection";
  ResetConnection(kCallReasonConnectTimeout);
}

int32_t CallHandler::SendClose() {
  if (send_stream_state_ != kStreamRunning)
    return kCallRefused;
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_CLOSE);
  // The call-control body stays empty. The frame therefore holds none of the user's words and is
  // logged whole at level 6, unlike those of SendMessage.
  frame.set_allocated_msg_frame_call_ctrl(new proto::FrameCallCtrl);
  KLOG(6) << "[call_handler] encoded call frame: " << frame.DebugString();
  return SendBytes(frame.SerializeAsString());
}

int32_t CallHandler::SendToStream(const std::string& bytes) {
  if (send_stream_state_ != kStreamRunning)
    return kCallRefused;
  return SendBytes(bytes);
}

// Copies the bytes into a variant, attaches a data frame to it and writes that as the send
// device's input, from where the bound control stream takes it. It does not look at the stream's
// state, so callers check that first. Success means the library accepted the write, not that the
// service received the message.
int32_t CallHandler::SendBytes(const std::string& bytes) {
  vomrex::vomrex_data buffer(vomrex_variant_buf_owned_alloc(
      bytes.data(), static_cast<uint32_t>(bytes.size())));
  if (buffer.empty()) {
    KLOG(1) << "[call_handler] failed to allocate variant";
    return kCallRefused;
  }
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer.handle());
  if (frame == nullptr) {
    KLOG(1) << "[call_handler] failed to attach data frame";
    return kCallRefused;
  }
  vomrex::vomrex_data input;
  // The frame variant takes the frame's reference over.
  input.SetEntry("media-frame",
                 vomrex::vomrex_data(vomrex_variant_media_frame_alloc(frame)));
  return vomrex::SetVomrexProperty("device.external.%s.input", kSendDevice,
                                   std::move(input));
}

void CallHandler::CleanDeviceAndStreams() {
  // Streams are removed before the devices they are bound to. The reply stream is included only
  // when an added event has given its name.
  if (ctrl_stream_added_) {
    const int32_t send_ret = vomrex_remove_stream(kSession, kCtrlStream);
    if (!RemoveSucceeded(send_ret)) {
      KLOG(3) << "[call_handler] failed to remove send stream: " << send_ret
              << ", stream: " << kCtrlStream;
    }
    if (!recv_stream_name_.empty()) {
      const int32_t recv_ret =
          vomrex_remove_stream(kSession, recv_stream_name_.c_str());
      if (!RemoveSucceeded(recv_ret)) {
        KLOG(3) << "[call_handler] failed to remove recv stream: " << recv_ret
                << ", stream: " << recv_stream_name_;
      }
    }
    ctrl_stream_added_ = false;
  }
  const struct {
    const char* name;
    const char* what;
  } devices[] = {{kSendDevice, "send"}, {kReceiveDevice, "receive"}};
  // Devices are removed whatever the streams' state, because the constructor adds them
  // unconditionally.
  for (const auto& device : devices) {
    const int32_t ret =
        vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, device.name);
    if (!RemoveSucceeded(ret)) {
      KLOG(3) << "[call_handler] failed to remove " << device.what
              << " device: " << ret << ", device: " << device.name;
    }
  }
}

// ---- Events
// -------------------------------------------------------------------

void CallHandler::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  // Frames of other devices pass this test too; OnMediaDeviceEvent picks out the receive device by
  // its source.
  if (event_fields::Int32Of(event, "type") == kDeviceMediaFrameEvent)
    OnMediaDeviceEvent(event);
}

void CallHandler::OnChannelEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  switch (event_fields::Int32Of(event, "type")) {
    case kChannelUpdatedEvent:
      OnChannelUpdated(event);
      break;
    case kChannelRemovedEvent:
      OnChannelRemoved();
      break;
    default:
      break;
  }
}

void CallHandler::OnStreamEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnStreamEvent");
  switch (event_fields::Int32Of(event, "type")) {
    case kStreamAddedEvent:
      OnStreamAdded(event);
      break;
    case kStreamUpdatedEvent:
      OnStreamUpdated(event);
      break;
    case kStreamRemovedEvent:
      OnStreamRemoved(event);
      break;
    default:
      break;
  }
}

// Turns a media frame of the receive device into a protobuf frame and acts on its type. A frame
// that cannot be read or parsed is logged and dropped without ending the call.
void CallHandler::OnMediaDeviceEvent(vomrex::vomrex_data& event) {
  if (event_fields::StringOr(event, "source") != kReceiveDevice)
    return;
  vomrex_media_frame_t* media_frame = vomrex_variant_get_media_frame(
      event_fields::EntryOf(event, "media-frame").handle());
  if (media_frame == nullptr) {
    KLOG(1) << "[call_handler] received null media frame";
    return;
  }
  // The variant belongs to the frame, so its bytes are copied out before the frame is released.
  vomrex_variant_t* variant = vomrex_data_frame_get_variant(media_frame);
  std::string bytes;
  if (variant != nullptr) {
    const void* data = vomrex_variant_get_buf(variant);
    if (data != nullptr)
      bytes.assign(static_cast<const char*>(data),
                   vomrex_variant_get_size(variant));
  }
  // Released ahead of the null check, so the reference is given back on both paths. After this the
  // variant may be compared with null but not read.
  vomrex_media_frame_unref(media_frame);
  if (variant == nullptr) {
    KLOG(1) << "[call_handler] failed to get frame variant";
    return;
  }
  proto::Frame frame;
  if (!frame.ParseFromString(bytes)) {
    KLOG(1) << "[call_handler] failed to parse frame data";
    return;
  }
  // What comes while no call is under way (before the first, or after the
  // end frame or the close reset the call) belongs to no call: none of it
  // reaches the delegate, nor changes what the next call starts from.
  if (connect_status_ == kCallDisconnected) {
    switch (frame.uint32_type()) {
      case proto::FRAME_TYPE_SERVER_HELLO:
        // There is no configuration of this call to send, only the last
        // call's.
        KLOG(6) << "[call_handler] server say hello while disconnected, "
                   "dropped";
        break;
      case proto::FRAME_TYPE_CALL_CTRL:
        KLOG(4) << "[call_handler] server command while disconnected, "
                   "dropped";
        break;
      default:
        KLOG(7) << "[call_handler] server frame while disconnected, "
                   "dropped, type = "
                << frame.uint32_type();
        break;
    }
    return;
  }
  switch (frame.uint32_type()) {
    case proto::FRAME_TYPE_SERVER_HELLO:
      // Each configure carries the login token: a service that says hello
      // over and over gets one answer per change of the call's status.
      if (hello_answered_) {
        KLOG(4) << "[call_handler] server say hello again, already answered";
        return;
      }
      KLOG(6) << "[call_handler] server say hello, try send configure";
      TrySendConfig(true);
      // Must follow TrySendConfig: a successful send can change the status, and
      // UpdateConnectStatus clears this flag. Set earlier, it would be lost and the next hello
      // would be answered again.
      hello_answered_ = true;
      if (delegate_ != nullptr)
        delegate_->OnServerHello();
      break;
    case proto::FRAME_TYPE_CALL_CTRL: {
      const std::string data = frame.msg_frame_call_ctrl().data();
      KLOG(6) << "[call_handler] receive server command: "
              << MessageSummary(data);
      LogMessageText("server command", data);
      // The delegate gets the message whole, its 8-byte header included; the header is skipped
      // only for the log.
      if (delegate_ != nullptr)
        delegate_->OnRecvMessage(data);
      break;
    }
    case proto::FRAME_TYPE_SERVER_CONFIGURE_OK:
      KLOG(6) << "[call_handler] receive server configure ok";
      // Usually the sent configure has already made the call connected, so this matters only while
      // the status is still connecting.
      if (connect_status_ == kCallConnecting)
        UpdateConnectStatus(kCallConnected, kCallReasonOk);
      break;
    case proto::FRAME_TYPE_EOF: {
      const int32_t status = frame.msg_frame_eof().int32_status();
      KLOG(6) << "[call_handler] receive server eof, status = " << status
              << ", msg = " << frame.msg_frame_eof().str_errmsg();
      // A status of -4 leaves the call running. Any other value, 0 included, ends it.
      if (status != kEofKeepsCall)
        ResetConnection(kCallReasonServerEnded);
      break;
    }
    default:
      KLOG(6) << "[call_handler] onrecv other " << frame.uint32_type();
      break;
  }
}

void CallHandler::OnStreamAdded(vomrex::vomrex_data& event) {
  const std::string source = event_fields::StringOr(event, "source");
  // Compared exactly because this name is the beginning of the reply stream's: a substring test
  // would also take "ai-ctrl-stream-recv" for the send stream.
  if (source == kCtrlStream) {
    ctrl_stream_added_ = true;
    if (MayEnableCtrlStream()) {
      KLOG(6) << "[call_handler] status is connecting, try enable ctrl stream";
      EnableCtrlStream(true);
    }
  }
  if (source.find(kCtrlRecvStream) != std::string::npos) {
    // Worked out before the name is overwritten. A second added event for the same bound stream
    // binds it again but does not enable again, whereas a different name counts as a new binding.
    const bool was_bound = recv_stream_bound_ && recv_stream_name_ == source;
    recv_stream_name_ = source;
    KLOG(6) << "[call_handler] ctrl recv added: " << recv_stream_name_;
    SetupCtrlRecvStream();
    // A connect that waited for the binding goes on now.
    if (!was_bound && recv_stream_bound_ &&
        connect_status_ == kCallConnecting) {
      KLOG(6) << "[call_handler] reply stream bound, enable ctrl stream";
      EnableCtrlStream(true);
    }
  }
}

void CallHandler::OnStreamUpdated(vomrex::vomrex_data& event) {
  const std::string source = event_fields::StringOr(event, "source");
  const int32_t state = event_fields::Int32Of(event, "state");
  // Repeated reports of the same state are skipped, so only a real change can send a configure or
  // end the call.
  if (!recv_stream_name_.empty() && source == recv_stream_name_ &&
      state != recv_stream_state_) {
    KLOG(6) << "[call_handler] on recv stream update: "
            << event_fields::DumpOf(event);
    // Stored before TrySendConfig, which reads both streams' states to decide.
    recv_stream_state_ = state;
    if (state == kStreamRunning)
      TrySendConfig(false);
    // A connected call whose reply stream falls from 2 to 1 is over. Only the status changes here;
    // the streams are not disabled as ResetConnection would do.
    if (connect_status_ == kCallConnected && state == kStreamStarting)
      UpdateConnectStatus(kCallDisconnected, kCallReasonStreamNotRunning);
  }
  if (source == kCtrlStream && state != send_stream_state_) {
    KLOG(6) << "[call_handler] on send stream update: "
            << event_fields::DumpOf(event);
    send_stream_state_ = state;
    if (state == kStreamRunning)
      TrySendConfig(false);
    if (connect_status_ == kCallConnected && state == kStreamStarting)
      UpdateConnectStatus(kCallDisconnected, kCallReasonStreamNotRunning);
  }
}

void CallHandler::OnStreamRemoved(vomrex::vomrex_data& event) {
  const std::string source = event_fields::StringOr(event, "source");
  if (source == kCtrlStream) {
    ctrl_stream_added_ = false;
    // Back to the starting value, because MayEnableCtrlStream requires it before a newly added
    // stream can be enabled.
    send_stream_state_ = kStreamStarting;
    ResetConnection(kCallReasonStreamRemoved);
  }
  if (!recv_stream_name_.empty() && source == recv_stream_name_) {
    // Cleared before the reset, so that EnableCtrlStream(false) does not write to a stream that no
    // longer exists.
    recv_stream_name_.clear();
    recv_stream_bound_ = false;
    recv_stream_state_ = kStreamStarting;
    ResetConnection(kCallReasonStreamRemoved);
  }
}

void CallHandler::OnChannelUpdated(vomrex::vomrex_data& event) {
  if (event_fields::Int32Of(event, "state") != kChannelConnected)
    return;
  // Without a known control stream one is set up, and its added event enables it later if a
  // connect is waiting. With one present, a waiting connect can go on at once.
  if (!ctrl_stream_added_) {
    SetupCtrlStream();
  } else if (MayEnableCtrlStream()) {
    KLOG(6) << "[call_handler] status is connecting, try enable ctrl stream";
    EnableCtrlStream(true);
  }
  // The delegate hears of each connected report, whether or not a call is being set up.
  if (delegate_ != nullptr)
    delegate_->OnChannelConnected();
}

void CallHandler::OnChannelRemoved() {
  KLOG(6) << "[call_handler] channel removed, reset connection";
  // Leaves the stream names and binding flags as they are; those follow the streams' own events.
  ResetConnection(kCallReasonChannelRemoved);
}

}  // namespace kevda::av
