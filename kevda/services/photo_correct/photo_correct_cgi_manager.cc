/*
 * Turns each evaluation request into a JSON body, sends it through the caller's request scope and
 * parses the reply into a record on the stack, whose address goes to the callback. Both requests
 * share one sending helper and one parser for the common part; the fetch also reads its data, but
 * only after a success. The reply handlers capture just the callback, so they do not depend on the
 * manager staying alive. The manager itself sits in a global cell guarded by a spin flag, which
 * both creation and release must hold.
 */
#include "kevda/services/photo_correct/photo_correct_cgi_manager.h"

#include <atomic>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/json_integer.h"
#include "kevda/util/json_string.h"
#include "kevda/util/photo_address_for_log.h"

namespace kevda {

namespace {

constexpr char kCreatePath[] =
    "api/user/agent/conversation/message/createHomeworkEvaluation";
constexpr char kGetPath[] =
    "api/user/agent/conversation/message/getHomeworkEvaluation";
// Half a minute, applied to both requests by Send.
constexpr int64_t kRequestTimeoutMs = 30000;
// Compared with two different values below: the HTTP status of the reply and the code inside its
// body.
constexpr int32_t kHttpOk = 200;

// The cell holds a heap-allocated shared pointer to the one manager.
base::ScopeSingletonContext g_manager_cell;

// Empties the cell under the flag but deletes after giving the flag back, so the manager's
// destructor never runs while another thread spins. Only the cell's own reference goes: a caller
// still holding the shared pointer keeps the manager alive.
void ReleaseManager(base::ScopeSingletonContext* cell) {
  while (cell->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  auto* held = static_cast<std::shared_ptr<PhotoCorrectCGIManager>*>(
      std::atomic_ref<void*>(cell->instance)
          .exchange(nullptr, std::memory_order_acq_rel));
  cell->flag.store(0, std::memory_order_release);
  delete held;
}

// `logged_body` is the body as the log may show it.
void Send(cgi::HttpRequestScope& scope,
          const char* name,
          const char* path,
          const base::json::JsonValue& body,
          const base::json::JsonValue& logged_body,
          cgi::HttpRequestScope::Callback on_reply) {
  const std::string url = MakeCgiCommonUrlPath(path);
  KLOG(6) << "Photo Correct " << name << " url: " << url;
  const std::string text = body.ToStyledString();
  // Only the logged variant of the body may be written here; the text that is sent can hold a
  // photo address.
  KLOG(6) << "Photo Correct " << name
          << " req_body: " << logged_body.ToStyledString();
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, text);
  builder.SetTimeout(kRequestTimeoutMs);
  scope.SendRequest(builder.Build(), std::move(on_reply), nullptr);
}

}  // namespace

// The record should come in fresh, because a status other than 200 leaves biz_code as it was.
// Status 200 with code 7 gives biz_code 7 and success false; status 500 gives success false and
// biz_code still 0.
void ParsePhotoCorrectCommon(const cgi::HttpResponse& reply,
                             PhotoCorrectCommonCgiResult& result) {
  result.status_code = reply.status_code;
  if (reply.status_code == kHttpOk) {
    result.biz_code = static_cast<int32_t>(reply.code);
    result.msg = reply.message;
    // Decided on the code as sent: narrowed first, 4294967296 would read
    // as 0, a success.
    result.success = reply.code == 0 || reply.code == kHttpOk;
  } else {
    result.success = false;
    result.msg = "http error";
  }
  KLOG(6) << "Photo Correct Cgi common parse response, trace_id: "
          << reply.trace_id << ", status_code: " << result.status_code
          << ", biz_code: " << result.biz_code << ", msg: " << result.msg;
}

void ParseEvaluationData(const base::json::JsonValue& data,
                         GetEvaluationCgiResult& result) {
  if (!data.IsObject())
    return;
  // Read before the evaluation is looked at, so a reply holding only a status still delivers it,
  // with title and value left empty.
  TryGetJsonInteger(data["status"], result.status);
  const base::json::JsonValue& evaluation = data["evaluation"];
  if (!evaluation.IsObject())
    return;
  const base::json::JsonValue& performance = evaluation["performance"];
  if (!performance.IsObject())
    return;
  TryGetJsonString(performance["title"], result.title);
  TryGetJsonString(performance["value"], result.value);
}

// Creates the manager on first use. The flag is not reentrant: the manager's constructor runs
// while it is held and must not call this method, or the thread would spin forever.
std::shared_ptr<PhotoCorrectCGIManager> PhotoCorrectCGIManager::GetInstance() {
  base::ScopeSingletonContext* cell = &g_manager_cell;
  while (cell->flag.exchange(1, std::memory_order_acquire) != 0) {
  }
  // A relaxed load is enough, since taking the flag with acquire already makes the previous
  // holder's writes visible.
  auto* held = static_cast<std::shared_ptr<PhotoCorrectCGIManager>*>(
      std::atomic_ref<void*>(cell->instance).load(std::memory_order_relaxed));
  if (held == nullptr) {
    held = new std::shared_ptr<PhotoCorrectCGIManager>(
        std::make_shared<PhotoCorrectCGIManager>());
    std::atomic_ref<void*>(cell->instance)
        .store(held, std::memory_order_release);
    // Registered once per created instance. After a release the cell is null again, so a later
    // call would build a new manager and register it anew.
    base::RegisterScopeSingleton(cell, &ReleaseManager);
  }
  // Copied before the flag is given back; afterwards ReleaseManager may delete the pointer that
  // held refers to.
  std::shared_ptr<PhotoCorrectCGIManager> manager = *held;
  cell->flag.store(0, std::memory_order_release);
  return manager;
}

PhotoCorrectCGIManager::PhotoCorrectCGIManager() {
  KLOG(6) << "constructor";
}

PhotoCorrectCGIManager::~PhotoCorrectCGIManager() {
  KLOG(6) << "destructor";
}

void PhotoCorrectCGIManager::CreateEvaluation(
    cgi::HttpRequestScope& scope,
    const CreateEvaluationRequest& request,
    Callback callback) {
  // Every key goes out, empty or not, in this order.
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("conversationId", request.conversation_id);
  body.SetJsonObject("msgId", request.msg_id);
  body.SetJsonObject("imageUrl", request.image_url);
  body.SetJsonObject("chatTraceId", request.chat_trace_id);
  // The log gets its own copy with the photo address replaced, while the request keeps the real
  // one. A new sensitive field needs the same treatment here.
  base::json::JsonValue logged_body = body;
  logged_body.SetJsonObject("imageUrl", PhotoAddressForLog(request.image_url));
  Send(scope, "CreateEvaluation", kCreatePath, body, logged_body,
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         PhotoCorrectCommonCgiResult result;
         ParsePhotoCorrectCommon(reply, result);
         if (callback)
           callback(&result);
       });
}

void PhotoCorrectCGIManager::GetEvaluationInfo(
    cgi::HttpRequestScope& scope,
    const GetEvaluationRequest& request,
    Callback callback) {
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("conversationId", request.conversation_id);
  body.SetJsonObject("msgId", request.msg_id);
  // No photo address is in this body, so it serves as its own logged form.
  Send(scope, "GetEvaluationInfo", kGetPath, body, body,
       [callback = std::move(callback)](const cgi::HttpResponse& reply) {
         // Must stay this derived type: the callback receives a pointer to the base, and the
         // photo-correction service casts it back down to read status, title and value.
         GetEvaluationCgiResult result;
         ParsePhotoCorrectCommon(reply, result);
         // Data in a failed reply is ignored, so the evaluation fields keep their defaults.
         if (result.success)
           ParseEvaluationData(reply.data, result);
         if (callback)
           callback(&result);
       });
}

}  // namespace kevda
