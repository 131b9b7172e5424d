/*
 * Wraps one API request for a caller: setters collect its parts, DoRequest hands them to the
 * service, and the reply comes back through the delegate callbacks to a single completion
 * function. URL, method, parameters, timeout and content type wait in this object until DoRequest,
 * while a raw body, other headers and the priority go straight to the underlying request. That
 * request is made in the constructor and let go by Cancel; without it the setters that need it do
 * nothing and sending returns false.
 */
#include "kevda/cgi/cgi_signal_request_base.h"

#include <cstring>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/cgi_service_impl.h"
#include "kevda/cgi/common_headers.h"
#include "kevda/cgi/http_request.h"
#include "kevda/util/report_util.h"

namespace kevda::cgi {

CGISignalRequestBase::CGISignalRequestBase() {
  if (GetCGIServiceImpl())
    request_ = CreateRequest();
  if (!request_) {
    KLOG(1) << "cgi_service() return null!";
  }
}

// The service holds this object as a bare delegate pointer, so the request has to be withdrawn
// before the object goes.
CGISignalRequestBase::~CGISignalRequestBase() {
  KLOG(6) << "";
  Cancel();
}

void CGISignalRequestBase::OnResponseHeader(CGIRequestImpl* request,
                                            ICGIResponseHeader* header) {
  (void)request;
  OnResponseHeader(header);
}

// The header arrives ahead of the body, so the trace id is kept here for OnResponse to put into
// the response.
void CGISignalRequestBase::OnResponseHeader(ICGIResponseHeader* header) {
  if (header)
    response_trace_id_ = header->GetHeader("X-Traceid");
}

// Needs this object to be owned by a shared_ptr, since shared_from_this throws otherwise. The
// completion's result is returned to the service as the delegate's own.
int64_t CGISignalRequestBase::OnResponse(CGIRequestImpl* request,
                                         int32_t status,
                                         const char* data,
                                         int32_t length) {
  // The completion function may drop the last owner of this object.
  auto self = shared_from_this();
  KLOG(6) << "onResponse code = " << status;
  if (!request) {
    KLOG(1) << "receive response, c_nonce = " << c_nonce_
            << ", request is null, url = " << request_url_;
  }
  Response response;
  response.trace_id = response_trace_id_;
  response.status_code = status;
  // A negative length counts as an empty body: -1 would otherwise turn into a huge size_t.
  response.body = std::make_shared<ResponseBody>(
      data, length > 0 ? static_cast<size_t>(length) : 0);
  return InvokeCallback(response);
}

void CGISignalRequestBase::OnBadConnectionHint(const std::string& host,
                                               const std::string& ip,
                                               int32_t code,
                                               int32_t detail_err) {
  KLOG(6) << "host:" << host << ", ip:" << ip << ", url:" << url_
          << ", detail_err = " << detail_err;
  utils::ReportParams params;
  params["MV501"] = std::to_string(code);
  params["MV502"] = std::to_string(detail_err);
  params["MV503"] = host;
  params["MV504"] = ip;
  params["MV505"] = url_;
  utils::ReportQualityEvent("kevda_event_cgi_bad_connection",
                            std::move(params));
}

void CGISignalRequestBase::SetUrl(const std::string& url) {
  url_ = url;
}

void CGISignalRequestBase::SetMethod(Method method) {
  method_ = method;
}

// Null and empty are treated alike, and only a pair with both parts is stored; a later value for
// the same key replaces the earlier one.
void CGISignalRequestBase::AddParams(const char* key, const char* value) {
  const bool has_key = key && *key;
  const bool has_value = value && *value;
  if (has_key && has_value) {
    params_[key] = value;
  } else if (has_key) {
    KLOG(4) << "value is empty, please check! key =" << key;
  } else if (has_value) {
    KLOG(1) << "key is empty, please check! value =" << value;
  } else {
    KLOG(1) << "key and value all empty!";
  }
}

void CGISignalRequestBase::SetBody(const char* data, size_t length) {
  // The method must be set before the body, because a body given while the method is still GET is
  // dropped.
  if (request_ && method_ != Method::kGet && data && length != 0)
    request_->SetBody(data, length);
}

void CGISignalRequestBase::SetBody(const char* text) {
  SetBody(text, text ? std::char_traits<char>::length(text) : 0);
}

void CGISignalRequestBase::AddHeader(const char* name, const char* value) {
  if (!request_ || !name)
    return;
  // Held back because DoRequest adds this header itself at send time; the last value given wins,
  // and null clears it. The match is exact, including case.
  if (std::strcmp(name, "Content-Type") == 0) {
    content_type_ = value ? value : "";
    return;
  }
  request_->AddHeader(name, value);
}

void CGISignalRequestBase::SetTimeout(int64_t ms) {
  timeout_ = ms;
}

void CGISignalRequestBase::SetHighPriority() {
  if (request_)
    request_->SetHighPriority();
}

void CGISignalRequestBase::SetCancelWhenAccountChanged(int32_t flag) {
  cancel_when_account_changed_ = flag;
}

int64_t CGISignalRequestBase::InvokeCallback(const Response& response) {
  return completion_ ? completion_(response) : 0;
}

void CGISignalRequestBase::PrintRequestBody(const char* data, uint32_t length) {
  // Bodies carry user text and verification codes: debug builds' level only.
  constexpr int32_t kBodyLogLevel = 7;
  if (base::log::GetLogLevel() < kBodyLogLevel || !data)
    return;
  const std::string prefix = "PrintRequestBody: c_nonce = " + c_nonce_ + ", ";
  if (length <= kMaxLogContent) {
    KLOG(kBodyLogLevel) << prefix << std::string_view(data, length);
    return;
  }
  KLOG(kBodyLogLevel) << "log length > kMaxLogContent,  size = " << length
                      << ", kMaxLogContent = " << kMaxLogContent;
  // The view carries its own length, so the body needs no terminator; a longer body is cut to its
  // first kMaxLogContent - 1 bytes.
  KLOG(kBodyLogLevel) << prefix << std::string_view(data, kMaxLogContent - 1);
}

bool CGISignalRequestBase::Request(Completion completion) {
  // Stored before sending, so that the completion is in place for whatever answer follows.
  completion_ = std::move(completion);
  return DoRequest();
}

bool CGISignalRequestBase::DoRequest() {
  if (!request_)
    return false;
  // A copy of the URL as sent: a later SetUrl changes url_ but not what the log lines name for
  // this request.
  request_url_ = url_;
  request_->SetUrl(request_url_.c_str());
  request_->SetMethod(method_);
  request_->AddHeader("Content-Type", content_type_.c_str());
  request_->SetTimeout(static_cast<uint64_t>(timeout_));
  request_->SetCancelWhenAccountChanged(cancel_when_account_changed_);
  // Parameters travel only as a JSON body; for GET they are not sent at all.
  if (method_ != Method::kGet && !params_.empty()) {
    const std::string body = MakeParamsJson(params_).ToStyledString();
    request_->SetBody(body.data(), body.size());
    PrintRequestBody(body.data(), static_cast<uint32_t>(body.size()));
  }
  CGIServiceImpl* service = GetCGIServiceImpl();
  if (!service) {
    LogSend();
    KLOG(1) << "cgi_service is null";
    return false;
  }
  service->Request(request_.get(), this);
  // Written once the request is on its way: formatting the line first would
  // add its cost to every request's latency. Answers come on a later turn of
  // this looper, so this object is still here.
  LogSend();
  return true;
}

void CGISignalRequestBase::LogSend() const {
  KLOG(6) << "send request, c_nonce = " << c_nonce_
          << ", request_id = " << static_cast<const void*>(this)
          << ", url = " << request_url_;
}

void CGISignalRequestBase::Cancel() {
  if (!request_)
    return;
  if (!GetCGIServiceImpl()) {
    KLOG(1) << "cgi_service is null";
    return;
  }
  // Destroying the request is what withdraws it from the service. Afterwards request_ is null, so
  // a second Cancel returns early, DoRequest fails and GetRequestState gives 0.
  request_.reset();
  KLOG(6) << "cgi_service is release";
}

int32_t CGISignalRequestBase::GetRequestState() const {
  return request_ ? request_->GetState() : 0;
}

}  // namespace kevda::cgi
