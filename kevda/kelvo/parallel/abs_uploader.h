// The request uploaders: each sends one object-store request and tells its
// delegate, once, how it ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/http_client.h"
#include "base/xml/xml_parser.h"
#include "kevda/kelvo/kelvo_requests.h"
#include "kevda/kelvo/kelvo_uploader_interface.h"

namespace kevda::kelvo {

struct UploaderRequest {
  virtual ~UploaderRequest() = default;
  // 1 single-file PUT, 2 initiate, 3 part, 4 complete, 5 abort.
  int32_t type = 0;
  std::string file_path;
  std::string authorization;
  std::string bucket_uri;
  std::string object_path;
  std::string content_type;
  uint64_t traffic_limit = 0;
  bool use_standard_storage_class = false;
};

struct SingleFileUploaderRequest : UploaderRequest {
  uint64_t block_size = 1048576;
};

struct PartSliceUploaderRequest : UploaderRequest {
  std::string upload_object;
  std::string upload_id;
  int64_t part_number = 0;
  uint64_t part_file_size = 1048576;
};

struct PartCompleteUploaderRequest : UploaderRequest {
  std::string upload_object;
  std::string upload_id;
  std::shared_ptr<std::map<int64_t, std::string>> slice_etags;
};

// The abort of an upload an earlier run left (key and id).
struct PartAbortUploaderRequest : UploaderRequest {
  std::string upload_object;
  std::string upload_id;
};

class IUploaderDelegate {
 public:
  virtual ~IUploaderDelegate() = default;
  virtual void OnPartInitSuccess(
      const std::shared_ptr<UploaderRequest>& request,
      const std::string& upload_object,
      const std::string& upload_id) = 0;
  virtual void OnPartSliceSuccess(
      const std::shared_ptr<UploaderRequest>& request,
      const std::string& etag) = 0;
  virtual void OnUploadSuccess(
      const std::shared_ptr<UploaderRequest>& request) = 0;
  virtual void OnUploadError(const std::shared_ptr<UploaderRequest>& request,
                             const KelvoUploader::Result& result,
                             int32_t http_status) = 0;
};

class AbsUploader : public base::xml::XmlParser::Handler {
 public:
  AbsUploader(std::shared_ptr<UploaderRequest> request,
              IUploaderDelegate* delegate);
  ~AbsUploader() override;

  void OnParsed(std::shared_ptr<base::xml::XmlStanza> stanza) override;
  virtual void Execute() = 0;
  virtual void Cancel() = 0;

 protected:
  // Reads the error document of a failed answer and reports it.
  void HandleHttpError(base::net::HttpResponse* response);
  std::shared_ptr<base::xml::XmlStanza> ParseXml(base::net::ByteBuffer body);
  // Reports a failure to the delegate, when one is set.
  void ReportError(KelvoUploader::Result result, int32_t status);
  // The headers every request of this record carries.
  ObjectRequestHeaders Headers(bool with_content) const;
  // A bucket that is not https gets no request (and no authorization):
  // reported as an invalid answer. False then.
  bool CheckBucket();
  // Sends `request` on a new client on the I/O looper. Called on the file
  // reader's thread for a part's bytes while another part's failure may
  // cancel this uploader on the I/O looper: the client is made, replaced and
  // dropped under `client_mutex_`.
  void Send(base::net::HttpClient::Delegate* delegate,
            std::unique_ptr<base::net::HttpRequest> request);
  // Cancels and lets go of the client, if there is one; any thread.
  void DropClient();
  std::string LocationTail() const;

  std::shared_ptr<UploaderRequest> request_;
  IUploaderDelegate* delegate_;
  std::mutex client_mutex_;
  std::shared_ptr<base::net::HttpClient> http_client_;  // client_mutex_
  std::shared_ptr<base::xml::XmlStanza> parse_result_;
};

}  // namespace kevda::kelvo
