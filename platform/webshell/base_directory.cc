/*
 * Resolves the variable at the head of a scope pattern in two steps: a table turns the exact name
 * into an enum value, and a switch turns that value into a path taken from the environment,
 * user-dirs.dirs or /proc. Nothing is cached, so a changed environment shows in the next call. A
 * helper without a usable value returns nullopt, which its callers pass up or replace by a
 * default. Only the temp folder is created here; other paths are returned without a check that
 * they exist.
 */
#include "webshell/base_directory.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <utility>

#include "util/file/file_util.h"

namespace webshell {

namespace {

struct VariableEntry {
  std::string_view name;
  BaseDirectory dir;
};

// The count must match the list: with too few entries the rest would be value-initialized, and an
// empty name would then match as kAppCache.
constexpr std::array<VariableEntry, 23> kVariables = {{
    {"$APPCACHE", BaseDirectory::kAppCache},
    {"$APPCONFIG", BaseDirectory::kAppConfig},
    {"$APPDATA", BaseDirectory::kAppData},
    {"$APPLOCALDATA", BaseDirectory::kAppLocalData},
    {"$APPLOG", BaseDirectory::kAppLog},
    {"$AUDIO", BaseDirectory::kAudio},
    {"$CACHE", BaseDirectory::kCache},
    {"$CONFIG", BaseDirectory::kConfig},
    {"$DATA", BaseDirectory::kData},
    {"$DESKTOP", BaseDirectory::kDesktop},
    {"$DOCUMENT", BaseDirectory::kDocument},
    {"$DOWNLOAD", BaseDirectory::kDownload},
    {"$EXE", BaseDirectory::kExe},
    {"$FONT", BaseDirectory::kFont},
    {"$HOME", BaseDirectory::kHome},
    {"$LOCALDATA", BaseDirectory::kLocalData},
    {"$PICTURE", BaseDirectory::kPicture},
    {"$PUBLIC", BaseDirectory::kPublic},
    {"$RESOURCE", BaseDirectory::kResource},
    {"$RUNTIME", BaseDirectory::kRuntime},
    {"$TEMP", BaseDirectory::kTemp},
    {"$TEMPLATE", BaseDirectory::kTemplate},
    {"$VIDEO", BaseDirectory::kVideo},
}};

// Stops at one character so that the root survives: "/a//" becomes "/a", but "//" becomes "/".
std::string TrimSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// An environment variable that holds an absolute path; relative values are
// invalid for the XDG variables and ignored.
std::optional<std::string> AbsoluteEnv(const char* name) {
  const char* value = ::getenv(name);
  if (!value || value[0] != '/')
    return std::nullopt;
  return TrimSlash(value);
}

std::optional<std::string> Home() {
  return AbsoluteEnv("HOME");
}

// HOME is consulted only when `env` gives no absolute path, so an absolute XDG value works without
// it.
std::optional<std::string> XdgDir(const char* env, const char* home_suffix) {
  if (auto dir = AbsoluteEnv(env))
    return dir;
  auto home = Home();
  if (!home)
    return std::nullopt;
  return *home + "/" + home_suffix;
}

std::optional<std::string> DataHome() {
  return XdgDir("XDG_DATA_HOME", ".local/share");
}
std::optional<std::string> ConfigHome() {
  return XdgDir("XDG_CONFIG_HOME", ".config");
}
std::optional<std::string> CacheHome() {
  return XdgDir("XDG_CACHE_HOME", ".cache");
}

// One entry of $XDG_CONFIG_HOME/user-dirs.dirs, such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads". A value that is just $HOME means the
// directory is switched off.
std::optional<std::string> UserDir(std::string_view key) {
  auto config = ConfigHome();
  auto home = Home();
  if (!config || !home)
    return std::nullopt;
  std::ifstream in(*config + "/user-dirs.dirs");
  std::string line;
  // A missing file reads as no lines and ends in nullopt. The first line whose text before "="
  // equals the key decides; later duplicates are not read.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || std::string_view(line).substr(0, eq) != key)
      continue;
    std::string value = line.substr(eq + 1);
    // The length test comes first because a lone quote is both front and back, and size() - 2
    // would wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
      return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value.rfind("$HOME", 0) == 0) {
      path = *home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      path = value;
    } else {
      return std::nullopt;
    }
    // Trimmed before the comparison so that "$HOME/" also counts as the home directory.
    path = TrimSlash(path);
    if (path == *home)
      return std::nullopt;
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> ExecutableDir() {
  char buffer[4096];
  // readlink() adds no terminator, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return std::nullopt;
  buffer[n] = '\0';
  std::string dir = util::file::GetParentDir(buffer);
  if (dir.empty())
    return std::nullopt;
  return dir;
}

// Creates `dir` (0700) when missing and checks that it is a real directory of
// the current user that nobody else may enter; a folder left by someone else
// in a shared place is never taken over.
bool EnsurePrivateDir(const std::string& dir) {
  // An existing entry is no failure yet; the checks below decide about it. mkdir() makes only the
  // last component, so the parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat st;
  // lstat() looks at the entry itself, so a symbolic link is refused even when it leads to a
  // directory of this user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::getuid())
    return false;
  // A group or other bit causes a tightening: 0755 & 077 is 055, so the mode is set to 0700, while
  // 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return false;
  return true;
}

std::optional<std::string> TempDir(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos)
    return std::nullopt;
  std::string dir;
  if (auto runtime = AbsoluteEnv("XDG_RUNTIME_DIR")) {
    dir = *runtime + "/" + identifier;
  } else {
    std::string base = AbsoluteEnv("TMPDIR").value_or("/tmp");
    // The user id keeps users who share the directory apart, as in /tmp/com.example.app-1000.
    dir = base + "/" + identifier + "-" + std::to_string(::getuid());
  }
  if (!EnsurePrivateDir(dir))
    return std::nullopt;
  return dir;
}

// Takes the base as an optional so that callers can hand over a lookup unchecked. The identifier
// has to be a single path component: ".." would name the parent of the base. `suffix` is appended
// as it is and brings its own slash.
std::optional<std::string> AppFolder(std::optional<std::string> base,
                                     const std::string& identifier,
                                     const char* suffix = nullptr) {
  if (!base || identifier.empty() ||
      identifier.find('/') != std::string::npos || identifier == "." ||
      identifier == "..")
    return std::nullopt;
  std::string dir = *base + "/" + identifier;
  if (suffix)
    dir += suffix;
  return dir;
}

}  // namespace

std::optional<BaseDirectory> BaseDirectoryFromVariable(std::string_view var) {
  for (const VariableEntry& e : kVariables) {
    if (e.name == var)
      return e.dir;
  }
  return std::nullopt;
}

std::optional<std::string> ResolveBaseDirectory(BaseDirectory dir,
                                                const std::string& identifier) {
  switch (dir) {
    case BaseDirectory::kAppCache:
      return AppFolder(CacheHome(), identifier);
    case BaseDirectory::kAppConfig:
      return AppFolder(ConfigHome(), identifier);
    case BaseDirectory::kAppData:
    case BaseDirectory::kAppLocalData:
      return AppFolder(DataHome(), identifier);
    case BaseDirectory::kAppLog:
      return AppFolder(DataHome(), identifier, "/logs");
    case BaseDirectory::kAudio:
      return UserDir("XDG_MUSIC_DIR");
    case BaseDirectory::kCache:
      return CacheHome();
    case BaseDirectory::kConfig:
      return ConfigHome();
    case BaseDirectory::kData:
    case BaseDirectory::kLocalData:
      return DataHome();
    case BaseDirectory::kDesktop:
      // The one user directory with a default: when UserDir() yields nothing, Desktop under the
      // home directory is used.
      if (auto d = UserDir("XDG_DESKTOP_DIR"))
        return d;
      if (auto home = Home())
        return *home + "/Desktop";
      return std::nullopt;
    case BaseDirectory::kDocument:
      return UserDir("XDG_DOCUMENTS_DIR");
    case BaseDirectory::kDownload:
      return UserDir("XDG_DOWNLOAD_DIR");
    case BaseDirectory::kExe:
      // This is the user's folder for executables; the folder of the running binary is kResource.
      return XdgDir("XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::kFont:
      if (auto data = DataHome())
        return *data + "/fonts";
      return std::nullopt;
    case BaseDirectory::kHome:
      return Home();
    case BaseDirectory::kPicture:
      return UserDir("XDG_PICTURES_DIR");
    case BaseDirectory::kPublic:
      return UserDir("XDG_PUBLICSHARE_DIR");
    case BaseDirectory::kResource:
      return ExecutableDir();
    case BaseDirectory::kRuntime:
      return AbsoluteEnv("XDG_RUNTIME_DIR");
    case BaseDirectory::kTemp:
      return TempDir(identifier);
    case BaseDirectory::kTemplate:
      return UserDir("XDG_TEMPLATES_DIR");
    case BaseDirectory::kVideo:
      return UserDir("XDG_VIDEOS_DIR");
  }
  return std::nullopt;
}

std::optional<std::string> ResolvePathVariable(std::string_view pattern,
                                               const std::string& identifier) {
  if (pattern.empty() || pattern.front() != '$')
    return std::string(pattern);
  size_t slash = pattern.find('/');
  std::string_view var = pattern.substr(0, slash);
  auto dir = BaseDirectoryFromVariable(var);
  if (!dir)
    return std::nullopt;
  auto base = ResolveBaseDirectory(*dir, identifier);
  if (!base)
    return std::nullopt;
  // substr(npos) would throw std::out_of_range, so a bare variable returns here.
  if (slash == std::string_view::npos)
    return *base;
  return *base + std::string(pattern.substr(slash));
}

}  // namespace webshell
