#include "kevda/services/mcp/mcp_sse_client_transport.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/sse/sse_client.h"
#include "base/threading/looper.h"
#include "kevda/services/mcp/mcp_endpoint.h"
#include "kevda/services/sse/sse_request.h"

namespace kevda::mcp {

namespace {

// What the stream's parser makes of one event: its bytes, or for a message
// past the bound only what is needed to fail the call it answers.
struct StreamData {
  std::vector<uint8_t> bytes;
  bool too_large = false;
  bool names_method = false;
  std::optional<int64_t> id;
};

// A cursor over JSON text that steps over values without building them.
class JsonScan {
 public:
  JsonScan(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

  bool done() const { return at_ >= end_; }
  char peek() const { return done() ? '\0' : static_cast<char>(*at_); }
  bool Take(char c) {
    SkipSpace();
    if (peek() != c)
      return false;
    ++at_;
    return true;
  }
  void SkipSpace() {
    while (!done() &&
           (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
      ++at_;
  }
  // At an opening quote: the string's raw text, escapes left as they are.
  std::optional<std::string> String() {
    if (!Take('"'))
      return std::nullopt;
    std::string text;
    while (!done() && *at_ != '"') {
      if (*at_ == '\\' && at_ + 1 < end_)
        text.push_back(static_cast<char>(*at_++));
      text.push_back(static_cast<char>(*at_++));
    }
    if (done())
      return std::nullopt;
    ++at_;
    return text;
  }
  std::optional<int64_t> Integer() {
    SkipSpace();
    std::string digits;
    if (peek() == '-')
      digits.push_back(static_cast<char>(*at_++));
    while (!done() && *at_ >= '0' && *at_ <= '9' && digits.size() < 20)
      digits.push_back(static_cast<char>(*at_++));
    if (digits.empty() || digits == "-")
      return std::nullopt;
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno != 0)
      return std::nullopt;
    return value;
  }
  // Steps over one value of any kind.
  bool SkipValue() {
    SkipSpace();
    int depth = 0;
    while (!done()) {
      const char c = peek();
      if (c == '"') {
        if (!String())
          return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at_;
      } else if (c == '}' || c == ']') {
        if (depth == 0)
          return true;
        --depth;
        ++at_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++at_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']'))
        return true;
    }
    return depth == 0;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// The top-level "id" and whether a "method" member is there, read from a
// message too large to parse.
void PeekMessage(const std::vector<uint8_t>& bytes, StreamData* out) {
  JsonScan scan(bytes.data(), bytes.size());
  if (!scan.Take('{'))
    return;
  if (scan.Take('}'))
    return;
  do {
    std::optional<std::string> key = scan.String();
    if (!key || !scan.Take(':'))
      return;
    if (*key == "method") {
      out->names_method = true;
    } else if (*key == "id") {
      scan.SkipSpace();
      if (scan.peek() == '"') {
        std::optional<std::string> text = scan.String();
        if (text && !text->empty() &&
            text->find_first_not_of("0123456789") == std::string::npos &&
            text->size() < 19) {
          out->id = std::strtoll(text->c_str(), nullptr, 10);
        }
        continue;
      }
      out->id = scan.Integer();
      continue;
    }
    if (!scan.SkipValue())
      return;
  } while (scan.Take(','));
}

// The first line of a refused post's body, bounded; empty without one.
std::string RefusalLine(const base::net::ByteBuffer& body) {
  if (!body)
    return "";
  std::string line;
  for (uint8_t byte : *body) {
    if (byte == '\n' || byte == '\r' || line.size() >= kMcpRefusalLineBytes)
      break;
    line.push_back(static_cast<char>(byte));
  }
  return line;
}

}  // namespace

MCPSSEClientTransport::MCPSSEClientTransport(std::string sse_url)
    : sse_url_(std::move(sse_url)), token_(base::CancellationToken::Create()) {}

MCPSSEClientTransport::~MCPSSEClientTransport() {
  Close();
  // Destroying a client waits for a completion running on the IO looper,
  // which takes the clients lock; so the clients go outside it.
  decltype(clients_) clients;
  {
    std::lock_guard lock(clients_lock_);
    clients.swap(clients_);
  }
  clients.clear();
  std::lock_guard lock(retired_->lock);
  retired_->clients.clear();
}

void MCPSSEClientTransport::SetDelegate(
    std::weak_ptr<MCPTransportDelegate> delegate) {
  delegate_ = std::move(delegate);
}

std::shared_ptr<MCPTransportDelegate> MCPSSEClientTransport::LockDelegate()
    const {
  return delegate_.lock();
}

void MCPSSEClientTransport::Start() {
  // Only what the protocol needs: the common API headers would tell a
  // third-party server who this installation is.
  // The stream carries the replies: while a call waits, silence on it is
  // the call's to judge. Its own bound counts only before and after that.
  const int64_t read_timeout_ms =
      sse::SSERequestDefaultConfig::GetInstance()->read_timeout_ms() +
      static_cast<int64_t>(longest_request_ms_);
  // One message is one data line; twice the bound lets a reply past it be
  // read, so that it fails its own call rather than the stream.
  const size_t parser_bytes = 2 * max_message_bytes_;
  auto request = sse::SSERequestBuilder(sse_url_, sse::SSERequest::kGet)
                     .SetHttpsOnly(false)
                     .SetCommonHeaders(false)
                     .SetReadTimeout(read_timeout_ms)
                     .SetParserLimits(parser_bytes, parser_bytes)
                     .AddHeaders({{"Accept", "text/event-stream"}})
                     .Build();
  sse::SSEMessageParser parser = [max = max_message_bytes_](
                                     int64_t, const std::string&,
                                     const std::vector<uint8_t>& data) {
    auto parsed = std::make_shared<StreamData>();
    if (data.size() > max) {
      parsed->too_large = true;
      PeekMessage(data, parsed.get());
    } else {
      parsed->bytes = data;
    }
    return std::static_pointer_cast<void>(parsed);
  };
  scope_.SendRequest(std::move(request), this, std::move(parser), token_);
}

void MCPSSEClientTransport::OnEvent(sse::SSERequest* request,
                                    int64_t error_code,
                                    const std::string& event,
                                    sse::SSEData& data) {
  (void)request;
  auto delegate = LockDelegate();
  if (!delegate)
    return;
  // A response that is no event stream comes as this one event right
  // before the completion, which reports its status; reporting the event
  // too would close the client with a code that hides the status.
  if (error_code == base::net::kSSEErrorNotEventStream)
    return;
  if (error_code != 0) {
    delegate->OnClose(error_code, "parse sse protocol failed");
    return;
  }
  if (!data) {
    delegate->OnClose(-50, "parse sse protocol failed");
    return;
  }
  const auto& parsed = *std::static_pointer_cast<StreamData>(data);
  if (parsed.too_large) {
    KLOG(1) << "[mcp transport] a " << event << " event past "
            << max_message_bytes_ << " bytes";
    // A reply fails its own call; anything else past the bound is dropped,
    // and a reply without a readable number leaves its call to its
    // time-out.
    if (event == "message" && parsed.id && !parsed.names_method) {
      JSONRPCMessage failed;
      failed.id = JSONRPCMessage::Id(std::in_place_index<0>, *parsed.id);
      failed.error = JSONRPCError{kMcpErrorMessageTooLarge, kMcpMessageTooLarge,
                                  std::nullopt};
      delegate->OnMessage(std::move(failed));
    }
    return;
  }
  const auto& bytes = parsed.bytes;
  const std::string text(bytes.begin(), bytes.end());
  if (event == "endpoint") {
    std::optional<std::string> resolved = ResolveMcpEndpoint(sse_url_, text);
    if (!endpoint_.empty()) {
      // One endpoint a session: each new one would start the handshake over
      // with posts still open to the last, and a server sending them without
      // end would have the client open sockets without end.
      if (resolved == endpoint_)
        return;
      KLOG(1) << "[mcp transport] the endpoint changed within the session";
      EndSession(delegate, kMcpCloseProtocolError, kMcpEndpointChanged);
      return;
    }
    if (!resolved) {
      KLOG(1) << "[mcp transport] endpoint refused: not of the origin of "
              << sse_url_;
      return;
    }
    endpoint_ = std::move(*resolved);
    delegate->OnConnect();
  } else if (event == "message") {
    std::optional<JSONRPCMessage> message = JSONRPCMessage::Parse(text);
    if (message)
      delegate->OnMessage(std::move(*message));
    else
      delegate->OnClose(-50, "parse json failed");
  }
}

void MCPSSEClientTransport::OnEvents(sse::SSERequest* request,
                                     std::vector<sse::SSEParsedEvent>& events) {
  // The stream's event frequency is 0: events never come in batches.
  (void)request, (void)events;
}

void MCPSSEClientTransport::OnComplete(
    sse::SSERequest* request,
    std::unique_ptr<sse::SSEResponse> response) {
  (void)request;
  if (auto delegate = LockDelegate()) {
    const int32_t status = response ? response->GetStatusCode() : -1;
    delegate->OnClose(status == 200 ? 0 : status, "sse disconnected");
  }
}

void MCPSSEClientTransport::Send(const JSONRPCMessage& message) {
  auto delegate = LockDelegate();
  if (!delegate)
    return;
  if (endpoint_.empty()) {
    delegate->OnClose(kMcpCloseNotConnected, "not connected");
    return;
  }
  if (waiting_.size() >= kMcpPostsWaiting) {
    KLOG(1) << "[mcp transport] " << waiting_.size()
            << " messages wait for a post; closing";
    EndSession(delegate, kMcpCloseNotConnected, kMcpTooManyWaiting);
    return;
  }
  // Only a request of the client's own is failed by a refusal: an answer
  // to the server carries the server's number, which may equal a call's.
  std::optional<int64_t> request_id;
  if (message.method)
    request_id = message.IdAsInt64();
  waiting_.push_back(Outgoing{message.Serialize(), request_id});
  PostWaiting();
}

void MCPSSEClientTransport::PostWaiting() {
  while (!waiting_.empty()) {
    auto delegate = LockDelegate();
    if (!delegate)
      return;
    {
      std::lock_guard lock(clients_lock_);
      if (clients_.size() >= kMcpPostsInFlight)
        return;
    }
    Outgoing message = std::move(waiting_.front());
    waiting_.pop_front();
    StartPost(delegate, std::move(message));
  }
}

void MCPSSEClientTransport::StartPost(
    const std::shared_ptr<MCPTransportDelegate>& delegate,
    Outgoing message) {
  auto request = base::net::CreateHttpRequest(
      endpoint_, base::net::HttpMethod::kPost, true);
  auto client = base::net::CreateHttpClient(
      base::threading::LooperThread::IOLooper(), this, nullptr);
  if (!request || !client) {
    KLOG(1) << "[mcp transport] cannot post to the endpoint";
    delegate->OnClose(kMcpCloseNotConnected, "not connected");
    return;
  }
  request->SetHttpsOnly(false);
  request->SetMaxBodySize(kMcpPostBodyLimit);
  request->AddHeader("Content-Type", "application/json");
  request->SetBody(std::move(message.body));
  base::net::HttpClient* key = client.get();
  {
    // Entered before it starts, under the lock its completion takes, so
    // that the completion always finds it.
    std::lock_guard lock(clients_lock_);
    auto& slot = clients_[key];
    slot = Post{std::move(client), message.request_id};
    if (slot.client->Execute(std::move(request)))
      return;
    clients_.erase(key);
  }
  KLOG(1) << "[mcp transport] post refused";
  delegate->OnClose(kMcpCloseNotConnected, "not connected");
}

void MCPSSEClientTransport::EndSession(
    const std::shared_ptr<MCPTransportDelegate>& delegate,
    int64_t code,
    const std::string& reason) {
  Close();
  delegate->OnClose(code, reason);
}

void MCPSSEClientTransport::OnComplete(base::net::HttpClient* client,
                                       base::net::HttpResponse* response) {
  // IO looper. Nothing here takes the delegate: holding it on this thread
  // could make this the place where the client, and with it this transport,
  // is destroyed, inside the completion of a client the transport owns.
  const int32_t status = response->GetStatusCode();
  std::string refusal;
  // Only an HTTP answer has a text of the server's: a failure without one
  // may hold part of a body that was cut off.
  if (status >= 100 && (status < 200 || status > 299))
    refusal = RefusalLine(response->TakeBody());
  std::optional<int64_t> request_id;
  std::lock_guard lock(clients_lock_);
  auto found = clients_.find(client);
  if (found != clients_.end()) {
    request_id = found->second.request_id;
    {
      std::lock_guard retired_lock(retired_->lock);
      retired_->clients.push_back(std::move(found->second.client));
    }
    clients_.erase(found);
    if (auto io = base::threading::LooperThread::IOLooper()) {
      io->PostTask(FROM_HERE, [retired = std::weak_ptr<Retired>(retired_)] {
        if (auto held = retired.lock()) {
          // Under the lock, so that a transport being destroyed waits for
          // these to go.
          std::lock_guard lock(held->lock);
          held->clients.clear();
        }
      });
    }
  }
  // The post is free now: the main looper reports a refusal and starts the
  // next waiting message.
  if (auto main = base::threading::LooperThread::MainLooper()) {
    main->PostTask(FROM_HERE, [weak = weak_from_this(), status, request_id,
                               refusal = std::move(refusal)]() mutable {
      if (auto self = weak.lock())
        self->OnPostDone(status, request_id, std::move(refusal));
    });
  }
}

void MCPSSEClientTransport::OnPostDone(int32_t status,
                                       std::optional<int64_t> request_id,
                                       std::string refusal) {
  if (status < 200 || status > 299) {
    KLOG(1) << "[mcp transport] a post refused with " << status;
    auto delegate = LockDelegate();
    if (delegate && request_id) {
      // As if the server had answered the request with the error: the call
      // fails, the others and the stream go on.
      JSONRPCMessage failed;
      failed.id = JSONRPCMessage::Id(std::in_place_index<0>, *request_id);
      failed.error = JSONRPCError{
          status, refusal.empty() ? kMcpPostFailed : std::move(refusal),
          std::nullopt};
      delegate->OnMessage(std::move(failed));
    }
  }
  PostWaiting();
}

void MCPSSEClientTransport::Close() {
  SetDelegate({});
  waiting_.clear();
  if (token_) {
    token_->Cancel();
    token_.reset();
  }
}

}  // namespace kevda::mcp
