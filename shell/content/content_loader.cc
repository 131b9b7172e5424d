/*
 * Finds the package that holds the shell's pages, opens it and answers requests for its entries.
 * load_content_package tries a downloaded archive, then the installed candidates, and ends the
 * process when it gets no reader. The protocol handler posts each request to the task runtime,
 * where serve_content_request maps the address to an entry and builds the response. reload_content
 * swaps the reader under reader_lock, while requests work on their own reference to it.
 * init_content_loader must run once before content_loader_holder is of use. The accessors near the
 * end keep version info and pending text in the app state.
 */
#include "content/content_loader.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "appstate/app_state.h"
#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "content/content_updater.h"
#include "log/shell_log.h"
#include "log/shell_panic.h"
#include "path/path.h"
#include "util/task_runtime.h"

namespace tavelin::content {
namespace {

namespace fs = std::filesystem;
constexpr char kLogFile[] = "content_loader";

void Log(uint16_t level, const std::string& text) {
  log::shell_log(level, kLogFile, text);
}

// Invalid UTF-8 sequences become U+FFFD.
std::string Lossy(const std::string& bytes) {
  // Valid text takes the short way. Otherwise the lead byte gives the expected length, and a
  // sequence that is cut short or malformed costs one byte at a time: "a" followed by the bytes E4
  // B8 becomes "a" and two U+FFFD.
  if (bridge::is_utf8(bytes))
    return bytes;
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t length = 1;
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xC2 && c <= 0xDF)
      length = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      length = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      length = 4;
    const std::string piece = bytes.substr(i, length);
    if (c < 0x80 || (piece.size() == length && bridge::is_utf8(piece))) {
      out += piece;
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Reads all of `reader`, which says it holds `size` bytes, into `out`;
// false when it fails or holds another amount.
bool ReadWhole(webshell::SchemeBodyReader& reader,
               uint64_t size,
               std::string* out) {
  // The buffer is allocated from the stated size, so the caller must bound it first;
  // serve_content_request checks it against kWholeBodyLimit before the call.
  out->resize(size);
  uint64_t total = 0;
  while (total < size) {
    const int64_t n = reader.Read(out->data() + total, size - total);
    if (n <= 0)
      return false;
    total += static_cast<uint64_t>(n);
  }
  // Reading on to the end is where a damaged entry shows.
  char extra;
  // Only 0 is a proper end: 1 means more data than stated, a negative result a read error.
  return reader.Read(&extra, 1) == 0;
}

std::shared_ptr<const webshell::ContentProvider> OpenZip(
    const std::string& path,
    std::string* error) {
  return webshell::OpenZipContent(path, error);
}

}  // namespace

std::string content_url_prefix() {
  return std::string(kContentScheme) + "://" + kContentHost + "/";
}

std::string content_page_url(std::string_view page_path) {
  return content_url_prefix() + std::string(page_path);
}

// The order is the priority, since the loader settles on the first candidate that exists. A folder
// that can't be resolved is left out instead of failing the call.
std::vector<std::string> installed_package_candidates() {
  std::vector<std::string> candidates;
  if (auto packages = path::resolve_app_dir(path::AppDirKind::kGlobalPackages);
      packages.ok()) {
    candidates.push_back((fs::path(packages.value()) / "content.pkg").string());
  }
  if (auto program = path::resolve_app_dir(path::AppDirKind::kProgramDir);
      program.ok()) {
    const fs::path share =
        fs::path(program.value()).parent_path() / "share" / "tavelin";
    candidates.push_back((share / "content.pkg").string());
    candidates.push_back((share / "content").string());
  }
  return candidates;
}

std::string installed_content_file(std::string_view name,
                                   const std::vector<std::string>& candidates) {
  // Only a name of the package's top folder: nothing the caller passes can
  // reach outside it.
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  for (const std::string& candidate : candidates) {
    std::error_code error;
    // symlink_status doesn't follow links, so a linked folder is skipped here and a linked file
    // below; a packed content.pkg is no folder and is skipped as well.
    if (!fs::is_directory(fs::symlink_status(candidate, error)))
      continue;
    const fs::path file = fs::path(candidate) / std::string(name);
    if (fs::is_regular_file(fs::symlink_status(file, error)))
      return file.string();
  }
  return {};
}

// A loader that is returned has a reader, because ending up without one ends the process. A
// downloaded package that doesn't open is only logged, and the installed ones take its place.
std::unique_ptr<ContentLoader> load_content_package(
    const std::optional<std::string>& downloaded_path,
    const LoadOptions& options) {
  auto loader = std::make_unique<ContentLoader>();
  std::error_code ec;
  if (downloaded_path && !downloaded_path->empty() &&
      fs::exists(*downloaded_path, ec)) {
    Log(log::kInfo, "create reader from dynamic_resource: type=zip, path=" +
                        *downloaded_path);
    std::string error;
    loader->reader = OpenZip(*downloaded_path, &error);
    if (loader->reader) {
      report_update_trace("loader_dynamic", *downloaded_path);
      loader->is_dynamic = true;
      loader->reader_path = *downloaded_path;
    } else {
      Log(log::kWarn,
          "failed to create reader from dynamic_resource: type=zip, path=" +
              *downloaded_path);
    }
  }
  if (!loader->reader) {
    report_update_trace("loader_local", std::nullopt);
    const std::vector<std::string> candidates =
        options.installed.empty() ? installed_package_candidates()
                                  : options.installed;
    for (const std::string& candidate : candidates) {
      std::error_code check;
      const fs::file_status status = fs::status(candidate, check);
      // A missing file may also set the error code; it passes here and is logged as missing below.
      // Other errors move on to the next candidate.
      if (check && check != std::errc::no_such_file_or_directory) {
        Log(log::kWarn, "failed to check content package, path: " + candidate +
                            ", err: " + check.message());
        continue;
      }
      if (!fs::exists(status)) {
        Log(log::kWarn, "content package not exists: " + candidate);
        continue;
      }
      std::string error;
      if (fs::is_directory(fs::symlink_status(candidate, check))) {
        Log(log::kInfo,
            "create reader from internal: type=dir, path=" + candidate);
        loader->reader = webshell::OpenFolderContent(candidate, &error);
      } else {
        Log(log::kInfo,
            "create reader from internal: type=zip, path=" + candidate);
        loader->reader = OpenZip(candidate, &error);
      }
      if (loader->reader)
        loader->reader_path = candidate;
      // The first package found is the one: a damaged one is not passed
      // over for an older one further down.
      break;
    }
  }
  // on_unusable has to run first, as report_alert_exit_app doesn't return; the code below relies
  // on that when it uses the reader.
  if (!loader->reader) {
    Log(log::kError, "failed to create reader");
    if (options.on_unusable)
      options.on_unusable();
    report_alert_exit_app();
  }
  std::string version;
  // A package without a readable version.json is still served; only its version stays at the
  // loader's initial value.
  if (loader->reader->Read("version.json", &version) ==
      webshell::ContentStatus::kOk) {
    loader->version = Lossy(version);
    Log(log::kInfo, "package version: " + loader->version);
  } else {
    Log(log::kError, "package version: <unknown>, not found");
  }
  loader->url_prefix = content_url_prefix();
  return loader;
}

namespace {
// Counts the reloads in this process; the first load doesn't raise it.
std::atomic<uint32_t> g_content_zip_version{0};
}  // namespace

ShellResult<void> reload_content(
    ContentLoader& loader,
    const std::optional<std::string>& downloaded_path,
    const LoadOptions& options) {
  // The package is opened before the lock is taken, so requests go on with the old one meanwhile.
  // If nothing opens, the process ends with the loader untouched.
  std::unique_ptr<ContentLoader> fresh =
      load_content_package(downloaded_path, options);
  std::unique_lock<std::shared_mutex> lock(loader.reader_lock);
  // The old reader goes here; entries still being read from it keep their
  // archive until they are done.
  loader.reader = std::move(fresh->reader);
  loader.reader_path = std::move(fresh->reader_path);
  loader.url_prefix = std::move(fresh->url_prefix);
  loader.version = std::move(fresh->version);
  // What "dkey_use_dynamic_content" reports after a reload follows the
  // package now served, not the one the start found.
  loader.is_dynamic = fresh->is_dynamic;
  const uint32_t old_version = g_content_zip_version.fetch_add(1);
  Log(log::kInfo,
      "reload web content, old zip ver: " + std::to_string(old_version) +
          ", new zip ver: " + std::to_string(old_version + 1));
  return {};
}

uint32_t content_zip_version() {
  return g_content_zip_version.load();
}

std::string content_package_path(const ContentLoader& loader) {
  std::shared_lock<std::shared_mutex> lock(loader.reader_lock);
  return loader.reader_path;
}

webshell::SchemeResponse serve_content_request(const ContentLoader& loader,
                                               std::string_view uri) {
  const auto start = std::chrono::steady_clock::now();
  std::string path(uri);
  // An empty prefix would be found at every position and erased without progress, so the loop
  // would not end.
  if (!loader.url_prefix.empty()) {
    for (size_t at = path.find(loader.url_prefix); at != std::string::npos;
         at = path.find(loader.url_prefix, at)) {
      path.erase(at, loader.url_prefix.size());
    }
  }
  // The query goes before the trailing slash, so "docs/?v=2" becomes "docs/" and then "docs". The
  // bare prefix leaves an empty path, which stands for index.html.
  path = path.substr(0, path.find('?'));
  if (!path.empty() && path.back() == '/')
    path.pop_back();
  if (path.empty())
    path = "index.html";

  std::shared_ptr<const webshell::ContentProvider> reader;
  {
    // The lock covers only this copy. The copied reference keeps the old package open for this
    // request even if a reload swaps it.
    std::shared_lock<std::shared_mutex> lock(loader.reader_lock);
    reader = loader.reader;
  }
  auto exists = [&](const std::string& name) {
    std::unique_ptr<webshell::SchemeBodyReader> body;
    uint64_t size = 0;
    return webshell::IsSafeContentPath(name) && reader &&
           reader->Open(name, &body, &size) == webshell::ContentStatus::kOk;
  };
  // The first suffix that fits wins: "docs" tries docs/index.html before docs.html. A path with a
  // dot is taken as it stands, and one that fits no suffix is looked up below under its own name.
  if (path.find('.') == std::string::npos) {
    for (const char* suffix : {"/index.html", ".html", ".js", ".css"}) {
      if (exists(path + suffix)) {
        path += suffix;
        break;
      }
    }
  }
  std::unique_ptr<webshell::SchemeBodyReader> body_reader;
  uint64_t size = 0;
  webshell::ContentStatus status = webshell::ContentStatus::kNotFound;
  // A path that would leave the package reads as missing.
  if (reader && webshell::IsSafeContentPath(path))
    status = reader->Open(path, &body_reader, &size);
  std::string body;
  // Small entries go whole; a large one is inflated as the engine takes it,
  // so that no request ever holds an entry whole, however far it inflates.
  if (status == webshell::ContentStatus::kOk &&
      size <= webshell::kWholeBodyLimit &&
      !ReadWhole(*body_reader, size, &body))
    status = webshell::ContentStatus::kError;
  // Missing, refused and damaged entries all answer 404; only the log tells a damaged one apart.
  if (status != webshell::ContentStatus::kOk) {
    Log(log::kError,
        "load: uri=" + std::string(uri) + " read failed: " +
            (status == webshell::ContentStatus::kError ? "damaged entry"
                                                       : "not found"));
    webshell::SchemeResponse missing;
    missing.status = 404;
    return missing;
  }
  webshell::SchemeResponse response;
  response.status = 200;
  response.content_type = webshell::MimeTypeForPath(path);
  response.headers.emplace_back("Content-Type", response.content_type);
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  // This is the same limit as above: body was filled only for entries up to it, so a larger one
  // has to hand its reader on. Damage in it can then show only while it is being read.
  if (size > webshell::kWholeBodyLimit) {
    response.body_reader = std::move(body_reader);
    response.body_length = static_cast<int64_t>(size);
  } else {
    response.body = std::move(body);
  }
  const double cost_ms = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  char cost[32];
  std::snprintf(cost, sizeof(cost), "%.3fms", cost_ms);
  Log(log::kTrace, "load: uri=" + std::string(uri) + " finish, size=" +
                       std::to_string(size) + ", cost=" + cost);
  return response;
}

webshell::UriSchemeHandler make_content_protocol_handler(
    ContentPackageHolder holder) {
  return [holder](const webshell::SchemeRequest& request,
                  webshell::SchemeResponder responder) {
    util::TaskRuntime* runtime = util::shell_runtime();
    auto task = [holder, uri = request.uri,
                 responder = std::move(responder)]() mutable {
      // Held until the response is built, so code that takes this lock exclusively can't exchange
      // the loader between the check and its use.
      std::shared_lock<std::shared_mutex> lock(holder->lock);
      if (!holder->loader) {
        responder.Respond(webshell::SchemeResponse::Status(500));
        return;
      }
      responder.Respond(serve_content_request(*holder->loader, uri));
    };
    if (runtime)
      runtime->Post(FROM_HERE, std::move(task));
    // A runtime that has stopped drops the task, whose responder then
    // answers 500.
  };
}

namespace {
struct LoaderSlot {
  std::once_flag once;
  ContentPackageHolder holder;
};
LoaderSlot& Slot() {
  static LoaderSlot slot;
  return slot;
}
}  // namespace

void init_content_loader(ContentPackageHolder holder) {
  bool first = false;
  // The block runs for the first caller only. first is local, so it stays false in a later call,
  // which then panics and leaves the stored holder as it was.
  std::call_once(Slot().once, [&] {
    Slot().holder = std::move(holder);
    first = true;
  });
  if (!first)
    shell_panic("content_loader init failed");
}

ContentPackageHolder content_loader_holder() {
  // No lock is taken here, so init_content_loader must have finished before; until then this is a
  // default-constructed holder.
  return Slot().holder;
}

void set_content_version_info(appstate::AppState& state,
                              std::optional<records::ContentInfo> info) {
  auto slot = state.content_version_info.lock();
  // When the lock can't be had, the new value is dropped and only stderr tells of it.
  if (!slot) {
    const char text[] = "Failed to acquire lock for current_content_info\n";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    return;
  }
  **slot = std::move(info);
}

std::optional<records::ContentInfo> get_content_version_info(
    appstate::AppState& state) {
  auto slot = state.content_version_info.lock();
  // nullopt stands for a failed lock as well as for no stored info, so callers can't tell the two
  // apart.
  if (!slot)
    return std::nullopt;
  return **slot;
}

void set_pending_content_text(appstate::AppState& state,
                              std::optional<std::string> text) {
  if (auto slot = state.pending_content_text.lock())
    **slot = std::move(text);
}

std::optional<std::string> get_pending_content_text(appstate::AppState& state) {
  auto slot = state.pending_content_text.lock();
  if (!slot)
    return std::nullopt;
  return **slot;
}

void report_alert_exit_app() {
  bridge::report_analytics_event(0, "content_pkg_corruption", {});
  const char text[] =
      "The application's pages are missing or damaged. Please reinstall "
      "tavelin.\n";
  (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
  Log(log::kError, "content package unusable, exit");
  // _Exit skips static destructors and atexit handlers, so threads still at work don't lose
  // objects under them. The message above went out through write, which needs no flush.
  std::_Exit(0);
}

}  // namespace tavelin::content
