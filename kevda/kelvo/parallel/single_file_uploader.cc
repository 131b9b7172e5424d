#include "kevda/kelvo/parallel/single_file_uploader.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda::kelvo {

SingleFileUploader::SingleFileUploader(std::shared_ptr<UploaderRequest> request,
                                       IUploaderDelegate* delegate)
    : AbsUploader(std::move(request), delegate) {}

SingleFileUploader::~SingleFileUploader() {
  delegate_ = nullptr;
  DropClient();
  if (file_reader_) {
    file_reader_->Stop();
    file_reader_.reset();
  }
}

uint64_t SingleFileUploader::BlockSize() const {
  auto* single = dynamic_cast<SingleFileUploaderRequest*>(request_.get());
  return single && single->block_size > 0 ? single->block_size : 1048576;
}

void SingleFileUploader::Execute() {
  KLOG(6) << "single file execute" << LocationTail();
  file_buffer_ = std::make_shared<std::vector<uint8_t>>();
  auto request = std::make_unique<base::file::FileReader::Request>();
  request->path = request_->file_path;
  request->block_size = static_cast<int64_t>(BlockSize());
  file_reader_ = base::file::CreateFileReader(std::move(request), this);
  if (!file_reader_ || !file_reader_->Start()) {
    KLOG(3) << "single file read error, reader not started" << LocationTail();
    file_reader_.reset();
    ReportError(KelvoUploader::kReadFileFailed, -1);
  }
}

void SingleFileUploader::OnReadStart(base::file::FileReader*,
                                     int64_t file_size) {
  KLOG(6) << "single file read start, file_size=" << file_size
          << LocationTail();
  file_total_size_ = file_size;
  read_started_ = true;
  if (static_cast<uint64_t>(file_size) > BlockSize() &&
      file_buffer_->capacity() < static_cast<size_t>(file_size)) {
    file_buffer_->reserve(static_cast<size_t>(file_size));
  }
  file_reader_->ReadNext();
}

void SingleFileUploader::OnReadData(base::file::FileReader* reader,
                                    const Buffer& data) {
  const int64_t size = data ? static_cast<int64_t>(data->size()) : 0;
  read_offset_ += size;
  if (file_total_size_ == size) {
    KLOG(6) << "single file read data once, data_size=" << read_offset_
            << " file_total_size_=" << file_total_size_ << LocationTail();
    whole_file_chunk_ = data;
    return;
  }
  KLOG(6) << "single file read data multiple, data_size=" << read_offset_
          << " file_total_size_=" << file_total_size_ << LocationTail();
  if (data)
    file_buffer_->insert(file_buffer_->end(), data->begin(), data->end());
  reader->ReadNext();
}

void SingleFileUploader::OnReadComplete(base::file::FileReader*, int result) {
  // A reader that fails before it reports a size (the file cannot be opened)
  // is a read failure too, not an empty object; only an empty file's result
  // does not matter.
  if (result != 0 && (file_total_size_ != 0 || !read_started_)) {
    KLOG(3) << "single file read error, result=" << result
            << " file_total_size_=" << file_total_size_ << LocationTail();
    ReportError(KelvoUploader::kReadFileFailed, -1);
    Cancel();
    return;
  }
  Buffer body = whole_file_chunk_ ? std::move(whole_file_chunk_) : file_buffer_;
  whole_file_chunk_.reset();
  KLOG(6) << "single file read complete, result:" << result
          << " file_total_size_=" << file_total_size_ << LocationTail();
  ProcessSmallFileUploadRequest(std::move(body));
}

void SingleFileUploader::ProcessSmallFileUploadRequest(
    base::net::ByteBuffer body) {
  if (!CheckBucket())
    return;
  const std::string url =
      SingleFileUrl(request_->bucket_uri, request_->object_path);
  auto request = MakeSingleFileRequest(url, Headers(true), std::move(body));
  if (!request) {
    KLOG(1) << "single file http_request is nullptr"
            << ", file_path:" << request_->file_path << ", remote_uri:" << url;
    ReportError(KelvoUploader::kAuthIncomplete, -1);
    Cancel();
    return;
  }
  KLOG(6) << "single file http start" << LocationTail();
  Send(this, std::move(request));
}

void SingleFileUploader::OnComplete(base::net::HttpClient*,
                                    base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  if (status == 200) {
    KLOG(6) << "single file response success url: " << response->GetUrl()
            << ", status code: " << status
            << ", etag: " << response->GetHeader("Etag") << LocationTail();
    if (delegate_)
      delegate_->OnUploadSuccess(request_);
    return;
  }
  KLOG(3) << "single file response failed url: " << response->GetUrl()
          << ", status code: " << status << LocationTail();
  HandleHttpError(response);
}

void SingleFileUploader::Cancel() {
  KLOG(6) << "single file cancel" << LocationTail();
  DropClient();
  if (file_reader_) {
    file_reader_->Stop();
    file_reader_.reset();
  }
}

}  // namespace kevda::kelvo
