/*
 * Runs the client's side of an MCP session on top of a transport. Connect starts the transport and
 * a timer; once the transport is connected, "initialize" is sent, and its reply makes the client
 * ready for ListTools and CallTool. Each request is sent and filed in `pending_` under its id, and
 * a reply, a time-out or a close reported by the transport then completes it through the same
 * callback. Results are posted to the main looper before the delegate sees them. Timers and
 * callbacks refer to the client by weak pointer, so it has to be owned by a shared_ptr.
 */
#include "kevda/services/mcp/mcp_client.h"

#include <algorithm>
#include <utility>

#include "base/location.h"
#include "base/threading/main_looper.h"

namespace kevda::mcp {

namespace {

using base::json::JsonValue;

constexpr char kProtocolVersion[] = "2024-11-05";
constexpr char kClientName[] = "tavelin";
constexpr char kClientVersion[] = "1.0.0";

}  // namespace

// `delegate_` copies the parameter before `owner_` moves from it. Members are initialized in the
// order of their declaration, so `delegate_` must stay declared ahead of `owner_`.
MCPClient::MCPClient(std::weak_ptr<MCPClientDelegate> delegate,
                     uint64_t connect_timeout_ms,
                     uint64_t request_timeout_ms)
    : delegate_(delegate),
      owner_(std::move(delegate)),
      connect_timeout_ms_(connect_timeout_ms),
      request_timeout_ms_(request_timeout_ms) {}

// Close checks the looper, so the last reference to the client belongs on the main looper too.
MCPClient::~MCPClient() {
  Close();
}

void MCPClient::Connect(std::shared_ptr<MCPTransport> transport) {
  CHECK_ON_LOOPER(checker_, "Connect");
  if (state_ != kIdle)
    return;
  state_ = kConnecting;
  transport_ = std::move(transport);
  if (!transport_)
    return;
  // The delegate and the time-out are set before Start, so that the transport has both by the time
  // it begins to work.
  transport_->SetDelegate(weak_from_this());
  // The transport must allow for the longer of the two waits: with 3000 to connect and 10000 for a
  // request it is told 10000.
  transport_->SetLongestRequestTimeout(
      std::max(connect_timeout_ms_, request_timeout_ms_));
  transport_->Start();
  connect_timer_ = base::threading::CreateTimer(
      [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->OnClose(60000, "timeout");
      },
      FROM_HERE);
  connect_timer_->Start(connect_timeout_ms_, false);
}

void MCPClient::OnConnect() {
  CHECK_ON_LOOPER(checker_, "OnConnect");
  // The handshake is also an ordinary request with a time-out of its own. If that one runs out
  // first, the callback gets an error with code -40 and closes the session with it, instead of the
  // connect timer's 60000.
  SendInitialize([weak = weak_from_this()](JSONRPCMessage reply) {
    auto self = weak.lock();
    if (!self)
      return;
    // The handshake is answered: stopped here, in the turn the reply
    // arrives, the connect timer cannot close the session any more. An
    // expiry already due would otherwise run before the initialization
    // posted below, and close a session that is up as timed out.
    self->connect_timer_.reset();
    if (reply.error) {
      self->OnClose(reply.error->code, reply.error->message);
      return;
    }
    // Sent before OnInitialize posts its work, so the notification goes to the transport ahead of
    // any request the delegate makes from OnInitialized.
    self->Notify("notifications/initialized", std::nullopt);
    self->OnInitialize(std::move(reply));
  });
}

void MCPClient::OnMessage(JSONRPCMessage message) {
  CHECK_ON_LOOPER(checker_, "OnMessage");
  pending_.Dispatch(std::move(message), [this](const JSONRPCMessage& answer) {
    // Close drops the transport, so it is tested for each answer.
    if (transport_)
      transport_->Send(answer);
  });
}

void MCPClient::OnClose(int64_t code, std::string reason) {
  base::threading::PostToMainLooper(
      FROM_HERE, weak_from_this(),
      [code, reason = std::move(reason)](MCPClient* self) {
        // The strong reference keeps the delegate alive through the callbacks below. After the
        // client's own Close `delegate_` is empty and the close goes unreported.
        auto delegate = self->delegate_.lock();
        // Closing is reported once: both handshake timers may end up here.
        if (!delegate || self->state_ == kClosed)
          return;
        // The state, code and reason are set before any callback runs, so a request made from here
        // on fails through FailOnClosed with this close instead of being sent.
        self->state_ = kClosed;
        self->close_code_ = code;
        self->close_reason_ = reason;
        self->connect_timer_.reset();
        // Nothing can answer them now: each fails with the close rather
        // than with its time-out much later.
        for (auto& [id, entry] : self->pending_.TakeAll()) {
          (void)id;
          entry.timer.reset();
          entry.message.error = JSONRPCError{code, reason, std::nullopt};
          // The callbacks of tool requests only post their results, so OnClosed below still
          // reaches the delegate before them. The callback of a pending handshake calls OnClose
          // again, which finds the state closed and does nothing.
          entry.callback(std::move(entry.message));
        }
        delegate->OnClosed(self, code, reason);
      });
}

void MCPClient::ListTools() {
  CHECK_ON_LOOPER(checker_, "ListTools");
  if (state_ == kClosed) {
    FailOnClosed("tools/list");
    return;
  }
  if (state_ != kInitialized)
    return;
  // The callback is stored in `pending_`, which the client owns; a strong pointer in it would keep
  // the client alive for as long as the request waits.
  SendListTools([weak = weak_from_this()](JSONRPCMessage reply) {
    if (auto self = weak.lock())
      self->OnListTools(std::move(reply));
  });
}

void MCPClient::CallTool(const std::string& name, const JsonValue& arguments) {
  CHECK_ON_LOOPER(checker_, "CallTool");
  if (state_ == kClosed) {
    FailOnClosed("tools/call");
    return;
  }
  if (state_ != kInitialized)
    return;
  SendCallTool(name, arguments,
               [weak = weak_from_this()](JSONRPCMessage reply) {
                 if (auto self = weak.lock())
                   self->OnCallTool(std::move(reply));
               });
}

void MCPClient::Close() {
  CHECK_ON_LOOPER(checker_, "Close");
  // A close already reported keeps its reason.
  if (state_ != kClosed) {
    close_code_ = kMcpErrorClosedByClient;
    close_reason_ = kMcpClosedByClient;
  }
  state_ = kClosed;
  connect_timer_.reset();
  // Dropped before the transport is closed, so a close the transport may report in turn finds no
  // delegate. Results already posted but not yet delivered are lost in the same way.
  delegate_.reset();
  // The entries go without their callbacks being run, unlike in OnClose.
  pending_.TakeAll().clear();
  // Close may run twice, once by the caller and once from the destructor; the second time there is
  // no transport left.
  if (transport_) {
    transport_->Close();
    transport_.reset();
  }
}

// Empty before Connect and after Close. A close reported by the transport leaves `transport_` in
// place, so the URL is still there for listings that fail afterwards.
std::string MCPClient::GetUrl() const {
  return transport_ ? transport_->GetUrl() : "";
}

void MCPClient::Request(JSONRPCMessage message,
                        std::function<void(JSONRPCMessage)> callback) {
  if (!transport_)
    return;
  // Sent before the message is moved into `pending_` below. The entry keeps the request so that a
  // failure can hand it back with its method.
  transport_->Send(message);
  // The requests built in this class all carry an integer id, counted from 0, so -1 does not
  // collide with them.
  const int64_t id = message.IdAsInt64().value_or(-1);
  auto timer = base::threading::CreateTimer(
      [weak = weak_from_this(), id] {
        if (auto self = weak.lock())
          self->OnRequestTimeout(id);
      },
      FROM_HERE);
  timer->Start(request_timeout_ms_, false);
  pending_.Add(id, PendingRequest{std::move(message), std::move(callback),
                                  std::move(timer)});
}

// The message has no id, so nothing is filed in `pending_` and no timer runs for it.
void MCPClient::Notify(std::string method, std::optional<JsonValue> params) {
  if (!transport_)
    return;
  JSONRPCMessage message;
  message.method = std::move(method);
  message.params = std::move(params);
  transport_->Send(message);
}

void MCPClient::SendInitialize(std::function<void(JSONRPCMessage)> callback) {
  JsonValue client_info;
  client_info.SetJsonObject("name", JsonValue(kClientName));
  client_info.SetJsonObject("version", JsonValue(kClientVersion));
  JsonValue params;
  params.SetJsonObject("protocolVersion", JsonValue(kProtocolVersion));
  // An empty object: the client announces no optional capabilities.
  params.SetJsonObject("capabilities", JsonValue(base::json::kJsonObject));
  params.SetJsonObject("clientInfo", std::move(client_info));
  JSONRPCMessage message;
  // One counter serves all three kinds of request, which keeps their ids distinct while they are
  // pending together. The first handshake takes 0.
  message.id = JSONRPCMessage::Id(std::in_place_index<0>, next_request_id_++);
  message.method = "initialize";
  message.params = std::move(params);
  Request(std::move(message), std::move(callback));
}

void MCPClient::SendListTools(std::function<void(JSONRPCMessage)> callback) {
  JSONRPCMessage message;
  message.id = JSONRPCMessage::Id(std::in_place_index<0>, next_request_id_++);
  message.method = "tools/list";
  Request(std::move(message), std::move(callback));
}

void MCPClient::SendCallTool(const std::string& name,
                             const JsonValue& arguments,
                             std::function<void(JSONRPCMessage)> callback) {
  JsonValue params;
  params.SetJsonObject("name", JsonValue(name));
  params.SetJsonObject("arguments", arguments);
  JSONRPCMessage message;
  message.id = JSONRPCMessage::Id(std::in_place_index<0>, next_request_id_++);
  message.method = "tools/call";
  message.params = std::move(params);
  Request(std::move(message), std::move(callback));
}

void MCPClient::OnInitialize(JSONRPCMessage reply) {
  base::threading::PostToMainLooper(
      FROM_HERE, weak_from_this(),
      [reply = std::move(reply)](MCPClient* self) mutable {
        auto delegate = self->delegate_.lock();
        // Closed is final: a reply that comes after the close was reported
        // does not revive the client.
        if (!delegate || self->state_ == kClosed)
          return;
        InitializeResult result = ParseInitializeResult(std::move(reply));
        self->state_ = kInitialized;
        self->connect_timer_.reset();
        // Kept for later: each tool listing is parsed with the server's name.
        self->server_name_ = std::move(result.server_name);
        delegate->OnInitialized(self);
      });
}

void MCPClient::OnListTools(JSONRPCMessage reply) {
  base::threading::PostToMainLooper(
      FROM_HERE, weak_from_this(),
      [reply = std::move(reply)](MCPClient* self) mutable {
        // Unlike in OnInitialize the state is not tested: a request failed by a close arrives here
        // with the state already closed, and its result must still be delivered.
        if (auto delegate = self->delegate_.lock()) {
          delegate->OnListToolsResult(
              self, ParseListToolsResult(std::move(reply), self->GetUrl(),
                                         self->server_name_));
        }
      });
}

void MCPClient::OnCallTool(JSONRPCMessage reply) {
  base::threading::PostToMainLooper(
      FROM_HERE, weak_from_this(),
      [reply = std::move(reply)](MCPClient* self) mutable {
        // Successes and failures both take this path. A failed call arrives as its own request
        // with `error` filled in, so the parsed result still names "tools/call".
        if (auto delegate = self->delegate_.lock())
          delegate->OnCallToolResult(self,
                                     ParseCallToolResult(std::move(reply)));
      });
}

void MCPClient::FailOnClosed(const char* method) {
  JSONRPCMessage failed;
  // Set so that the failure names its request as a timed-out one would; there is no id, since
  // nothing was sent.
  failed.method = method;
  failed.error = JSONRPCError{close_code_, close_reason_, std::nullopt};
  // Worked out before `failed` is moved into the task below.
  const bool listing = failed.method == "tools/list";
  // Posted, as a reply would be: the caller's own call returns first.
  base::threading::PostToMainLooper(
      FROM_HERE, weak_from_this(),
      [failed = std::move(failed), listing](MCPClient* self) mutable {
        auto owner = self->owner_.lock();
        if (!owner)
          return;
        if (listing) {
          owner->OnListToolsResult(
              self, ParseListToolsResult(std::move(failed), self->GetUrl(),
                                         self->server_name_));
        } else {
          owner->OnCallToolResult(self, ParseCallToolResult(std::move(failed)));
        }
      });
}

void MCPClient::OnRequestTimeout(int64_t id) {
  // Taking the entry out decides the outcome: a reply that comes later finds no request under this
  // id, and if the reply came first there is nothing to take here.
  std::optional<PendingRequest> entry = pending_.Take(id);
  if (!entry)
    return;
  entry->message.error = JSONRPCError{-40, "timeout", std::nullopt};
  entry->callback(std::move(entry->message));
}

}  // namespace kevda::mcp
