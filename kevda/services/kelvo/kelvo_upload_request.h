// One upload through the object-storage upload service: owns the upload
// record, and when the service starts it makes the credential provider and
// the uploader and turns their ending and progress into messages of the
// service's handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kevda/kelvo/kelvo_uploader_interface.h"
#include "kevda/services/kelvo/kelvo_upload_service.h"

namespace base::threading {
class Looper;
class MessageHandler;
}  // namespace base::threading
namespace kevda::cgi {
class HttpRequestScope;
}  // namespace kevda::cgi

namespace kevda::kelvo {

// The parallel uploader for a count above 1, else the sequential one on the
// file looper with its callbacks posted to `callback_looper`.
std::unique_ptr<KelvoUploader> CreateKelvoUploader(
    std::shared_ptr<base::threading::Looper> callback_looper,
    std::shared_ptr<KelvoAuthProvider> auth_provider,
    KelvoUploader::CompleteCallback complete_callback,
    KelvoUploader::ProgressCallback progress_callback,
    int32_t parallel_count);

}  // namespace kevda::kelvo

namespace kevda {

// The message types of the service's handler.
enum KelvoUploadMessage : int32_t {
  // The value picks the handler in the service's DispatchMsg, and that handler reads the payload
  // as one fixed struct, so a message must be sent with the struct that belongs to its value.
  kKelvoUploadStarted = 1,
  kKelvoUploadFinished = 2,
  kKelvoUploadProgress = 3,
};

// The service recognises its requests by casting to this class and refuses to upload any other
// implementation of the interface. It queues them by raw pointer, so a request must leave the
// queues before it is deleted, which ReleaseRequest takes care of.
class KelvoUploadRequestImplInstance : public IKelvoUploadRequest {
 public:
  // Payload of kKelvoUploadFinished. It carries its own copies of the values, so the delegate can
  // be given pointers into it even if the request is deleted during that call.
  struct UploadFinishMessage {
    // Empty when the upload failed or the file path changed while it ran.
    std::string kelvo_id;
    std::string error_msg;
    int32_t error_code = 0;
    // Holds the resource address of the response, not the remote address from which `kelvo_id` is
    // derived.
    std::string full_uri;
    std::string file_path;
    // Zero means success; any other value is passed on to the delegate as it is.
    int32_t result = 0;
    IKelvoUploadRequest* request = nullptr;
  };
  // Payload of kKelvoUploadProgress. The uploader's callback gives the total first, while this
  // struct lists `uploaded` first, so fill it by name.
  struct UploadProgressMessage {
    int64_t uploaded = 0;
    int64_t total = 0;
    IKelvoUploadRequest* request = nullptr;
  };
  // Payload of kKelvoUploadStarted.
  struct StartedMessage {
    IKelvoUploadRequest* request = nullptr;
  };

  // Takes the handler weakly, so a request that outlives the service does not keep its handler
  // alive. The scope is shared with the service's other requests.
  KelvoUploadRequestImplInstance(
      std::weak_ptr<base::threading::MessageHandler> handler,
      std::shared_ptr<cgi::HttpRequestScope> request_scope);
  ~KelvoUploadRequestImplInstance() override;

  IKelvoUploadRequest* SetFilePath(const char* path) override;
  const std::string& GetFilePath() const override;
  IKelvoUploadRequest* SetSingleFileLimitSize(uint64_t size) override;
  IKelvoUploadRequest* SetPartFileSize(uint64_t size) override;
  IKelvoUploadRequest* SetParallelCount(int32_t count) override;
  IKelvoUploadRequest* SetContentType(const char* content_type) override;
  const std::string& GetContentType() const override;
  uint64_t GetStartTime() const override;
  uint64_t GetPartFileSize() const override;
  const std::string& GetCgiUrl() const override;
  const std::string& GetCgiBody() const override;
  const std::map<std::string, std::string>& GetExtraParams() const override;
  IKelvoUploadRequest* SetCgiUrl(const char* url) override;
  IKelvoUploadRequest* SetCgiBody(const char* body) override;
  IKelvoUploadRequest* SetCgiHeader(
      const std::map<std::string, std::string>& headers) override;
  IKelvoUploadRequest* SetReservedText(const char* text) override;
  IKelvoUploadRequest* SetExtraParams(
      const std::map<std::string, std::string>& params) override;
  IKelvoUploadRequest* SetReservedFlag(bool flag) override;
  IKelvoUploadRequest* SetBrokenPointEnable(bool enable) override;
  void SetAuthProviderFactory(AuthProviderFactory factory) override;
  void SetAuthConfig(std::unique_ptr<KelvoAuthConfig> config) override;

  // Called by the service when a running slot is free, either directly from Upload or later from
  // the waiting queue.
  void Start();
  // Stops the transfer; nothing is posted for it afterwards.
  void CancelUploader();
  // Not owned. The service sets it in Upload before the request can start, and a null delegate
  // means the upload runs without reports.
  IKelvoUploadResponseDelegate* delegate() const { return delegate_; }
  void set_delegate(IKelvoUploadResponseDelegate* delegate) {
    delegate_ = delegate;
  }
  int32_t parallel_count() const { return request_.parallel_count; }
  bool broken_point_enable() const { return request_.broken_point_enable; }
  uint64_t single_file_limit_size() const {
    return request_.single_file_limit_size;
  }
  // `kept_path` is the file path as it was at Start, and it is compared with the current one
  // before an id is built.
  void OnUploaderComplete(int32_t result,
                          const std::string& full_url,
                          const std::string& resource_url,
                          const std::string& kept_path,
                          const std::string& message,
                          int32_t code);
  void OnUploaderProgress(kelvo::KelvoUploader* uploader,
                          int64_t total,
                          int64_t uploaded);

 private:
  // The arguments are ordered differently from OnUploaderComplete: the file path comes first, then
  // the address. Both are strings, so a swap would compile unnoticed.
  void PostUploadFinish(int32_t result,
                        const std::string& file_path,
                        const std::string& full_uri,
                        int32_t code,
                        const std::string& message,
                        const std::string& kelvo_id);

  IKelvoUploadResponseDelegate* delegate_ = nullptr;
  // Filled by the setters and copied for the uploader at Start, so later changes here do not
  // affect a transfer under way.
  kelvo::KelvoUploader::Request request_;
  // Handed to the default credential provider; a provider made by the caller's factory does not
  // receive it.
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  // Null until Start. Its callbacks point back at this object, which is why the destructor cancels
  // it.
  std::shared_ptr<kelvo::KelvoUploader> uploader_;
  // Locked anew for each message, and a failed lock means the message is dropped.
  std::weak_ptr<base::threading::MessageHandler> handler_;
  // When empty, Start builds the default provider. It is not used up by Start, unlike the config
  // below.
  AuthProviderFactory auth_provider_factory_;
  // May be null, in which case Start uses a default-constructed config.
  std::unique_ptr<KelvoAuthConfig> auth_config_;
};

}  // namespace kevda
