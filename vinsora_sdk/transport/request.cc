/*
 * Carries one event to the server and reports the verdict to a shared sink. Create packs the
 * frame, Run uploads it through the chosen uploader, and CheckResponse decides whether the answer
 * counts as accepted. TcpUploader opens a connection per attempt, sends the frame, closes its
 * sending side and reads until the server closes. Its timeouts depend on whether the sink says it
 * is running. The sink is held weakly under a mutex, so it may disappear at any time, and a
 * verdict then goes nowhere.
 */
#include "vinsora_sdk/transport/request.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "vinsora_sdk/client/vinsora_client.h"
#include "vinsora_sdk/log/client_log.h"

namespace vinsora {

namespace {

constexpr int kSocketBufferBytes = 65536;
constexpr size_t kReceiveStep = 512;
constexpr int kPackAttempts = 3;

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::weak_ptr<RequestVerdictSink>& Sink() {
  static std::weak_ptr<RequestVerdictSink> sink;
  return sink;
}

// Owns one descriptor and closes it on every way out of Upload. reset does not close an earlier
// descriptor, so call it once per object.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0)
      close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void reset(int fd) { fd_ = fd; }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - Clock::now())
                        .count();
  // Never negative, because poll takes a negative timeout as waiting without end. Less than a
  // millisecond left counts as none.
  return left > 0 ? static_cast<int>(left) : 0;
}

void SetTimeout(int fd, int option, int ms) {
  timeval tv{};
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// The host's first IPv4 address; getaddrinfo is safe on several worker
// threads at once, unlike the classic lookup.
bool Resolve(const std::string& host, int port, sockaddr_in* out) {
  if (host.empty() || port <= 0 || port > 65535)
    return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return false;
  *out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // The lookup was made without a service name, so the port is filled in here, in network byte
  // order.
  out->sin_port = htons(static_cast<uint16_t>(port));
  freeaddrinfo(found);
  return true;
}

bool Connect(Socket& socket,
             const sockaddr_in& address,
             const UploadTimeouts& timeouts) {
  socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  const int fd = socket.fd();
  if (fd < 0)
    return false;
  const int size = kSocketBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  SetTimeout(fd, SO_RCVTIMEO, timeouts.receive_ms);
  SetTimeout(fd, SO_SNDTIMEO, timeouts.receive_ms);
  // The socket is non-blocking only while connecting, so that poll can bound the wait by
  // connect_ms.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return false;
  const int started =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (started != 0 && errno != EINPROGRESS)
    return false;
  // Back to blocking mode, where the send timeout set above applies. This comes after the errno
  // test, since fcntl could overwrite errno. A connection still being made goes on regardless.
  if (fcntl(fd, F_SETFL, flags) != 0)
    return false;
  // A connection that completes at once (loopback may) is connected.
  if (started == 0)
    return true;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeouts.connect_ms) != 1)
    return false;
  // A refused connection also makes the socket writable; SO_ERROR tells success from failure.
  int error = 0;
  socklen_t length = sizeof(error);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
         error == 0;
}

void ReportReceiveFailure(int error) {
  std::printf("recv failed with error: %d\n", error);
  std::fflush(stdout);
}

}  // namespace

void SetRequestVerdictSink(std::weak_ptr<RequestVerdictSink> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

std::shared_ptr<RequestVerdictSink> CurrentRequestVerdictSink() {
  std::lock_guard lock(SinkMutex());
  // Returns a strong pointer, or null when no sink is set or it has been destroyed; the caller's
  // copy keeps the sink alive while it is used.
  return Sink().lock();
}

UploadTimeouts UploadTimeoutsFor(bool running) {
  return running ? UploadTimeouts{3000, 3000} : UploadTimeouts{500, 500};
}

// Without a live sink the short 500 ms limits apply, the same as for one that is no longer
// running.
UploadTimeouts CurrentUploadTimeouts() {
  const auto sink = CurrentRequestVerdictSink();
  return UploadTimeoutsFor(sink && sink->IsRunning());
}

bool TcpUploader::Upload(const std::string& host,
                         int port,
                         std::string_view frame,
                         std::string* response) {
  // Taken before the lookup, so time spent resolving, connecting and sending comes off what is
  // left for receiving.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kAttemptBoundMs);
  const UploadTimeouts timeouts = CurrentUploadTimeouts();
  sockaddr_in address{};
  if (!response || !Resolve(host, port, &address))
    return false;
  Socket socket;
  if (!Connect(socket, address, timeouts))
    return false;
  const int fd = socket.fd();
  size_t sent = 0;
  // send may take only part of the frame. MSG_NOSIGNAL turns a connection closed by the server
  // into an error return; otherwise SIGPIPE could end the process.
  while (sent < frame.size()) {
    const ssize_t n =
        send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  // Tells the server that the frame is complete while this side can still read the answer.
  shutdown(fd, SHUT_WR);
  std::string received;
  char piece[kReceiveStep];
  for (;;) {
    const int left = MillisLeft(deadline);
    if (left == 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, std::min(left, timeouts.receive_ms));
    // The wait was the smaller of the time left and receive_ms. Running out of the whole attempt
    // fails silently; a quiet server within it is reported as EAGAIN.
    if (ready == 0) {
      if (MillisLeft(deadline) == 0)
        return false;
      ReportReceiveFailure(EAGAIN);
      return false;
    }
    if (ready < 0) {
      ReportReceiveFailure(errno);
      return false;
    }
    const ssize_t n = recv(fd, piece, sizeof(piece), 0);
    // The server closed its side, which marks the end of the answer. If nothing came before, the
    // upload still succeeds with an empty response.
    if (n == 0)
      break;
    if (n < 0) {
      ReportReceiveFailure(errno);
      return false;
    }
    received.append(piece, static_cast<size_t>(n));
    // Checked after appending, so the buffer exceeds the limit by at most one piece of 512 bytes.
    if (received.size() > kMaxResponseBytes)
      return false;
  }
  *response = std::move(received);
  return true;
}

VinsoraRequest::VinsoraRequest(const std::string& event_code,
                               const ParamMap& params,
                               const std::string& app_key)
    : event_code_(event_code), app_key_(app_key), params_(params) {
  if (VinsoraClient::config().upload_channel == 1)
    uploader_ = std::make_shared<TcpUploader>();
  else
    uploader_ = std::make_shared<HttpUploader>();
}

std::shared_ptr<VinsoraRequest> VinsoraRequest::Create(
    const std::string& event_code,
    const ParamMap& params,
    const std::string& app_key) {
  // The object must belong to a shared_ptr before Run, which hands shared_from_this to the sink.
  std::shared_ptr<VinsoraRequest> request(
      new VinsoraRequest(event_code, params, app_key));
  // A failed packing still returns a request; its frame stays empty, and Run then reports failure
  // without connecting.
  request->Rebuild();
  return request;
}

bool VinsoraRequest::Rebuild() {
  for (int i = 0; i < kPackAttempts; ++i) {
    std::string frame;
    if (PackRequest(event_code_, params_, app_key_, &frame)) {
      frame_ = std::move(frame);
      return true;
    }
  }
  // Drops the previous frame after the last failed try, so Run cannot send one that Rebuild was
  // meant to replace.
  frame_.clear();
  return false;
}

bool VinsoraRequest::CheckResponse(std::string_view response) const {
  if (response.empty()) {
    // The server read the whole frame and closed: its acknowledgement.
    // Sending again would count the event twice.
    utils::LogRequest("Reponse_Empty_As_Success", *this);
    return true;
  }
  int32_t result = 0;
  if (!ParseResponse(response, &result)) {
    // The server has the whole frame; an answer this client cannot read is
    // no reason to count the event twice by sending it again.
    utils::LogRequest("Reponse_Parse_Failed_As_Success", *this);
    return true;
  }
  // A readable answer is a refusal only when its code is -1; 0 and 7 are both accepted.
  return result != -1;
}

bool VinsoraRequest::Run() {
  // Counted before the log calls, so report_count includes this attempt, even one without a frame.
  ++attempt_count_;
  bool accepted = false;
  if (frame_.empty()) {
    utils::LogRequest("Run_Request: [valid]", *this);
  } else {
    utils::LogRequest("Run_Request", *this);
    const VinsoraConfig& config = VinsoraClient::config();
    std::string response;
    if (!uploader_ || !uploader_->Upload(config.server_host, config.server_port,
                                         frame_, &response)) {
      utils::LogRequest("DoRequest_Failed", *this);
    } else {
      accepted = CheckResponse(response);
    }
  }
  // The sink's mutex is already released here, so a sink may call SetRequestVerdictSink from its
  // callback without deadlock.
  if (auto sink = CurrentRequestVerdictSink()) {
    if (accepted)
      sink->RequestSucceed(shared_from_this());
    else
      sink->RequestFailed(shared_from_this());
  }
  return accepted;
}

namespace utils {

void LogRequest(std::string_view tag,
                const VinsoraRequest& request,
                int32_t level) {
  if (ClientLogOff())
    return;
  const ParamMap& params = request.params();
  // A missing parameter is logged as empty text; find is used because the map is const and
  // operator[] would insert.
  auto param = [&](const char* key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  ClientLogEntry(level, __FILE__, "utils::LogRequest", __LINE__)
      << tag << ", event_code=" << request.event_code()
      << ", log_id=" << param("A3") << ", event_time=" << param("A34")
      << ", report_count=" << request.attempt_count();
}

}  // namespace utils

}  // namespace vinsora
