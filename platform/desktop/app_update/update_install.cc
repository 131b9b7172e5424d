#include "desktop/app_update/update_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>

#include "desktop/app_update/package_reader.h"
#include "desktop/app_update/package_signature.h"

extern char** environ;

namespace app_update {
namespace {

namespace fs = std::filesystem;

constexpr char kStagingPrefix[] = ".staging-";
constexpr char kLockName[] = ".install.lock";

InstallResult Failure(InstallErrorKind kind, std::string error) {
  InstallResult result;
  result.kind = kind;
  result.error = std::move(error);
  return result;
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A semantic version, or the shell's four-part full version
// (MAJOR.MINOR.PATCH.BUILD), cut into what precedence compares (a missing
// fourth part counts as 0); nullopt when the text is neither. Its characters
// are those of a folder name that cannot climb out of `versions`.
struct Version {
  uint64_t numbers[4] = {0, 0, 0, 0};
  std::vector<std::string_view> pre;
};

bool Identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool Numeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

std::vector<std::string_view> Split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> ParseVersion(std::string_view text) {
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view id : Split(text.substr(plus + 1), '.'))
      if (!Identifier(id))
        return std::nullopt;
    text = text.substr(0, plus);
  }
  Version version;
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre = Split(text.substr(dash + 1), '.');
    for (std::string_view id : version.pre) {
      if (!Identifier(id) || (Numeric(id) && id.size() > 1 && id[0] == '0'))
        return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = Split(text, '.');
  if (core.size() != 3 && core.size() != 4)
    return std::nullopt;
  for (size_t i = 0; i < core.size(); ++i) {
    if (!Numeric(core[i]) || (core[i].size() > 1 && core[i][0] == '0'))
      return std::nullopt;
    auto [end, ec] = std::from_chars(
        core[i].data(), core[i].data() + core[i].size(), version.numbers[i]);
    if (ec != std::errc() || end != core[i].data() + core[i].size())
      return std::nullopt;
  }
  return version;
}

int Compare(const Version& a, const Version& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (a.numbers[i] != b.numbers[i])
      return a.numbers[i] < b.numbers[i] ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = Numeric(a.pre[i]), bn = Numeric(b.pre[i]);
    if (an && bn) {
      if (a.pre[i].size() != b.pre[i].size())
        return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    }
    if (a.pre[i] != b.pre[i])
      return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  if (a.pre.size() == b.pre.size())
    return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool FsyncPath(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Removes the staging folders under `versions`. Called with the root's lock
// held, so none of them belongs to an install still running.
void RemoveStaging(const std::string& versions) {
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0)
      fs::remove_all(it->path(), ec);
  }
}

// Writes every entry of `reader` below the open folder `dir`.
bool Unpack(const PackageReader& reader,
            int dir,
            const InstallRequest& request,
            std::string* error) {
  std::set<std::string> folders;
  size_t number = 0;
  auto make_folders = [&](const std::string& path) {
    // Every folder on the way, made here (the staging folder is ours and
    // the package has no links, so nothing on the way can lead elsewhere).
    for (size_t at = path.find('/'); at != std::string::npos;
         at = path.find('/', at + 1)) {
      const std::string parent = path.substr(0, at);
      if (folders.insert(parent).second &&
          ::mkdirat(dir, parent.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = Errno("cannot create \"" + parent + "\"");
        return false;
      }
    }
    return true;
  };
  for (const PackageEntry& entry : reader.entries()) {
    if (entry.path.empty()) {
      ++number;
      continue;
    }
    if (!make_folders(entry.path))
      return false;
    if (entry.directory) {
      if (folders.insert(entry.path).second &&
          ::mkdirat(dir, entry.path.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = Errno("cannot create \"" + entry.path + "\"");
        return false;
      }
    } else {
      Fd out(::openat(dir, entry.path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
      if (out.get() < 0) {
        *error = Errno("cannot create \"" + entry.path + "\"");
        return false;
      }
      auto write_all = [&](const char* data, size_t size) {
        while (size > 0) {
          const ssize_t wrote = ::write(out.get(), data, size);
          if (wrote < 0 && errno == EINTR)
            continue;
          if (wrote <= 0)
            return false;
          data += wrote;
          size -= static_cast<size_t>(wrote);
        }
        return true;
      };
      if (!reader.Extract(entry, write_all, error))
        return false;
      // The mode after the content, so the umask takes no part.
      if (::fchmod(out.get(), entry.mode) != 0 || ::fsync(out.get()) != 0) {
        *error = Errno("cannot write \"" + entry.path + "\"");
        return false;
      }
    }
    if (request.on_entry_unpacked)
      request.on_entry_unpacked(number);
    ++number;
  }
  // The folders' entries reach the disk too, deepest first.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    Fd folder(::openat(dir, it->c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || ::fchmod(folder.get(), 0755) != 0 ||
        ::fsync(folder.get()) != 0) {
      *error = Errno("cannot write \"" + *it + "\"");
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsNewerVersion(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va && vb && Compare(*va, *vb) > 0;
}

namespace {

// Where an install reads its package from: bytes in memory, or an open file
// read in pieces.
struct PackageSource {
  // The package's first bytes (at least 8 when it has them).
  std::string_view head;
  std::function<bool(std::span<const SignedField> expected,
                     std::string* error,
                     std::string* comment)>
      verify;
  std::function<std::unique_ptr<PackageReader>(std::string* error)> open;
  // Whether what was unpacked is still what was verified; checked before the
  // new version is moved into place.
  std::function<bool(std::string* error)> unchanged;
};

InstallResult InstallFrom(const InstallRequest& request,
                          const PackageSource& package) {
  if (request.root.empty())
    return Failure(InstallErrorKind::kNotUpdatable, kNotUpdatableText);
  if (LooksLikeWindowsInstaller(package.head) || !LooksLikeZip(package.head)) {
    return Failure(InstallErrorKind::kInvalidUpdaterFormat,
                   "the package is not an update package for this system");
  }

  // What the package is, from its signature alone.
  std::string error, comment;
  const SignedField expected[] = {{"file", request.file_name},
                                  {"target", request.target}};
  if (!package.verify(expected, &error, &comment))
    return Failure(InstallErrorKind::kSignature, error);
  auto fields = ParseSignedFields(comment, &error);
  auto version_field =
      fields ? fields->find("version") : decltype(fields->end()){};
  if (!fields || version_field == fields->end() ||
      !ParseVersion(version_field->second)) {
    return Failure(InstallErrorKind::kSignature,
                   "the package's signature does not name its version");
  }
  const std::string version = version_field->second;
  if (!IsNewerVersion(version, request.running_version)) {
    return Failure(InstallErrorKind::kNotNewer,
                   "the package's version " + version +
                       " is not newer than the running " +
                       request.running_version);
  }
  std::unique_ptr<PackageReader> reader = package.open(&error);
  if (!reader)
    return Failure(InstallErrorKind::kExtract, error);
  const std::string top = request.package_name + "-" + version;
  if (reader->top_folder() != top) {
    return Failure(InstallErrorKind::kExtract, "the package's folder is \"" +
                                                   reader->top_folder() +
                                                   "\", not \"" + top + "\"");
  }

  // A version the link could name but nothing could start would leave the
  // installation without a program: the package must bring its own.
  const std::string program = "bin/" + request.package_name;
  const auto& entries = reader->entries();
  if (std::none_of(entries.begin(), entries.end(), [&](const PackageEntry& e) {
        return !e.directory && e.path == program && e.mode == 0755;
      })) {
    return Failure(InstallErrorKind::kExtract,
                   "the package has no program " + program);
  }

  const std::string versions = request.root + "/versions";
  const std::string current = request.root + "/current";
  struct stat link_stat;
  if (::lstat(current.c_str(), &link_stat) != 0 ||
      !S_ISLNK(link_stat.st_mode)) {
    return Failure(InstallErrorKind::kNotUpdatable, kNotUpdatableText);
  }
  Fd lock(::open((versions + "/" + kLockName).c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0)
    return Failure(InstallErrorKind::kIo, Errno("cannot lock " + versions));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Failure(InstallErrorKind::kBusy, kBusyText);
    return Failure(InstallErrorKind::kIo, Errno("cannot lock " + versions));
  }
  RemoveStaging(versions);

  std::string staging_template =
      versions + "/" + kStagingPrefix + version + "-XXXXXX";
  if (!::mkdtemp(staging_template.data())) {
    return Failure(InstallErrorKind::kIo,
                   Errno("cannot create a folder in " + versions));
  }
  const std::string staging = staging_template;
  auto fail_staged = [&](InstallErrorKind kind, std::string message) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return Failure(kind, std::move(message));
  };
  {
    Fd dir(::open(staging.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
      return fail_staged(InstallErrorKind::kIo,
                         Errno("cannot open " + staging));
    if (!Unpack(*reader, dir.get(), request, &error)) {
      const bool io = error.rfind("cannot unpack", 0) != 0 &&
                      error.find("than it says") == std::string::npos &&
                      error.rfind("cannot open", 0) != 0;
      return fail_staged(
          io ? InstallErrorKind::kIo : InstallErrorKind::kExtract, error);
    }
    if (::fchmod(dir.get(), 0755) != 0 || ::fsync(dir.get()) != 0)
      return fail_staged(InstallErrorKind::kIo,
                         Errno("cannot write " + staging));
  }
  if (!package.unchanged(&error))
    return fail_staged(InstallErrorKind::kSignature, error);

  const std::string target_dir = versions + "/" + version;
  std::error_code ec;
  // Whatever already has this version's name (a folder of an earlier
  // install, one that may already be `current` waiting for a restart, or a
  // stray file or link) is moved aside rather than removed first, so that a
  // failed move of the new one can put it back. It goes into a fresh folder
  // of its own: a file or link cannot be renamed onto a folder.
  std::string aside_dir;
  std::string aside;
  if (fs::exists(fs::symlink_status(target_dir, ec))) {
    std::string aside_template =
        versions + "/" + kStagingPrefix + version + "-old-XXXXXX";
    if (!::mkdtemp(aside_template.data())) {
      return fail_staged(InstallErrorKind::kIo,
                         Errno("cannot create a folder in " + versions));
    }
    aside_dir = aside_template;
    aside = aside_dir + "/" + version;
    if (::rename(target_dir.c_str(), aside.c_str()) != 0) {
      const std::string message = Errno("cannot move " + target_dir + " aside");
      fs::remove(aside_dir, ec);
      return fail_staged(InstallErrorKind::kIo, message);
    }
  }
  if (::rename(staging.c_str(), target_dir.c_str()) != 0) {
    const std::string message = Errno("cannot move the new version into place");
    if (!aside.empty())
      ::rename(aside.c_str(), target_dir.c_str());
    fs::remove(aside_dir, ec);
    return fail_staged(InstallErrorKind::kIo, message);
  }
  // remove_all takes a link itself, never what it names.
  if (!aside_dir.empty())
    fs::remove_all(aside_dir, ec);
  if (!FsyncPath(versions)) {
    return Failure(InstallErrorKind::kIo, Errno("cannot write " + versions));
  }
  const std::string next = request.root + "/current.new";
  ::unlink(next.c_str());
  if (::symlink(("versions/" + version).c_str(), next.c_str()) != 0) {
    return Failure(InstallErrorKind::kIo, Errno("cannot write " + next));
  }
  if (::rename(next.c_str(), current.c_str()) != 0) {
    const std::string message = Errno("cannot switch " + current);
    ::unlink(next.c_str());
    return Failure(InstallErrorKind::kIo, message);
  }
  if (!FsyncPath(request.root))
    return Failure(InstallErrorKind::kIo,
                   Errno("cannot write " + request.root));

  InstallResult result;
  result.version = version;
  result.version_dir = target_dir;
  return result;
}

}  // namespace

InstallResult InstallUpdatePackage(const InstallRequest& request,
                                   std::string_view package) {
  PackageSource source;
  source.head = package.substr(0, 8);
  source.verify = [&](std::span<const SignedField> expected, std::string* error,
                      std::string* comment) {
    return VerifySignedPackage(package, request.signature, request.public_key,
                               expected, error, comment);
  };
  source.open = [&](std::string* error) {
    return PackageReader::Open(package, error);
  };
  source.unchanged = [](std::string*) { return true; };
  return InstallFrom(request, source);
}

InstallResult InstallUpdatePackageFd(const InstallRequest& request, int fd) {
  struct stat before;
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode))
    return Failure(InstallErrorKind::kIo, Errno("cannot read the package"));
  if (static_cast<uint64_t>(before.st_size) > kMaxUnpackedBytes) {
    return Failure(InstallErrorKind::kExtract,
                   "the package is larger than " +
                       std::to_string(kMaxUnpackedBytes) + " bytes");
  }
  char head[8] = {};
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof(head), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return Failure(InstallErrorKind::kIo, Errno("cannot read the package"));
  // The package is verified and then unpacked from the same open file, in
  // pieces: a package of a gigabyte must not be held in memory. The file is
  // the updater's own download; a change to it between the two reads (its
  // size or its change time moved) fails the install instead of installing
  // what was not verified.
  PackageSource source;
  source.head = std::string_view(head, static_cast<size_t>(got));
  source.verify = [&](std::span<const SignedField> expected, std::string* error,
                      std::string* comment) {
    return VerifySignedPackageFd(fd, request.signature, request.public_key,
                                 expected, error, comment);
  };
  source.open = [&](std::string* error) {
    return PackageReader::OpenFd(fd, error);
  };
  source.unchanged = [&](std::string* error) {
    struct stat after;
    if (::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
        after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
        after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
        after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
      return true;
    }
    *error = "the package changed while it was installed";
    return false;
  };
  return InstallFrom(request, source);
}

std::optional<std::string> FindInstallRoot(const std::string& exe_path) {
  const fs::path exe(exe_path);
  const fs::path bin = exe.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions" ||
      !ParseVersion(version.filename().string()))
    return std::nullopt;
  const fs::path root = versions.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec))
    return std::nullopt;
  return root.string();
}

TidyResult RemoveOlderVersions(const std::string& root,
                               std::string_view running) {
  TidyResult tidy;
  const std::string versions = root + "/versions";
  Fd lock(::open((versions + "/" + kLockName).c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // An install under way keeps its staging folder and the versions as they
  // are; the next start tidies up.
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    tidy.busy = true;
    return tidy;
  }
  RemoveStaging(versions);
  auto now = ParseVersion(running);
  if (!now)
    return tidy;
  std::vector<std::pair<Version, fs::path>> older;
  std::vector<std::string> names;  // keeps the views of `older` alive
  std::error_code ec;
  std::vector<fs::path> paths;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      paths.push_back(it->path());
  }
  names.reserve(paths.size());
  for (const fs::path& path : paths) {
    names.push_back(path.filename().string());
    auto v = ParseVersion(names.back());
    if (v && Compare(*v, *now) < 0)
      older.emplace_back(*v, path);
  }
  if (older.empty())
    return tidy;
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) {
    return Compare(a.first, b.first) < 0;
  });
  older.pop_back();  // the previous version stays
  for (const auto& [v, path] : older) {
    const std::string name = path.filename().string();
    // Out of the versions' names first, in one step: a removal that stops
    // half way leaves a staging folder the next start removes, never a
    // version folder with half its files.
    const std::string gone =
        versions + "/" + kStagingPrefix + "removed-" + name;
    fs::remove_all(gone, ec);
    if (::rename(path.c_str(), gone.c_str()) != 0) {
      tidy.failed.push_back(name + ": " + Errno("cannot move it aside"));
      continue;
    }
    fs::remove_all(gone, ec);
    if (ec)
      tidy.failed.push_back(name + ": " + ec.message());
    tidy.removed.push_back(name);
  }
  return tidy;
}

std::vector<std::string> RelaunchArgv(const std::string& root,
                                      std::string_view package_name,
                                      const std::vector<std::string>& args,
                                      pid_t pid) {
  std::vector<std::string> argv;
  argv.push_back(root + "/current/bin/" + std::string(package_name));
  for (size_t i = 1; i < args.size(); ++i) {
    // A wait request of the process that started this one names that one.
    if (args[i].rfind("--restart_wait_pid=", 0) == 0)
      continue;
    argv.push_back(args[i]);
  }
  argv.push_back("--restart_wait_pid=" + std::to_string(pid));
  return argv;
}

pid_t SpawnProcess(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    *error = "nothing to start";
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

}  // namespace app_update
