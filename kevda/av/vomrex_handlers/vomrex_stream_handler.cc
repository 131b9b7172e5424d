#include "kevda/av/vomrex_handlers/vomrex_stream_handler.h"

#include <mutex>

#include "base/log/log_writer.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"

namespace kevda::av {
namespace {

constexpr char kSession[] = "session";
// "raw " in memory order: the four-char code of the library's plain data
// streams.
constexpr int32_t kRawFourCharCode = 544694642;
// The "type" of a stream of data frames (audio streams are 1).
constexpr int32_t kDataStreamType = 3;
// The library's running state of a stream.
constexpr int32_t kStreamRunning = 2;

constexpr int32_t kStreamAddedEvent = 1;
constexpr int32_t kStreamUpdatedEvent = 2;
constexpr int32_t kStreamRemovedEvent = 3;
constexpr int32_t kChannelUpdatedEvent = 2;
constexpr int32_t kChannelRemovedEvent = 3;
constexpr int32_t kChannelStateIdle = 0;
constexpr int32_t kChannelStateConnected = 2;

bool AddSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_EXISTS;
}
bool RemoveSucceeded(int32_t ret) {
  return ret == VOMREX_OK || ret == VOMREX_ERR_NOT_FOUND;
}

// A stream's device list with the one device in it.
int32_t SetDeviceList(const char* format,
                      const std::string& stream,
                      const std::string& device) {
  vomrex::vomrex_data list(vomrex_variant_array_alloc());
  vomrex::vomrex_data name(vomrex_variant_string_alloc(device.c_str()));
  vomrex_variant_array_append(list.handle(), name.handle());
  return vomrex::SetVomrexProperty(format, stream, std::move(list));
}

int32_t SetEnabled(const std::string& stream, bool enable) {
  vomrex::vomrex_data value;
  value["enabled"] = enable;
  return vomrex::SetVomrexProperty("stream.%s.enabled", stream,
                                   std::move(value));
}

// The channel is connected again: a stream the library dropped with it has
// to be added anew.
bool IsChannelReconnected(const vomrex::vomrex_data& event) {
  return event_fields::Int32Of(event, "type") == kChannelUpdatedEvent &&
         event_fields::Int32Of(event, "state") == kChannelStateConnected;
}

// The library reports a channel idle (updated or removed) only once it has
// given it up: nothing but a new join brings it back.
bool IsChannelGivenUp(const vomrex::vomrex_data& event) {
  const int32_t type = event_fields::Int32Of(event, "type");
  return (type == kChannelUpdatedEvent || type == kChannelRemovedEvent) &&
         event_fields::Int32Of(event, "state") == kChannelStateIdle;
}

void LogEnableResult(const std::string& stream, int32_t ret, bool enable) {
  if (ret != VOMREX_OK) {
    KLOG(3) << "[stream handler] failed to enable stream = " << stream << ": "
            << ret << ", enable = " << enable;
  }
  KLOG(6) << "[stream handler] enable stream = " << stream << ": " << ret;
}

}  // namespace

// ---- VomrexStreamHandler ----------------------------------------------------

VomrexStreamHandler::VomrexStreamHandler(const StreamCreateParam& param)
    : stream_id_(param.stream_id),
      stream_type_(param.stream_type),
      source_type_(param.source_type),
      with_recv_stream_(param.with_recv_stream),
      connect_timeout_ms_(param.connect_timeout_ms) {
  CHECK_ON_LOOPER(checker_, "VomrexStreamHandler");
  StreamEventDispatcher::GetInstance()->AddListener(this);
  ChannelEventDispatcher::GetInstance()->AddListener(this);
}

VomrexStreamHandler::~VomrexStreamHandler() {
  CHECK_ON_LOOPER(checker_, "~VomrexStreamHandler");
  UnInit();
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  connect_timer_.Stop();
}

int32_t VomrexStreamHandler::Init() {
  CHECK_ON_LOOPER(checker_, "Init");
  vomrex::vomrex_data settings;
  settings["type"] = stream_type_;
  settings["source-type"] = source_type_;
  settings["direct"] = int32_t{1};
  settings["up-only"] = !with_recv_stream_;
  int32_t ret =
      vomrex_add_stream(kSession, stream_id_.c_str(), settings.handle());
  if (!AddSucceeded(ret)) {
    KLOG(3) << "[stream handler] failed to add output stream: " << ret
            << ", stream_id: " << stream_id_;
    return ret;
  }
  if (stream_type_ == kDataStreamType) {
    vomrex::vomrex_data setting;
    setting["reliable"] = true;
    setting["four-char-code"] = kRawFourCharCode;
    ret = vomrex::SetVomrexProperty("stream.%s.setting", stream_id_,
                                    std::move(setting));
    if (ret != VOMREX_OK) {
      KLOG(3) << "[stream handler] failed to set output stream settings: "
              << ret;
    }
  }
  KLOG(6) << "[stream handler] setup output stream: " << ret;
  return ret;
}

int32_t VomrexStreamHandler::BindInputDevice(const std::string& device) {
  CHECK_ON_LOOPER(checker_, "BindInputDevice");
  if (device.empty())
    return 0;
  input_device_ = device;
  const int32_t ret = SetDeviceList("stream.%s.input", stream_id_, device);
  KLOG(6) << "[stream handler] bind input device = " << device << " to "
          << stream_id_ << ", ret = " << ret;
  return ret;
}

int32_t VomrexStreamHandler::BindOutputDevice(const std::string& device) {
  CHECK_ON_LOOPER(checker_, "BindOutputDevice");
  output_device_ = device;
  int32_t ret = -1;
  if (!recv_stream_id_.empty())
    ret = SetDeviceList("stream.%s.output", recv_stream_id_, device);
  KLOG(6) << "[stream handler] bind output device = " << device << " to "
          << recv_stream_id_ << ", ret = " << ret;
  return ret;
}

int32_t VomrexStreamHandler::Enable(bool enable) {
  CHECK_ON_LOOPER(checker_, "Enable");
  if (enable && connect_timeout_ms_ > 0) {
    connect_timer_.Start(static_cast<uint64_t>(connect_timeout_ms_),
                         weak_from_this(),
                         &VomrexStreamHandler::OnConnectTimeout);
  } else {
    connect_timer_.Stop();
  }
  const vomrex::vomrex_data current =
      vomrex::GetVomrexPropertyFormatted("stream.%s.enabled", stream_id_);
  const bool was_enabled = event_fields::EntryOf(current, "enabled").ToBool();

  const int32_t ret = SetEnabled(stream_id_, enable);
  LogEnableResult(stream_id_, ret, enable);

  if (enable) {
    // A stream the library still holds enabled from a session that is over
    // connects anew all the same.
    const bool new_session = session_ended_;
    if (!was_enabled || new_session)
      UpdateState(kStreamConnecting, kStreamOk);
    session_ended_ = false;
    // The streams may have reported running before this enable came, and
    // those reports count now: a new session's (the library kept the stream
    // enabled and announced it at the join), and a data stream's, which runs
    // from its announcement on (the service's answer to the enable repeats
    // the running state, which is no change). An audio stream's reports of
    // a call that is over do not: it runs again only when it says so.
    if (new_session || stream_type_ == kDataStreamType)
      CheckStreamState();
    // The receive stream this handler stopped with the send stream plays
    // again with it: the service keeps the reply stream across calls, and
    // every later call would otherwise stay silent.
    if (recv_disabled_here_ && !recv_stream_id_.empty()) {
      const int32_t recv_ret = SetEnabled(recv_stream_id_, true);
      KLOG(6) << "[stream handler] enable stream = " << recv_stream_id_ << ": "
              << recv_ret;
    }
    recv_disabled_here_ = false;
  } else {
    UpdateState(kStreamDisconnected, kStreamOk);
    if (!recv_stream_id_.empty()) {
      const int32_t recv_ret = SetEnabled(recv_stream_id_, false);
      KLOG(6) << "[stream handler] enable stream = " << recv_stream_id_ << ": "
              << recv_ret;
      recv_disabled_here_ = recv_ret == 0;
    }
  }
  if (state_ == kStreamConnected)
    connect_timer_.Stop();
  return ret;
}

int32_t VomrexStreamHandler::UnInit() {
  CHECK_ON_LOOPER(checker_, "UnInit");
  Enable(false);
  const int32_t send_ret = vomrex_remove_stream(kSession, stream_id_.c_str());
  if (!RemoveSucceeded(send_ret)) {
    KLOG(3) << "[stream handler] failed to remove send stream: " << send_ret
            << ", stream: " << stream_id_;
  }
  if (!recv_stream_id_.empty()) {
    const int32_t recv_ret =
        vomrex_remove_stream(kSession, recv_stream_id_.c_str());
    if (!RemoveSucceeded(recv_ret)) {
      KLOG(3) << "[stream handler] failed to remove recv stream: " << recv_ret
              << ", stream: " << recv_stream_id_;
    }
  }
  return 0;
}

void VomrexStreamHandler::OnStreamEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnStreamEvent");
  const std::string source = event_fields::StringOr(event, "source");
  switch (event_fields::Int32Of(event, "type")) {
    case kStreamAddedEvent:
      OnStreamAdded(source);
      break;
    case kStreamUpdatedEvent:
      OnStreamUpdated(source, event);
      break;
    case kStreamRemovedEvent:
      OnStreamRemoved(source, event);
      break;
    default:
      break;
  }
}

void VomrexStreamHandler::OnChannelEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  if (IsChannelReconnected(event) && !send_stream_added_)
    Init();
  if (IsChannelGivenUp(event)) {
    // The service ended the session (or refused it, or it failed for
    // good) without a word about the streams: what they last reported is
    // void. The next session reports them anew, and its first state of a
    // stream must count even when it repeats the old one.
    send_stream_state_ = 1;
    recv_stream_state_ = 1;
    session_ended_ = true;
  }
}

void VomrexStreamHandler::OnStreamAdded(const std::string& source) {
  if (source.empty())
    return;
  if (source == stream_id_) {
    KLOG(6) << "[stream handler] send stream added: " << stream_id_;
    send_stream_added_ = true;
    // A binding made before the stream existed, or lost with it.
    BindInputDevice(input_device_);
    return;
  }
  if (source.find(stream_id_) == std::string::npos)
    return;
  recv_stream_id_ = source;
  recv_disabled_here_ = false;
  KLOG(6) << "[stream handler] recv stream added: " << recv_stream_id_;
  if (!output_device_.empty())
    BindOutputDevice(output_device_);
}

void VomrexStreamHandler::OnStreamUpdated(const std::string& source,
                                          vomrex::vomrex_data& event) {
  if (source.empty())
    return;
  const int32_t state = event_fields::Int32Of(event, "state");
  if (source == recv_stream_id_ && state != recv_stream_state_) {
    KLOG(6) << "[stream handler] on recv stream update: "
            << event_fields::DumpOf(event);
    recv_stream_state_ = state;
    CheckStreamState();
  }
  if (source == stream_id_ && state != send_stream_state_) {
    KLOG(6) << "[stream handler] on send stream update: "
            << event_fields::DumpOf(event);
    send_stream_state_ = state;
    CheckStreamState();
  }
}

void VomrexStreamHandler::OnStreamRemoved(const std::string& source,
                                          vomrex::vomrex_data& event) {
  if (source.empty())
    return;
  if (source == stream_id_) {
    KLOG(6) << "[stream handler] on send stream removed: "
            << event_fields::DumpOf(event);
    send_stream_state_ = 1;
    UpdateState(kStreamDisconnected, kStreamRemoved);
    send_stream_added_ = false;
  }
  if (source == recv_stream_id_) {
    KLOG(6) << "[stream handler] on recv stream removed: "
            << event_fields::DumpOf(event);
    recv_stream_id_.clear();
    recv_stream_state_ = 1;
    UpdateState(kStreamDisconnected, kStreamRemoved);
  }
}

void VomrexStreamHandler::CheckStreamState() {
  if (with_recv_stream_) {
    const bool both = send_stream_state_ == kStreamRunning &&
                      recv_stream_state_ == kStreamRunning;
    // A stream that stopped running for a moment (the library reports it
    // so while the call's audio settles) connects again when both run.
    const bool dropped = state_ == kStreamDisconnected &&
                         reason_ == kStreamNotRunning && !session_ended_;
    if ((state_ == kStreamConnecting || dropped) && both) {
      UpdateState(kStreamConnected, kStreamOk);
      connect_timer_.Stop();
    }
    if (state_ == kStreamConnected && !both)
      UpdateState(kStreamDisconnected, kStreamNotRunning);
    return;
  }
  if (send_stream_state_ == kStreamRunning) {
    UpdateState(kStreamConnected, kStreamOk);
    connect_timer_.Stop();
  } else if (state_ == kStreamConnected) {
    UpdateState(kStreamDisconnected, kStreamNotRunning);
  }
}

void VomrexStreamHandler::OnConnectTimeout() {
  CHECK_ON_LOOPER(checker_, "OnConnectTimeout");
  KLOG(6) << "[stream handler] connect timeout";
  UpdateState(kStreamDisconnected, kStreamConnectTimeout);
}

void VomrexStreamHandler::UpdateState(StreamState state,
                                      StreamResultCode reason) {
  if (state == state_)
    return;
  state_ = state;
  reason_ = reason;
  KLOG(6) << "[stream handler] stream state changed: " << state;
  if (delegate_ != nullptr)
    delegate_->OnStreamStateChange(stream_id_, state, reason);
}

StreamState VomrexStreamHandler::state() const {
  CHECK_ON_LOOPER(checker_, "state");
  return state_;
}

void VomrexStreamHandler::set_delegate(VomrexStreamHandlerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "set_delegate");
  delegate_ = delegate;
}

const std::string& VomrexStreamHandler::recv_stream_id() const {
  CHECK_ON_LOOPER(checker_, "recv_stream_id");
  return recv_stream_id_;
}

// ---- InStreamHandler --------------------------------------------------------

InStreamHandler::InStreamHandler(const InStreamCreateParam& param)
    : stream_id_(param.stream_id),
      connect_timeout_ms_(param.connect_timeout_ms) {
  CHECK_ON_LOOPER(checker_, "InStreamHandler");
  StreamEventDispatcher::GetInstance()->AddListener(this);
  ChannelEventDispatcher::GetInstance()->AddListener(this);
}

InStreamHandler::~InStreamHandler() {
  CHECK_ON_LOOPER(checker_, "~InStreamHandler");
  UnInit();
  if (auto* dispatcher = StreamEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  if (auto* dispatcher = ChannelEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  connect_timer_.Stop();
}

int32_t InStreamHandler::Init() {
  CHECK_ON_LOOPER(checker_, "Init");
  vomrex::vomrex_data account(vomrex_get_property("preference.account"));
  const uint64_t identifier =
      event_fields::EntryOf(account, "identifier").ToUint64();
  vomrex::vomrex_data settings;
  settings["type"] = int32_t{3};
  settings["reliable"] = true;
  settings["direct"] = int32_t{2};
  settings["group"] = identifier;
  settings["uin"] = identifier;
  settings["four-char-code"] = kRawFourCharCode;
  const int32_t ret =
      vomrex_add_stream(kSession, stream_id_.c_str(), settings.handle());
  if (!AddSucceeded(ret)) {
    KLOG(3) << "[stream handler] failed to add output stream: " << ret
            << ", stream_id: " << stream_id_;
  }
  return ret;
}

int32_t InStreamHandler::Enable(bool enable) {
  CHECK_ON_LOOPER(checker_, "Enable");
  if (enable && connect_timeout_ms_ > 0) {
    connect_timer_.Start(static_cast<uint64_t>(connect_timeout_ms_),
                         weak_from_this(), &InStreamHandler::OnConnectTimeout);
  } else {
    connect_timer_.Stop();
  }
  const int32_t ret = SetEnabled(stream_id_, enable);
  LogEnableResult(stream_id_, ret, enable);
  UpdateState(enable ? kStreamConnecting : kStreamDisconnected, kStreamOk);
  return ret;
}

int32_t InStreamHandler::UnInit() {
  CHECK_ON_LOOPER(checker_, "UnInit");
  Enable(false);
  if (stream_id_.empty())
    return 0;
  const int32_t ret = vomrex_remove_stream(kSession, stream_id_.c_str());
  if (!RemoveSucceeded(ret)) {
    KLOG(3) << "[stream handler] failed to remove recv stream: " << ret
            << ", stream: " << stream_id_;
  }
  return ret;
}

void InStreamHandler::OnStreamEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnStreamEvent");
  const std::string source = event_fields::StringOr(event, "source");
  switch (event_fields::Int32Of(event, "type")) {
    case kStreamAddedEvent:
      if (!source.empty() && source == stream_id_) {
        KLOG(6) << "[stream handler] send stream added: " << stream_id_;
        stream_added_ = true;
      }
      break;
    case kStreamUpdatedEvent: {
      const int32_t state = event_fields::Int32Of(event, "state");
      if (source.empty() || source != stream_id_ || state == stream_state_)
        break;
      KLOG(6) << "[stream handler] on send stream update: "
              << event_fields::DumpOf(event);
      stream_state_ = state;
      if (state == kStreamRunning) {
        UpdateState(kStreamConnected, kStreamOk);
        connect_timer_.Stop();
      } else {
        UpdateState(kStreamDisconnected, kStreamNotRunning);
      }
      break;
    }
    case kStreamRemovedEvent:
      KLOG(6) << "stream removed" << source;
      if (!source.empty() && source == stream_id_)
        stream_added_ = false;
      break;
    default:
      break;
  }
}

void InStreamHandler::OnChannelEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnChannelEvent");
  if (IsChannelReconnected(event) && !stream_added_)
    Init();
}

void InStreamHandler::OnConnectTimeout() {
  CHECK_ON_LOOPER(checker_, "OnConnectTimeout");
  KLOG(6) << "[stream handler] connect timeout";
  UpdateState(kStreamDisconnected, kStreamConnectTimeout);
}

void InStreamHandler::UpdateState(StreamState state, StreamResultCode reason) {
  if (state == state_)
    return;
  state_ = state;
  KLOG(6) << "[stream handler] stream state changed: " << state;
  if (delegate_ != nullptr)
    delegate_->OnStreamStateChange(stream_id_, state, reason);
}

StreamState InStreamHandler::state() const {
  CHECK_ON_LOOPER(checker_, "state");
  return state_;
}

void InStreamHandler::set_delegate(VomrexStreamHandlerDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "set_delegate");
  delegate_ = delegate;
}

// ---- VomrexStreamManager ----------------------------------------------------

std::shared_ptr<VomrexStreamManager> VomrexStreamManager::GetInstance() {
  static std::once_flag once;
  // Never released: kept until the process ends.
  static std::shared_ptr<VomrexStreamManager>* instance = nullptr;
  std::call_once(once, [] {
    instance =
        new std::shared_ptr<VomrexStreamManager>(new VomrexStreamManager());
  });
  return *instance;
}

std::shared_ptr<VomrexStreamHandler> VomrexStreamManager::CreateStreamHandler(
    const StreamCreateParam& param) {
  return std::make_shared<VomrexStreamHandler>(param);
}

}  // namespace kevda::av
