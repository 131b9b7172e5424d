/*
 * Runs one file upload from a record that the setters fill in. Start settles the credential
 * address, takes a credential provider from the caller's factory or builds the default one,
 * creates an uploader and hands it a copy of the record. The uploader's callbacks return through
 * OnUploaderComplete and OnUploaderProgress, which pack the values and this request's pointer into
 * messages for a weakly held handler. Setters called after Start do not reach the running
 * uploader, since it works on its own copy.
 */
#include "kevda/services/kelvo/kelvo_upload_request.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/threading/looper.h"
#include "base/threading/message_handler.h"
#include "kevda/cgi/http_request.h"
#include "kevda/kelvo/kelvo_constants.h"
#include "kevda/kelvo/kelvo_uploader.h"
#include "kevda/kelvo/parallel/parallel_kelvo_uploader.h"
#include "kevda/kelvo/upload_kelvo_auth_provider.h"
#include "kevda/util/domain/static_domains.h"
#include "util/crypto/crypto.h"
#include "util/crypto/url_encoding.h"
#include "util/time/time_util.h"

namespace kevda::kelvo {

std::unique_ptr<KelvoUploader> CreateKelvoUploader(
    std::shared_ptr<base::threading::Looper> callback_looper,
    std::shared_ptr<KelvoAuthProvider> auth_provider,
    KelvoUploader::CompleteCallback complete_callback,
    KelvoUploader::ProgressCallback progress_callback,
    int32_t parallel_count) {
  // A count of 1, 0 or below falls through to the sequential uploader; 2 is the smallest count
  // that gives the parallel one.
  if (parallel_count > 1) {
    return std::make_unique<ParallelKelvoUploaderWrapper>(
        std::move(auth_provider), std::move(complete_callback),
        std::move(progress_callback), parallel_count);
  }
  return std::make_unique<KelvoUploaderWrapper>(
      base::threading::LooperThread::FileLooper(), std::move(callback_looper),
      std::move(auth_provider), std::move(complete_callback),
      std::move(progress_callback));
}

}  // namespace kevda::kelvo

namespace kevda {

KelvoUploadRequestImplInstance::KelvoUploadRequestImplInstance(
    std::weak_ptr<base::threading::MessageHandler> handler,
    std::shared_ptr<cgi::HttpRequestScope> request_scope)
    : request_scope_(std::move(request_scope)), handler_(std::move(handler)) {}

// The uploader's callbacks capture a raw `this`, so the transfer has to be cancelled before the
// members they use are destroyed.
KelvoUploadRequestImplInstance::~KelvoUploadRequestImplInstance() {
  CancelUploader();
}

void KelvoUploadRequestImplInstance::CancelUploader() {
  // There is no uploader before Start, for example when a request is released while it still
  // waits. The pointer is kept after the cancel, so the destructor calls Cancel on the same
  // uploader again.
  if (uploader_)
    uploader_->Cancel();
}

IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetFilePath(
    const char* path) {
  // Assigning a null pointer to a std::string is undefined behaviour, so null is stored as the
  // empty string; the other C-string setters do the same.
  request_.file_path = path ? path : "";
  return this;
}
const std::string& KelvoUploadRequestImplInstance::GetFilePath() const {
  return request_.file_path;
}
// The service's Upload writes this limit, the part size and the parallel count itself, so values a
// caller sets before Upload are replaced.
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetSingleFileLimitSize(
    uint64_t size) {
  request_.single_file_limit_size = size;
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetPartFileSize(
    uint64_t size) {
  request_.part_file_size = size;
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetParallelCount(
    int32_t count) {
  request_.parallel_count = count;
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetContentType(
    const char* content_type) {
  request_.content_type = content_type ? content_type : "";
  return this;
}
const std::string& KelvoUploadRequestImplInstance::GetContentType() const {
  return request_.content_type;
}
// Written by Start just before the uploader executes, so it marks the start of the transfer and
// not the time spent in the waiting queue.
uint64_t KelvoUploadRequestImplInstance::GetStartTime() const {
  return request_.start_time_ms;
}
uint64_t KelvoUploadRequestImplInstance::GetPartFileSize() const {
  return request_.part_file_size;
}
const std::string& KelvoUploadRequestImplInstance::GetCgiUrl() const {
  return request_.cgi_url;
}
const std::string& KelvoUploadRequestImplInstance::GetCgiBody() const {
  return request_.cgi_body;
}
const std::map<std::string, std::string>&
KelvoUploadRequestImplInstance::GetExtraParams() const {
  return request_.extra_params;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetCgiUrl(
    const char* url) {
  request_.cgi_url = url ? url : "";
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetCgiBody(
    const char* body) {
  request_.cgi_body = body ? body : "";
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetCgiHeader(
    const std::map<std::string, std::string>& headers) {
  request_.cgi_header = headers;
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetReservedText(
    const char* text) {
  request_.reserved_text = text ? text : "";
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetExtraParams(
    const std::map<std::string, std::string>& params) {
  request_.extra_params = params;
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetReservedFlag(
    bool flag) {
  request_.reserved_flag = flag;
  return this;
}
IKelvoUploadRequest* KelvoUploadRequestImplInstance::SetBrokenPointEnable(
    bool enable) {
  request_.broken_point_enable = enable;
  return this;
}
void KelvoUploadRequestImplInstance::SetAuthProviderFactory(
    AuthProviderFactory factory) {
  auth_provider_factory_ = std::move(factory);
}
// Start moves the config out, so one call here serves one Start; a later Start without a new
// config runs on a default one.
void KelvoUploadRequestImplInstance::SetAuthConfig(
    std::unique_ptr<KelvoAuthConfig> config) {
  auth_config_ = std::move(config);
}

// Must run after the service has put the request in its running queue, because the service drops
// messages of requests it does not find there.
void KelvoUploadRequestImplInstance::Start() {
  // The started message is sent before any uploader exists, so it goes ahead of the progress and
  // finish messages of this run.
  if (auto handler = handler_.lock()) {
    handler->SendMessage(base::threading::Message(
        kKelvoUploadStarted,
        std::make_unique<StartedMessage>(StartedMessage{this})));
  }
  std::unique_ptr<KelvoAuthConfig> config =
      auth_config_ ? std::move(auth_config_)
                   : std::make_unique<KelvoAuthConfig>();
  // Pages name the credential address as a path below the API host (the
  // upload model refuses anything else); the credential request needs the
  // whole https address of that host.
  const std::string url = request_.cgi_url.empty()
                              ? MakeCgiCommonUrlPath(kelvo::kGenUploadInfoPath)
                          : request_.cgi_url.rfind("api/", 0) == 0
                              ? MakeCgiCommonUrlPath(request_.cgi_url)
                              : request_.cgi_url;
  // The provider gets the resolved `url`: an empty address becomes the default path on the API
  // host, "api/a/b" is joined to that host, and anything else passes through unchanged. The record
  // copied for the uploader below keeps the address as it was set.
  std::shared_ptr<KelvoAuthProvider> provider;
  if (auth_provider_factory_) {
    provider = auth_provider_factory_(std::move(config), url, request_.cgi_body,
                                      request_.cgi_header);
  } else {
    provider = std::make_shared<kelvo::UploadKelvoAuthProviderImpl>(
        std::move(config), request_scope_, request_.file_path, url,
        request_.cgi_body, request_.cgi_header);
  }
  // Copied by value into the completion callback, so the ending can be matched against the path
  // this run started with even if SetFilePath is called meanwhile.
  const std::string kept_path = request_.file_path;
  uploader_ = kelvo::CreateKelvoUploader(
      base::threading::LooperThread::MainLooper(), std::move(provider),
      [this, kept_path](kelvo::KelvoUploader*,
                        const kelvo::KelvoUploader::Response* response) {
        KLOG(6) << "DoUpload result: " << response->result
                << " full_uri: " << response->remote_url
                << " path_str: " << kept_path;
        OnUploaderComplete(response->result,
                           util::crypto::UrlDecode(response->remote_url),
                           response->resource_url, kept_path, response->message,
                           response->code);
      },
      [this](kelvo::KelvoUploader* uploader, int64_t total, int64_t done) {
        OnUploaderProgress(uploader, total, done);
      },
      request_.parallel_count);

  // The uploader takes ownership of its request, so it gets a separate copy and `request_` stays
  // readable through the getters. A field added to the record has to be copied here as well to
  // reach the uploader.
  auto copy = std::make_unique<kelvo::KelvoUploader::Request>();
  copy->content_type = request_.content_type;
  copy->file_path = request_.file_path;
  copy->cgi_url = request_.cgi_url;
  copy->cgi_body = request_.cgi_body;
  copy->cgi_header = request_.cgi_header;
  copy->single_file_limit_size = request_.single_file_limit_size;
  copy->part_file_size = request_.part_file_size;
  copy->parallel_count = request_.parallel_count;
  copy->broken_point_enable = request_.broken_point_enable;
  copy->traffic_limit = request_.traffic_limit;
  copy->use_standard_storage_class = false;
  request_.start_time_ms =
      static_cast<uint64_t>(util::time::GetTimestampMsec());
  copy->start_time_ms = request_.start_time_ms;
  if (uploader_)
    uploader_->Execute(std::move(copy));
}

// Turns the uploader's ending into one finish message on each of its three paths; the service
// frees the running slot when it handles that message. `full_url` arrives already URL-decoded.
void KelvoUploadRequestImplInstance::OnUploaderComplete(
    int32_t result,
    const std::string& full_url,
    const std::string& resource_url,
    const std::string& kept_path,
    const std::string& message,
    int32_t code) {
  if (result != 0) {
    PostUploadFinish(result, kept_path, resource_url, code, message, "");
    return;
  }
  // The file path has been set anew since Start, so the finish reports the path that was really
  // uploaded and carries no id.
  if (request_.file_path != kept_path) {
    // Posting nothing would keep this request in a running slot for ever.
    KLOG(4) << "file path changed during upload, kelvo_id left empty";
    PostUploadFinish(result, kept_path, resource_url, code, message, "");
    return;
  }
  // The id is the Base64 of the object path without its leading slash: a path of "/a/b.txt"
  // becomes "a/b.txt" and then "YS9iLnR4dA==". If the address does not parse, `path` stays empty
  // and the finish is still posted with result 0.
  std::string path;
  if (std::shared_ptr<base::net::URL> url = base::net::URL::From(full_url))
    path = url->path();
  if (!path.empty() && path.front() == '/')
    path.erase(0, 1);
  PostUploadFinish(result, kept_path, resource_url, code, message,
                   util::crypto::Encode64(path));
}

void KelvoUploadRequestImplInstance::PostUploadFinish(
    int32_t result,
    const std::string& file_path,
    const std::string& full_uri,
    int32_t code,
    const std::string& message,
    const std::string& kelvo_id) {
  // The lock fails once the handler is gone; nobody is left to tell, so the ending is dropped.
  auto handler = handler_.lock();
  if (!handler)
    return;
  // The strings are copied into the payload, which the message owns, so they stay valid after the
  // uploader's response is gone.
  auto payload = std::make_unique<UploadFinishMessage>();
  payload->kelvo_id = kelvo_id;
  payload->error_msg = message;
  payload->error_code = code;
  payload->full_uri = full_uri;
  payload->file_path = file_path;
  payload->result = result;
  // A bare pointer that does not keep the request alive; the receiver looks it up in the running
  // queue before using it.
  payload->request = this;
  handler->SendMessage(
      base::threading::Message(kKelvoUploadFinished, std::move(payload)));
}

// Progress goes out as it comes in, without throttling or a check that it grows.
void KelvoUploadRequestImplInstance::OnUploaderProgress(kelvo::KelvoUploader*,
                                                        int64_t total,
                                                        int64_t uploaded) {
  auto handler = handler_.lock();
  if (!handler)
    return;
  auto payload = std::make_unique<UploadProgressMessage>();
  payload->uploaded = uploaded;
  payload->total = total;
  payload->request = this;
  handler->SendMessage(
      base::threading::Message(kKelvoUploadProgress, std::move(payload)));
}

}  // namespace kevda
