#include "kevda/services/image_compress/image_compress_service_impl.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/platform/desktop/image_compressor.h"
#include "util/file/file_util.h"

namespace kevda {

// No looper check: no state; each job runs on the file looper and answers on
// the main looper.

using base::threading::LooperThread;

namespace {

// Runs on the file looper: no file work or decoding on the caller's looper.
bool RunJob(const ImageCompressService::CompressConfig& config) {
  util::file::RemoveFile(config.dst_path);
  const int64_t length = util::file::GetFileLength(config.src_path);
  if (length < 0) {
    KLOG(1) << "read src_image failed, file_path: " << config.src_path;
    return false;
  }
  if (static_cast<uint64_t>(length) < config.threshold_bytes) {
    KLOG(6) << "small image not need compress, file_size: " << length
            << ", threshold_bytes: " << config.threshold_bytes
            << ", file_path: " << config.src_path;
    return util::file::FileCopy(config.dst_path, config.src_path);
  }
  return CompressImageFile(config) && util::file::IsFileExist(config.dst_path);
}

void AnswerOnMain(std::function<void(bool)> callback, bool result) {
  auto main = LooperThread::MainLooper();
  if (!main) {
    callback(result);
    return;
  }
  main->PostTask(FROM_HERE, [callback = std::move(callback), result] {
    callback(result);
  });
}

}  // namespace

void RegisterImageCompressServices() {
  RegisterService<ImageCompressService, ImageCompressServiceImpl>();
}

bool ImageCompressServiceImpl::CompressFile(
    CompressConfig config,
    std::function<void(bool)> callback) {
  if (!callback)
    callback = [](bool) {};
  if (config.format != 1)
    config.format = 0;
  auto file = LooperThread::FileLooper();
  if (!file) {
    // No loopers (shut-down): nothing can run, so the job fails.
    AnswerOnMain(std::move(callback), false);
    return true;
  }
  file->PostTask(FROM_HERE, [config = std::move(config),
                             callback = std::move(callback)]() mutable {
    const bool result = RunJob(config);
    AnswerOnMain(std::move(callback), result);
  });
  return true;
}

}  // namespace kevda
