#include "kevda/kelvo/upload_kelvo_auth_provider.h"

#include <utility>

#include "base/file/file_checksum.h"
#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "util/time/time_util.h"

namespace OSTREL_KELVO {

KelvoAuthProviderBaseImpl::KelvoAuthProviderBaseImpl(
    std::unique_ptr<kevda::KelvoAuthConfig> config)
    : config_(config ? std::move(config)
                     : std::make_unique<kevda::KelvoAuthConfig>()) {}

KelvoAuthProviderBaseImpl::~KelvoAuthProviderBaseImpl() = default;

void KelvoAuthProviderBaseImpl::SetDelegate(
    std::shared_ptr<base::threading::Looper> looper,
    Delegate* delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_looper_ = std::move(looper);
  delegate_ = delegate;
}

void KelvoAuthProviderBaseImpl::ClearDelegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = nullptr;
}

bool KelvoAuthProviderBaseImpl::UseResponseETag() {
  return false;
}

std::shared_ptr<base::threading::Looper>
KelvoAuthProviderBaseImpl::DelegateLooper() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_looper_;
}

void KelvoAuthProviderBaseImpl::NotifyResult(const AuthResponse& response) {
  std::shared_ptr<kevda::KelvoAuthProvider> keep = shared_from_this();
  std::lock_guard<std::mutex> lock(mutex_);
  if (delegate_)
    delegate_->OnRequestAuthResponse(response);
}

}  // namespace OSTREL_KELVO

namespace kevda::kelvo {

std::string TokenFor(KelvoAuthType auth_type, const UploadParam& param) {
  switch (auth_type) {
    case kAuthPutObject:
    case kAuthUploadPart:
      return param.put_authorization;
    case kAuthListMultipartUploads:
      return param.get_folder_authorization.empty()
                 ? param.get_authorization
                 : param.get_folder_authorization;
    case kAuthListParts:
      return param.get_authorization;
    case kAuthInitiateMultipartUpload:
    case kAuthCompleteMultipartUpload:
      return param.post_authorization;
    case kAuthAbortMultipartUpload:
      return param.delete_authorization;
    default:
      return {};
  }
}

UploadKelvoAuthProviderImpl::UploadKelvoAuthProviderImpl(
    std::unique_ptr<KelvoAuthConfig> config,
    std::shared_ptr<cgi::HttpRequestScope> request_scope,
    std::string file_path,
    std::string url,
    std::string cgi_body,
    std::map<std::string, std::string> headers)
    : KelvoAuthProviderBaseImpl(std::move(config)),
      request_scope_(std::move(request_scope)),
      file_path_(std::move(file_path)),
      url_(std::move(url)),
      cgi_body_(std::move(cgi_body)),
      headers_(std::move(headers)) {}

UploadKelvoAuthProviderImpl::~UploadKelvoAuthProviderImpl() {
  if (get_upload_token_request_) {
    get_upload_token_request_->ClearCallback();
    get_upload_token_request_.reset();
  }
  if (checksum_generator_)
    checksum_generator_->Stop();
  checksum_generator_.reset();
}

std::shared_ptr<UploadKelvoAuthProviderImpl>
UploadKelvoAuthProviderImpl::Self() {
  return std::static_pointer_cast<UploadKelvoAuthProviderImpl>(
      shared_from_this());
}

void UploadKelvoAuthProviderImpl::RequestAuth(KelvoAuthType auth_type) {
  auth_type_.store(auth_type);
  auto main = base::threading::LooperThread::MainLooper();
  if (!main) {
    KLOG(1) << "no main looper, auth request dropped";
    return;
  }
  std::weak_ptr<UploadKelvoAuthProviderImpl> weak = Self();
  main->PostTask(FROM_HERE, [weak] {
    if (auto self = weak.lock())
      self->DoRequestAuth();
  });
}

void UploadKelvoAuthProviderImpl::DoRequestAuth() {
  // Any answer with status 200 serves the rest of the upload, one with an
  // "error" object too: its empty tokens end the upload at its next step.
  if (upload_param_ && upload_param_->code == 200) {
    KLOG(6) << "reuse upload param";
    UploadParam cached = *upload_param_;
    cached.cost = 0;
    HandleGetUploadParamResponse(cached.code, cached);
    return;
  }
  if (!thumbprint_.empty()) {
    KLOG(6) << "reuse thumbprint";
    ExecuteAuth();
    return;
  }
  auto request = std::make_unique<base::file::FileChecksumGenerator::Request>();
  request->path = file_path_;
  request->types = base::file::kChecksumMd5;
  KLOG(6) << "kevda file upload to start get thumbprint, file_path:"
          << file_path_;
  const uint64_t start = util::time::GetTimestampMsec();
  std::weak_ptr<UploadKelvoAuthProviderImpl> weak = Self();
  // The digest completes on the file looper; the provider's fields stay on
  // the main looper, where the credential request must be sent from.
  checksum_generator_ = base::file::CreateFileChecksumGenerator(
      std::move(request),
      [weak, start](base::file::FileChecksumGenerator*,
                    const base::file::FileChecksumGenerator::Response* r) {
        int status = r ? r->status : -1;
        std::string digest;
        if (r && r->status == 0) {
          auto it = r->results.find(base::file::kChecksumMd5);
          if (it != r->results.end())
            digest = it->second;
        }
        auto main = base::threading::LooperThread::MainLooper();
        if (!main)
          return;
        main->PostTask(FROM_HERE, [weak, status, digest, start] {
          if (auto self = weak.lock())
            self->OnThumbprint(status, digest, start);
        });
      });
  if (!checksum_generator_ || !checksum_generator_->Start()) {
    KLOG(3) << "thumbprint not started, file_path:" << file_path_;
    checksum_generator_.reset();
    OnThumbprint(-1, {}, start);
  }
}

void UploadKelvoAuthProviderImpl::OnThumbprint(int status,
                                               std::string digest,
                                               uint64_t start_ms) {
  const uint64_t cost = util::time::GetTimestampMsec() - start_ms;
  checksum_generator_.reset();
  if (status == 0 && !digest.empty())
    thumbprint_ = std::move(digest);
  if (!thumbprint_.empty()) {
    base::json::JsonValue body;
    if (body.ParseFromJson(cgi_body_.data(), cgi_body_.size()) != 0 ||
        !body.IsObject()) {
      body = base::json::JsonValue(base::json::kJsonObject);
    }
    if (!body["thumbprint"].IsString()) {
      KLOG(6) << "update thumbprint into cgi_body";
      body.SetJsonObject("thumbprint", base::json::JsonValue(thumbprint_));
      cgi_body_ = body.ToCompactString();
    }
  }
  KLOG(6) << "kevda file upload to finish get thumbprint, cost:" << cost
          << ", success:" << !thumbprint_.empty()
          << ", file_path:" << file_path_ << ", thumbprint_:" << thumbprint_;
  ExecuteAuth();
}

void UploadKelvoAuthProviderImpl::ExecuteAuth() {
  KLOG(6) << "get token start";
  const uint64_t start = util::time::GetTimestampMsec();
  std::weak_ptr<UploadKelvoAuthProviderImpl> weak = Self();
  if (get_upload_token_request_)
    get_upload_token_request_->ClearCallback();
  get_upload_token_request_ = std::make_shared<GetUploadTokenRequest>(
      [weak, start](int status, const UploadParam& param) {
        if (auto self = weak.lock())
          self->OnAuthAnswer(status, param, start);
      });
  get_upload_token_request_->Request(request_scope_, url_, cgi_body_, headers_);
}

void UploadKelvoAuthProviderImpl::OnAuthAnswer(int status,
                                               const UploadParam& param,
                                               uint64_t start_ms) {
  const int64_t cost =
      static_cast<int64_t>(util::time::GetTimestampMsec() - start_ms);
  KLOG(6) << "get token finish, cost:" << cost;
  upload_param_ = std::make_shared<UploadParam>(param);
  UploadParam copy = param;
  copy.cost = cost;
  HandleGetUploadParamResponse(status, copy);
}

void UploadKelvoAuthProviderImpl::HandleGetUploadParamResponse(
    int code,
    const UploadParam& param) {
  std::shared_ptr<base::threading::Looper> looper = DelegateLooper();
  if (!looper) {
    KLOG(1) << "no delegate looper, auth answer dropped";
    return;
  }
  std::weak_ptr<UploadKelvoAuthProviderImpl> weak = Self();
  looper->PostTask(FROM_HERE, [weak, code, param] {
    if (auto self = weak.lock())
      self->NotifyAuthResult(code, param);
  });
}

void UploadKelvoAuthProviderImpl::NotifyAuthResult(int code,
                                                   const UploadParam& param) {
  const auto auth_type = static_cast<KelvoAuthType>(auth_type_.load());
  KLOG(6) << "code:" << code << " bucket:" << param.bucket_uri
          << " path:" << param.object_path << " msg: " << param.msg
          << " auth_type:" << static_cast<int32_t>(auth_type);
  AuthResponse response;
  response.auth_type = auth_type;
  if (auth_type < kAuthPutObject || auth_type > kAuthAbortMultipartUpload) {
    KLOG(1) << "unexpected auth type:" << static_cast<int32_t>(auth_type);
  }
  response.token = TokenFor(auth_type, param);
  response.bucket_uri = param.bucket_uri;
  response.object_path = param.object_path;
  response.resource_url = param.resource_url;
  response.get_authorization = param.get_authorization;
  response.put_authorization = param.put_authorization;
  response.post_authorization = param.post_authorization;
  response.delete_authorization = param.delete_authorization;
  response.get_folder_authorization = param.get_folder_authorization;
  response.is_uploaded = param.is_uploaded;
  response.msg = param.msg;
  response.code = code;
  response.cost = param.cost;
  NotifyResult(response);
}

}  // namespace kevda::kelvo
