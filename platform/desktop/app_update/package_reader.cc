/*
 * Opens a zip package held in memory or behind a descriptor, refuses it unless its whole listing
 * keeps the package rules, and then unpacks single entries. Both ways of opening check the first
 * bytes, then hand OpenSource a libzip source and a read function over the same data. OpenSource
 * parses the central directory itself, compares it with the local headers, and walks libzip's
 * listing in the same order, so that index i means the same entry in both. The reader keeps the
 * archive open for Extract, which streams one entry and holds it to the listed size.
 */
#include "desktop/app_update/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

namespace app_update {
namespace {

// Returns false so that a bool function can report and leave in one statement; functions that
// return a pointer call it and then return nullptr. A null error just drops the message.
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
  // Only one slash is removed: "App/lib/" gives {"App", "lib"} with folder set, while "App//"
  // leaves "App/", whose empty last segment is refused.
  if (*folder)
    name.remove_suffix(1);
  // The segments are views into the caller's name, which must outlive them.
  std::vector<std::string_view> segments;
  if (name.empty() || name.front() == '/')
    return {};
  while (true) {
    const size_t slash = name.find('/');
    const std::string_view segment = name.substr(0, slash);
    // A backslash is refused because some systems take it for a separator: "a\..\b" is one segment
    // here but would climb a level there.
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

// Reads `size` bytes at `offset` of the archive into `out`; false when the
// archive ends first or cannot be read.
using ReadAt = std::function<bool(uint64_t offset, char* out, size_t size)>;

// Zip numbers are little-endian: bytes 34 12 give 0x1234. The casts to uint8_t matter where char
// is signed, since a byte of 0x80 or more would otherwise be sign-extended and spoil the upper
// bits.
uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) |
                               static_cast<uint8_t>(p[1]) << 8);
}
uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2))
                                              << 16;
}
// The upper half is widened before the shift; shifting a 32-bit value by 32 is undefined.
uint64_t Le64(const char* p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4))
                                              << 32;
}

// What the central directory says of one entry, read from the archive's
// bytes rather than through libzip, so that it can be held against the
// entry's local header.
struct RawEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint64_t compressed_size = 0;
  uint64_t local_offset = 0;
};

// Read with Le32, so the low bytes 50 4b are the "PK" at the start of a record.
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
// Sizes of the fixed parts; names, extra fields and comments follow them with lengths of their
// own.
constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kCentralHeaderBytes = 46;
constexpr size_t kEndBytes = 22;
constexpr uint16_t kFlagEncrypted = 1;

// The entries of the central directory, in its order; nullopt when it
// cannot be found or read.
std::optional<std::vector<RawEntry>> ReadCentralDirectory(
    const ReadAt& read,
    uint64_t archive_size,
    uint64_t* directory_offset) {
  if (archive_size < kEndBytes)
    return std::nullopt;
  // The end record lies in the last 22 bytes plus a comment of up to 64 KiB.
  const uint64_t tail_size =
      std::min<uint64_t>(archive_size, kEndBytes + 0xFFFF);
  std::string tail(static_cast<size_t>(tail_size), '\0');
  if (!read(archive_size - tail_size, tail.data(), tail.size()))
    return std::nullopt;
  size_t end = std::string::npos;
  // Searches backwards for the last end record. The first position tried is tail.size() - 22, the
  // last one where a whole record fits, and the decrement inside the condition lets 0 be tried too
  // without the unsigned index wrapping.
  for (size_t at = tail.size() - kEndBytes + 1; at-- > 0;) {
    // The signature may also occur by chance inside a comment, so a match counts only if the
    // comment length it states still fits into the tail.
    if (Le32(&tail[at]) == kEndSignature &&
        at + kEndBytes + Le16(&tail[at + 20]) <= tail.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos)
    return std::nullopt;
  // Turns the position within the tail into one within the archive.
  const uint64_t end_offset = archive_size - tail_size + end;
  uint64_t count = Le16(&tail[end + 10]);
  uint64_t size = Le32(&tail[end + 12]);
  uint64_t offset = Le32(&tail[end + 16]);
  // A ZIP64 locator takes the 20 bytes right before the end record. If it is there, its record
  // replaces count, size and offset together; a locator that leads to no such record makes the
  // directory unreadable.
  if (end_offset >= 20) {
    char locator[20];
    if (read(end_offset - 20, locator, sizeof(locator)) &&
        Le32(locator) == kZip64LocatorSignature) {
      char record[56];
      if (!read(Le64(locator + 8), record, sizeof(record)) ||
          Le32(record) != kZip64EndSignature)
        return std::nullopt;
      count = Le64(record + 32);
      size = Le64(record + 40);
      offset = Le64(record + 48);
    }
  }
  // The offset is tested first, so archive_size - offset cannot wrap, and no sum is formed that
  // could overflow. Capping the count here also bounds the reserve below.
  if (offset > archive_size || size > archive_size - offset ||
      count > kMaxPackageEntries)
    return std::nullopt;
  *directory_offset = offset;

  std::vector<RawEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  const uint64_t directory_end = offset + size;
  uint64_t at = offset;
  for (uint64_t i = 0; i < count; ++i) {
    char header[kCentralHeaderBytes];
    // at stays at or below directory_end, because a record is stepped over only after its full
    // length was found to fit; the subtraction therefore cannot wrap.
    if (directory_end - at < sizeof(header) ||
        !read(at, header, sizeof(header)) || Le32(header) != kCentralSignature)
      return std::nullopt;
    const size_t name_size = Le16(header + 28);
    const size_t extra_size = Le16(header + 30);
    const size_t comment_size = Le16(header + 32);
    const uint64_t record_size =
        sizeof(header) + name_size + extra_size + comment_size;
    if (directory_end - at < record_size)
      return std::nullopt;
    RawEntry entry;
    entry.flags = Le16(header + 8);
    entry.method = Le16(header + 10);
    entry.name.resize(name_size);
    std::string extra(extra_size, '\0');
    if (!read(at + sizeof(header), entry.name.data(), name_size) ||
        !read(at + sizeof(header) + name_size, extra.data(), extra_size))
      return std::nullopt;
    // Not stored in the entry, but needed for the ZIP64 extra: if this field is 0xFFFFFFFF, its
    // 64-bit value comes first and shifts the others by 8 bytes.
    uint64_t unpacked = Le32(header + 24);
    entry.compressed_size = Le32(header + 20);
    entry.local_offset = Le32(header + 42);
    // Fields too large for 32 bits are in the ZIP64 extra, in this order,
    // each only when its 32-bit field says so.
    for (size_t e = 0; e + 4 <= extra.size();) {
      const uint16_t id = Le16(&extra[e]);
      const size_t length = Le16(&extra[e + 2]);
      // A block that claims more than is left ends the search; the values read so far stand.
      if (e + 4 + length > extra.size())
        break;
      if (id == 0x0001) {
        size_t field = e + 4;
        const size_t field_end = field + length;
        for (uint64_t* value :
             {&unpacked, &entry.compressed_size, &entry.local_offset}) {
          // Example: with only the compressed size at 0xFFFFFFFF, the unpacked size is skipped
          // without moving field, and the first 8 bytes of the block are the compressed size.
          if (*value != 0xFFFFFFFF)
            continue;
          if (field + 8 > field_end)
            return std::nullopt;
          *value = Le64(&extra[field]);
          field += 8;
        }
        break;
      }
      e += 4 + length;
    }
    entries.push_back(std::move(entry));
    at += record_size;
  }
  return entries;
}

// Holds each local header against the central directory: the name and the
// way it is packed must agree, since a tool that unpacks by the local
// headers would otherwise write other files than those checked here; and
// no entry's data may reach into another's or into the directory.
bool CheckLocalHeaders(const ReadAt& read,
                       uint64_t directory_offset,
                       const std::vector<RawEntry>& entries,
                       std::string* error) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(entries.size());
  for (const RawEntry& entry : entries) {
    const std::string quoted = "\"" + entry.name + "\"";
    char header[kLocalHeaderBytes];
    // Local headers must lie wholly before the directory. The first comparison keeps the
    // subtraction in the second from wrapping.
    if (entry.local_offset > directory_offset ||
        directory_offset - entry.local_offset < sizeof(header) ||
        !read(entry.local_offset, header, sizeof(header)) ||
        Le32(header) != kLocalSignature)
      return Fail(error, "the package has no local header for " + quoted);
    // The lengths come from the local header, whose extra field may differ in size from the
    // directory's; the start of the data depends on this one.
    const size_t name_size = Le16(header + 26);
    const size_t extra_size = Le16(header + 28);
    std::string name(name_size, '\0');
    if (!read(entry.local_offset + sizeof(header), name.data(), name_size) ||
        name != entry.name)
      return Fail(error,
                  "the package names an entry differently in its local "
                  "header: " +
                      quoted);
    // Of the flags only the encryption bit is compared; the others may differ between the two
    // headers.
    if (Le16(header + 8) != entry.method ||
        (Le16(header + 6) & kFlagEncrypted) != (entry.flags & kFlagEncrypted))
      return Fail(error,
                  "the package packs an entry differently in its local "
                  "header: " +
                      quoted);
    const uint64_t data =
        entry.local_offset + sizeof(header) + name_size + extra_size;
    if (data > directory_offset ||
        entry.compressed_size > directory_offset - data)
      return Fail(error,
                  "the package has an entry that runs into its "
                  "directory: " +
                      quoted);
    // The span runs from the local header to the end of the packed data, so it also covers the
    // name and the extra field.
    spans.emplace_back(entry.local_offset, data + entry.compressed_size);
  }
  // Once sorted by start, comparing neighbours is enough. Spans (0, 100) and (100, 180) pass; (0,
  // 100) and (90, 180) fail, since 90 < 100. Two directory entries that share one local header
  // overlap as well and are refused.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second)
      return Fail(error, "the package has entries that overlap");
  }
  return true;
}

}  // namespace

// Owns the libzip handle. zip_discard closes it without writing anything and releases the source
// the handle took over.
struct PackageReader::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip)
      zip_discard(zip);
  }
};

// Defined here, where Archive is a complete type and can be destroyed.
PackageReader::~PackageReader() = default;

// Looks at the first bytes only, so an archive without entries (PK 05 06) passes and is refused
// later as empty.
bool LooksLikeZip(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K') {
    const std::string_view pair = bytes.substr(2, 2);
    if (pair == "\x03\x04" || pair == "\x05\x06" || pair == "\x07\x08")
      return true;
  }
  return bytes.substr(0, 8) == std::string_view("PK00PK\x03\x04", 8);
}

bool LooksLikeWindowsInstaller(std::string_view bytes) {
  // substr shortens to what is there, so input of fewer than 8 bytes, even none, compares unequal
  // instead of throwing.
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
  // The bytes are not copied, nor freed by libzip: the caller's buffer must stay alive and
  // unchanged as long as the reader, since Extract still reads from it. A null source is dealt
  // with in OpenSource.
  zip_source_t* source =
      zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zip_error);
  const ReadAt read = [bytes](uint64_t offset, char* out, size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset)
      return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  };
  std::unique_ptr<PackageReader> reader =
      OpenSource(source, bytes.size(), read, &zip_error, error);
  zip_error_fini(&zip_error);
  return reader;
}

std::unique_ptr<PackageReader> PackageReader::OpenFd(int fd,
                                                     std::string* error) {
  struct stat st;
  // A regular file is required because its size must be known and it is read at arbitrary offsets,
  // which a pipe does not allow.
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
    // fdopen takes over the descriptor only when it succeeds.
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
  // Without a source nobody else closes the file; with one, libzip closes it along with the
  // source. In the failed case OpenSource returns before it calls read, so the closed descriptor
  // is not used.
  if (!source)
    std::fclose(file);
  // The checks of the local headers read the same descriptor; pread moves
  // no offset that libzip relies on.
  const ReadAt read = [own, size](uint64_t offset, char* out, size_t count) {
    if (offset > size || count > size - offset)
      return false;
    // pread may return less than asked, so the loop goes on until the count is met. A result of 0
    // means the file has become shorter than fstat said, and counts as a failure.
    while (count > 0) {
      const ssize_t got = ::pread(own, out, count, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      out += got;
      count -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  };
  std::unique_ptr<PackageReader> reader =
      OpenSource(source, size, read, &zip_error, error);
  zip_error_fini(&zip_error);
  return reader;
}

// Takes over the source in every case. The reader is returned only after the last check; on an
// early return its destructor closes the archive.
std::unique_ptr<PackageReader> PackageReader::OpenSource(
    zip_source_t* source,
    uint64_t archive_size,
    const std::function<bool(uint64_t, char*, size_t)>& read,
    zip_error_t* zip_error,
    std::string* error) {
  std::unique_ptr<PackageReader> reader(new PackageReader);
  reader->archive_ = std::make_unique<Archive>();
  if (source) {
    // Without libzip's own consistency check, which refuses what ordinary
    // tools write (a data descriptor after sizes already given, a ZIP64
    // extra in the local header only, streamed archives); the checks that
    // matter follow below.
    reader->archive_->zip = zip_open_from_source(source, ZIP_RDONLY, zip_error);
    // A failed open leaves the source with the caller; after a successful one it belongs to the
    // handle and must not be freed here.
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
  uint64_t directory_offset = 0;
  const std::optional<std::vector<RawEntry>> raw =
      ReadCentralDirectory(read, archive_size, &directory_offset);
  // Equal counts are what allows the loop below to pair both listings by index.
  if (!raw || raw->size() != static_cast<uint64_t>(count)) {
    Fail(error, "the package cannot be read: its directory is damaged");
    return nullptr;
  }
  if (!CheckLocalHeaders(read, directory_offset, *raw, error))
    return nullptr;

  std::set<std::string, std::less<>> names;    // every path, files and folders
  std::set<std::string, std::less<>> files;    // the paths of files
  std::set<std::string, std::less<>> parents;  // paths some entry lies under
  // Collected apart so that folders can be put before files in the final list.
  std::vector<PackageEntry> folders, regular;
  uint64_t unpacked = 0;
  std::optional<std::string> top;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Fields whose bit is missing from valid hold no usable value, so the sizes and the name may
    // be read only after this check.
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE)) {
      Fail(error, "the package has an unreadable entry");
      return nullptr;
    }
    // What libzip lists must be what the local headers were held against.
    const char* raw_name =
        zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const RawEntry& checked = (*raw)[static_cast<size_t>(i)];
    // Raw bytes are compared, without libzip's conversion of the name. A name with a NUL inside
    // fails too, as the C string ends there and is shorter.
    if (!raw_name || checked.name != raw_name ||
        checked.compressed_size != st.comp_size) {
      Fail(error, "the package cannot be read: its directory is damaged");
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
    // The first entry sets the top folder, and the later ones must lie in the same one.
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

    // The upper half of the attributes holds a Unix mode only if the entry was made on Unix, so
    // the system is checked before the mode is used.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0,
                                         &opsys, &attributes) != 0 ||
        opsys != kOpsysUnix) {
      Fail(error, "the package has an entry without Unix modes: \"" +
                      name_text + "\"");
      return nullptr;
    }
    // Example: attributes 0x81A40000 give 0x81A4, octal 100644: a regular file with permissions
    // 0644.
    const uint32_t mode = attributes >> 16;
    const uint32_t type = mode & S_IFMT;
    const uint32_t permissions = mode & 07777;
    // The mode must agree with the trailing slash of the name. Symbolic links and devices match
    // neither type and are refused here.
    if (type != (folder ? S_IFDIR : S_IFREG)) {
      Fail(error,
           "the package has an entry that is neither a file nor a "
           "folder: \"" +
               name_text + "\"");
      return nullptr;
    }
    // The mask 07777 keeps the setuid, setgid and sticky bits, so 04755 is not mistaken for 0755.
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
    // Starts at 1 to leave out the top folder: "App/lib/x" becomes "lib/x", and the entry for
    // "App/" itself gets an empty path.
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
    // The path has no trailing slash, so a file "App/lib" and a folder "App/lib/" collide here as
    // well.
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
    // Stops before the last segment: "App/a/b/c" adds "a" and "a/b". They are compared with the
    // files only after the loop, because a file may be listed after the entries beneath it.
    for (size_t s = 1; s + 1 < segments.size(); ++s) {
      if (s > 1)
        above += '/';
      above += segments[s];
      parents.insert(above);
    }
    if (!folder)
      files.insert(entry.path);

    // unpacked does not exceed the limit, so the subtraction cannot wrap, whereas adding a huge
    // stated size first could.
    if (entry.size > kMaxUnpackedBytes - unpacked) {
      Fail(error, "the package unpacks to more than " +
                      std::to_string(kMaxUnpackedBytes) + " bytes");
      return nullptr;
    }
    unpacked += entry.size;
    // Dividing avoids the overflow that a multiplication could have. With a limit of 100, an entry
    // of 5000 bytes would need at least 50 packed bytes. Entries below kRatioFreeEntryBytes are
    // exempt, as short repetitive files pack very tightly.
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
  // Covers the archive as a whole, including the small entries that the check per entry lets
  // through.
  if (unpacked / kMaxCompressionRatio > archive_size) {
    Fail(error, "the package is packed more than " +
                    std::to_string(kMaxCompressionRatio) + " to 1");
    return nullptr;
  }
  reader->top_folder_ = *top;
  // Folders come first, but each group keeps the archive's order, so a nested folder may precede
  // its parent. A folder that exists only as part of longer paths has no entry of its own.
  reader->entries_ = std::move(folders);
  reader->entries_.insert(reader->entries_.end(),
                          std::make_move_iterator(regular.begin()),
                          std::make_move_iterator(regular.end()));
  return reader;
}

// The entry must come from this reader, as its index selects the data. The sink gets pieces of up
// to 64 KiB and may have received some before a failure, so on false the caller has to discard
// what it wrote. For an empty file the sink is not called at all.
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
    // libzip compares the checksum when it reaches the end of the data, so damaged content shows
    // up here as a read error.
    if (got < 0) {
      ok = Fail(error, "cannot unpack \"" + entry.path + "\": " +
                           zip_error_strerror(zip_file_get_error(file)));
      break;
    }
    if (got == 0)
      break;
    total += static_cast<uint64_t>(got);
    // Tested before the sink is called, so that it is not handed more than entry.size bytes in
    // total.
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
  // Checked only if nothing failed before; otherwise this message would replace the real cause.
  if (ok && total != entry.size)
    ok = Fail(error, "\"" + entry.path + "\" is shorter than it says");
  return ok;
}

}  // namespace app_update
