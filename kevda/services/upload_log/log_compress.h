// Compresses the finished log files of the known modules, each into its own
// archive beside it ("<name>.zip"), one after the other, and deletes the
// source. The file the logger is writing and files over 1 GiB stay as they
// are. The work runs on the file looper.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace base::file {
class FileFinder;
class FileZipper;
struct FindElementInfo;
}  // namespace base::file

namespace kevda {

struct LogCompressRequest {
  std::string log_dir;
  std::string file_pattern;
};

// "^(<module>|...)_\d+\.(log|dwelp)$" over the generated module table.
std::string GetLogCompressPattern();

// The largest file that is compressed.
inline constexpr uint64_t kLogCompressMaxFileSize = 1073741824ull;

class LogCompress {
 public:
  virtual ~LogCompress() = default;
  // One pass; `done` follows once unless the component is destroyed first.
  virtual void Run() = 0;
};

class LogCompressImpl : public std::enable_shared_from_this<LogCompressImpl> {
 public:
  LogCompressImpl(std::unique_ptr<LogCompressRequest> request,
                  std::function<void()> done);
  ~LogCompressImpl();

  void Run();
  // Any thread: no step starts after it; then Stop on the file looper.
  void MarkStopped() { stopped_ = true; }
  void Stop();

 private:
  void HandleFileFound(const base::file::FindElementInfo& element, int type);
  void DoZip();
  void OnZipped(int result, const std::string& source);
  void NotifyCompressComplete();

  std::unique_ptr<LogCompressRequest> request_;
  std::unique_ptr<base::file::FileFinder> finder_;
  std::vector<std::string> pending_;
  std::unique_ptr<base::file::FileZipper> zipper_;
  std::function<void()> done_;
  std::ostringstream compressed_;
  bool running_ = false;
  std::atomic<bool> stopped_{false};
};

class LogCompressWrapper : public LogCompress {
 public:
  LogCompressWrapper(std::unique_ptr<LogCompressRequest> request,
                     std::function<void()> done);
  ~LogCompressWrapper() override;

  void Run() override;

 private:
  std::shared_ptr<LogCompressImpl> impl_;
};

}  // namespace kevda
