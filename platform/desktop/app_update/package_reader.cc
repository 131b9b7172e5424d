#include "desktop/app_update/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

namespace app_update {
namespace {

bool Fail(std::string* error, std::string message) {
  if (error)
    *error = std::move(message);
  return false;
}

constexpr uint8_t kOpsysUnix = 3;  // ZIP_OPSYS_UNIX

// The checked segments of an entry name, the trailing "/" of a folder
// removed; empty when the name breaks a rule.
std::vector<std::string_view> Segments(std::string_view name, bool* folder) {
  *folder = !name.empty() && name.back() == '/';
  if (*folder)
    name.remove_suffix(1);
  std::vector<std::string_view> segments;
  if (name.empty() || name.front() == '/')
    return {};
  while (true) {
    const size_t slash = name.find('/');
    const std::string_view segment = name.substr(0, slash);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos)
      return {};
    segments.push_back(segment);
    if (slash == std::string_view::npos)
      break;
    name.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

struct PackageReader::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip)
      zip_discard(zip);
  }
};

PackageReader::~PackageReader() = default;

bool LooksLikeZip(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K') {
    const std::string_view pair = bytes.substr(2, 2);
    if (pair == "\x03\x04" || pair == "\x05\x06" || pair == "\x07\x08")
      return true;
  }
  return bytes.substr(0, 8) == std::string_view("PK00PK\x03\x04", 8);
}

bool LooksLikeWindowsInstaller(std::string_view bytes) {
  return bytes.substr(0, 2) == "MZ" ||
         bytes.substr(0, 8) ==
             std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
}

std::unique_ptr<PackageReader> PackageReader::Open(std::string_view bytes,
                                                   std::string* error) {
  if (!LooksLikeZip(bytes)) {
    Fail(error, "the package is not a zip archive");
    return nullptr;
  }
  zip_error_t zip_error;
  zip_error_init(&zip_error);
  zip_source_t* source =
      zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zip_error);
  std::unique_ptr<PackageReader> reader =
      OpenSource(source, bytes.size(), &zip_error, error);
  zip_error_fini(&zip_error);
  return reader;
}

std::unique_ptr<PackageReader> PackageReader::OpenFd(int fd,
                                                     std::string* error) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(error, "the package cannot be read: not a file");
    return nullptr;
  }
  char head[8] = {};
  const ssize_t got = ::pread(fd, head, sizeof(head), 0);
  if (got < 0 ||
      !LooksLikeZip(std::string_view(head, static_cast<size_t>(got)))) {
    Fail(error, "the package is not a zip archive");
    return nullptr;
  }
  // A descriptor of the archive's own, so that the caller's stays open and
  // its offset is not moved; libzip reads it in pieces, never whole.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* file = own < 0 ? nullptr : ::fdopen(own, "rb");
  if (!file) {
    if (own >= 0)
      ::close(own);
    Fail(error,
         std::string("the package cannot be read: ") + std::strerror(errno));
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  zip_error_t zip_error;
  zip_error_init(&zip_error);
  zip_source_t* source = zip_source_filep_create(
      file, 0, static_cast<zip_int64_t>(size), &zip_error);
  if (!source)
    std::fclose(file);
  std::unique_ptr<PackageReader> reader =
      OpenSource(source, size, &zip_error, error);
  zip_error_fini(&zip_error);
  return reader;
}

std::unique_ptr<PackageReader> PackageReader::OpenSource(zip_source_t* source,
                                                         uint64_t archive_size,
                                                         zip_error_t* zip_error,
                                                         std::string* error) {
  std::unique_ptr<PackageReader> reader(new PackageReader);
  reader->archive_ = std::make_unique<Archive>();
  if (source) {
    reader->archive_->zip =
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, zip_error);
    if (!reader->archive_->zip)
      zip_source_free(source);
  }
  if (!reader->archive_->zip) {
    Fail(error, std::string("the package cannot be read: ") +
                    zip_error_strerror(zip_error));
    return nullptr;
  }
  zip_t* zip = reader->archive_->zip;

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxPackageEntries) {
    Fail(error, "the package has more than " +
                    std::to_string(kMaxPackageEntries) + " entries");
    return nullptr;
  }

  std::set<std::string, std::less<>> names;    // every path, files and folders
  std::set<std::string, std::less<>> files;    // the paths of files
  std::set<std::string, std::less<>> parents;  // paths some entry lies under
  std::vector<PackageEntry> folders, regular;
  uint64_t unpacked = 0;
  std::optional<std::string> top;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE)) {
      Fail(error, "the package has an unreadable entry");
      return nullptr;
    }
    const std::string name_text(st.name);
    bool folder = false;
    const std::vector<std::string_view> segments = Segments(name_text, &folder);
    if (segments.empty()) {
      Fail(error, "the package has an entry outside its folder: \"" +
                      name_text + "\"");
      return nullptr;
    }
    if (!top)
      top = std::string(segments[0]);
    else if (segments[0] != *top) {
      Fail(error, "the package has more than one top folder");
      return nullptr;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
        st.encryption_method != ZIP_EM_NONE) {
      Fail(error, "the package has an encrypted entry: \"" + name_text + "\"");
      return nullptr;
    }
    if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      Fail(error, "the package has an entry packed in an unknown way: \"" +
                      name_text + "\"");
      return nullptr;
    }

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0,
                                         &opsys, &attributes) != 0 ||
        opsys != kOpsysUnix) {
      Fail(error, "the package has an entry without Unix modes: \"" +
                      name_text + "\"");
      return nullptr;
    }
    const uint32_t mode = attributes >> 16;
    const uint32_t type = mode & S_IFMT;
    const uint32_t permissions = mode & 07777;
    if (type != (folder ? S_IFDIR : S_IFREG)) {
      Fail(error,
           "the package has an entry that is neither a file nor a "
           "folder: \"" +
               name_text + "\"");
      return nullptr;
    }
    if (permissions != 0755 && permissions != 0644) {
      Fail(
          error, "the package has an entry with mode " +
                     std::to_string(permissions) + " (octal " +
                     [&] {
                       char text[8];
                       std::snprintf(text, sizeof(text), "%o", permissions);
                       return std::string(text);
                     }() +
                     "): \"" + name_text + "\"");
      return nullptr;
    }

    if (!folder && segments.size() == 1) {
      Fail(error,
           "the package has a file outside its folder: \"" + name_text + "\"");
      return nullptr;
    }
    PackageEntry entry;
    for (size_t s = 1; s < segments.size(); ++s) {
      if (s > 1)
        entry.path += '/';
      entry.path += segments[s];
    }
    entry.directory = folder;
    entry.mode = permissions;
    entry.size = st.size;
    entry.compressed_size = st.comp_size;
    entry.index = static_cast<uint64_t>(i);
    if (!names.insert(entry.path).second) {
      Fail(error, "the package names \"" + name_text + "\" twice");
      return nullptr;
    }
    if (folder && entry.size != 0) {
      Fail(error,
           "the package has a folder with content: \"" + name_text + "\"");
      return nullptr;
    }
    // Every folder above the entry: none of them may be a file.
    std::string above;
    for (size_t s = 1; s + 1 < segments.size(); ++s) {
      if (s > 1)
        above += '/';
      above += segments[s];
      parents.insert(above);
    }
    if (!folder)
      files.insert(entry.path);

    if (entry.size > kMaxUnpackedBytes - unpacked) {
      Fail(error, "the package unpacks to more than " +
                      std::to_string(kMaxUnpackedBytes) + " bytes");
      return nullptr;
    }
    unpacked += entry.size;
    if (entry.size >= kRatioFreeEntryBytes &&
        entry.size / kMaxCompressionRatio > entry.compressed_size) {
      Fail(error, "the package has an entry packed more than " +
                      std::to_string(kMaxCompressionRatio) + " to 1: \"" +
                      name_text + "\"");
      return nullptr;
    }
    (folder ? folders : regular).push_back(std::move(entry));
  }
  if (!top) {
    Fail(error, "the package is empty");
    return nullptr;
  }
  for (const std::string& parent : parents) {
    if (files.count(parent)) {
      Fail(error, "the package has a file where a folder must be: \"" + *top +
                      "/" + parent + "\"");
      return nullptr;
    }
  }
  if (unpacked / kMaxCompressionRatio > archive_size) {
    Fail(error, "the package is packed more than " +
                    std::to_string(kMaxCompressionRatio) + " to 1");
    return nullptr;
  }
  reader->top_folder_ = *top;
  reader->entries_ = std::move(folders);
  reader->entries_.insert(reader->entries_.end(),
                          std::make_move_iterator(regular.begin()),
                          std::make_move_iterator(regular.end()));
  return reader;
}

bool PackageReader::Extract(
    const PackageEntry& entry,
    const std::function<bool(const char*, size_t)>& sink,
    std::string* error) const {
  if (entry.directory)
    return true;
  zip_file_t* file = zip_fopen_index(archive_->zip, entry.index, 0);
  if (!file) {
    return Fail(error, "cannot open \"" + entry.path +
                           "\" in the package: " + zip_strerror(archive_->zip));
  }
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  bool ok = true;
  while (true) {
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) {
      ok = Fail(error, "cannot unpack \"" + entry.path + "\": " +
                           zip_error_strerror(zip_file_get_error(file)));
      break;
    }
    if (got == 0)
      break;
    total += static_cast<uint64_t>(got);
    if (total > entry.size) {
      ok = Fail(error, "\"" + entry.path + "\" is longer than it says");
      break;
    }
    if (!sink(buffer.data(), static_cast<size_t>(got))) {
      ok = Fail(error, "cannot write \"" + entry.path + "\"");
      break;
    }
  }
  zip_fclose(file);
  if (ok && total != entry.size)
    ok = Fail(error, "\"" + entry.path + "\" is shorter than it says");
  return ok;
}

}  // namespace app_update
