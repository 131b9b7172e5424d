// The credential provider of user-file uploads: one genUploadInfo request per
// upload, with the file's digest as "thumbprint", whose answer serves every
// later kind of request of the same upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kevda/kelvo/get_upload_params_request.h"
#include "kevda/kelvo/kelvo_auth_provider.h"

namespace base::file {
class FileChecksumGenerator;
}  // namespace base::file

namespace kevda::kelvo {

// Made with std::make_shared only. Its work runs on the main looper; answers
// go to the delegate's looper.
class UploadKelvoAuthProviderImpl
    : public OSTREL_KELVO::KelvoAuthProviderBaseImpl {
 public:
  UploadKelvoAuthProviderImpl(
      std::unique_ptr<KelvoAuthConfig> config,
      std::shared_ptr<cgi::HttpRequestScope> request_scope,
      std::string file_path,
      std::string url,
      std::string cgi_body,
      std::map<std::string, std::string> headers);
  ~UploadKelvoAuthProviderImpl() override;

  void RequestAuth(KelvoAuthType auth_type) override;

 private:
  std::shared_ptr<UploadKelvoAuthProviderImpl> Self();
  void DoRequestAuth();
  void OnThumbprint(int status, std::string digest, uint64_t start_ms);
  void ExecuteAuth();
  void OnAuthAnswer(int status, const UploadParam& param, uint64_t start_ms);
  void HandleGetUploadParamResponse(int code, const UploadParam& param);
  void NotifyAuthResult(int code, const UploadParam& param);

  // Main looper only, apart from construction and destruction.
  std::shared_ptr<UploadParam> upload_param_;
  std::shared_ptr<GetUploadTokenRequest> get_upload_token_request_;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  std::string file_path_;
  std::string url_;
  std::string cgi_body_;
  std::map<std::string, std::string> headers_;
  std::unique_ptr<base::file::FileChecksumGenerator> checksum_generator_;
  std::string thumbprint_;
};

// The token of `param` for `auth_type` (empty for an unknown kind).
std::string TokenFor(KelvoAuthType auth_type, const UploadParam& param);

}  // namespace kevda::kelvo
