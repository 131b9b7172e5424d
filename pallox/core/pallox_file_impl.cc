#include "pallox/core/pallox_file_impl.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pallox/core/util/pallox_file_helper.h"

namespace {

constexpr char kCannotOpen[] = "无法打开文件：";
constexpr char kNoGlobalInfo[] = "Failed to get global info：";
constexpr char kNoFileInfo[] = "Failed to get file info：";
constexpr char kFileExists[] = "文件已存在：";
constexpr char kCannotOpenEntry[] = "Failed to open file in ZIP：";
constexpr char kCannotCreate[] = "Failed to create output file：";
constexpr char kPastLimits[] = "Package past the unpacking limits：";
constexpr char kNotAFile[] = "Entry is neither a file nor a folder：";

constexpr size_t kCopyChunk = 1 << 16;

// Closes what it holds on every way out.
struct Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) {
      zip_discard(zip);
    }
  }
};

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
};

struct Entry {
  zip_uint64_t index = 0;
  std::vector<std::string> parts;  // the checked name's parts
  bool is_folder = false;
  bool skip = false;
  zip_uint64_t size = 0;
  bool size_known = false;
  zip_uint64_t compressed = 0;
  bool compressed_known = false;
  bool executable = false;
};

constexpr zip_uint8_t kOpsysUnix = 3;  // ZIP_OPSYS_UNIX

// The entry's Unix mode when it was packed on a Unix system; none else.
std::optional<mode_t> UnixModeOf(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) !=
          0 ||
      opsys != kOpsysUnix) {
    return std::nullopt;
  }
  return static_cast<mode_t>(attributes >> 16);
}

// Whether the entry was packed on a Unix system from a file someone may run.
// Only that bit is taken over: the rest of the mode, set-id and sticky bits
// included, is the unpacker's own.
bool IsExecutable(zip_t* zip, zip_uint64_t index) {
  const std::optional<mode_t> mode = UnixModeOf(zip, index);
  return mode && S_ISREG(*mode) && (*mode & 0111) != 0;
}

// Whether the entry's Unix mode names something other than a file or a
// folder: a symbolic link (which Info-ZIP's zip --symlinks stores as its
// target's name), a device or a pipe. Written out, a link would become a
// file holding a path, which is neither what was packed nor safe to follow;
// entries without Unix modes are files or folders by their names.
bool IsSpecial(zip_t* zip, zip_uint64_t index) {
  const std::optional<mode_t> mode = UnixModeOf(zip, index);
  const mode_t type = mode ? (*mode & S_IFMT) : 0;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

zip_uint64_t SaturatingMultiply(zip_uint64_t a, zip_uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

zip_uint64_t SaturatingAdd(zip_uint64_t a, zip_uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

// The most bytes that `packed` bytes may unpack to.
zip_uint64_t RatioBound(const PalloxUnzipLimits& limits, zip_uint64_t packed) {
  return std::max<zip_uint64_t>(limits.ratioFreeBytes,
                                SaturatingMultiply(packed, limits.maxRatio));
}

// The most bytes the entry may be written with: its declared size, and what
// its compressed data may unpack to.
zip_uint64_t EntryBound(const PalloxUnzipLimits& limits, const Entry& entry) {
  zip_uint64_t bound = entry.size_known ? entry.size : UINT64_MAX;
  if (entry.compressed_known) {
    bound = std::min(bound, RatioBound(limits, entry.compressed));
  }
  return bound;
}

// What one unpacking made, so that a package refused half way leaves
// nothing of it.
class Made {
 public:
  void file(std::string path) { files_.push_back(std::move(path)); }
  void folder(std::string path) { folders_.push_back(std::move(path)); }
  void removeAll() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      ::unlink(it->c_str());
    }
    // Deepest first: each folder was made after the one holding it.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      ::rmdir(it->c_str());
    }
    files_.clear();
    folders_.clear();
  }

 private:
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

// Splits an entry name at "/" and "\"; false for a name that could land
// outside the destination or that cannot be a path here.
bool CheckName(const char* raw, size_t destination_length, Entry* entry) {
  if (raw == nullptr) {
    return false;
  }
  const std::string name(raw);
  if (name.empty() || name.front() == '/' || name.front() == '\\') {
    return false;
  }
  if (name.size() >= 2 && name[1] == ':') {
    return false;  // a drive name
  }
  if (destination_length + 1 + name.size() >= PATH_MAX) {
    return false;
  }
  entry->is_folder = name.back() == '/' || name.back() == '\\';
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) {
      end = name.size();
    }
    std::string part = name.substr(start, end - start);
    if (part.empty() || part == "..") {
      return false;
    }
    if (part != ".") {
      if (part.size() > NAME_MAX) {
        return false;
      }
      entry->parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return !entry->parts.empty();
}

// Opens (making it when missing) the folder `name` inside `parent`, never
// through a link; `made` tells whether it was made here.
int OpenFolderIn(int parent, const std::string& name, bool* made) {
  *made = false;
  int fd = ::openat(parent, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) {
    return fd;
  }
  if (::mkdirat(parent, name.c_str(), 0755) == 0) {
    *made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  return ::openat(parent, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder that holds the entry (the entry itself for a folder entry);
// the folders made on the way are noted in `made`.
Fd OpenParent(int root,
              const std::string& destination,
              const Entry& entry,
              Made* made) {
  Fd current(::dup(root));
  std::string path = destination;
  const size_t folders =
      entry.is_folder ? entry.parts.size() : entry.parts.size() - 1;
  for (size_t i = 0; i < folders && current.fd >= 0; ++i) {
    bool made_here = false;
    Fd next(OpenFolderIn(current.fd, entry.parts[i], &made_here));
    path += "/" + entry.parts[i];
    if (made_here) {
      made->folder(path);
    }
    current = std::move(next);
  }
  return current;
}

std::string Join(const std::string& destination, const Entry& entry) {
  std::string path = destination;
  for (const auto& part : entry.parts) {
    path += "/" + part;
  }
  if (entry.is_folder) {
    path += "/";
  }
  return path;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

std::shared_ptr<PalloxFileImpl> PalloxFileImpl::GetInstance() {
  static const std::shared_ptr<PalloxFileImpl> instance =
      std::make_shared<PalloxFileImpl>();
  return instance;
}

PalloxErrorPtr PalloxFileImpl::unzipFile(const std::string& zip_path,
                                         const std::string& destination,
                                         bool keep_existing,
                                         const std::string& /*extra*/) {
  Archive archive;
  int open_error = 0;
  archive.zip = zip_open(zip_path.c_str(), ZIP_RDONLY, &open_error);
  if (!archive.zip) {
    return MakePalloxError(1, kCannotOpen + zip_path);
  }
  const zip_int64_t count = zip_get_num_entries(archive.zip, 0);
  if (count < 0) {
    return MakePalloxError(2, kNoGlobalInfo + zip_path);
  }
  if (static_cast<zip_uint64_t>(count) > limits_.maxEntries) {
    return MakePalloxError(8, kPastLimits + zip_path);
  }
  struct stat archive_info {};
  const zip_uint64_t archive_size =
      ::stat(zip_path.c_str(), &archive_info) == 0 && archive_info.st_size > 0
          ? static_cast<zip_uint64_t>(archive_info.st_size)
          : 0;
  // The archive's size is the one its description gave: the download
  // stopped at it.
  const zip_uint64_t total_bound = std::min<zip_uint64_t>(
      limits_.maxTotalBytes, RatioBound(limits_, archive_size));

  // Every name is checked, and the room counted, before the first write.
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  zip_uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive.zip, static_cast<zip_uint64_t>(i), 0, &info) !=
            0 ||
        !(info.valid & ZIP_STAT_NAME)) {
      return MakePalloxError(3, kNoFileInfo + zip_path);
    }
    Entry entry;
    entry.index = static_cast<zip_uint64_t>(i);
    if (std::strstr(info.name, "__MACOSX/") != nullptr) {
      entry.skip = true;
      entries.push_back(std::move(entry));
      continue;
    }
    if (!CheckName(info.name, destination.size(), &entry)) {
      return MakePalloxError(3, kNoFileInfo + zip_path);
    }
    if (IsSpecial(archive.zip, entry.index)) {
      return MakePalloxError(3, kNotAFile + std::string(info.name));
    }
    if (info.valid & ZIP_STAT_SIZE) {
      entry.size = info.size;
      entry.size_known = true;
      if (!entry.is_folder) {
        declared = SaturatingAdd(declared, info.size);
      }
    }
    if (info.valid & ZIP_STAT_COMP_SIZE) {
      entry.compressed = info.comp_size;
      entry.compressed_known = true;
    }
    entry.executable =
        !entry.is_folder && IsExecutable(archive.zip, entry.index);
    if (!entry.is_folder && entry.size_known &&
        entry.size > EntryBound(limits_, entry)) {
      return MakePalloxError(8, kPastLimits + zip_path);
    }
    entries.push_back(std::move(entry));
  }
  if (declared > total_bound) {
    return MakePalloxError(8, kPastLimits + zip_path);
  }
  Made made;
  struct stat destination_info {};
  if (!entries.empty() && !destination.empty() &&
      ::lstat(destination.c_str(), &destination_info) != 0) {
    made.folder(destination);
  }
  if (!entries.empty() &&
      !PalloxFileHelper::ensureDirectoryExist(destination, true)) {
    return MakePalloxError(6, kCannotCreate + zip_path);
  }
  Fd root(::open(destination.empty() ? "." : destination.c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!entries.empty()) {
    struct statvfs room {};
    if (root.fd < 0) {
      return MakePalloxError(6, kCannotCreate + zip_path);
    }
    if (::fstatvfs(root.fd, &room) == 0 && room.f_frsize > 0 &&
        declared / room.f_frsize >= room.f_bavail) {
      return MakePalloxError(2, kNoGlobalInfo + zip_path);
    }
  }

  // Refused for its bounds: nothing of this package stays.
  auto past_limits = [&] {
    made.removeAll();
    return MakePalloxError(8, kPastLimits + zip_path);
  };
  std::vector<char> buffer(kCopyChunk);
  zip_uint64_t total = 0;
  for (const Entry& entry : entries) {
    if (entry.skip) {
      continue;
    }
    const std::string target = Join(destination, entry);
    Fd parent = OpenParent(root.fd, destination, entry, &made);
    if (parent.fd < 0) {
      return MakePalloxError(6, kCannotCreate + zip_path);
    }
    if (entry.is_folder) {
      continue;
    }
    const std::string& leaf = entry.parts.back();
    struct stat existing {};
    const bool exists =
        ::fstatat(parent.fd, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !keep_existing && !S_ISDIR(existing.st_mode)) {
      return MakePalloxError(4, kFileExists + target);
    }
    if (exists) {
      continue;  // an existing file or folder is never written over
    }
    zip_file_t* file = zip_fopen_index(archive.zip, entry.index, 0);
    if (!file) {
      return MakePalloxError(5, kCannotOpenEntry + zip_path);
    }
    Fd out(::openat(parent.fd, leaf.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    entry.executable ? 0755 : 0644));
    if (out.fd < 0) {
      zip_fclose(file);
      return MakePalloxError(6, kCannotCreate + zip_path);
    }
    made.file(target);
    // Declared sizes can lie: the data decides how much comes, so the
    // bound is kept while writing, and one byte past it stops the entry.
    const zip_uint64_t bound =
        std::min(EntryBound(limits_, entry), total_bound - total);
    bool read_failed = false;
    bool write_failed = false;
    zip_uint64_t copied = 0;
    for (;;) {
      const size_t want = static_cast<size_t>(std::min<zip_uint64_t>(
          buffer.size(), SaturatingAdd(bound - copied, 1)));
      const zip_int64_t got = zip_fread(file, buffer.data(), want);
      if (got < 0) {
        read_failed = true;
        break;
      }
      if (got == 0) {
        break;
      }
      if (static_cast<zip_uint64_t>(got) > bound - copied) {
        zip_fclose(file);
        return past_limits();
      }
      if (!WriteAll(out.fd, buffer.data(), static_cast<size_t>(got))) {
        write_failed = true;
        break;
      }
      copied += static_cast<zip_uint64_t>(got);
    }
    // Closing checks the entry's CRC.
    if (zip_fclose(file) != 0) {
      read_failed = true;
    }
    if (entry.size_known && copied != entry.size) {
      read_failed = true;
    }
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) {
      write_failed = true;
    }
    total += copied;
    if (read_failed || write_failed) {
      ::unlinkat(parent.fd, leaf.c_str(), 0);
      return write_failed ? MakePalloxError(6, kCannotCreate + zip_path)
                          : MakePalloxError(5, kCannotOpenEntry + zip_path);
    }
  }
  return nullptr;
}
