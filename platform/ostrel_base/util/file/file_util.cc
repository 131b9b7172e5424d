/*
 * Implements path, query, change and read operations directly on POSIX calls and on the error-code
 * forms of std::filesystem, with no state kept between calls. StatRegular decides what counts as a
 * file for both GetFileLength forms and for resources on disk. The resource calls ask FindAppRes
 * first and turn to the disk only for an unregistered name, with CopyRange applying to memory the
 * rules that ReadFileContent applies to files. In both readers the size of `out` on entry selects
 * the mode: empty means up to the end, anything else means exactly that many bytes.
 */
#include "util/file/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <system_error>

#include "util/file/app_res.h"

namespace util::file {
namespace fs = std::filesystem;
namespace {

// Removes trailing '/' but keeps a lone root "/".
std::string_view TrimTrailingSlashes(std::string_view path) {
  // Stopping at one character turns "///" into "/" rather than into an empty, relative path.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return path;
}

// 0 when `path` is a regular file (links followed), else errno.
int StatRegular(const std::string& path, struct stat& st) {
  if (path.empty())
    return ENOENT;
  if (::stat(path.c_str(), &st) != 0)
    return errno;
  // Directories get their own code; FIFOs, sockets and devices share EINVAL. ReadFileContent makes
  // the same split.
  if (S_ISDIR(st.st_mode))
    return EISDIR;
  if (!S_ISREG(st.st_mode))
    return EINVAL;
  return 0;
}

// Owns one descriptor and closes it on every way out of ReadFileContent. A negative value from a
// failed open is held but not closed; copying is deleted because two owners would close the same
// number twice.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes at `offset`; the number read, or -errno.
int64_t PreadFully(int fd, uint8_t* out, uint64_t size, int64_t offset) {
  uint64_t done = 0;
  while (done < size) {
    // pread may deliver less than asked, so the loop continues behind the bytes already read, and
    // a signal merely repeats the call.
    const ssize_t n = ::pread(fd, out + done, size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -errno;
    }
    // End of file is no error here: the short count goes back, and the caller decides what it
    // means.
    if (n == 0)
      break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

// The ReadFileContent rules over bytes already in memory.
int CopyRange(std::span<const uint8_t> src,
              int64_t offset,
              std::vector<uint8_t>& out) {
  if (offset < 0)
    return EINVAL;
  const uint64_t start = static_cast<uint64_t>(offset);
  // Comparing before subtracting keeps the unsigned difference from wrapping: with 10 bytes, start
  // 3 leaves 7 and start 20 leaves 0.
  const uint64_t available = start < src.size() ? src.size() - start : 0;
  try {
    if (out.empty()) {
      // Counting back from the size keeps the iterator in range: start 20 of 10 bytes gives begin
      // + 10, an empty range, where begin + start would pass the end.
      out.assign(src.begin() + (src.size() - available), src.end());
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // Checked before copying, so a source that is too short leaves `out` unchanged. Past this point
  // at least one byte is available, so `start` lies inside the source.
  if (available < out.size())
    return EIO;
  std::memcpy(out.data(), src.data() + start, out.size());
  return 0;
}

}  // namespace

std::string EnsureDirPathWithSlash(const std::string& path) {
  if (path.empty() || path.back() == '/')
    return path;
  return path + '/';
}

std::string MakeFilePath(const std::string& dir, const std::string& name) {
  if (dir.empty())
    return name;
  const std::string_view head = TrimTrailingSlashes(dir);
  std::string_view tail = name;
  // A leading '/' does not make `name` absolute: "/a" and "/b" give "/a/b".
  while (!tail.empty() && tail.front() == '/')
    tail.remove_prefix(1);
  // A name made only of slashes counts as empty, and `dir` goes back untrimmed.
  if (tail.empty())
    return dir;
  std::string path(head);
  // After trimming, only the root still ends with '/'. `path` cannot be empty here, because an
  // empty `dir` returned earlier.
  if (path.back() != '/')
    path += '/';
  path += tail;
  return path;
}

std::string MakeChildDirPath(const std::string& dir, const std::string& child) {
  return EnsureDirPathWithSlash(MakeFilePath(dir, child));
}

std::string GetParentDir(const std::string& path) {
  const std::string_view trimmed = TrimTrailingSlashes(path);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos)
    return {};
  // The text before a slash at position 0 is empty, so the root has to be named explicitly.
  if (slash == 0)
    return "/";
  // The second trim handles doubled separators: "/a//b" is cut to "/a/" and then becomes "/a".
  return std::string(TrimTrailingSlashes(trimmed.substr(0, slash)));
}

std::string GetFileExtName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos)
    return {};
  // This dot belongs to a directory name, as in "a.b/c". A leading dot in the last component does
  // count: ".profile" gives "profile".
  if (slash != std::string::npos && dot < slash)
    return {};
  return path.substr(dot + 1);
}

bool IsFileExist(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool GetFileLength(const std::string& path, uint64_t& length) {
  struct stat st;
  if (StatRegular(path, st) != 0)
    return false;
  length = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t GetFileLength(const std::string& path) {
  struct stat st;
  const int error = StatRegular(path, st);
  return error == 0 ? static_cast<int64_t>(st.st_size) : -error;
}

bool AccessFile(const std::string& path, int mode) {
  // Bits outside 4, 2 and 1 are refused here: 8 & ~7 is 8, while 6 & ~7 is 0. access() judges by
  // the real user id, not the effective one.
  if (path.empty() || (mode & ~7) != 0)
    return false;
  return ::access(path.c_str(), mode) == 0;
}

int GetFileInformation(const std::string& path, BasicFileInfo& info) {
  if (path.empty())
    return -ENOENT;
  struct statx stx;
  // Asking for the birth time does not guarantee it; stx_mask tells whether it was filled in.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME,
              &stx) == 0) {
    info.file_size = stx.stx_size;
    info.access_time = static_cast<uint64_t>(stx.stx_atime.tv_sec);
    info.change_time = static_cast<uint64_t>(stx.stx_ctime.tv_sec);
    info.modify_time = static_cast<uint64_t>(stx.stx_mtime.tv_sec);
    info.create_time = (stx.stx_mask & STATX_BTIME)
                           ? static_cast<uint64_t>(stx.stx_btime.tv_sec)
                           : info.modify_time;
    return 0;
  }
  // Other errors, such as ENOENT, are real answers about the path, so only these two lead to the
  // fallback.
  if (errno != ENOSYS && errno != EPERM)
    return -errno;
  // Sandboxes that refuse statx still allow stat.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return -errno;
  info.file_size = static_cast<uint64_t>(st.st_size);
  info.access_time = static_cast<uint64_t>(st.st_atim.tv_sec);
  info.change_time = static_cast<uint64_t>(st.st_ctim.tv_sec);
  info.modify_time = static_cast<uint64_t>(st.st_mtim.tv_sec);
  info.create_time = info.modify_time;
  return 0;
}

bool EnumDir(const std::string& dir, const EnumDirCallback& visit) {
  if (dir.empty())
    return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return false;
  bool stop = false;
  const fs::directory_iterator end;
  while (it != end && !stop) {
    std::error_code type_ec;
    // The entry's own error code keeps a failed type query from ending the walk; such an entry is
    // visited as not a file.
    const bool is_file =
        it->symlink_status(type_ec).type() == fs::file_type::regular;
    visit(it->path().string(), is_file, stop);
    it.increment(ec);
    // `visit` may already have seen some entries when the walk fails here.
    if (ec)
      return false;
  }
  return true;
}

bool EnsureDirExist(const std::string& dir) {
  if (dir.empty())
    return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories answers false for a directory that already exists, so the answer comes from
  // looking at the path afterwards.
  return IsDirectory(dir);
}

int RemoveFile(const std::string& path) {
  if (path.empty())
    return ENOENT;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int RemoveDir(const std::string& path) {
  if (path.empty())
    return ENOENT;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Tested before `ec`, since a missing path can set both.
  if (status.type() == fs::file_type::not_found)
    return ENOENT;
  if (ec)
    return ec.value();
  // A link to a directory is not a directory here: following it would empty
  // a tree that lies elsewhere.
  if (status.type() != fs::file_type::directory)
    return ENOTDIR;
  // Not atomic: on an error, part of the tree may already be gone.
  fs::remove_all(path, ec);
  return ec.value();
}

bool FileCopy(const std::string& dst, const std::string& src) {
  if (dst.empty() || src.empty())
    return false;
  std::error_code ec;
  // std::filesystem takes the source first, the reverse of this function.
  return fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec) &&
         !ec;
}

bool ChmodFile(const std::string& path, int mode) {
  return !path.empty() && ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

int ReadFileContent(const std::string& path,
                    int64_t offset,
                    std::vector<uint8_t>& out) {
  if (offset < 0)
    return EINVAL;
  if (path.empty())
    return ENOENT;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return errno;
  // Querying the open descriptor ties the checks to the very file that is read, even if the path
  // is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return errno;
  if (S_ISDIR(st.st_mode))
    return EISDIR;
  if (!S_ISREG(st.st_mode))
    return EINVAL;

  if (out.empty()) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t start = static_cast<uint64_t>(offset);
    // Starting at or past the end is a success with nothing to read, and returning here keeps
    // `size - start` from wrapping.
    if (start >= size)
      return 0;
    // A separate buffer leaves `out` empty when the read fails.
    std::vector<uint8_t> data;
    try {
      data.resize(size - start);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    } catch (const std::length_error&) {
      return ENOMEM;
    }
    const int64_t n = PreadFully(fd.get(), data.data(), data.size(), offset);
    if (n < 0)
      return static_cast<int>(-n);
    data.resize(static_cast<size_t>(n));  // the file may have shrunk meanwhile
    out = std::move(data);
    return 0;
  }
  // Reads in place, so a failure can leave the first bytes overwritten: 3 bytes from offset 8 of a
  // 10-byte file store 2, then answer EIO.
  const int64_t n = PreadFully(fd.get(), out.data(), out.size(), offset);
  if (n < 0)
    return static_cast<int>(-n);
  return static_cast<uint64_t>(n) == out.size() ? 0 : EIO;
}

int GetAppResFileLength(const std::string& name, uint64_t& length) {
  std::span<const uint8_t> bytes;
  // An embedded resource hides a file on disk with the same name.
  if (FindAppRes(name, bytes)) {
    length = bytes.size();
    return 0;
  }
  struct stat st;
  const int error = StatRegular(name, st);
  if (error == 0)
    length = static_cast<uint64_t>(st.st_size);
  return error;
}

int ReadAppResFileContent(const std::string& name,
                          int64_t offset,
                          std::vector<uint8_t>& out) {
  std::span<const uint8_t> bytes;
  // Once the name is registered, an error from CopyRange is final; the disk is not tried.
  if (FindAppRes(name, bytes))
    return CopyRange(bytes, offset, out);
  return ReadFileContent(name, offset, out);
}

std::ofstream CreateOfStream(const std::string& path,
                             std::ios_base::openmode mode) {
  // `binary` alone becomes `out | binary`, which truncates, while a mode with `app` keeps the old
  // content.
  return std::ofstream(fs::path(path), mode | std::ios::out);
}

std::ifstream CreateIfStream(const std::string& path,
                             std::ios_base::openmode mode) {
  return std::ifstream(fs::path(path), mode | std::ios::in);
}

}  // namespace util::file
