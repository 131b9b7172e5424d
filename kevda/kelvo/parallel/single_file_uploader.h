// The single PUT of a whole small file.
#pragma once

#include <cstdint>
#include <memory>

#include "base/file/file_reader.h"
#include "kevda/kelvo/parallel/abs_uploader.h"

namespace kevda::kelvo {

class SingleFileUploader : public AbsUploader,
                           public base::net::HttpClient::Delegate,
                           public base::file::FileReader::DelegateEx {
 public:
  SingleFileUploader(std::shared_ptr<UploaderRequest> request,
                     IUploaderDelegate* delegate);
  ~SingleFileUploader() override;

  void Execute() override;
  void Cancel() override;

  void OnComplete(base::net::HttpClient* client,
                  base::net::HttpResponse* response) override;
  void OnReadStart(base::file::FileReader* reader, int64_t file_size) override;
  void OnReadComplete(base::file::FileReader* reader, int result) override;
  using base::file::FileReader::DelegateEx::OnReadData;
  void OnReadData(base::file::FileReader* reader, const Buffer& data) override;

 private:
  void ProcessSmallFileUploadRequest(base::net::ByteBuffer body);
  uint64_t BlockSize() const;

  std::shared_ptr<base::file::FileReader> file_reader_;
  int64_t file_total_size_ = 0;
  int64_t read_offset_ = 0;
  Buffer whole_file_chunk_;
  Buffer file_buffer_;
  bool read_started_ = false;
};

}  // namespace kevda::kelvo
