// Finds an unfinished multipart upload of the same object in the bucket and
// checks, part by part against the local file, how much of it can be kept.
// Only an unbroken run of parts from 1, each of the size the part size
// demands and each with the MD5 of the matching block as its ETag, is
// trusted; anything else answers "not resumable" and a new upload starts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file/file_reader.h"
#include "base/net/http_client.h"
#include "base/state_holder.h"
#include "kevda/kelvo/kelvo_auth_provider.h"

namespace base::threading {
class Looper;
}  // namespace base::threading
namespace base::xml {
class XmlStanza;
}  // namespace base::xml

namespace kevda::kelvo {

struct KelvoUploadBrokenPointRequest {
  std::string bucket_uri;
  std::string reserved_text;
  // Begins with "/".
  std::string object_path;
  std::string list_parts_authorization;
  std::string list_uploads_authorization;
  std::string file_path;
  uint64_t part_size = 0;
  uint64_t file_size = 0;
};

struct KelvoUploadPartInfo {
  int64_t part_number = 0;
  // As listed, quotes included.
  std::string etag;
  int64_t size = 0;
};

struct KelvoUploadPointInfo {
  // 0 resumable, 1 not.
  int32_t code = 1;
  std::string upload_id;
  std::string key;
  uint64_t point_pos = 0;
  uint64_t total_size = 0;
  std::vector<KelvoUploadPartInfo> parts;
  // Not resumable only: the unfinished upload of the object that was found
  // but cannot be continued (empty when none was found). The new upload
  // replaces it, so the owner aborts it rather than leave its parts stored.
  std::string stale_upload_id;
  // Not resumable only: the store keeps no listing of multipart uploads
  // (it answered 501), so no upload of it can ever be resumed.
  bool listing_unavailable = false;
};

enum KelvoUploadBrokenPointQueryState : int32_t {
  kQueryIdle = 0,
  kListUploadsAuth = 1,
  kListUploads = 2,
  kListPartsAuth = 3,
  kListParts = 4,
  kVerifyParts = 5,
  kQueryCanceling = 6,
  kQueryFinished = 7,
};

// One page of the uploads listing, as read for `key`.
struct UploadsPage {
  bool truncated = false;
  std::string key_marker;
  std::string upload_id_marker;
  // The first upload whose key equals `key` exactly.
  bool matched = false;
  std::string upload_id;
};
UploadsPage ReadUploadsPage(const base::xml::XmlStanza& root,
                            const std::string& key);

// One page of the parts listing.
struct PartsPage {
  bool truncated = false;
  std::string part_number_marker;
  std::vector<KelvoUploadPartInfo> parts;
};
PartsPage ReadPartsPage(const base::xml::XmlStanza& root);

class KelvoUploadBrokenPointProvider {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnQueryUploadBrokenPointResponse(
        const KelvoUploadPointInfo& info) = 0;
  };

  virtual ~KelvoUploadBrokenPointProvider() = default;
  virtual void Init(std::shared_ptr<base::threading::Looper> looper,
                    Delegate* delegate) = 0;
  virtual void RemoveDelegate() = 0;
  virtual void SetAuthProvider(std::shared_ptr<KelvoAuthProvider> provider) = 0;
  virtual void QueryUploadBrokenPoint() = 0;
  virtual void Cancel() = 0;
  // The owner calls these once it handed over the listing credential.
  virtual void QueryListMultipartUploads() = 0;
  virtual void QueryListParts() = 0;
  virtual void UpdateRequest(
      std::unique_ptr<KelvoUploadBrokenPointRequest> request) = 0;
};

class KelvoUploadBrokenPointProviderBaseImpl
    : public KelvoUploadBrokenPointProvider,
      public std::enable_shared_from_this<KelvoUploadBrokenPointProvider> {
 public:
  explicit KelvoUploadBrokenPointProviderBaseImpl(
      std::unique_ptr<KelvoUploadBrokenPointRequest> request);
  ~KelvoUploadBrokenPointProviderBaseImpl() override;

  void Init(std::shared_ptr<base::threading::Looper> looper,
            Delegate* delegate) override;
  void RemoveDelegate() override;
  void SetAuthProvider(std::shared_ptr<KelvoAuthProvider> provider) override;
  void UpdateRequest(
      std::unique_ptr<KelvoUploadBrokenPointRequest> request) override;

 protected:
  std::shared_ptr<base::threading::Looper> Looper();
  // Calls the delegate under the mutex, while the provider is alive.
  void NotifyResult(const KelvoUploadPointInfo& info);

  std::unique_ptr<KelvoUploadBrokenPointRequest> request_;
  std::shared_ptr<KelvoAuthProvider> auth_provider_;

 private:
  std::shared_ptr<base::threading::Looper> looper_;
  Delegate* delegate_ = nullptr;
  std::mutex mutex_;
};

// Made with std::make_shared only: tasks and deliveries lock a weak
// reference to it.
class KelvoUploadBrokenPointProviderImpl
    : public KelvoUploadBrokenPointProviderBaseImpl,
      public base::StateHolder<KelvoUploadBrokenPointQueryState, std::mutex>,
      public base::net::HttpClient::Delegate,
      public base::file::FileReader::Delegate {
 public:
  explicit KelvoUploadBrokenPointProviderImpl(
      std::unique_ptr<KelvoUploadBrokenPointRequest> request);
  ~KelvoUploadBrokenPointProviderImpl() override;

  void QueryUploadBrokenPoint() override;
  void Cancel() override;
  void QueryListMultipartUploads() override;
  void QueryListParts() override;

  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnReadStart(base::file::FileReader* reader, int64_t file_size) override;
  void OnReadData(base::file::FileReader* reader,
                  const char* data,
                  size_t size) override;
  void OnReadComplete(base::file::FileReader* reader, int result) override;

  // The checks of the listed parts against the file's part layout; sorts
  // `parts` by part number. Public for the tests of its table of cases.
  static bool SortAndCheckUploadPointInfo(
      const KelvoUploadBrokenPointRequest* request,
      std::vector<KelvoUploadPartInfo>& parts);
  // The object key of an object path: everything after its first "/".
  static std::string KeyOf(const std::string& object_path);

 private:
  struct PointFields {
    std::string upload_id;
    std::string key;
    uint64_t point_pos = 0;
    uint64_t total_size = 0;
    std::vector<KelvoUploadPartInfo> parts;
  };

  void Post(void (KelvoUploadBrokenPointProviderImpl::*step)());
  void DoQuery();
  void DoListUploads();
  void DoListParts();
  void DoCancel();
  void RequestListMultipartUploadsAuth();
  void RequestListPartsAuth();
  void RequestListMultipartUploads();
  void RequestListParts();
  void SendListing(const std::string& url, const std::string& authorization);
  void OnListMultipartUploadsResponse(const base::xml::XmlStanza& root);
  void OnListPartsResponse(const base::xml::XmlStanza& root);
  void NotifyFailure();

  std::unique_ptr<base::net::HttpClient> http_client_;
  bool uploads_truncated_ = false;
  bool parts_truncated_ = false;
  std::string key_marker_;
  std::string upload_id_marker_;
  std::string upload_id_;
  std::string part_number_marker_;
  PointFields point_info_;
  std::unique_ptr<base::file::FileReader> file_reader_;
  PointFields verify_info_;
  size_t verify_next_ = 0;
  uint64_t verified_bytes_ = 0;
  uint64_t file_size_ = 0;
  std::string key_;
  uint64_t uploads_pages_ = 0;
  uint64_t parts_pages_ = 0;
  bool listing_unavailable_ = false;
};

}  // namespace kevda::kelvo
