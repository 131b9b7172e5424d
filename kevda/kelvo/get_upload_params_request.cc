/*
 * Asks a server for upload credentials over https and turns the JSON answer into an UploadParam
 * for one callback. The body parser first reduces the answer to a code and a message;
 * HandleBizResponse then combines these with the HTTP status and the body, whose fields come in
 * one of two layouts. Refusals and real answers leave through the same Answer step. The pending
 * work holds the request object only weakly, so its owner must keep it alive until the callback
 * has run.
 */
#include "kevda/kelvo/get_upload_params_request.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/threading/looper.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/number_string.h"
#include "util/crypto/url_encoding.h"

namespace kevda::kelvo {
namespace {

// Leaves the field as it was when the member is missing or not a string, so defaults survive an
// answer with wrong types.
void ReadString(const base::json::JsonValue& object,
                const char* name,
                std::string& field) {
  const base::json::JsonValue& value = object[name];
  if (value.IsString())
    field = value.AsString();
}

// Splits a bucket address into scheme and host (with a port written in it
// that is not the scheme's default, so that the parts go to the same server)
// and the object path with its query. False for an unreadable address.
bool SplitAddress(const std::string& text,
                  std::string& bucket_uri,
                  std::string& object_path) {
  const std::string decoded = util::crypto::UrlDecode(text);
  std::shared_ptr<base::net::URL> url = base::net::URL::From(decoded);
  // Neither output has been written when this returns false.
  if (!url || url->port() == -1 || url->host().empty())
    return false;
  bucket_uri = url->scheme() + "://" + url->host();
  const int default_port = url->IsHttps() ? 443 : 80;
  const std::string authority_port = ":" + std::to_string(url->port());
  if (url->port() != default_port &&
      decoded.find(url->host() + authority_port) != std::string::npos) {
    bucket_uri += authority_port;
  }
  object_path = url->PathWithQuery();
  return true;
}

// The form with camel-case names at the top level of the body.
void ReadDefaultForm(const base::json::JsonValue& top, UploadParam& param) {
  KLOG(6) << "default";
  const base::json::JsonValue& uploaded = top["isUploaded"];
  if (uploaded.IsBoolean())
    param.is_uploaded = uploaded.AsBoolean();
  const base::json::JsonValue& address = top["kelvoURL"];
  if (address.IsString() &&
      !SplitAddress(address.AsString(), param.bucket_uri, param.object_path)) {
    KLOG(3) << "GetUploadTokenRequest kelvoURL is invalid, kelvo_url: "
            << address.AsString();
    // A bad address does not end the reading: both address parts are empty, but the authorizations
    // below are still filled in.
    param.bucket_uri.clear();
    param.object_path.clear();
  }
  ReadString(top, "resourceUrl", param.resource_url);
  ReadString(top, "getAuthorization", param.get_authorization);
  ReadString(top, "putAuthorization", param.put_authorization);
  ReadString(top, "postAuthorization", param.post_authorization);
  ReadString(top, "deleteAuthorization", param.delete_authorization);
  ReadString(top, "getFolderAuthorization", param.get_folder_authorization);
}

// The form with snake-case names inside the "data" object; it fills the same fields as the default
// form.
void ReadStandardVersion(const base::json::JsonValue& data,
                         UploadParam& param) {
  KLOG(6) << "standard version";
  const base::json::JsonValue& uploaded = data["is_uploaded"];
  if (uploaded.IsBoolean())
    param.is_uploaded = uploaded.AsBoolean();
  const base::json::JsonValue& address = data["url"];
  // Only a missing or non-string "url" leads to the bucket parts in the else branch. A string that
  // cannot be split leaves both address parts empty instead.
  if (address.IsString()) {
    if (!SplitAddress(address.AsString(), param.bucket_uri,
                      param.object_path)) {
      KLOG(3) << "GetUploadTokenRequest url is invalid, kelvo_url: "
              << address.AsString();
      param.bucket_uri.clear();
      param.object_path.clear();
    }
  } else {
    std::string bucket_name;
    ReadString(data, "bucket_name", bucket_name);
    ReadString(data, "location", param.object_path);
    param.bucket_uri =
        "https://" + bucket_name + "." + data["accelerate_domain"].AsString();
  }
  ReadString(data, "resource_url", param.resource_url);
  ReadString(data, "get_authorization", param.get_authorization);
  ReadString(data, "put_authorization", param.put_authorization);
  ReadString(data, "post_authorization", param.post_authorization);
  ReadString(data, "delete_authorization", param.delete_authorization);
  ReadString(data, "get_folder_authorization", param.get_folder_authorization);
}

}  // namespace

// The code may come as digits in a string or as an integer: "4031" gives 4031 and 17 gives 17,
// while "E12", a list or a missing code keeps the -1 set at the start.
cgi::ResponseResult ReadAuthAnswer(const base::json::JsonValue& body) {
  cgi::ResponseResult result;
  result.data = body;
  result.code = -1;
  const base::json::JsonValue& error = body["error"];
  if (error.IsObject()) {
    const base::json::JsonValue& message = error["message"];
    if (message.IsString())
      result.message = message.AsString();
    const base::json::JsonValue& code = error["code"];
    if (code.IsString()) {
      const std::string text = code.AsString();
      result.code = IsNumberString(text) ? StringToInt64(text) : -1;
    } else if (code.IsInteger()) {
      result.code = code.AsInteger();
    }
  } else {
    // Zero says only that the body has no "error" object. Whether the HTTP exchange succeeded is
    // told by the status, which ReadUploadParam stores separately.
    result.code = 0;
    result.message = "success";
  }
  return result;
}

cgi::ResponseResult KelvoAuthResponseParser::Parse(
    const cgi::Response& response) {
  base::json::JsonValue body;
  if (response.body)
    body = response.body->ParseJson();
  return ReadAuthAnswer(body);
}

UploadParam ReadUploadParam(int32_t status,
                            const base::json::JsonValue& data,
                            int64_t parser_code,
                            const std::string& parser_message) {
  UploadParam param;
  // With a status other than 200 the addresses and authorizations keep their empty defaults, even
  // if the body contains them.
  if (status == 200) {
    // The standard form needs "data" and no top-level "location"; a body with both is read in the
    // default form.
    if (data.Contain("data") && !data.Contain("location"))
      ReadStandardVersion(data["data"], param);
    else
      ReadDefaultForm(data, param);
  }
  // Set for failed statuses too, so the callback can always tell the HTTP status from the answer's
  // own code.
  param.code = status;
  param.error_code = parser_code;
  // The body's top-level "message" wins; the parser's text, such as "success" or the error
  // object's message, fills in when that is missing or empty.
  ReadString(data, "message", param.msg);
  if (param.msg.empty())
    param.msg = parser_message;
  return param;
}

GetUploadTokenRequest::GetUploadTokenRequest(Callback callback)
    : callback_(std::move(callback)) {}

void GetUploadTokenRequest::Request(
    std::shared_ptr<cgi::HttpRequestScope> scope,
    const std::string& url,
    const std::string& body,
    const std::map<std::string, std::string>& headers) {
  // The object must be owned by a shared_ptr, otherwise this pointer is empty and no answer gets
  // through.
  std::weak_ptr<GetUploadTokenRequest> weak = weak_from_this();
  // The request carries the login token: it never goes over plain HTTP.
  std::shared_ptr<base::net::URL> parsed = base::net::URL::From(url);
  // A null scope is refused in the same way as a bad address, with the same message.
  if (!parsed || parsed->scheme() != "https" || !scope) {
    KLOG(3) << "GetUploadTokenRequest refused, not an https address: " << url;
    UploadParam refused;
    refused.msg = "credential address is not https";
    if (auto main = base::threading::LooperThread::MainLooper()) {
      // Posted rather than called directly, so that the callback does not run inside Request. The
      // code in the refused parameter keeps its default of -1, matching the status.
      main->PostTask(FROM_HERE, [weak, refused] {
        if (auto self = weak.lock())
          self->Answer(-1, refused);
      });
    }
    return;
  }
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, body);
  builder.SetResponseBodyParser(std::make_shared<KelvoAuthResponseParser>());
  for (const auto& [name, value] : headers)
    builder.AddHeader(name, value);
  KLOG(6) << "GetUploadTokenRequest request body: " << body;
  scope->SendRequest(
      builder.Build(),
      [weak](const cgi::HttpResponse& response) {
        // The locked pointer keeps the object alive until the handler returns, even if the
        // callback drops the owner's reference.
        auto self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "GetUploadTokenRequest response";
        self->HandleBizResponse(response);
      },
      nullptr);
}

// Answers that arrive later are dropped in Answer; a request already sent is not cancelled here.
void GetUploadTokenRequest::ClearCallback() {
  callback_ = nullptr;
}

void GetUploadTokenRequest::HandleBizResponse(
    const cgi::HttpResponse& response) {
  KLOG(6) << "GetUploadTokenRequest status_code: " << response.status_code
          << ", error_code: " << response.code
          << ", trace_id: " << response.trace_id
          << ", msg: " << response.message;
  UploadParam param = ReadUploadParam(response.status_code, response.data,
                                      response.code, response.message);
  // The authorization values are left out of this log entry.
  KLOG(6) << "GetUploadTokenRequest resource_url: " << param.resource_url
          << ", is_uploaded:" << param.is_uploaded
          << ", bucket_uri:" << param.bucket_uri
          << ", object_path:" << param.object_path;
  Answer(response.status_code, param);
}

void GetUploadTokenRequest::Answer(int status, const UploadParam& param) {
  if (callback_)
    callback_(status, param);
}

}  // namespace kevda::kelvo
