#include "base/file/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "base/file/job_thread.h"

namespace base::file {

void FileReader::DelegateEx::OnReadData(FileReader* reader,
                                        const char* data,
                                        size_t size) {
  auto buffer = std::make_shared<std::vector<uint8_t>>(data, data + size);
  OnReadData(reader, buffer);
}

namespace {

// Everything the reader's tasks touch. Tasks hold it by shared pointer, so it
// outlives a reader that its delegate destroys from inside a callback; after
// every callback they look at `stopped` before going on.
struct ReaderCore {
  ~ReaderCore() {
    if (fd >= 0)
      ::close(fd);
  }

  FileReader* owner = nullptr;
  FileReader::Delegate* delegate = nullptr;
  FileReader::DelegateEx* delegate_ex = nullptr;
  std::atomic<bool> stopped{false};

  // Only the reader's tasks touch the rest, one at a time.
  std::string path;
  int64_t position = 0;
  int64_t block_size = 0;
  int fd = -1;
  int64_t size = 0;
  bool opened = false;
  bool completed = false;
  std::vector<char> scratch;
};

void Complete(ReaderCore& core, int result) {
  if (core.completed || core.stopped)
    return;
  core.completed = true;
  if (core.fd >= 0) {
    ::close(core.fd);
    core.fd = -1;
  }
  core.delegate->OnReadComplete(core.owner, result);
}

void Open(ReaderCore& core) {
  if (core.stopped)
    return;
  if (core.block_size <= 0 || core.position < 0)
    return Complete(core, EINVAL);
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  core.fd = ::open(core.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (core.fd < 0)
    return Complete(core, errno);
  struct stat st;
  if (::fstat(core.fd, &st) != 0)
    return Complete(core, errno);
  if (S_ISDIR(st.st_mode))
    return Complete(core, EISDIR);
  if (!S_ISREG(st.st_mode))
    return Complete(core, EINVAL);
  core.opened = true;
  core.size = st.st_size;
  core.delegate->OnReadStart(core.owner, core.size);
  if (core.stopped)
    return;
  if (core.size == 0)
    Complete(core, 0);
}

// Reads exactly `size` bytes at `offset`; 0 or errno (EIO when the file has
// become shorter than it was at the start).
int ReadAt(int fd, char* out, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done,
                              offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void ReadBlock(ReaderCore& core) {
  if (core.stopped || !core.opened || core.completed)
    return;
  if (core.position >= core.size)
    return Complete(core, 0);
  const size_t count =
      static_cast<size_t>(std::min(core.block_size, core.size - core.position));
  FileReader::DelegateEx::Buffer buffer;
  char* out = nullptr;
  try {
    if (core.delegate_ex) {
      buffer = std::make_shared<std::vector<uint8_t>>(count);
      out = reinterpret_cast<char*>(buffer->data());
    } else {
      core.scratch.resize(count);
      out = core.scratch.data();
    }
  } catch (const std::bad_alloc&) {
    return Complete(core, ENOMEM);
  }
  if (const int error = ReadAt(core.fd, out, count, core.position)) {
    return Complete(core, error);
  }
  core.position += static_cast<int64_t>(count);
  if (core.delegate_ex) {
    core.delegate_ex->OnReadData(core.owner, buffer);
  } else {
    core.delegate->OnReadData(core.owner, out, count);
  }
  if (!core.stopped && core.position >= core.size)
    Complete(core, 0);
}

class FileReaderImpl : public FileReader {
 public:
  FileReaderImpl(const Request& request, Delegate* delegate)
      : core_(std::make_shared<ReaderCore>()) {
    core_->owner = this;
    core_->delegate = delegate;
    core_->delegate_ex = dynamic_cast<DelegateEx*>(delegate);
    core_->path = request.path;
    core_->position = request.offset;
    core_->block_size = request.block_size;
  }

  ~FileReaderImpl() override {
    core_->stopped = true;
    runner_.Close();
    // No task touches the file from here on (one that called back into this
    // destructor only looks at `stopped` afterwards): let it go now rather
    // than when the last queued task is dropped.
    if (core_->fd >= 0) {
      ::close(core_->fd);
      core_->fd = -1;
    }
  }

  bool Start() override {
    if (started_.exchange(true))
      return false;
    if (runner_.Post([core = core_] { Open(*core); }))
      return true;
    started_ = false;
    return false;
  }

  void ReadNext() override {
    runner_.Post([core = core_] { ReadBlock(*core); });
  }

  void Seek(int64_t position) override {
    runner_.Post([core = core_, position] {
      core->position = std::max<int64_t>(position, 0);
    });
  }

  void Stop() override { core_->stopped = true; }

 private:
  std::shared_ptr<ReaderCore> core_;
  std::atomic<bool> started_{false};
  internal::JobRunner runner_;
};

}  // namespace

std::unique_ptr<FileReader> CreateFileReader(
    std::unique_ptr<FileReader::Request> request,
    FileReader::Delegate* delegate) {
  if (!request || !delegate)
    return nullptr;
  return std::make_unique<FileReaderImpl>(*request, delegate);
}

}  // namespace base::file
