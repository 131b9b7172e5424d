// The requests of a multipart upload: initiate, one part, complete, and the
// abort of one an earlier run left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/file/file_reader.h"
#include "kevda/kelvo/parallel/abs_uploader.h"

namespace kevda::kelvo {

// Has no state of its own beyond the base class; the key and id it obtains leave through
// OnPartInitSuccess and are not kept.
class PartInitUploader : public AbsUploader,
                         public base::net::HttpClient::Delegate {
 public:
  PartInitUploader(std::shared_ptr<UploaderRequest> request,
                   IUploaderDelegate* delegate);
  ~PartInitUploader() override;

  void Execute() override;
  void Cancel() override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;

 private:
  void ProcessMultiUploadInitResponse(base::net::HttpResponse* response);
};

// Runs in two stages: the read callbacks deliver the bytes, and only then is the HTTP request
// built and sent. An error can therefore be reported from either stage, and Cancel has to end both
// the client and the reader.
class PartSliceUploader : public AbsUploader,
                          public base::net::HttpClient::Delegate,
                          public base::file::FileReader::DelegateEx {
 public:
  PartSliceUploader(std::shared_ptr<UploaderRequest> request,
                    IUploaderDelegate* delegate);
  ~PartSliceUploader() override;

  void Execute() override;
  void Cancel() override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnReadStart(base::file::FileReader* reader, int64_t file_size) override;
  void OnReadComplete(base::file::FileReader* reader, int result) override;
  using base::file::FileReader::DelegateEx::OnReadData;
  // Without the using-declaration above, this override would hide any other OnReadData overload of
  // the base.
  void OnReadData(base::file::FileReader* reader, const Buffer& data) override;

 private:
  PartSliceUploaderRequest& Part() const;
  std::string SliceTail() const;
  void ProcessUploadPartRequest(const Buffer& data);

  // Created in Execute with a plain pointer to this object, so it must not outlive the uploader;
  // Cancel and the destructor stop it before letting go.
  std::shared_ptr<base::file::FileReader> file_reader_;
  // Used in log lines only; no decision depends on it.
  int64_t file_total_size_ = 0;
  // Written before the request is sent and read when the answer arrives.
  std::string part_md5_;
  // Tells OnReadComplete whether the bytes came; once true it stays true.
  bool part_read_ = false;
};

// To be run after the parts have reported, since the document is built from slice_etags at the
// moment Execute is called.
class PartCompleteUploader : public AbsUploader,
                             public base::net::HttpClient::Delegate {
 public:
  PartCompleteUploader(std::shared_ptr<UploaderRequest> request,
                       IUploaderDelegate* delegate);
  ~PartCompleteUploader() override;

  void Execute() override;
  void Cancel() override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
};

// Reports success when the store answers 200 or 204, or 404 (the upload is
// gone already); any other answer is an error of type 5 for the controller
// to pass over.
class PartAbortUploader : public AbsUploader,
                          public base::net::HttpClient::Delegate {
 public:
  PartAbortUploader(std::shared_ptr<UploaderRequest> request,
                    IUploaderDelegate* delegate);
  ~PartAbortUploader() override;

  void Execute() override;
  void Cancel() override;
  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
};

}  // namespace kevda::kelvo
