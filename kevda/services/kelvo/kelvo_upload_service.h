// The object-storage upload service (business service 4): hands out upload
// requests, runs at most a bounded number of them at once and a waiting
// queue behind, picks part size and parts in flight from the remote
// configuration, and reports each request's start, progress and end to its
// response delegate on the main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/kelvo/kelvo_auth_provider.h"

namespace kevda {

class IKelvoUploadRequest {
 public:
  virtual IKelvoUploadRequest* SetFilePath(const char* path) = 0;
  virtual const std::string& GetFilePath() const = 0;
  virtual IKelvoUploadRequest* SetSingleFileLimitSize(uint64_t size) = 0;
  virtual IKelvoUploadRequest* SetPartFileSize(uint64_t size) = 0;
  virtual IKelvoUploadRequest* SetParallelCount(int32_t count) = 0;
  virtual IKelvoUploadRequest* SetContentType(const char* content_type) = 0;
  virtual const std::string& GetContentType() const = 0;
  virtual uint64_t GetStartTime() const = 0;
  virtual uint64_t GetPartFileSize() const = 0;
  virtual const std::string& GetCgiUrl() const = 0;
  virtual const std::string& GetCgiBody() const = 0;
  virtual const std::map<std::string, std::string>& GetExtraParams() const = 0;
  virtual IKelvoUploadRequest* SetCgiUrl(const char* url) = 0;
  virtual IKelvoUploadRequest* SetCgiBody(const char* body) = 0;
  virtual IKelvoUploadRequest* SetCgiHeader(
      const std::map<std::string, std::string>& headers) = 0;
  virtual IKelvoUploadRequest* SetReservedText(const char* text) = 0;
  virtual IKelvoUploadRequest* SetExtraParams(
      const std::map<std::string, std::string>& params) = 0;
  virtual IKelvoUploadRequest* SetReservedFlag(bool flag) = 0;
  virtual IKelvoUploadRequest* SetBrokenPointEnable(bool enable) = 0;
  using AuthProviderFactory = std::function<std::shared_ptr<KelvoAuthProvider>(
      std::unique_ptr<KelvoAuthConfig> config,
      const std::string& cgi_url,
      const std::string& cgi_body,
      const std::map<std::string, std::string>& cgi_header)>;
  virtual void SetAuthProviderFactory(AuthProviderFactory factory) = 0;
  virtual void SetAuthConfig(std::unique_ptr<KelvoAuthConfig> config) = 0;
  virtual ~IKelvoUploadRequest() = default;
};

class IKelvoUploadResponseDelegate {
 public:
  virtual void OnUploadStart(IKelvoUploadRequest* request) { (void)request; }
  // `full_uri` is the resource address of the credentials; `kelvo_id` the
  // Base64 of the object path, empty on failure.
  virtual void OnUploadFinish(IKelvoUploadRequest* request,
                              int32_t result,
                              int32_t error_code,
                              const char* error_msg,
                              const char* full_uri,
                              const char* kelvo_id) = 0;
  virtual void OnUploadProgress(IKelvoUploadRequest* request,
                                int64_t total,
                                int64_t uploaded) {
    (void)request;
    (void)total;
    (void)uploaded;
  }
  virtual ~IKelvoUploadResponseDelegate() = default;
};

// All calls on the main looper.
class IKelvoUploadService : public BizService {
 public:
  ~IKelvoUploadService() override = default;
  // A negative count is refused.
  virtual void SetMaxConcurrentCount(int32_t count) = 0;
  // Owned by the caller, given back with ReleaseRequest.
  virtual IKelvoUploadRequest* CreateRequest() = 0;
  // Cancels and deletes.
  virtual void ReleaseRequest(IKelvoUploadRequest* request) = 0;
  virtual bool Upload(IKelvoUploadRequest* request,
                      IKelvoUploadResponseDelegate* delegate) = 0;
  virtual bool PrioritizeRequest(IKelvoUploadRequest* request) = 0;
  virtual bool CancelByDelegate(IKelvoUploadResponseDelegate* delegate) = 0;
  virtual bool CancelByFilePath(const std::string& file_path) = 0;
  virtual bool Cancel(IKelvoUploadRequest* request) = 0;
  virtual void CancelAll() = 0;
};

void RegisterKelvoUploadServices();

}  // namespace kevda
