// fs — "plugin:fs|<command>": files and folders, each path checked against
// the invoking grant's path scope before it is touched (fs_plugin.h).
#include "webshell/plugins/fs_plugin.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "webshell/app.h"
#include "webshell/base_directory.h"
#include "webshell/command_authorizer.h"
#include "webshell/plugins/fs_watch.h"
#include "webshell/plugins/path_scope.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

namespace webshell {
namespace plugins {
namespace {

using base::json::JsonValue;
using Kind = ResourceTable::Kind;
using OptJson = std::optional<JsonValue>;

// Builds the file commands and registers them on the app. A path command goes through Resolve,
// which turns the page's path into a real one and checks it against the grant's scope, and then
// works on that Target, either on the shared files looper or directly in the handler. Commands
// that open something put it in the resource table under the invoking web view's label and answer
// a number, `rid`; later calls look the resource up by label, number and kind. RegisterFsPlugin
// supplies the table, the authorizer and the looper that the handlers share.
constexpr std::string_view kPlugin = "plugin:fs|";
// The most one read of an open file fetches; the page's buffer size is its
// own to choose, the memory behind it is not.
constexpr uint64_t kMaxReadChunk = 16u << 20;

// What the handlers share. They capture it, or single members of it, by value, so the shared
// pointers keep the table and the looper alive as long as a handler does.
struct Context {
  std::shared_ptr<ResourceTable> table;
  std::shared_ptr<const CommandAuthorizer> authorizer;
  // Commands on paths alone run here, in order, off the main thread: a
  // large file does not stall the windows.
  std::shared_ptr<base::threading::Looper> files;
};

// An open file descriptor, closed with its resource.
struct FsFile {
  // Takes over the descriptor. Pass the object around by shared_ptr: a copy would close the same
  // descriptor a second time, by which point the number may belong to another file.
  explicit FsFile(int f) : fd(f) {}
  ~FsFile() {
    if (fd >= 0)
      close(fd);
  }
  int fd;
};

// A buffered stream read one line per command. `done` is set once reading has ended, so a caller
// still holding the reader does not read on after that.
struct LineReader {
  explicit LineReader(FILE* f) : file(f) {}
  ~LineReader() {
    if (file)
      fclose(file);
  }
  FILE* file;
  bool done = false;
};

std::string Identifier(const Invocation& inv) {
  return inv.app ? inv.app->options().identifier : std::string();
}

// What a command run off the main thread keeps of its invocation.
struct Call {
  // These are copies, not references, because the task runs after the handler that received the
  // Invocation has returned.
  std::string command;
  std::string identifier;
  JsonValue args;
  JsonValue scope_allow;
  JsonValue scope_deny;

  // Rebuilds the scope from the grant's allow and deny lists on each call, so a caller that checks
  // many paths should keep the result in a local, as Remove and Size do.
  PathScope Scope() const {
    return PathScope(scope_allow, scope_deny, identifier);
  }
};

Call CallOf(const Invocation& inv) {
  // Aggregate initialisation goes by position, so this order must follow the fields of Call. The
  // two scope members have the same type, and swapping them would still compile while turning
  // denials into permissions.
  return Call{inv.command, Identifier(inv), inv.args, inv.scope_allow,
              inv.scope_deny};
}

// `err` is passed in rather than read from errno here, so callers can save it before a close()
// that might overwrite it.
std::string SystemError(const std::string& what,
                        const std::string& path,
                        int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Callers pass the path as the page gave it, so a refusal does not reveal where links or base
// directories really lead.
std::string Refusal(const std::string& path) {
  return "path not allowed by the file-system scope: " + path;
}

// Replaces invalid UTF-8 with U+FFFD; drops a leading byte-order mark.
std::string ValidUtf8(std::string_view in) {
  if (in.size() >= 3 && in.substr(0, 3) == "\xEF\xBB\xBF")
    in.remove_prefix(3);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Sequence length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
    // is 4. A continuation byte in lead position matches none of these and gets 0, which counts as
    // invalid.
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // The length test comes first, so a sequence cut off by the end of the input is rejected
    // without reading past it.
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask
      // 0x0F, so cp starts as 0x2; the next bytes make it 0x82 and then 0x20AC, the euro sign.
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      // Smallest code point that needs each length, indexed by length. It rejects overlong forms:
      // C0 80 decodes to 0, below the 0x80 required of two bytes. The line after also rejects
      // surrogates and values past U+10FFFF, such as F4 90 80 80.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances one byte, not `len`, so a valid character right after a broken lead byte is kept.
      // A trailing E2 82 therefore yields two replacement characters, one for each byte.
      ++i;
    }
  }
  return out;
}

// Writes bytes as an array of numbers, the form DecodeBytes reads back. The cast through unsigned
// char matters where char is signed: byte 0xFF must become 255, not -1.
JsonValue BytesJson(const char* data, size_t size) {
  JsonValue out(base::json::kJsonArray);
  for (size_t i = 0; i < size; ++i)
    out.AddaJsonObject(
        JsonValue(static_cast<int>(static_cast<unsigned char>(data[i]))));
  return out;
}

// An array of integers 0-255.
bool DecodeBytes(const JsonValue& v, std::string* out) {
  if (!v.IsArray())
    return false;
  // Any earlier content is dropped. When the result is false, `out` may hold the bytes decoded
  // before the bad element, so callers must not use it.
  out->clear();
  out->reserve(v.Size());
  for (size_t i = 0; i < v.Size(); ++i) {
    const JsonValue& b = v[i];
    // The range is checked before the cast to char, which would otherwise turn 256 into 0 without
    // notice.
    if (!b.IsInteger() || b.AsInteger() < 0 || b.AsInteger() > 255)
      return false;
    out->push_back(static_cast<char>(b.AsInteger()));
  }
  return true;
}

// A missing option and one of the wrong type are treated alike: {append: 'yes'} gives the
// fallback, not an error.
bool OptionFlag(const OptJson& options, const char* name, bool fallback) {
  if (!options || !(*options)[name].IsBoolean())
    return fallback;
  return (*options)[name].AsBoolean();
}

// The file mode a page may ask for: permission bits only, never set-id.
mode_t OptionMode(const OptJson& options, mode_t fallback) {
  if (!options || !(*options)["mode"].IsInteger())
    return fallback;
  // For example 2541, octal 04755, becomes 0755: the set-user-id bit is masked off. The process
  // umask still applies when the file or folder is created.
  return static_cast<mode_t>((*options)["mode"].AsInteger()) & 0777;
}

// Whole milliseconds, with the rest of the nanoseconds cut off: 1 s and 999999999 ns give 1999.
int64_t Millis(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Shared by stat, lstat and fstat. isSymlink can be true only when the caller filled `st` with
// lstat, since the other calls report what a link leads to.
JsonValue FileInfo(const struct stat& st) {
  JsonValue info(base::json::kJsonObject);
  info.SetJsonObject("isFile", JsonValue(S_ISREG(st.st_mode)));
  info.SetJsonObject("isDirectory", JsonValue(S_ISDIR(st.st_mode)));
  info.SetJsonObject("isSymlink", JsonValue(S_ISLNK(st.st_mode)));
  info.SetJsonObject("size", JsonValue(static_cast<uint64_t>(st.st_size)));
  info.SetJsonObject("mtime",
                     JsonValue(static_cast<long long>(Millis(st.st_mtim))));
  info.SetJsonObject("atime",
                     JsonValue(static_cast<long long>(Millis(st.st_atim))));
  info.SetJsonObject("ctime",
                     JsonValue(static_cast<long long>(Millis(st.st_ctim))));
  // Goes by the mode bits alone: true when neither owner, group nor others have write permission.
  // It does not tell whether this process could write the file.
  info.SetJsonObject("readonly", JsonValue((st.st_mode & 0222) == 0));
  // The full st_mode, with the file type bits: a plain file with permissions 0644 reports 33188,
  // which is octal 0100644.
  info.SetJsonObject("mode", JsonValue(static_cast<unsigned>(st.st_mode)));
  info.SetJsonObject("uid", JsonValue(static_cast<unsigned>(st.st_uid)));
  info.SetJsonObject("gid", JsonValue(static_cast<unsigned>(st.st_gid)));
  info.SetJsonObject("dev", JsonValue(static_cast<uint64_t>(st.st_dev)));
  info.SetJsonObject("ino", JsonValue(static_cast<uint64_t>(st.st_ino)));
  info.SetJsonObject("nlink", JsonValue(static_cast<uint64_t>(st.st_nlink)));
  info.SetJsonObject("rdev", JsonValue(static_cast<uint64_t>(st.st_rdev)));
  info.SetJsonObject("blksize",
                     JsonValue(static_cast<long long>(st.st_blksize)));
  info.SetJsonObject("blocks", JsonValue(static_cast<long long>(st.st_blocks)));
  return info;
}

// A path of a command, resolved and checked.
struct Target {
  // `given` is the page's own spelling and goes into error messages; `real` is the resolved path
  // that passed the scope check and is the one handed to system calls.
  std::string given;
  std::string real;
};

// Resolves `path` (relative to the base directory `base_dir` names, when
// given) and checks it against `scope`. With `follow_last` false a link in
// the last component is the target itself.
std::optional<Target> Resolve(const std::string& identifier,
                              const PathScope& scope,
                              const std::string& path,
                              const JsonValue& base_dir,
                              bool follow_last,
                              std::string* error) {
  // System calls stop at a NUL while std::string does not, so without this the scope could approve
  // one path and the kernel open a shorter one.
  if (path.find('\0') != std::string::npos) {
    *error = "invalid path";
    return std::nullopt;
  }
  std::string full;
  // Without a base directory the path must be absolute, so that nothing depends on the process's
  // working directory.
  if (base_dir.IsNull()) {
    if (path.empty() || path[0] != '/') {
      *error = "path must be absolute or relative to a base directory: " + path;
      return std::nullopt;
    }
    full = path;
  } else {
    // A base directory that is not a string leaves the name empty, which is refused below as
    // unknown. A name is upper-cased and given a "$", so "home" is looked up as "$HOME".
    std::string name = base_dir.IsString() ? base_dir.AsString() : "";
    std::string var = "$" + name;
    std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) {
      return static_cast<char>(std::toupper(c));
    });
    auto dir = name.empty() ? std::nullopt : BaseDirectoryFromVariable(var);
    if (!dir) {
      *error = "unknown base directory: " + base_dir.ToCompactString();
      return std::nullopt;
    }
    // Joining an absolute path to the root would quietly place it below the base directory, so it
    // is refused instead.
    if (!path.empty() && path[0] == '/') {
      *error = "path must be relative to its base directory: " + path;
      return std::nullopt;
    }
    auto root = ResolveBaseDirectory(*dir, identifier);
    if (!root) {
      *error = "base directory not available: " + name;
      return std::nullopt;
    }
    // An empty path means the base directory itself.
    full = path.empty() ? *root : *root + "/" + path;
  }
  auto real = ResolveRealPath(full, follow_last, error);
  if (!real)
    return std::nullopt;
  // The check uses the resolved path, so a link or a ".." inside an allowed folder is judged by
  // where it leads. The message quotes the page's path instead.
  if (!scope.Allows(*real)) {
    *error = Refusal(path);
    return std::nullopt;
  }
  return Target{path, std::move(*real)};
}

const JsonValue& BaseDirOf(const OptJson& options,
                           const char* key = "baseDir") {
  // Static, so that the reference stays valid after the return. In the other case the reference
  // points into `options`, which must outlive its use.
  static const JsonValue kNone;
  return options ? (*options)[key] : kNone;
}

PathScope ScopeOf(const Invocation& inv) {
  return PathScope(inv.scope_allow, inv.scope_deny, Identifier(inv));
}

// {path, options} -> f(inv, target, options).
template <typename F>
CommandHandler PathCommand(bool follow_last, F f) {
  // Resolves and runs `f` inside the handler, for commands that need the Invocation itself or put
  // a resource in the table. `f` is reached only with a Target that passed the scope check.
  return SyncCommand<std::string, OptJson>(
      {"path", "options"},
      [follow_last, f = std::move(f)](const Invocation& inv, std::string path,
                                      OptJson options) {
        std::string error;
        auto target = Resolve(Identifier(inv), ScopeOf(inv), path,
                              BaseDirOf(options), follow_last, &error);
        if (!target)
          return InvokeResult::Error(error);
        return f(inv, *target, options);
      });
}

// The same on the files looper: f(call, target, options).
template <typename F>
CommandHandler FilePathCommand(std::shared_ptr<base::threading::Looper> files,
                               bool follow_last,
                               F f) {
  // Resolving happens inside the task, not in the handler, so that it sees what earlier queued
  // commands did: a mkdir followed by a write into the new folder works. Each task gets its own
  // copy of `f`, since the handler can be invoked many times, and `done` is answered exactly once
  // on either branch.
  return AsyncCommand<std::string, OptJson>(
      {"path", "options"}, [files, follow_last, f = std::move(f)](
                               const Invocation& inv, std::string path,
                               OptJson options, CommandResponder done) {
        files->PostTask(
            FROM_HERE, [call = CallOf(inv), path = std::move(path),
                        options = std::move(options), done = std::move(done),
                        follow_last, f]() mutable {
              std::string error;
              auto target = Resolve(call.identifier, call.Scope(), path,
                                    BaseDirOf(options), follow_last, &error);
              done.Answer(target ? f(call, *target, options)
                                 : InvokeResult::Error(error));
            });
      });
}

// {rid, ...} -> f(file, ...) for an open file of the invoking web view.
template <typename... Args, typename F>
CommandHandler FileCommand(std::shared_ptr<ResourceTable> table,
                           std::array<const char*, sizeof...(Args) + 1> names,
                           F f) {
  // `names` lists "rid" first and then one name for each type in Args, in order. The lookup takes
  // the web view's label and the kind, so a number that stands for a watch or a line reader is not
  // accepted as a file.
  return SyncCommand<uint32_t, Args...>(
      names, [table, f = std::move(f)](const Invocation& inv, uint32_t rid,
                                       Args... args) {
        auto file = table->Find<FsFile>(inv.webview_label, rid, Kind::kFile);
        if (!file)
          return InvokeResult::Error("file not found: " + std::to_string(rid));
        // `file` is a shared pointer held for the whole call, so the descriptor stays open while
        // `f` works on it.
        return f(*file, std::move(args)...);
      });
}

// Appends until end of file; on failure errno is set and `out` keeps what was read before it.
// Folders pass OpenWithoutWaiting, and it is the read here that fails for them, with EISDIR.
bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal can interrupt the call before any data arrives; that is a reason to retry, not an
    // error.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// write() may accept less than it was offered, so the rest is sent again: if 60 of 100 bytes go
// out, the next round offers 40. Empty data succeeds without a call. After a failure a leading
// part may already be in the file.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Opens `target` as open(2) would, but never waits on it: opening a FIFO
// (or a device) blocks until another process opens its other end, which
// would hold the file thread, and every path command queued behind it, or
// the main thread. Only regular files and folders are opened; anything else
// is refused as "not a file", checked before opening and again, on what was
// opened, with fstat. The descriptor answered blocks as usual.
int OpenWithoutWaiting(const Target& target,
                       int flags,
                       mode_t mode,
                       const char* what,
                       std::string* error) {
  auto openable = [](const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  };
  struct stat st;
  // A failing stat is not an error at this point: the file may be about to be created, and
  // otherwise open() reports the reason.
  if (stat(target.real.c_str(), &st) == 0 && !openable(st)) {
    *error = "not a file: " + target.given;
    return -1;
  }
  // O_NONBLOCK covers a FIFO that takes the file's place after the stat above: the open returns at
  // once and the fstat below turns it away.
  const int fd = open(target.real.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) {
    *error = SystemError(what, target.given, errno);
    return -1;
  }
  // The current flags are read first and only O_NONBLOCK is removed, so O_APPEND, if asked for,
  // stays in effect.
  if (fstat(fd, &st) != 0 || !openable(st) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    *error = "not a file: " + target.given;
    return -1;
  }
  return fd;
}

InvokeResult ReadFileTo(const Target& target, std::string* content) {
  std::string error;
  int fd = OpenWithoutWaiting(target, O_RDONLY | O_CLOEXEC, 0, "cannot open",
                              &error);
  if (fd < 0)
    return InvokeResult::Error(error);
  bool ok = ReadAll(fd, content);
  // Saved before close(), which may change errno. The value has a meaning only when `ok` is false.
  int err = errno;
  close(fd);
  if (!ok)
    return InvokeResult::Error(SystemError("cannot read", target.given, err));
  return InvokeResult::Ok();
}

InvokeResult WriteFileFrom(const Target& target,
                           const OptJson& options,
                           std::string_view data) {
  // The path is already resolved, so a link in its last component must have appeared since then;
  // O_NOFOLLOW makes the open fail rather than follow it.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  // Either append or truncate, never both. Without append an existing file is emptied by the open
  // itself, before the first byte is written.
  flags |= OptionFlag(options, "append", false) ? O_APPEND : O_TRUNC;
  if (OptionFlag(options, "create", true))
    flags |= O_CREAT;
  // O_EXCL makes an existing file an error. O_CREAT is added again because O_EXCL depends on it
  // and `create` may have been switched off.
  if (OptionFlag(options, "createNew", false))
    flags |= O_CREAT | O_EXCL;
  std::string error;
  int fd = OpenWithoutWaiting(target, flags, OptionMode(options, 0644),
                              "cannot open", &error);
  if (fd < 0)
    return InvokeResult::Error(error);
  bool ok = WriteAll(fd, data);
  int err = errno;
  close(fd);
  if (!ok)
    return InvokeResult::Error(SystemError("cannot write", target.given, err));
  return InvokeResult::Ok();
}

// Whether the page may write `real` too: the authorizer's answer for
// "plugin:fs|write" with that grant's own scope.
bool MayWrite(const Context& ctx,
              const Invocation& inv,
              const std::string& real) {
  // Without an authorizer nobody can grant the permission, so the answer is no.
  if (!ctx.authorizer)
    return false;
  // Carries the page's own window, web view and URL, so the decision is the one this page would
  // get if it invoked the write command itself.
  AuthorizationRequest request;
  request.window_label = inv.window_label;
  request.webview_label = inv.webview_label;
  request.url = inv.url;
  request.local = inv.local;
  request.command = "plugin:fs|write";
  AuthorizationDecision decision = ctx.authorizer->Authorize(request);
  return decision.allowed &&
         PathScope(decision.scope_allow, decision.scope_deny, Identifier(inv))
             .Allows(real);
}

InvokeResult OpenFile(const Context& ctx,
                      const Invocation& inv,
                      const Target& target,
                      const OptJson& options) {
  // The defaults build on each other: {} opens for reading, {write: true} or {append: true} for
  // writing alone, and {read: true, write: true} for both. {read: false} by itself leaves nothing
  // and is refused.
  bool append = OptionFlag(options, "append", false);
  bool write = OptionFlag(options, "write", false) || append;
  bool read = OptionFlag(options, "read", !write);
  bool truncate = OptionFlag(options, "truncate", false);
  bool create = OptionFlag(options, "create", false);
  bool create_new = OptionFlag(options, "createNew", false);
  if (!read && !write)
    return InvokeResult::Error("open needs read, write or append");
  // These options change the disk, so they are tied to `write` and through it to the permission
  // check that follows. O_TRUNC on a read-only open is also unspecified.
  if ((truncate || create || create_new) && !write)
    return InvokeResult::Error("truncate and create need write or append");
  // Must come before the open, because O_CREAT and O_TRUNC take effect during it.
  if (write && !MayWrite(ctx, inv, target.real))
    return InvokeResult::Error(
        "opening for writing needs the write permission for this path: " +
        target.given);
  int flags = O_CLOEXEC | O_NOFOLLOW;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append)
    flags |= O_APPEND;
  if (truncate)
    flags |= O_TRUNC;
  if (create)
    flags |= O_CREAT;
  if (create_new)
    flags |= O_CREAT | O_EXCL;
  std::string error;
  int fd = OpenWithoutWaiting(target, flags, OptionMode(options, 0644),
                              "cannot open", &error);
  if (fd < 0)
    return InvokeResult::Error(error);
  uint32_t rid = ctx.table->Add(inv.webview_label, Kind::kFile,
                                std::make_shared<FsFile>(fd));
  // A number of 0 means the table did not take the file, so it is never a valid `rid`.
  if (!rid)
    return InvokeResult::Error("too many open resources");
  return InvokeResult::Ok(JsonValue(rid));
}

InvokeResult MakeDirectory(const Call& call,
                           const Target& target,
                           const OptJson& options) {
  mode_t mode = OptionMode(options, 0777);
  // The plain form makes one folder: a missing parent or an existing target is an error. With
  // `recursive` an existing folder counts as success.
  if (!OptionFlag(options, "recursive", false)) {
    if (mkdir(target.real.c_str(), mode) != 0)
      return InvokeResult::Error(
          SystemError("cannot create folder", target.given, errno));
    return InvokeResult::Ok();
  }
  // Every folder this makes must be in the scope, not just the last.
  std::vector<std::string> missing;
  std::string path = target.real;
  struct stat st;
  // Walks up until something exists, collecting the missing folders deepest first. For /a/b/c with
  // only /a present, the list is /a/b/c, /a/b. The max() keeps the slash when the parent is the
  // root, so "/a" shortens to "/" and not to an empty string.
  while (path.size() > 1 && lstat(path.c_str(), &st) != 0) {
    missing.push_back(path);
    path = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  }
  // An empty list means the target is there already: fine if it is a folder, EEXIST if it is
  // anything else.
  if (missing.empty()) {
    if (!S_ISDIR(st.st_mode))
      return InvokeResult::Error(
          SystemError("cannot create folder", target.given, EEXIST));
    return InvokeResult::Ok();
  }
  PathScope scope = call.Scope();
  // All checks come before the first mkdir, so a refusal leaves no half-made chain behind.
  for (const auto& dir : missing) {
    if (!scope.Allows(dir))
      return InvokeResult::Error(Refusal(target.given));
  }
  // Goes backwards through the list so that parents come first: /a/b, then /a/b/c. EEXIST is
  // tolerated because another process may have made the folder since the walk.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return InvokeResult::Error(
          SystemError("cannot create folder", target.given, errno));
  }
  return InvokeResult::Ok();
}

// The command resolves without following a link in the last component, so removing a link deletes
// the link and leaves what it points to.
InvokeResult Remove(const Call& call,
                    const Target& target,
                    const OptJson& options) {
  namespace fs = std::filesystem;
  struct stat st;
  if (lstat(target.real.c_str(), &st) != 0)
    return InvokeResult::Error(
        SystemError("cannot remove", target.given, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(target.real.c_str()) != 0)
      return InvokeResult::Error(
          SystemError("cannot remove", target.given, errno));
    return InvokeResult::Ok();
  }
  // rmdir takes away an empty folder alone; one with content fails with the system's own message.
  if (!OptionFlag(options, "recursive", false)) {
    if (rmdir(target.real.c_str()) != 0)
      return InvokeResult::Error(
          SystemError("cannot remove", target.given, errno));
    return InvokeResult::Ok();
  }
  // Nothing goes unless everything below is in the scope.
  PathScope scope = call.Scope();
  std::error_code ec;
  // Directory links are listed but not entered, which matches remove_all: it deletes the link and
  // not the content behind it. increment(ec) is used because ++ would throw on an error.
  for (auto it = fs::recursive_directory_iterator(target.real, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!scope.Allows(it->path().string()))
      return InvokeResult::Error(Refusal(
          target.given + "/" + fs::relative(it->path(), target.real).string()));
  }
  // An error ends the walk early, with entries still unchecked, so nothing may be deleted after
  // one.
  if (ec)
    return InvokeResult::Error("cannot remove " + target.given + ": " +
                               ec.message());
  fs::remove_all(target.real, ec);
  if (ec)
    return InvokeResult::Error("cannot remove " + target.given + ": " +
                               ec.message());
  return InvokeResult::Ok();
}

InvokeResult CopyFile(const Target& from, const Target& to) {
  // Opening the destination truncates it, so copying a file onto itself would empty it before the
  // first read.
  if (from.real == to.real)
    return InvokeResult::Error("cannot copy a file onto itself: " + from.given);
  std::string error;
  // The source is opened and checked before the destination, so an unreadable source leaves an
  // existing destination untouched.
  int in =
      OpenWithoutWaiting(from, O_RDONLY | O_CLOEXEC, 0, "cannot open", &error);
  if (in < 0)
    return InvokeResult::Error(error);
  struct stat st;
  // OpenWithoutWaiting lets folders through as well, and a folder has no bytes to copy.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return InvokeResult::Error("not a file: " + from.given);
  }
  // The source's permission bits apply when the destination is created, less the umask. An
  // existing destination keeps its own mode.
  int out = OpenWithoutWaiting(
      to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
      st.st_mode & 0777, "cannot open", &error);
  if (out < 0) {
    close(in);
    return InvokeResult::Error(error);
  }
  char buf[65536];
  InvokeResult result = InvokeResult::Ok();
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      result =
          InvokeResult::Error(SystemError("cannot read", from.given, errno));
      break;
    }
    if (n == 0)
      break;
    if (!WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      // Errors leave the loop instead of returning, so that both descriptors are closed in one
      // place below. The message is built here, before those closes can change errno.
      result =
          InvokeResult::Error(SystemError("cannot write", to.given, errno));
      break;
    }
  }
  close(in);
  close(out);
  return result;
}

// A file answers its own length. A folder answers the sum of the regular files below it, not the
// disk space used: files of 10 and 5 bytes and a link make 15.
InvokeResult Size(const Call& call, const Target& target) {
  namespace fs = std::filesystem;
  struct stat st;
  if (stat(target.real.c_str(), &st) != 0)
    return InvokeResult::Error(SystemError("cannot read", target.given, errno));
  if (!S_ISDIR(st.st_mode))
    return InvokeResult::Ok(JsonValue(static_cast<uint64_t>(st.st_size)));
  PathScope scope = call.Scope();
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           target.real, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    // What lies outside the scope is left out of the total instead of failing the command.
    // Cancelling the pending recursion keeps the walk from entering a refused folder.
    if (!scope.Allows(path)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat entry;
    // lstat keeps links from being counted with the size of what they point to.
    if (lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode))
      total += static_cast<uint64_t>(entry.st_size);
  }
  return InvokeResult::Ok(JsonValue(total));
}

InvokeResult ReadDir(const Target& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, struct stat>> entries;
  for (auto it = fs::directory_iterator(target.real, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Zeroed first, so an entry that vanishes before the lstat is still listed, with all three
    // type flags false.
    struct stat st {};
    lstat(it->path().c_str(), &st);
    entries.emplace_back(it->path().filename().string(), st);
  }
  // An error part way through discards the entries gathered so far, so a page does not take a
  // partial listing for the full one.
  if (ec)
    return InvokeResult::Error("cannot read folder " + target.given + ": " +
                               ec.message());
  // The system returns entries in no particular order; sorting makes the answer repeatable. The
  // order goes by bytes, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonValue out(base::json::kJsonArray);
  for (const auto& [name, st] : entries) {
    JsonValue entry(base::json::kJsonObject);
    entry.SetJsonObject("name", JsonValue(ValidUtf8(name)));
    entry.SetJsonObject("isDirectory", JsonValue(S_ISDIR(st.st_mode)));
    entry.SetJsonObject("isFile", JsonValue(S_ISREG(st.st_mode)));
    entry.SetJsonObject("isSymlink", JsonValue(S_ISLNK(st.st_mode)));
    out.AddaJsonObject(std::move(entry));
  }
  return InvokeResult::Ok(std::move(out));
}

// {<from>, <to>, options: {<from>BaseDir, <to>BaseDir}} -> f(from, to).
template <typename F>
CommandHandler TwoPathCommand(std::shared_ptr<base::threading::Looper> files,
                              const char* from_name,
                              const char* to_name,
                              bool follow_last,
                              F f) {
  // The two names are captured as plain pointers and used whenever the command runs, so they must
  // outlive the handler. The string literals passed at registration do.
  return AsyncCommand<std::string, std::string, OptJson>(
      {from_name, to_name, "options"},
      [=](const Invocation& inv, std::string from, std::string to,
          OptJson options, CommandResponder done) {
        files->PostTask(FROM_HERE, [=, call = CallOf(inv),
                                    done = std::move(done)]() mutable {
          PathScope scope = call.Scope();
          // The option keys are derived from the argument names: for rename they are
          // "oldPathBaseDir" and "newPathBaseDir".
          std::string from_base = std::string(from_name) + "BaseDir";
          std::string to_base = std::string(to_name) + "BaseDir";
          std::string error;
          auto a = Resolve(call.identifier, scope, from,
                           BaseDirOf(options, from_base.c_str()), follow_last,
                           &error);
          // The second path is resolved only if the first succeeded, so `error` still holds the
          // first failure when it is answered.
          auto b = a ? Resolve(call.identifier, scope, to,
                               BaseDirOf(options, to_base.c_str()), follow_last,
                               &error)
                     : std::nullopt;
          done.Answer(a && b ? f(*a, *b) : InvokeResult::Error(error));
        });
      });
}

void RegisterFsPluginCommands(App& app, const Context& ctx) {
  CommandRegistry& r = app.commands();
  auto add = [&](const char* name, CommandHandler h) {
    Add(r, kPlugin, name, std::move(h));
  };
  auto table = ctx.table;

  auto files = ctx.files;

  // Any failing lstat answers false, whatever the reason. A path outside the scope is an error and
  // not false, so the two can be told apart.
  add("exists",
      FilePathCommand(
          files, true, [](const Call&, const Target& t, const OptJson&) {
            struct stat st;
            return InvokeResult::Ok(JsonValue(lstat(t.real.c_str(), &st) == 0));
          }));
  for (const char* name : {"stat", "lstat"}) {
    // The same flag steers both the resolving and the system call. If lstat resolved the last link
    // as well, there would be no link left to describe.
    bool follow = std::string_view(name) == "stat";
    add(name,
        FilePathCommand(files, follow,
                        [follow](const Call&, const Target& t, const OptJson&) {
                          struct stat st;
                          int rc = follow ? stat(t.real.c_str(), &st)
                                          : lstat(t.real.c_str(), &st);
                          if (rc != 0)
                            return InvokeResult::Error(
                                SystemError("cannot read", t.given, errno));
                          return InvokeResult::Ok(FileInfo(st));
                        }));
  }
  add("size", FilePathCommand(files, true,
                              [](const Call& call, const Target& t,
                                 const OptJson&) { return Size(call, t); }));
  add("read_dir", FilePathCommand(files, true,
                                  [](const Call&, const Target& t,
                                     const OptJson&) { return ReadDir(t); }));
  add("read_file",
      FilePathCommand(
          files, true, [](const Call&, const Target& t, const OptJson&) {
            std::string content;
            InvokeResult r = ReadFileTo(t, &content);
            if (!r.ok())
              return r;
            // The whole file is held in memory and becomes one number per byte: "Hi" is answered
            // as [72,105].
            return InvokeResult::Ok(BytesJson(content.data(), content.size()));
          }));
  add("read_text_file",
      FilePathCommand(files, true,
                      [](const Call&, const Target& t, const OptJson&) {
                        std::string content;
                        InvokeResult r = ReadFileTo(t, &content);
                        if (!r.ok())
                          return r;
                        return InvokeResult::Ok(JsonValue(ValidUtf8(content)));
                      }));
  // Runs in the handler because it needs the web view's label to store the reader; the lines
  // themselves are fetched by the next command.
  add("read_text_file_lines",
      PathCommand(true, [table](const Invocation& inv, const Target& t,
                                const OptJson&) {
        std::string error;
        const int fd = OpenWithoutWaiting(t, O_RDONLY | O_CLOEXEC, 0,
                                          "cannot open", &error);
        if (fd < 0)
          return InvokeResult::Error(error);
        FILE* file = fdopen(fd, "rb");
        if (!file) {
          // fdopen takes over the descriptor only when it succeeds, so after a failure it still
          // has to be closed here, with errno saved first.
          const int err = errno;
          close(fd);
          return InvokeResult::Error(SystemError("cannot open", t.given, err));
        }
        uint32_t rid = table->Add(inv.webview_label, Kind::kLines,
                                  std::make_shared<LineReader>(file));
        if (!rid)
          return InvokeResult::Error("too many open resources");
        return InvokeResult::Ok(JsonValue(rid));
      }));
  add("read_text_file_lines_next",
      SyncCommand<uint32_t>(
          {"rid"}, [table](const Invocation& inv, uint32_t rid) {
            auto reader =
                table->Find<LineReader>(inv.webview_label, rid, Kind::kLines);
            if (!reader)
              return InvokeResult::Error("resource not found: " +
                                         std::to_string(rid));
            JsonValue out(base::json::kJsonObject);
            char* line = nullptr;
            size_t cap = 0;
            // getline allocates the buffer and may do so even when it returns -1, so both paths
            // below free it.
            ssize_t n = reader->done ? -1 : getline(&line, &cap, reader->file);
            if (n < 0) {
              free(line);
              reader->done = true;
              // The reader is spent: it goes without waiting for a close.
              table->Close(inv.webview_label, rid, Kind::kLines);
              out.SetJsonObject("line", JsonValue());
              out.SetJsonObject("done", JsonValue(true));
              return InvokeResult::Ok(std::move(out));
            }
            std::string_view text(line, static_cast<size_t>(n));
            // Strips one line ending, "\n" or "\r\n". An empty line is answered as "" with done
            // false, which keeps it distinct from the end, where line is null.
            if (!text.empty() && text.back() == '\n')
              text.remove_suffix(1);
            if (!text.empty() && text.back() == '\r')
              text.remove_suffix(1);
            // `text` is a view into the getline buffer, so the copy has to be made before the
            // free.
            std::string valid = ValidUtf8(text);
            free(line);
            out.SetJsonObject("line", JsonValue(std::move(valid)));
            out.SetJsonObject("done", JsonValue(false));
            return InvokeResult::Ok(std::move(out));
          }));

  add("mkdir",
      FilePathCommand(files, true,
                      [](const Call& call, const Target& t, const OptJson& o) {
                        return MakeDirectory(call, t, o);
                      }));
  add("remove",
      FilePathCommand(files, false,
                      [](const Call& call, const Target& t, const OptJson& o) {
                        return Remove(call, t, o);
                      }));
  // Links are not followed, so a link is renamed itself. rename() replaces an existing destination
  // file and fails when the two paths lie on different file systems.
  add("rename",
      TwoPathCommand(files, "oldPath", "newPath", false,
                     [](const Target& from, const Target& to) {
                       if (rename(from.real.c_str(), to.real.c_str()) != 0)
                         return InvokeResult::Error(
                             SystemError("cannot rename", from.given, errno));
                       return InvokeResult::Ok();
                     }));
  // Links are followed here, unlike in rename: copying a link copies the content of the file it
  // leads to.
  add("copy_file", TwoPathCommand(files, "fromPath", "toPath", true, CopyFile));
  add("truncate",
      FilePathCommand(
          files, true, [](const Call& call, const Target& t, const OptJson&) {
            // The wrapper passes on just the path and options, so other arguments are read from
            // the copied `args` and validated here.
            const JsonValue& len = call.args["len"];
            if (!len.IsNull() && (!len.IsInteger() || len.AsInteger() < 0))
              return InvokeResult::Error("invalid argument `len` of command `" +
                                         call.command + "`: expected a length");
            // Without `len` the file is emptied. A length beyond the current size extends the file
            // with zero bytes, and a missing file is an error, since truncate() creates nothing.
            off_t size = len.IsNull() ? 0 : static_cast<off_t>(len.AsInteger());
            if (truncate(t.real.c_str(), size) != 0)
              return InvokeResult::Error(
                  SystemError("cannot truncate", t.given, errno));
            return InvokeResult::Ok();
          }));
  add("write_file",
      FilePathCommand(files, true,
                      [](const Call& call, const Target& t, const OptJson& o) {
                        std::string bytes;
                        // Decoded before the file is opened, so bad data leaves an existing file
                        // as it was.
                        if (!DecodeBytes(call.args["data"], &bytes))
                          return InvokeResult::Error(
                              "invalid argument `data` of command `" +
                              call.command + "`: expected an array of bytes");
                        return WriteFileFrom(t, o, bytes);
                      }));
  add("write_text_file",
      FilePathCommand(
          files, true, [](const Call& call, const Target& t, const OptJson& o) {
            if (!call.args["data"].IsString())
              return InvokeResult::Error(
                  "invalid argument `data` of command `" + call.command +
                  "`: expected a string");
            return WriteFileFrom(t, o, call.args["data"].AsString());
          }));

  // Open files.
  add("create", PathCommand(true, [table](const Invocation& inv,
                                          const Target& t, const OptJson& o) {
        std::string error;
        // Opens for both reading and writing and empties an existing file, so the page can write
        // through the `rid` and then seek back and read.
        int fd = OpenWithoutWaiting(
            t, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
            OptionMode(o, 0644), "cannot create", &error);
        if (fd < 0)
          return InvokeResult::Error(error);
        uint32_t rid = table->Add(inv.webview_label, Kind::kFile,
                                  std::make_shared<FsFile>(fd));
        if (!rid)
          return InvokeResult::Error("too many open resources");
        return InvokeResult::Ok(JsonValue(rid));
      }));
  add("open", PathCommand(true, [ctx](const Invocation& inv, const Target& t,
                                      const OptJson& o) {
        return OpenFile(ctx, inv, t, o);
      }));
  add("read",
      FileCommand<uint64_t>(table, {"rid", "len"}, [](FsFile& f, uint64_t len) {
        // A request for 20 MiB is answered with at most 16 MiB, so a page must go by `count` and
        // call again. For a non-zero `len`, a count of 0 means the end of the file.
        std::string buf(std::min(len, kMaxReadChunk), '\0');
        ssize_t n;
        do {
          n = read(f.fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0)
          return InvokeResult::Error(std::string("cannot read: ") +
                                     std::strerror(errno));
        JsonValue out(base::json::kJsonObject);
        out.SetJsonObject("bytes",
                          BytesJson(buf.data(), static_cast<size_t>(n)));
        out.SetJsonObject("count", JsonValue(static_cast<long long>(n)));
        return InvokeResult::Ok(std::move(out));
      }));
  add("write",
      FileCommand<JsonValue>(
          table, {"rid", "data"}, [](FsFile& f, JsonValue data) {
            std::string bytes;
            if (!DecodeBytes(data, &bytes))
              return InvokeResult::Error(
                  "invalid argument `data`: expected an array of bytes");
            // Writes at the descriptor's current position, or at the end if it was opened for
            // appending. After an error some of the bytes may be written and the position moved.
            if (!WriteAll(f.fd, bytes))
              return InvokeResult::Error(std::string("cannot write: ") +
                                         std::strerror(errno));
            return InvokeResult::Ok(
                JsonValue(static_cast<uint64_t>(bytes.size())));
          }));
  add("seek",
      FileCommand<int64_t, uint32_t>(
          table, {"rid", "offset", "whence"},
          [](FsFile& f, int64_t offset, uint32_t whence) {
            // Must precede the table lookup below, which has three elements. The table maps the
            // page's numbers to the platform's constants.
            if (whence > 2)
              return InvokeResult::Error(
                  "whence must be 0 (start), 1 (current) or 2 (end)");
            static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
            // Offsets may be negative for whence 1 and 2: -4 from the end of a 10-byte file lands
            // on 6. A position before the start fails with EINVAL.
            off_t at = lseek(f.fd, static_cast<off_t>(offset), kWhence[whence]);
            if (at < 0)
              return InvokeResult::Error(std::string("cannot seek: ") +
                                         std::strerror(errno));
            return InvokeResult::Ok(JsonValue(static_cast<long long>(at)));
          }));
  add("fstat", FileCommand<>(table, {"rid"}, [](FsFile& f) {
        struct stat st;
        // Describes the open file itself, so the answer stays right after its path is renamed or
        // removed.
        if (fstat(f.fd, &st) != 0)
          return InvokeResult::Error(std::string("cannot read: ") +
                                     std::strerror(errno));
        return InvokeResult::Ok(FileInfo(st));
      }));
  add("ftruncate",
      FileCommand<std::optional<uint64_t>>(
          table, {"rid", "len"}, [](FsFile& f, std::optional<uint64_t> len) {
            // off_t is signed, so a larger value would turn negative in the cast. The position is
            // not moved by ftruncate: after cutting a file to 0, a page that wants to write from
            // the start must seek there first.
            if (len.value_or(0) > static_cast<uint64_t>(INT64_MAX))
              return InvokeResult::Error("length out of range");
            if (ftruncate(f.fd, static_cast<off_t>(len.value_or(0))) != 0)
              return InvokeResult::Error(std::string("cannot truncate: ") +
                                         std::strerror(errno));
            return InvokeResult::Ok();
          }));

  // Watches.
  App* app_ptr = &app;
  add("watch",
      SyncCommand<std::vector<std::string>, OptJson, uint32_t>(
          {"paths", "options", "onEvent"},
          [table, app_ptr](const Invocation& inv,
                           std::vector<std::string> paths, OptJson options,
                           uint32_t on_event) {
            if (paths.empty())
              return InvokeResult::Error("no path to watch");
            PathScope scope = ScopeOf(inv);
            // Every path is resolved before the watch is created, so one bad path refuses the
            // request as a whole.
            std::vector<Target> targets;
            for (const auto& path : paths) {
              std::string error;
              auto t = Resolve(Identifier(inv), scope, path, BaseDirOf(options),
                               true, &error);
              if (!t)
                return InvokeResult::Error(error);
              targets.push_back(std::move(*t));
            }
            // Stays unset when the option is missing, negative or not an integer, which is
            // different from an explicit 0. Larger values are capped at one hour: 7200000 becomes
            // 3600000.
            std::optional<uint32_t> delay;
            if (options && (*options)["delayMs"].IsInteger() &&
                (*options)["delayMs"].AsInteger() >= 0)
              delay = static_cast<uint32_t>(std::min<int64_t>(
                  (*options)["delayMs"].AsInteger(), 3600000));
            // The scope is moved into the watch, so nothing after this line may use the local one.
            // The app is passed as a plain pointer and must outlive the handler.
            auto watch = std::make_shared<FsWatch>(
                app_ptr, inv.webview_label, on_event, delay,
                OptionFlag(options, "recursive", false), std::move(scope));
            for (const auto& t : targets) {
              std::string error;
              if (!watch->Add(t.real, &error))
                return InvokeResult::Error(error + ": " + t.given);
            }
            uint32_t rid = table->Add(inv.webview_label, Kind::kWatch, watch);
            if (!rid)
              return InvokeResult::Error("too many open resources");
            return InvokeResult::Ok(JsonValue(rid));
          }));
  add("unwatch", SyncCommand<uint32_t>(
                     {"rid"}, [table](const Invocation& inv, uint32_t rid) {
                       // Closing by kind keeps this command from closing an open file or a line
                       // reader that happens to have the given number.
                       if (!table->Close(inv.webview_label, rid, Kind::kWatch))
                         return InvokeResult::Error("resource not found: " +
                                                    std::to_string(rid));
                       return InvokeResult::Ok();
                     }));
}

}  // namespace
}  // namespace plugins

void RegisterFsPlugin(App& app, const FsPluginOptions& options) {
  plugins::Context ctx;
  if (!options.resources) {
    // Handles in a table of their own could never be closed by the page.
    KLOG(1) << "fs plugin: no resource table given; commands not registered";
    return;
  }
  ctx.table = options.resources;
  // May be null: MayWrite then refuses every open for writing, while the other commands work on
  // their own grants.
  ctx.authorizer = options.authorizer;
  // One looper serves all the queued path commands, which is what keeps them in order. `ctx` is a
  // local, but the handlers hold their own shared pointers to the looper.
  ctx.files = base::threading::LooperThread::Create("fs-files");
  plugins::RegisterFsPluginCommands(app, ctx);
}

}  // namespace webshell
