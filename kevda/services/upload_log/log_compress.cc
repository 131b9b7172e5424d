#include "kevda/services/upload_log/log_compress.h"

#include <utility>

#include "base/file/file_finder.h"
#include "base/file/file_zipper.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/generated/upload_log_tables.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda {

std::string GetLogCompressPattern() {
  static const std::string pattern = [] {
    std::string text = "^(";
    for (size_t i = 0; i < kLogCompressModules.size(); ++i) {
      if (i)
        text += "|";
      text += kLogCompressModules[i];
    }
    return text + ")_\\d+\\.(log|dwelp)$";
  }();
  return pattern;
}

LogCompressImpl::LogCompressImpl(std::unique_ptr<LogCompressRequest> request,
                                 std::function<void()> done)
    : request_(std::move(request)), done_(std::move(done)) {}

LogCompressImpl::~LogCompressImpl() = default;

void LogCompressImpl::Run() {
  if (stopped_)
    return;
  if (running_) {
    // The earlier pass goes on and covers the same files.
    KLOG(4) << "compress pass already running";
    return;
  }
  if (!finder_) {
    std::weak_ptr<LogCompressImpl> weak = weak_from_this();
    finder_ = base::file::CreateFileFinder(
        [weak](base::file::FileFinder*,
               const base::file::FindElementInfo& element, bool) {
          if (auto self = weak.lock())
            self->HandleFileFound(element, element.type);
        });
  }
  KLOG(6) << "search compress file in path = " << request_->log_dir
          << ", for regex = " << request_->file_pattern;
  pending_.clear();
  running_ = true;
  if (!finder_ ||
      finder_->Find(request_->log_dir, request_->file_pattern, false) != 0) {
    KLOG(3) << "compress search not started";
    running_ = false;
    NotifyCompressComplete();
  }
}

void LogCompressImpl::HandleFileFound(
    const base::file::FindElementInfo& element,
    int type) {
  if (stopped_)
    return;
  if (element.name.empty()) {
    KLOG(6) << "files count needed to be compressed: " << pending_.size();
    compressed_.str("");
    DoZip();
    return;
  }
  if (type != base::file::kFindTypeFile)
    return;
  const std::string current = base::log::FormatLogFileName(
      util::time::MakeBeijingTime(util::time::GetTimestamp()));
  if (!current.empty() && element.name.find(current) != std::string::npos)
    return;
  uint64_t length = 0;
  util::file::GetFileLength(
      util::file::MakeFilePath(request_->log_dir, element.name), length);
  if (length <= kLogCompressMaxFileSize) {
    pending_.push_back(element.name);
  } else {
    KLOG(1) << "log is too large:" << length;
  }
}

void LogCompressImpl::DoZip() {
  if (stopped_)
    return;
  if (pending_.empty()) {
    running_ = false;
    NotifyCompressComplete();
    return;
  }
  const std::string name = pending_.front();
  pending_.erase(pending_.begin());
  compressed_ << name << ";";
  const std::string archive =
      util::file::MakeFilePath(request_->log_dir, name + ".zip");
  // A leftover of an earlier pass (a failed zip, a crash) goes first.
  if (util::file::IsFileExist(archive))
    util::file::RemoveFile(archive);
  const std::string source = util::file::MakeFilePath(request_->log_dir, name);
  auto request = std::make_unique<base::file::FileZipper::Request>();
  request->store_only = false;
  request->overwrite = true;
  request->zip_path = archive;
  request->files = {source};
  std::weak_ptr<LogCompressImpl> weak = weak_from_this();
  zipper_ = base::file::CreateFileZipper(
      std::move(request),
      [weak, source](base::file::FileZipper*,
                     const base::file::FileZipper::Response* response) {
        const int result = response ? response->result : 1;
        // Off the zipper's own call, so that it may be replaced.
        base::threading::LooperThread::FileLooper()->PostTask(
            FROM_HERE, [weak, result, source] {
              if (auto self = weak.lock())
                self->OnZipped(result, source);
            });
      });
  if (!zipper_ || !zipper_->Start()) {
    KLOG(3) << "zip file error response->result = " << 1;
    zipper_.reset();
    base::threading::LooperThread::FileLooper()->PostTask(FROM_HERE, [weak] {
      if (auto self = weak.lock())
        self->DoZip();
    });
  }
}

void LogCompressImpl::OnZipped(int result, const std::string& source) {
  if (!running_ || stopped_)
    return;
  if (result != 0) {
    KLOG(3) << "zip file error response->result = " << result;
  } else {
    util::file::RemoveFile(source);
  }
  DoZip();
}

void LogCompressImpl::NotifyCompressComplete() {
  std::string text = compressed_.str();
  compressed_.str("");
  if (text.size() > 900)
    text.resize(900);
  KLOG(6) << "compressed log files are: " << text;
  if (done_ && !stopped_)
    done_();
}

void LogCompressImpl::Stop() {
  done_ = nullptr;
  running_ = false;
  compressed_.str("");
  pending_.clear();
  if (zipper_) {
    zipper_->Stop(true);
    zipper_.reset();
  }
  if (finder_) {
    finder_->Stop();
    finder_.reset();
  }
}

LogCompressWrapper::LogCompressWrapper(
    std::unique_ptr<LogCompressRequest> request,
    std::function<void()> done)
    : impl_(std::make_shared<LogCompressImpl>(std::move(request),
                                              std::move(done))) {}

LogCompressWrapper::~LogCompressWrapper() {
  // The pass lives on the file looper: stop it there, so that no step of it
  // runs beside Stop.
  std::shared_ptr<LogCompressImpl> impl = std::move(impl_);
  impl->MarkStopped();
  auto looper = base::threading::LooperThread::FileLooper();
  if (!looper || looper->IsCurrent()) {
    impl->Stop();
    return;
  }
  looper->PostTask(FROM_HERE, [impl] { impl->Stop(); });
}

void LogCompressWrapper::Run() {
  std::shared_ptr<LogCompressImpl> impl = impl_;
  auto looper = base::threading::LooperThread::FileLooper();
  if (!looper)
    return;
  looper->PostTask(FROM_HERE, [impl] { impl->Run(); });
}

}  // namespace kevda
