// Credential providers: an uploader asks for the authorization of one kind of
// object-store request at a time and hears the answer on its own looper.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace base::threading {
class Looper;
}  // namespace base::threading

namespace kevda {

enum KelvoAuthType : int32_t {
  kAuthNone = 0,
  kAuthPutObject = 1,
  kAuthListMultipartUploads = 2,
  kAuthListParts = 3,
  kAuthInitiateMultipartUpload = 4,
  kAuthUploadPart = 5,
  kAuthCompleteMultipartUpload = 6,
  kAuthAbortMultipartUpload = 7,
};

struct KelvoAuthConfig {
  std::string app_id;
  std::string app_uid;
  std::string file;
  std::string crop_id;
  std::string user_type;
};

class KelvoAuthProvider
    : public std::enable_shared_from_this<KelvoAuthProvider> {
 public:
  struct AuthResponse {
    KelvoAuthType auth_type = kAuthNone;
    std::string token;
    std::string bucket_uri;
    std::string object_path;
    std::string resource_url;
    std::string get_authorization;
    std::string put_authorization;
    std::string post_authorization;
    std::string delete_authorization;
    std::string get_folder_authorization;
    bool is_uploaded = false;
    std::string msg;
    int32_t code = -1;
    int64_t cost = 0;
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnRequestAuthResponse(const AuthResponse& response) = 0;
  };

  virtual ~KelvoAuthProvider() = default;
  // Returns at once; one OnRequestAuthResponse follows on the delegate's
  // looper, unless the delegate is cleared or the provider goes first.
  virtual void RequestAuth(KelvoAuthType auth_type) = 0;
  virtual void SetDelegate(std::shared_ptr<base::threading::Looper> looper,
                           Delegate* delegate) = 0;
  virtual void ClearDelegate() = 0;
  virtual bool UseResponseETag() = 0;
};

}  // namespace kevda

namespace OSTREL_KELVO {

// Keeps the delegate and its looper and delivers answers under the lock, so
// that no answer reaches a delegate after ClearDelegate has returned.
class KelvoAuthProviderBaseImpl : public kevda::KelvoAuthProvider {
 public:
  explicit KelvoAuthProviderBaseImpl(
      std::unique_ptr<kevda::KelvoAuthConfig> config);
  ~KelvoAuthProviderBaseImpl() override;

  void SetDelegate(std::shared_ptr<base::threading::Looper> looper,
                   Delegate* delegate) override;
  void ClearDelegate() override;
  bool UseResponseETag() override;

 protected:
  // The looper answers go to; null before SetDelegate.
  std::shared_ptr<base::threading::Looper> DelegateLooper();
  // Calls the delegate, when one is set, on the calling thread.
  void NotifyResult(const AuthResponse& response);

  // Written by RequestAuth on any thread, read at delivery.
  std::atomic<int32_t> auth_type_{kevda::kAuthNone};
  std::unique_ptr<kevda::KelvoAuthConfig> config_;

 private:
  std::shared_ptr<base::threading::Looper> delegate_looper_;
  Delegate* delegate_ = nullptr;
  std::mutex mutex_;
};

}  // namespace OSTREL_KELVO
