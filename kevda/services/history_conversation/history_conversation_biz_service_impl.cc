/*
 * Sends history clears to the server one at a time and makes each accepted clear end in one answer
 * to its caller: the reply or the time-out, whichever comes first. ClearConversation stores the
 * request and the callback, starts the limit timer, then lets HistoryConversationClearRequest
 * build the JSON, compress it if large enough and post it. A set clear_request_ is what marks the
 * service busy, so both endings reset it before they call back. The reply and timer handlers hold
 * weak pointers and compare the request they were made for with the stored one. Sign-in and
 * sign-out take a separate path, from the account service straight to the listeners.
 */
#include "kevda/services/history_conversation/history_conversation_biz_service_impl.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/util/domain/static_domains.h"
#include "util/crypto/gzip.h"

namespace kevda {

namespace {

constexpr char kClearPath[] =
    "api/user/agent/conversation/v1/batchHistoryConversationClear";
constexpr char kThresholdKey[] = "hc_compress_threshold_size";

}  // namespace

void RegisterHistoryConversationServices() {
  RegisterService<HistoryConversationBizService,
                  HistoryConversationBizServiceImpl>();
}

// `body` and `compressed` always agree on return: the flag is true only when `body` holds the
// compressor's output, and Request sets its encoding header from it.
void GenerateHistoryClearBody(const std::string& content,
                              int64_t threshold,
                              std::string& body,
                              bool& compressed) {
  compressed = false;
  const auto size = static_cast<int32_t>(content.size());
  KLOG(6) << "History Conversation config threshold_size : " << threshold
          << ", content size : " << size;
  // The threshold itself already compresses: with 10240, a text of 10239 bytes goes plain and one
  // of 10240 goes to gzip. Zero or a negative threshold switches compression off for every size.
  if (threshold <= 0 || size < threshold) {
    body = content;
    return;
  }
  std::unique_ptr<util::stringhelp::StringCompressor> gzip =
      util::stringhelp::CreateStringGzipCompressor();
  compressed = gzip && gzip->Compress(content, &body);
  // A failed attempt still sends the clear. The plain text replaces whatever the compressor may
  // have left in `body`.
  if (!compressed)
    body = content;
}

// Both levels must agree: an envelope code of 0 under HTTP status 500 is a failure, and so is code
// 401 under status 200.
history_conversation::CommonResponse ReadHistoryClearReply(
    const cgi::HttpResponse& reply) {
  history_conversation::CommonResponse response;
  response.code = static_cast<int32_t>(reply.code);
  response.message = reply.message;
  // Decided on the code as sent: narrowed first, 4294967296 would read as
  // 0, a success.
  response.success =
      (reply.code == 0 || reply.code == 200) && reply.status_code == 200;
  return response;
}

void HistoryConversationClearRequest::GenerateRequestBody(
    const std::string& content,
    std::string& body,
    bool& compressed) {
  // The built-in 10240 stands when there is no network config service, so a clear can go out
  // without one.
  int64_t threshold = kHistoryClearDefaultCompressThreshold;
  if (NetworkConfigService* config = QueryNetworkConfigService())
    threshold = config->GetInt64(kThresholdKey, threshold);
  GenerateHistoryClearBody(content, threshold, body, compressed);
}

// Keeps nothing in the object: the callback travels inside the reply handler, so the handler needs
// neither this request nor `req` to be alive when the reply comes.
void HistoryConversationClearRequest::Request(
    const history_conversation::DeleteReq& req,
    cgi::HttpRequestScope& scope,
    HistoryConversationBizService::ClearCallback callback) {
  base::json::JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("project_id", base::json::JsonValue(req.project_id));
  // Created as an array up front so that an empty id list is still sent as an empty array and not
  // left out.
  base::json::JsonValue ids(base::json::kJsonArray);
  for (const std::string& id : req.cid_list)
    ids.AddaJsonObject(base::json::JsonValue(id));
  json.SetJsonObject("cid_list", std::move(ids));
  // Goes out as the enum's number, for example 2 for kDeleteAllExceptListed, so renumbering the
  // enum changes what the server is told.
  json.SetJsonObject("operate_type",
                     base::json::JsonValue(static_cast<int>(req.operate_type)));
  json.SetJsonObject(
      "clear_timestamp",
      base::json::JsonValue(static_cast<long long>(req.clear_timestamp)));
  const std::string text = json.ToStyledString();
  KLOG(6) << "HC"
          << " History Conversation clear list json_data : " << text;
  std::string body;
  bool compressed = false;
  GenerateRequestBody(text, body, compressed);
  const std::string url = MakeCgiCommonUrlPath(kClearPath);
  KLOG(6) << "HC"
          << " History Conversation clear list url: " << url
          << ", compressed : " << (compressed ? "1" : "0")
          << ", raw size: " << text.size()
          << ", compress size : " << body.size();
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, body);
  // Added only for a body that really is gzip; a plain body under this header could not be
  // decoded.
  if (compressed)
    builder.AddHeader("Content-Encoding", "gzip");
  scope.SendRequest(
      builder.Build(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        if (!callback)
          return;
        // Lives on the stack of this handler, which is why the callback may use the pointer only
        // until it returns.
        history_conversation::CommonResponse response =
            ReadHistoryClearReply(reply);
        callback(&response);
      },
      nullptr);
}

// Registers a raw `this` with the account service, which OnUnInit takes back. If there is no
// account service at this moment, sign-in and sign-out are not relayed, as no later step registers
// again.
HistoryConversationBizServiceImpl::HistoryConversationBizServiceImpl()
    : http_request_scope_(cgi::MakeHttpRequestScope()) {
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
}

HistoryConversationBizServiceImpl::~HistoryConversationBizServiceImpl() =
    default;

void HistoryConversationBizServiceImpl::OnInit() {}

void HistoryConversationBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  // Undoes the constructor's registration, so the account service holds no pointer to this object
  // after shut-down.
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  busy_timer_.reset();
}

void HistoryConversationBizServiceImpl::ClearConversation(
    history_conversation::OperationType type,
    int64_t clear_timestamp,
    const std::string& project_id,
    std::vector<std::string> conversation_ids,
    ClearCallback callback) {
  CHECK_ON_LOOPER(checker_, "ClearConversation");
  // Refuses instead of queueing. The refusal runs inside this call, before it returns, so a caller
  // must be ready for its callback at once.
  if (clear_request_) {
    KLOG(1) << "HC"
            << " is delete conversation";
    // The caller still hears that its clear was not made.
    if (callback) {
      history_conversation::CommonResponse refused;
      refused.success = false;
      refused.code = -1;
      refused.message = "is delete conversation";
      callback(&refused);
    }
    return;
  }
  history_conversation::DeleteReq req;
  req.operate_type = type;
  req.clear_timestamp = clear_timestamp;
  req.project_id = project_id;
  req.cid_list = std::move(conversation_ids);
  std::shared_ptr<HistoryConversationClearRequest> request =
      std::make_shared<HistoryConversationClearRequest>();
  // From here on the service is busy. This is the lasting owner of the request, so once it is
  // reset the weak pointers below expire and a late handler can tell that its clear is over.
  clear_request_ = request;
  // Held here rather than in the reply so that whichever comes first, the
  // reply or the limit, answers the caller, and only once.
  clear_callback_ = std::move(callback);
  // A request that never gets its reply would keep the service busy, and its
  // caller waiting, for ever: the limit ends both.
  std::weak_ptr<HistoryConversationBizServiceImpl> weak = weak_from_this();
  std::weak_ptr<HistoryConversationClearRequest> weak_request = request;
  busy_timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak, weak_request] {
        std::shared_ptr<HistoryConversationBizServiceImpl> self = weak.lock();
        // A timer of an earlier clear must not end a newer one: its own request has expired or
        // differs from the stored one.
        if (!self || self->clear_request_ != weak_request.lock())
          return;
        KLOG(3) << "HC"
                << " clear unanswered after " << self->busy_limit_ms_
                << " ms, taking new clears again";
        ClearCallback callback = std::move(self->clear_callback_);
        // The timer is running this task: it is left to end on its own.
        self->clear_request_.reset();
        self->clear_callback_ = nullptr;
        if (callback) {
          history_conversation::CommonResponse timed_out;
          timed_out.success = false;
          timed_out.code = kHistoryClearTimedOutCode;
          timed_out.message = kHistoryClearTimedOutMessage;
          callback(&timed_out);
        }
      },
      FROM_HERE);
  // Started before the request is sent, so that EndBusy finds the timer to stop however early the
  // reply comes.
  busy_timer_->Start(busy_limit_ms_, false);
  request->Request(req, *http_request_scope_,
                   [weak, weak_request](
                       const history_conversation::CommonResponse* response) {
                     std::shared_ptr<HistoryConversationBizServiceImpl> self =
                         weak.lock();
                     if (!self)
                       return;
                     // A reply after the limit was answered belongs to no
                     // caller any more.
                     std::shared_ptr<HistoryConversationClearRequest> own =
                         weak_request.lock();
                     if (!own || self->clear_request_ != own)
                       return;
                     // Taken out first because EndBusy empties clear_callback_. Calling it only
                     // after EndBusy means the caller may start its next clear from inside the
                     // callback without being refused.
                     ClearCallback callback = std::move(self->clear_callback_);
                     self->EndBusy();
                     if (callback)
                       callback(response);
                   });
}

// Returns the service to idle after a reply. It drops the stored callback without calling it, so
// whoever calls this must have moved it out before.
void HistoryConversationBizServiceImpl::EndBusy() {
  clear_request_.reset();
  clear_callback_ = nullptr;
  if (busy_timer_) {
    busy_timer_->Stop();
    busy_timer_.reset();
  }
}

void HistoryConversationBizServiceImpl::AddHistoryConversationBizListener(
    HistoryConversationBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddHistoryConversationBizListener");
  // The set makes adding the same listener twice count once: it hears each event once, and a
  // single removal is enough.
  listeners_.insert(listener);
}

void HistoryConversationBizServiceImpl::RemoveHistoryConversationBizListener(
    HistoryConversationBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveHistoryConversationBizListener");
  listeners_.erase(listener);
}

void HistoryConversationBizServiceImpl::OnLoginSucceeded(
    const AccountInfo& /*info*/) {
  CHECK_ON_LOOPER(checker_, "OnLoginSucceeded");
  // Listeners are told in the set's pointer order, not in the order they were added, and learn
  // only that a sign-in happened, not whose.
  for (HistoryConversationBizListener* listener : listeners_)
    listener->OnLoginSucceeded();
}

void HistoryConversationBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(checker_, "OnLogout");
  for (HistoryConversationBizListener* listener : listeners_)
    listener->OnLogout();
}

}  // namespace kevda
