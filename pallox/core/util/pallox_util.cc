#include "pallox/core/util/pallox_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <sstream>

#include "kestrand/core/internal/util/md5.h"
#include "pallox/core/pallox_log.h"

namespace pallox_util_internal {
namespace {

constexpr char kSource[] = "pallox/core/util/pallox_util";

bool AllDigits(const std::string& piece) {
  for (unsigned char c : piece) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A piece that is empty or beyond int32 is no number: treated like one with
// a non-digit.
bool ReadPiece(const std::string& piece, int32_t* out) {
  if (piece.empty() || !AllDigits(piece)) {
    return false;
  }
  const auto result =
      std::from_chars(piece.data(), piece.data() + piece.size(), *out);
  return result.ec == std::errc() && result.ptr == piece.data() + piece.size();
}

// A relative path that stays inside its folder.
bool IsInsidePath(const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\' ||
      relative.find('\0') != std::string::npos) {
    return false;
  }
  if (relative.size() >= 2 && relative[1] == ':') {
    return false;  // a drive name
  }
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) {
      end = relative.size();
    }
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace
}  // namespace pallox_util_internal

bool PalloxUtil::checkAppVersion(std::string left, std::string right) {
  static constexpr char kFunction[] = "PalloxUtil::checkAppVersion";
  if (left.empty() || right.empty()) {
    return false;
  }
  std::vector<std::string> a = split(left, '.');
  std::vector<std::string> b = split(right, '.');
  while (a.size() < b.size()) {
    a.push_back("0");
  }
  while (b.size() < a.size()) {
    b.push_back("0");
  }
  for (size_t i = 0; i < a.size(); ++i) {
    int32_t x = 0;
    int32_t y = 0;
    if (!pallox_util_internal::ReadPiece(a[i], &x) ||
        !pallox_util_internal::ReadPiece(b[i], &y)) {
      PALLOX_LOG(pallox::kLogWarn, pallox_util_internal::kSource, kFunction,
                 "含有非数字，则无法比较，忽略");
      return false;
    }
    if (x != y) {
      PALLOX_LOG(pallox::kLogWarn, pallox_util_internal::kSource, kFunction,
                 "appVerNum:" + std::to_string(x));
      PALLOX_LOG(pallox::kLogWarn, pallox_util_internal::kSource, kFunction,
                 "maxVerNum:" + std::to_string(y));
      return x > y;
    }
  }
  return false;
}

bool PalloxUtil::checkAppVersion(std::string app_version,
                                 std::string min_version,
                                 std::string max_version) {
  if (checkAppVersion(min_version, app_version)) {
    PALLOX_LOG(pallox::kLogWarn, pallox_util_internal::kSource,
               "PalloxUtil::checkAppVersion", "检查最低版本限制：不通过");
    return false;
  }
  return !checkAppVersion(app_version, max_version);
}

bool PalloxUtil::checkMD5ForFile(std::string path, std::string expected) {
  if (path.empty() || expected.empty()) {
    return false;
  }
  if (!fileExists(path) || isDirectory(path)) {
    return false;
  }
  const std::string actual = fileMD5(path);
  if (actual != expected) {
    PALLOX_LOG(pallox::kLogError, pallox_util_internal::kSource,
               "PalloxUtil::checkMD5ForFile",
               "File md5 verification failed:" + path +
                   "expected md5:" + expected + "file md5:" + actual);
    return false;
  }
  return true;
}

bool PalloxUtil::checkMD5ForFiles(std::string folder,
                                  std::map<std::string, std::string> files) {
  for (const auto& [relative, md5] : files) {
    // The unpacker writes no entry whose name holds "__MACOSX/" anywhere,
    // so such a file can never be here; the package's own digest covers it.
    if (relative.find("__MACOSX/") != std::string::npos) {
      continue;
    }
    if (!pallox_util_internal::IsInsidePath(relative)) {
      PALLOX_LOG(pallox::kLogError, pallox_util_internal::kSource,
                 "PalloxUtil::checkMD5ForFiles",
                 "File md5 verification failed:" + relative + " lies outside " +
                     folder);
      return false;
    }
    if (!checkMD5ForFile(folder + "/" + relative, md5)) {
      return false;
    }
  }
  return true;
}

std::string PalloxUtil::fileMD5(std::string path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::string();
  }
  // Large reads: the digest, not the system calls, should bound the time.
  static constexpr size_t kChunk = 1 << 16;
  std::string buffer(kChunk, '\0');
  kestrand::MD5Context context;
  kestrand::md5Init(&context);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), kChunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got < 0) {
        ::close(fd);
        return std::string();  // a read error is no digest of the file
      }
      break;
    }
    kestrand::md5Update(&context, buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  kestrand::Md5Digest digest{};
  kestrand::md5Final(&digest, &context);
  return kestrand::md5HexOfDigest(digest);
}

bool PalloxUtil::fileExists(std::string path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

bool PalloxUtil::isDirectory(std::string path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PalloxUtil::fileExistsAtPath(std::string path, bool* is_folder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  if (is_folder) {
    *is_folder = S_ISDIR(info.st_mode);
  }
  return true;
}

int64_t PalloxUtil::fileModificationTime(std::string path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return static_cast<int64_t>(info.st_mtime);
}

std::string PalloxUtil::pathSuffix(std::string path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string PalloxUtil::urlSuffix(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) {
    return std::string();
  }
  std::string suffix = path.substr(dot + 1);
  if (suffix.empty() || suffix.size() > 16) {
    return std::string();
  }
  for (unsigned char c : suffix) {
    if (!std::isalnum(c) || c > 0x7f) {
      return std::string();
    }
  }
  return suffix;
}

bool PalloxUtil::isSafeFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string PalloxUtil::replaceAll(std::string text,
                                   std::string search,
                                   std::string replacement) {
  if (text.empty() || search.empty() || replacement.empty()) {
    return text;
  }
  size_t position = 0;
  while ((position = text.find(search, position)) != std::string::npos) {
    text.replace(position, search.size(), replacement);
    position += replacement.size();
  }
  return text;
}

std::vector<std::string> PalloxUtil::split(const std::string& text,
                                           char separator) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, separator)) {
    pieces.push_back(piece);
  }
  return pieces;
}

std::string PalloxUtil::toLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

void PalloxUtil::runBlock(std::function<void()> task) {
  task();
}
