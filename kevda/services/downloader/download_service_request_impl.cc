#include "base/log/log_writer.h"
#include "kevda/services/downloader/download_service.h"

namespace kevda {

// No looper check: a plain request record filled by its caller, then handed to
// the service.

DownloadServiceRequestImpl* DownloadServiceRequestImpl::Create() {
  return new DownloadServiceRequestImpl();
}

DownloadServiceRequestImpl::DownloadServiceRequestImpl() {
  DownloadService* service = QueryDownloadService();
  if (!service) {
    KLOG(3) << "download service is null, please check if the call is too "
               "early!";
    return;
  }
  request_ = service->CreateRequest().release();
}

DownloadServiceRequestImpl::~DownloadServiceRequestImpl() {
  delete request_;
}

void DownloadServiceRequestImpl::SetUrl(const char* url) {
  if (request_)
    request_->SetUrl(url);
}

void DownloadServiceRequestImpl::SetFilePath(const char* path) {
  if (request_)
    request_->SetFilePath(path);
}

void DownloadServiceRequestImpl::SetMd5(const char* md5) {
  if (request_)
    request_->SetMd5(md5);
}

void DownloadServiceRequestImpl::SetMode(int32_t mode) {
  if (request_)
    request_->SetMode(mode);
}

void DownloadServiceRequestImpl::SetCheckHandler(
    DownloadCheckHandler* handler) {
  if (request_)
    request_->SetCheckHandler(handler);
}

void DownloadServiceRequestImpl::SetRetryNum(int32_t n) {
  if (request_)
    request_->SetRetryNum(n);
}

void DownloadServiceRequestImpl::SetFileSize(uint64_t size) {
  if (request_)
    request_->SetFileSize(size);
}

void DownloadServiceRequestImpl::SetMaxSize(uint64_t size) {
  if (request_)
    request_->SetMaxSize(size);
}

void DownloadServiceRequestImpl::SetUserData(uint64_t data) {
  if (request_)
    request_->SetUserData(data);
}

void DownloadServiceRequestImpl::SetStartImmediately(bool start_immediately) {
  if (request_)
    request_->SetStartImmediately(start_immediately);
}

void DownloadServiceRequestImpl::AddHeader(const std::string& name,
                                           const std::string& value) {
  if (request_)
    request_->AddHeader(name.c_str(), value.c_str());
}

const base::net::HttpDownloader::Request&
DownloadServiceRequestImpl::GetRequest() {
  static const base::net::HttpDownloader::Request* const kEmpty =
      new base::net::HttpDownloader::Request();
  return request_ ? request_->GetRequest() : *kEmpty;
}

bool DownloadServiceRequestImpl::Cancel(bool flag) {
  if (!request_)
    return false;
  DownloadService* service = QueryDownloadService();
  return service && service->Cancel(request_, flag);
}

bool DownloadServiceRequestImpl::Download(DownloadResponseDelegate* delegate) {
  if (!request_)
    return false;
  DownloadService* service = QueryDownloadService();
  return service && service->Download(request_, delegate);
}

bool DownloadServiceRequestImpl::IsSameRequest(const DownloadRequest* request) {
  return request && request == request_;
}

bool DownloadServiceRequestImpl::Prioritize() {
  if (!request_)
    return false;
  DownloadService* service = QueryDownloadService();
  return service && service->Prioritize(request_);
}

}  // namespace kevda
