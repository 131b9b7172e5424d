/*
 * Sends the requests of a multipart upload, each kind through an uploader of its own. Execute
 * checks the bucket, builds the address and the request, and passes it to Send with the uploader
 * itself as receiver; OnComplete later turns the HTTP status into a call on delegate_ or into an
 * error. The key and upload id taken from the initiate answer have to reach the later requests
 * through their records, and the digest reported for a part belongs in the map that the complete
 * request lists. The part uploader has a stage before sending, in which a file reader calls back
 * with the bytes.
 */
#include "kevda/kelvo/parallel/part_uploaders.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/xml/xml_stanza.h"
#include "util/crypto/digest.h"

namespace kevda::kelvo {

// Initiate.

PartInitUploader::PartInitUploader(std::shared_ptr<UploaderRequest> request,
                                   IUploaderDelegate* delegate)
    : AbsUploader(std::move(request), delegate) {}

// The client was given this object as its receiver, so it is dropped in this body, while the
// object is still a whole PartInitUploader; once the base destructors run, OnComplete could no
// longer be dispatched here. delegate_ is cleared first, so that an answer handled during the drop
// meets the null check and reports no success. The other uploaders tear down in the same order.
PartInitUploader::~PartInitUploader() {
  delegate_ = nullptr;
  DropClient();
}

void PartInitUploader::Execute() {
  KLOG(6) << "part init execute" << LocationTail();
  // Comes before the address and the headers are built, so a bucket that fails the check gets no
  // request at all.
  if (!CheckBucket())
    return;
  const std::string url =
      InitiateUrl(request_->bucket_uri, request_->object_path);
  auto request = MakeInitiateRequest(url, Headers(false));
  if (!request) {
    KLOG(1) << "part init http_request is nullptr"
            << ", file_path:" << request_->file_path << ", remote_uri:" << url;
    // The -1 fills the status place of an error that no HTTP status explains; a 200 whose body
    // cannot be used gets it too.
    ReportError(KelvoUploader::kAuthIncomplete, -1);
    Cancel();
    return;
  }
  KLOG(6) << "part init http start" << LocationTail();
  Send(this, std::move(request));
}

void PartInitUploader::OnComplete(base::net::HttpClient*,
                                  base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  if (status == 200) {
    KLOG(6) << "part init response success url: " << response->GetUrl()
            << ", status code: " << status
            << ", etag: " << response->GetHeader("Etag") << LocationTail();
    ProcessMultiUploadInitResponse(response);
    return;
  }
  KLOG(3) << "part init response failed url: " << response->GetUrl()
          << ", status code: " << status << LocationTail();
  HandleHttpError(response);
}

// A 200 alone does not start an upload: the body must parse as XML and then yield a key and an id
// that IsUsableInitiateAnswer accepts. Both failures end in kInvalidAnswer, and OnPartInitSuccess
// is not called.
void PartInitUploader::ProcessMultiUploadInitResponse(
    base::net::HttpResponse* response) {
  std::shared_ptr<base::xml::XmlStanza> root = ParseXml(response->TakeBody());
  if (!root) {
    KLOG(3) << "part init response parse failed" << LocationTail();
    ReportError(KelvoUploader::kInvalidAnswer, -1);
    return;
  }
  const InitiateAnswer answer = ReadInitiateAnswer(*root);
  if (!IsUsableInitiateAnswer(answer)) {
    KLOG(3) << "part init response parse upload_object or upload_id failed"
            << LocationTail();
    ReportError(KelvoUploader::kInvalidAnswer, -1);
    return;
  }
  // Hands on the key from the answer, not the object_path that was sent; the part and complete
  // requests build their addresses from that key as upload_object.
  if (delegate_)
    delegate_->OnPartInitSuccess(request_, answer.key, answer.upload_id);
}

void PartInitUploader::Cancel() {
  KLOG(6) << "part init cancel" << LocationTail();
  DropClient();
}

// One part.

PartSliceUploader::PartSliceUploader(std::shared_ptr<UploaderRequest> request,
                                     IUploaderDelegate* delegate)
    : AbsUploader(std::move(request), delegate) {}

PartSliceUploader::~PartSliceUploader() {
  delegate_ = nullptr;
  DropClient();
  // The reader also holds this object, as the receiver of its read callbacks, so it too is stopped
  // and released before the members go away.
  if (file_reader_) {
    file_reader_->Stop();
    file_reader_.reset();
  }
}

// The cast is unchecked: the constructor accepts any UploaderRequest, so the caller must pass a
// PartSliceUploaderRequest or every use of the result is undefined.
PartSliceUploaderRequest& PartSliceUploader::Part() const {
  return static_cast<PartSliceUploaderRequest&>(*request_);
}

// The number printed as file_id is the part number.
std::string PartSliceUploader::SliceTail() const {
  return ", file_id:" + std::to_string(Part().part_number) + LocationTail();
}

void PartSliceUploader::Execute() {
  KLOG(6) << "part slice execute" << SliceTail();
  PartSliceUploaderRequest& part = Part();
  const uint64_t part_size =
      part.part_file_size > 0 ? part.part_file_size : 1048576;
  auto request = std::make_unique<base::file::FileReader::Request>();
  request->path = part.file_path;
  // Block size equals part size, so the first block delivered is the whole part and a single
  // ReadNext is enough.
  request->block_size = static_cast<int64_t>(part_size);
  // Parts count from 1. With the fallback size of 1048576, part 1 starts at 0 and part 3 at 2 *
  // 1048576 = 2097152; a number of 0 or less reads from the start of the file.
  request->offset = part.part_number > 0 ? (part.part_number - 1) *
                                               static_cast<int64_t>(part_size)
                                         : 0;
  file_reader_ = base::file::CreateFileReader(std::move(request), this);
  if (!file_reader_ || !file_reader_->Start()) {
    KLOG(3) << "part slice read error, reader not started" << SliceTail();
    file_reader_.reset();
    ReportError(KelvoUploader::kReadFileFailed, -1);
  }
}

void PartSliceUploader::OnReadStart(base::file::FileReader* reader,
                                    int64_t file_size) {
  file_total_size_ = file_size;
  KLOG(6) << "part slice read start, file_size=" << file_size << SliceTail();
  // The reader that calls, not the member: a cancel on the uploader's
  // thread may be emptying the member right now, while the reader's
  // destruction waits for this callback to end.
  reader->ReadNext();
}

void PartSliceUploader::OnReadData(base::file::FileReader*,
                                   const Buffer& data) {
  KLOG(6) << "part slice read data once, data_size="
          << static_cast<uint64_t>(data ? data->size() : 0)
          << " block_size=" << Part().part_file_size
          << " file_total_size_=" << file_total_size_ << SliceTail();
  // Set before the request is built: if ProcessUploadPartRequest fails it reports its own error,
  // and OnReadComplete must not add a read failure to it.
  part_read_ = true;
  ProcessUploadPartRequest(data);
}

// The result code is only logged; whether the read failed is decided by part_read_. For a part
// that begins beyond the end of the file no bytes come, and the upload ends here in
// kReadFileFailed.
void PartSliceUploader::OnReadComplete(base::file::FileReader*, int result) {
  KLOG(6) << "part slice read complete, result:" << result
          << " file_total_size_=" << file_total_size_ << SliceTail();
  // A part whose bytes never came (the file shrank, or cannot be read) must
  // still be reported, or whoever waits for this part waits for ever.
  if (!part_read_) {
    KLOG(3) << "part slice read error, result:" << result << SliceTail();
    ReportError(KelvoUploader::kReadFileFailed, -1);
    // Members are still used after the error has been reported, so whoever receives it must not
    // destroy the uploader before this call returns.
    Cancel();
  }
}

void PartSliceUploader::ProcessUploadPartRequest(const Buffer& data) {
  if (!CheckBucket())
    return;
  PartSliceUploaderRequest& part = Part();
  // Both values go into the address unescaped, so a space, a ? or a # in them would change which
  // address is asked for.
  if (!IsSafeAddressPart(part.upload_object) ||
      !IsSafeAddressPart(part.upload_id)) {
    KLOG(3) << "part slice upload_object or upload_id unusable" << SliceTail();
    ReportError(KelvoUploader::kInvalidAnswer, -1);
    return;
  }
  const std::string url = PartUrl(part.bucket_uri, part.upload_object,
                                  part.part_number, part.upload_id);
  // A null buffer becomes an empty one, which lets the digest below dereference body without a
  // check.
  Buffer body = data ? data : std::make_shared<std::vector<uint8_t>>();
  auto request = MakePartRequest(url, Headers(true), body);
  if (!request) {
    KLOG(1) << "part slice http_request is nullptr"
            << ", file_path:" << part.file_path << ", remote_uri:" << url;
    ReportError(KelvoUploader::kAuthIncomplete, -1);
    Cancel();
    return;
  }
  // Has to be set before Send, because OnComplete hands it to the delegate and may run as soon as
  // the request is out.
  part_md5_ = util::crypto::Md5(body->data(), body->size());
  KLOG(6) << "part slice http start" << LocationTail();
  Send(this, std::move(request));
}

void PartSliceUploader::OnComplete(base::net::HttpClient*,
                                   base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  if (status == 200) {
    KLOG(6) << "part slice response success url: " << response->GetUrl()
            << ", status code: " << status
            << ", etag: " << response->GetHeader("Etag") << SliceTail();
    // The value reported is the digest computed from the bytes read; the Etag header of the answer
    // is only logged.
    if (delegate_)
      delegate_->OnPartSliceSuccess(request_, part_md5_);
    return;
  }
  KLOG(3) << "part slice response failed url: " << response->GetUrl()
          << ", status code: " << status << SliceTail();
  HandleHttpError(response);
}

void PartSliceUploader::Cancel() {
  KLOG(6) << "part slice cancel" << SliceTail();
  DropClient();
  if (file_reader_) {
    file_reader_->Stop();
    file_reader_.reset();
  }
}

// Complete.

PartCompleteUploader::PartCompleteUploader(
    std::shared_ptr<UploaderRequest> request,
    IUploaderDelegate* delegate)
    : AbsUploader(std::move(request), delegate) {}

PartCompleteUploader::~PartCompleteUploader() {
  delegate_ = nullptr;
  DropClient();
}

void PartCompleteUploader::Execute() {
  KLOG(6) << "part complete execute" << LocationTail();
  if (!CheckBucket())
    return;
  // Another unchecked cast: the record must have been made as a PartCompleteUploaderRequest.
  auto& complete = static_cast<PartCompleteUploaderRequest&>(*request_);
  if (!IsSafeAddressPart(complete.upload_object) ||
      !IsSafeAddressPart(complete.upload_id)) {
    KLOG(3) << "part complete upload_object or upload_id unusable"
            << LocationTail();
    ReportError(KelvoUploader::kInvalidAnswer, -1);
    return;
  }
  const std::string url = UploadIdUrl(
      complete.bucket_uri, complete.upload_object, complete.upload_id);
  // A missing map is treated as an empty one, giving a document without parts. The map is ordered
  // by part number, so the order in which the parts finished does not matter.
  const std::string document = MakeCompleteDocument(
      complete.slice_etags ? *complete.slice_etags
                           : std::map<int64_t, std::string>());
  auto request = MakeCompleteRequest(url, Headers(false), document);
  if (!request) {
    KLOG(1) << "part complete http_request is nullptr"
            << ", file_path:" << complete.file_path << ", remote_uri:" << url;
    ReportError(KelvoUploader::kAuthIncomplete, -1);
    Cancel();
    return;
  }
  KLOG(6) << "part complete http start" << LocationTail();
  Send(this, std::move(request));
}

void PartCompleteUploader::OnComplete(base::net::HttpClient*,
                                      base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  if (status == 200) {
    KLOG(6) << "part complete response success url: " << response->GetUrl()
            << ", status code: " << status
            << ", etag: " << response->GetHeader("Etag") << LocationTail();
    // Abort reports through this same callback, so the receiver has to tell the two apart by the
    // request it is given.
    if (delegate_)
      delegate_->OnUploadSuccess(request_);
    return;
  }
  KLOG(3) << "part complete response failed url: " << response->GetUrl()
          << ", status code: " << status << LocationTail();
  HandleHttpError(response);
}

void PartCompleteUploader::Cancel() {
  KLOG(6) << "part complete cancel" << LocationTail();
  DropClient();
}

// Abort.

PartAbortUploader::PartAbortUploader(std::shared_ptr<UploaderRequest> request,
                                     IUploaderDelegate* delegate)
    : AbsUploader(std::move(request), delegate) {}

PartAbortUploader::~PartAbortUploader() {
  delegate_ = nullptr;
  DropClient();
}

void PartAbortUploader::Execute() {
  KLOG(6) << "part abort execute" << LocationTail();
  if (!CheckBucket())
    return;
  auto& abort = static_cast<PartAbortUploaderRequest&>(*request_);
  if (!IsSafeAddressPart(abort.upload_object) ||
      !IsSafeAddressPart(abort.upload_id)) {
    ReportError(KelvoUploader::kInvalidAnswer, -1);
    return;
  }
  auto request = MakeAbortRequest(
      UploadIdUrl(abort.bucket_uri, abort.upload_object, abort.upload_id),
      Headers(false));
  if (!request) {
    ReportError(KelvoUploader::kAuthIncomplete, -1);
    return;
  }
  Send(this, std::move(request));
}

void PartAbortUploader::OnComplete(base::net::HttpClient*,
                                   base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  // 404 counts as done because the aim, that the upload no longer exists, is already met.
  if (status == 200 || status == 204 || status == 404) {
    if (delegate_)
      delegate_->OnUploadSuccess(request_);
    return;
  }
  KLOG(3) << "part abort response failed, status code: " << status
          << LocationTail();
  // Goes around HandleHttpError, so a 403 here is reported like any other failed status and is not
  // examined for refused credentials.
  ReportError(KelvoUploader::kHttpFailed, status);
}

void PartAbortUploader::Cancel() {
  DropClient();
}

}  // namespace kevda::kelvo
