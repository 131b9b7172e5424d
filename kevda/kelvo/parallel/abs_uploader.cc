/*
 * Common base for the uploaders that each send one object-store request: it checks the bucket,
 * sends on a new client and turns a failed answer into an error report. The derived class supplies
 * Execute and Cancel. The current client is swapped under client_mutex_, while cancels and error
 * reports happen after that lock is released, because they can lead back into code that takes it.
 */
#include "kevda/kelvo/parallel/abs_uploader.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/xml/xml_stanza.h"

namespace kevda::kelvo {

AbsUploader::AbsUploader(std::shared_ptr<UploaderRequest> request,
                         IUploaderDelegate* delegate)
    : request_(std::move(request)), delegate_(delegate) {}

AbsUploader::~AbsUploader() {
  delegate_ = nullptr;
  DropClient();
}

void AbsUploader::DropClient() {
  std::shared_ptr<base::net::HttpClient> client;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // The move leaves http_client_ null, so a second DropClient finds nothing and a client is
    // cancelled here once.
    client = std::move(http_client_);
  }
  // Outside the lock: a cancel waits for a delegate call of this client
  // under way, which may itself be asking for the lock.
  if (client)
    client->Cancel();
}

// Called by the parser that ParseXml creates; ParseXml picks the tree up from parse_result_.
void AbsUploader::OnParsed(std::shared_ptr<base::xml::XmlStanza> stanza) {
  parse_result_ = std::move(stanza);
}

std::string AbsUploader::LocationTail() const {
  // URI and path are joined with no separator, so a slash between them has to come from one of the
  // fields.
  return ", file_path:" + request_->file_path +
         ", remote_uri:" + request_->bucket_uri + request_->object_path;
}

ObjectRequestHeaders AbsUploader::Headers(bool with_content) const {
  ObjectRequestHeaders headers;
  headers.authorization = request_->authorization;
  headers.use_standard_storage_class = request_->use_standard_storage_class;
  if (with_content) {
    headers.content_type = request_->content_type;
    headers.traffic_limit = request_->traffic_limit;
  }
  return headers;
}

void AbsUploader::ReportError(KelvoUploader::Result result, int32_t status) {
  if (delegate_)
    delegate_->OnUploadError(request_, result, status);
}

bool AbsUploader::CheckBucket() {
  if (IsHttpsBucket(request_->bucket_uri))
    return true;
  KLOG(3) << "bucket address is not https, type" << request_->type
          << LocationTail();
  // The failure is already reported when false is returned, so a caller that reported it again
  // would give the delegate two endings. The -1 stands in for a status, as no HTTP answer exists.
  ReportError(KelvoUploader::kInvalidAnswer, -1);
  return false;
}

void AbsUploader::Send(base::net::HttpClient::Delegate* delegate,
                       std::unique_ptr<base::net::HttpRequest> request) {
  std::shared_ptr<base::net::HttpClient> client = base::net::CreateHttpClient(
      base::threading::LooperThread::IOLooper(), delegate, nullptr);
  std::shared_ptr<base::net::HttpClient> replaced;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // Starting and storing share one lock: a DropClient on another thread comes either before both
    // or after both, and in the second case it cancels this client. A client that did not start is
    // not stored.
    if (client)
      started = client->Execute(std::move(request));
    // The client before goes outside the lock (see DropClient).
    replaced = std::exchange(http_client_, started ? client : nullptr);
  }
  if (replaced)
    replaced->Cancel();
  if (!started) {
    KLOG(1) << "object store request not started, type" << request_->type
            << LocationTail();
    ReportError(KelvoUploader::kAuthIncomplete, -1);
  }
}

void AbsUploader::HandleHttpError(base::net::HttpResponse* response) {
  base::net::ByteBuffer body = response->TakeBody();
  KLOG(3) << BodyText(body);
  const int32_t status = response->GetStatusCode();
  // Access denied needs a readable error document as well: a 403 with an empty body is reported as
  // kHttpFailed with status 403.
  KelvoUploader::Result result = KelvoUploader::kHttpFailed;
  if (!body || body->empty()) {
    KLOG(3) << "kelvo upload http error, type" << request_->type
            << ", http_status:" << status << ", body is empty";
  } else if (std::shared_ptr<base::xml::XmlStanza> root =
                 ParseXml(std::move(body))) {
    const StoreError error = ReadStoreError(*root);
    KLOG(3) << "kelvo upload http error, type" << request_->type
            << ", http_status:" << status << ", kelvo_code: " << error.code
            << ", kelvo_message: " << error.message
            << ", kelvo_trace_id: " << error.trace_id;
    if (IsAccessDenied(status, error.code))
      result = KelvoUploader::kAccessDenied;
  }
  ReportError(result, status);
}

std::shared_ptr<base::xml::XmlStanza> AbsUploader::ParseXml(
    base::net::ByteBuffer body) {
  parse_result_.reset();
  const std::string text = BodyText(body);
  body.reset();
  std::unique_ptr<base::xml::XmlParser> parser =
      base::xml::CreateXmlParser(this, 0, nullptr);
  if (!parser || parser->Parse(text, true) != 0) {
    // Null is the sign of failure, so a tree delivered before the parser gave up is dropped.
    parse_result_.reset();
    KLOG(3) << text;
  }
  return std::move(parse_result_);
}

}  // namespace kevda::kelvo
