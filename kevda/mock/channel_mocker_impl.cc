#include "kevda/mock/channel_mocker_impl.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/mock/http_mocker_interceptor.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_switch.h"
#include "kevda/util/number_string.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

// Lines of this mocker name it as their source, whatever the file is called.
#define CHANNEL_MOCKER_LOG(level)                              \
  if (::base::log::GetLogLevel() < (level)) {                  \
  } else                                                       \
    __logwriter((level), "channel_mocker", __LINE__, __func__, \
                ::base::log::PrintLog, 1024)

namespace kevda::mock {

namespace {

using base::threading::LooperThread;

constexpr char kClientPbPath[] = "/mock-tools-be/client-pb";
constexpr uint64_t kBackendTimeoutMs = 3000;
constexpr int32_t kHitResponseMock = 2;

// The value of the last header named exactly `name`; empty when none is.
std::string LastHeader(const base::net::HttpHeaders& headers,
                       const std::string& name) {
  std::string value;
  for (const auto& [key, text] : headers) {
    if (key == name)
      value = text;
  }
  return value;
}

// The channel owns its interceptor uniquely and may let go of it on any
// thread; the mocker is shut down on the IO looper, where everything it
// holds lives.
class ChannelMockerHandle : public signal::ChannelDataInterceptor {
 public:
  explicit ChannelMockerHandle(std::shared_ptr<ChannelMockerImpl> mocker)
      : mocker_(std::move(mocker)) {}
  ~ChannelMockerHandle() override {
    auto io = LooperThread::IOLooper();
    if (!io || io->IsCurrent()) {
      mocker_->Shutdown();
      return;
    }
    io->PostTask(FROM_HERE,
                 [mocker = std::move(mocker_)] { mocker->Shutdown(); });
  }

  base::threading::Future<std::string> InterceptSend(
      const std::string& data,
      signal::PacketFrameType frame_type) override {
    return mocker_->InterceptSend(data, frame_type);
  }
  base::threading::Future<signal::PbInfo> InterceptReceivePacket(
      const std::string& packet,
      const signal::PbInfo& info,
      signal::PacketFrameType frame_type) override {
    return mocker_->InterceptReceivePacket(packet, info, frame_type);
  }
  base::threading::Future<std::string> InterceptReceive(
      const std::string& data,
      signal::PacketFrameType frame_type) override {
    return mocker_->InterceptReceive(data, frame_type);
  }

 private:
  std::shared_ptr<ChannelMockerImpl> mocker_;
};

}  // namespace

ChannelMockerImpl::ChannelMockerImpl(std::string app_uid, std::string app_id)
    : app_uid_(std::move(app_uid)),
      device_id_(util::deviceinfo::GetUniqueDeviceId()),
      app_id_(std::move(app_id)),
      app_version_(Runtime::StartupConfig().app_version),
      packet_processor_(signal::PacketProcessor::Create(this)) {
  if (auto backend = GetMockBackend()) {
    backend_base_ = backend->BaseUrl();
    backend_secure_ = backend->secure;
  }
}

ChannelMockerImpl::~ChannelMockerImpl() = default;

base::threading::Future<std::string> ChannelMockerImpl::InterceptSend(
    const std::string& data,
    signal::PacketFrameType frame_type) {
  Task task;
  task.data = data;
  task.frame_type = frame_type;
  task.send = true;
  task.bytes_promise =
      std::make_shared<base::threading::Promise<std::string>>();
  auto future = task.bytes_promise->GetFuture();
  Append(std::move(task));
  return future;
}

base::threading::Future<signal::PbInfo>
ChannelMockerImpl::InterceptReceivePacket(const std::string& packet,
                                          const signal::PbInfo& info,
                                          signal::PacketFrameType frame_type) {
  (void)info;
  Task task;
  task.data = packet;
  task.frame_type = frame_type;
  task.packet_promise =
      std::make_shared<base::threading::Promise<signal::PbInfo>>();
  auto future = task.packet_promise->GetFuture();
  Append(std::move(task));
  return future;
}

base::threading::Future<std::string> ChannelMockerImpl::InterceptReceive(
    const std::string& data,
    signal::PacketFrameType frame_type) {
  Task task;
  task.data = data;
  task.frame_type = frame_type;
  task.bytes_promise =
      std::make_shared<base::threading::Promise<std::string>>();
  auto future = task.bytes_promise->GetFuture();
  Append(std::move(task));
  return future;
}

void ChannelMockerImpl::Append(Task task) {
  task.id = util::crypto::RandomBytes(16);
  auto io = LooperThread::IOLooper();
  if (io && !io->IsCurrent()) {
    io->PostTask(FROM_HERE,
                 [self = shared_from_this(), task = std::move(task)]() mutable {
                   self->Append(std::move(task));
                 });
    return;
  }
  if (shut_down_)
    return;
  tasks_.push_back(std::move(task));
  TryExecuteNextTask();
}

void ChannelMockerImpl::TryExecuteNextTask() {
  while (!shut_down_ && !client_ && !tasks_.empty()) {
    Task& task = tasks_.front();
    task.start_time_ms = util::time::GetTimestampMsec();
    auto request =
        backend_base_.empty()
            ? nullptr
            : base::net::CreateHttpRequest(backend_base_ + kClientPbPath,
                                           base::net::HttpMethod::kPost, true);
    if (!request) {
      // Nowhere to ask: the packet goes on as it is.
      CHANNEL_MOCKER_LOG(3) << "[Mock] "
                            << "no backend request, packet passes unchanged";
      if (task.bytes_promise)
        task.bytes_promise->SetValue(task.data);
      FinishFrontTask();
      continue;
    }
    request->AddHeader("Content-Type", "text/plain");
    request->AddHeader("user_id", app_uid_);
    request->AddHeader("app_id", app_id_);
    request->AddHeader("device_id", device_id_);
    request->AddHeader("app_version", app_version_);
    request->AddHeader("session_id", task.id);
    request->AddHeader(
        "channel", task.frame_type == signal::kPacketFrameXmpp ? "xmpp" : "pb");
    request->AddHeader("send", task.send ? "1" : "0");
    request->SetBody(util::crypto::Encode64(task.data));
    request->SetConnectTimeout(kBackendTimeoutMs);
    request->SetReadTimeout(kBackendTimeoutMs);
    // Plain HTTP only towards a loopback backend (mock_backend.h).
    request->SetHttpsOnly(backend_secure_);
    request->SetMaxBodySize(kMockBackendMaxBody);
    // Packets carry messages and tokens: their size is progress, their bytes
    // are for the most verbose level only.
    CHANNEL_MOCKER_LOG(6) << "[Mock] "
                          << "channel packet, send = " << (task.send ? 1 : 0)
                          << ", size = " << task.data.size();
    CHANNEL_MOCKER_LOG(7) << "[Mock] "
                          << "channel packet bytes: "
                          << util::crypto::Encode64(task.data);
    client_ = base::net::CreateHttpClient(LooperThread::IOLooper(), this,
                                          base::net::DnsResolver::GetLocal());
    if (client_ && client_->Execute(std::move(request)))
      return;
    CHANNEL_MOCKER_LOG(3) << "[Mock] "
                          << "backend request refused, packet passes unchanged";
    if (task.bytes_promise)
      task.bytes_promise->SetValue(task.data);
    // Execute never calls the delegate itself, so the client may go here.
    FinishFrontTask();
  }
}

void ChannelMockerImpl::OnComplete(base::net::HttpClient* client,
                                   base::net::HttpResponse* response) {
  if (shut_down_ || client != client_.get())
    return;
  // The client must not be destroyed inside its own completion: it goes on
  // the next turn, and this mocker lives until then.
  std::unique_ptr<base::net::HttpClient> done = std::move(client_);
  HandleAnswer(response);
  TryExecuteNextTask();
  LooperThread::IOLooper()->PostTask(
      FROM_HERE, [self = shared_from_this(), done = std::move(done)]() mutable {
        done.reset();
        self.reset();
      });
}

void ChannelMockerImpl::HandleAnswer(base::net::HttpResponse* response) {
  if (tasks_.empty())
    return;
  const int32_t status = response->GetStatusCode();
  if (status != 200) {
    CHANNEL_MOCKER_LOG(3) << "[Mock] "
                          << "http status not ok, status = " << status;
  }
  const std::string channel = LastHeader(response->GetHeaders(), "channel");
  Task& task = tasks_.front();
  std::string bytes;
  if (status == 200) {
    if (auto body = response->TakeBody()) {
      bytes = util::crypto::Decode64(std::string_view(
          reinterpret_cast<const char*>(body->data()), body->size()));
    }
  }
  const bool pb = channel == "pb";
  if (bytes.empty()) {
    bytes = task.data;
    if (status != 200 && !task.send && pb) {
      ParseAnswerPackets(bytes);
      return;
    }
  }
  const bool response_packet =
      LastHeader(response->GetHeaders(), "packettype") == "responsePacket";
  if (pb && (response_packet ||
             StringToInt32(LastHeader(response->GetHeaders(),
                                      "hit_mock_rule")) == kHitResponseMock)) {
    ParseAnswerPackets(bytes);
    return;
  }
  if (task.bytes_promise)
    task.bytes_promise->SetValue(bytes);
  FinishFrontTask();
}

void ChannelMockerImpl::ParseAnswerPackets(const std::string& bytes) {
  // A fresh processor per answer: leftovers of a cut-off answer must not
  // join the next one.
  packet_processor_ = signal::PacketProcessor::Create(this);
  parsed_.reset();
  extra_packets_ = 0;
  packet_processor_->DoParseLoop(bytes);
  Task& task = tasks_.front();
  if (parsed_) {
    if (task.packet_promise)
      task.packet_promise->SetValue(std::move(*parsed_));
  } else {
    // Left running, the task would hold every later packet of the long
    // connection behind it.
    CHANNEL_MOCKER_LOG(3) << "[Mock] "
                          << "answer holds no whole packet, size = "
                          << bytes.size() << ", leftover = "
                          << packet_processor_->buffered_size();
    if (task.send && task.bytes_promise)
      task.bytes_promise->SetValue(task.data);
  }
  if (extra_packets_ > 0) {
    CHANNEL_MOCKER_LOG(3) << "[Mock] "
                          << "answer holds more than one packet, dropped "
                          << extra_packets_;
  }
  parsed_.reset();
  FinishFrontTask();
}

void ChannelMockerImpl::OnPacket(int32_t status,
                                 uint32_t cmd_type,
                                 const std::string& cmd,
                                 const std::string& msg_id,
                                 bool need_ack,
                                 const std::string& body,
                                 const std::string& frame) {
  (void)frame;
  if (parsed_) {
    ++extra_packets_;
    return;
  }
  signal::PbInfo info;
  info.status = static_cast<uint32_t>(status);
  info.cmd_type = cmd_type;
  info.cmd = cmd;
  info.msg_id = msg_id;
  info.need_ack = need_ack;
  info.body = body;
  parsed_ = std::move(info);
}

void ChannelMockerImpl::FinishFrontTask() {
  if (tasks_.empty())
    return;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  utils::ReportParams params;
  params["MV501"] =
      std::to_string(util::time::GetTimestampMsec() - task.start_time_ms);
  params["MV502"] = task.id;
  utils::ReportQualityEvent("mock_data", std::move(params));
}

void ChannelMockerImpl::Shutdown() {
  shut_down_ = true;
  tasks_.clear();
  if (client_) {
    client_->Cancel();
    client_.reset();
  }
}

std::unique_ptr<signal::ChannelDataInterceptor> CreateChannelMocker(
    const std::string& app_uid,
    const std::string& app_id) {
  if (!IsMockEnabled())
    return nullptr;
  CHANNEL_MOCKER_LOG(6) << "[Mock] "
                        << "open persistent connection mock";
  if (app_uid.empty()) {
    CHANNEL_MOCKER_LOG(1) << "[Signal] "
                          << "app uid is empty, it is possible that the "
                             "current function is being called too early.";
  }
  return std::make_unique<ChannelMockerHandle>(
      std::make_shared<ChannelMockerImpl>(app_uid, app_id));
}

}  // namespace kevda::mock
