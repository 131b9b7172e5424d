#include "webshell/plugins/updater_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "desktop/app_update/package_signature.h"
#include "desktop/app_update/update_install.h"
#include "util/crypto/url_encoding.h"
#include "util/file/file_util.h"
#include "webshell/app.h"
#include "webshell/main_queue.h"
#include "webshell/plugins/http_transfer.h"
#include "webshell/plugins/package_file.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"
#include "webshell/plugins/updater_release.h"
#include "webshell/plugins/url_scope.h"
#include "webshell/updater.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using plugins::HttpHeaders;
using plugins::HttpRequest;
using plugins::HttpResponse;
using plugins::ResourceTable;

}  // namespace

namespace updater_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:updater|";
constexpr char kUserAgent[] = "webshell-updater/2.6.1";
// Progress reaches the page in pieces of at least this size (and at the
// end), not once per network read.
constexpr uint64_t kProgressStep = 64u << 10;
constexpr size_t kMaxRunning = 4;

const char* BuildArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Work handed from the request threads to the main thread, in the order it
// was posted, through the framework's queue: it runs only while the App that
// registered the plugin runs, and is dropped once that App's main loop ends.
class MainPoster {
 public:
  MainPoster() : generation_(internal::MainQueue::Get().Current()) {}
  void Post(base::OnceClosure task) const {
    internal::MainQueue::Get().Post(generation_, std::move(task));
  }

 private:
  const uint64_t generation_;
};

// An update a check found. The request threads read only the constant
// members and the closed flag; the rest belongs to the main thread.
class UpdateState {
 public:
  UpdateState(SemVersion version, std::string url, std::string signature)
      : release(std::move(version)),
        version(release.ToString()),
        url(std::move(url)),
        signature(std::move(signature)) {}

  const SemVersion release;
  const std::string version;
  const std::string url;
  const std::string signature;
  // Main thread only: a download or install runs.
  bool busy = false;
  // Main thread only: the verified package, until it is installed.
  std::shared_ptr<const plugins::PackageFile> package;

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // Runs `commit` unless the update is closed, a close waiting for it to
  // end; false, without running it, when closed.
  template <typename F>
  bool UnlessClosed(F&& commit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
      return false;
    commit();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
};

// What the resource table holds: closing it (or the table's end) closes
// the state, so that work still running on it drops its result.
struct UpdateResource {
  explicit UpdateResource(std::shared_ptr<UpdateState> s)
      : state(std::move(s)) {}
  ~UpdateResource() { state->Close(); }
  UpdateResource(const UpdateResource&) = delete;
  UpdateResource& operator=(const UpdateResource&) = delete;

  const std::shared_ptr<UpdateState> state;
};

std::string ClosedError(uint32_t rid) {
  return "the update was closed: " + std::to_string(rid);
}

// What the page may pass along with a request.
struct RequestOptions {
  HttpHeaders headers;
  uint64_t timeout_ms = 0;
};

struct UpdaterPlugin {
  UpdaterPlugin(App* a, const UpdaterPluginOptions& o)
      : app(a), options(o), resources(o.resources), threads(kMaxRunning) {
    if (options.arch.empty())
      options.arch = BuildArch();
  }

  App* const app;
  UpdaterPluginOptions options;
  // Main thread only.
  const std::shared_ptr<ResourceTable> resources;
  const MainPoster main;
  // Last: its threads are joined before the rest goes.
  plugins::HttpThreads threads;
};

bool TransportAllowed(const UpdaterPluginOptions& options,
                      const std::string& url,
                      std::string* error) {
  auto parts = plugins::ParseHttpUrl(url, error);
  if (!parts)
    return false;
  if (parts->scheme == "https")
    return true;
  if (options.allow_loopback_http &&
      (parts->host == "127.0.0.1" || parts->host == "localhost" ||
       parts->host == "[::1]"))
    return true;
  *error =
      "The configured updater endpoint must use a secure protocol like "
      "`https`.";
  return false;
}

// Headers as [[name, value], ...] or {name: value}; timeout in milliseconds.
bool ReadRequestOptions(const JsonValue& headers,
                        const JsonValue& timeout,
                        RequestOptions* out,
                        std::string* error) {
  auto add = [&](const JsonValue& name, const JsonValue& value) {
    if (!name.IsString() || !value.IsString() ||
        !plugins::IsHttpToken(name.AsString()) ||
        !plugins::IsHttpHeaderValue(value.AsString())) {
      *error = "invalid header";
      return false;
    }
    out->headers.emplace_back(name.AsString(), value.AsString());
    return true;
  };
  if (headers.IsArray()) {
    for (size_t i = 0; i < headers.Size(); ++i) {
      if (!headers[i].IsArray() || headers[i].Size() != 2) {
        *error = "invalid header";
        return false;
      }
      if (!add(headers[i][0], headers[i][1]))
        return false;
    }
  } else if (headers.IsObject()) {
    for (const auto& [name, value] : headers) {
      if (!add(JsonValue(name), value))
        return false;
    }
  } else if (!headers.IsNull()) {
    *error = "invalid argument `headers`: expected name and value pairs";
    return false;
  }
  if (!timeout.IsNull()) {
    if (!timeout.IsInteger() || timeout.AsInteger() < 0) {
      *error = "invalid argument `timeout`: expected milliseconds";
      return false;
    }
    out->timeout_ms = timeout.AsUInt64();
  }
  return true;
}

// A request of the updater: its agent, `accept`, the page's other headers.
HttpRequest BaseRequest(const UpdaterPlugin& plugin,
                        const std::string& url,
                        const RequestOptions& request_options,
                        const char* accept) {
  HttpRequest request;
  request.url = url;
  for (const auto& header : request_options.headers) {
    if (strcasecmp(header.first.c_str(), "accept") != 0)
      request.headers.push_back(header);
  }
  request.headers.emplace_back("Accept", accept);
  if (std::none_of(request.headers.begin(), request.headers.end(),
                   [](const auto& h) {
                     return strcasecmp(h.first.c_str(), "user-agent") == 0;
                   }))
    request.headers.emplace_back("User-Agent", kUserAgent);
  request.timeout_ms = request_options.timeout_ms;
  const UpdaterPluginOptions* options = &plugin.options;
  request.allow_url = [options](const std::string& next, std::string* why) {
    return TransportAllowed(*options, next, why);
  };
  auto stop = plugin.threads.stop_flag();
  request.canceled = [stop] { return stop->load(); };
  return request;
}

// Answers on the main thread, after what was posted before it.
void AnswerLater(UpdaterPlugin& plugin,
                 std::shared_ptr<CommandResponder> responder,
                 InvokeResult result) {
  plugin.main.Post([responder, result = std::move(result)]() mutable {
    responder->Answer(std::move(result));
  });
}

// Request thread. The update enters the resource table on the main thread.
void RunCheck(UpdaterPlugin& plugin,
              std::string owner,
              RequestOptions request_options,
              std::string platform_key,
              std::shared_ptr<CommandResponder> responder) {
  const UpdaterPluginOptions& options = plugin.options;
  auto fail = [&](std::string message) {
    KLOG(4) << "updater: check failed: " << message;
    AnswerLater(plugin, responder, InvokeResult::Error(std::move(message)));
  };
  // The same check as the shell's own road, with the page's headers,
  // time-out and platform.
  updater::Config config;
  config.pubkey = options.public_key ? options.public_key() : std::string();
  config.allow_loopback_http = options.allow_loopback_http;
  updater::UpdaterBuilder builder("webshell", options.current_version, config);
  if (std::optional<updater::Error> error =
          builder.SetEndpoints(options.endpoints))
    return fail(error->Display());
  builder.SetHeaders(request_options.headers)
      .SetTimeoutMs(request_options.timeout_ms)
      .SetArch(options.arch)
      .SetPlatformKey(platform_key)
      .SetProcessArgs({});
  updater::Outcome<updater::Updater> built = builder.Build();
  if (!built.ok())
    return fail(built.error->Display());
  auto stop = plugin.threads.stop_flag();
  updater::Outcome<std::optional<updater::UpdateRecord>> checked =
      built.value->Check([stop] { return stop->load(); });
  if (!checked.ok())
    return fail(checked.error->Display());
  if (!checked.value->has_value()) {
    // Up to date: the metadata says so itself, for pages that read its
    // `available` rather than test for an update object.
    JsonValue none(base::json::kJsonObject);
    none.SetJsonObject("available", JsonValue(false));
    AnswerLater(plugin, responder, InvokeResult::Ok(std::move(none)));
    return;
  }
  const updater::UpdateRecord& record = checked.value->value();
  std::string error;
  std::optional<SemVersion> offered = SemVersion::Parse(record.version, &error);
  if (!offered)
    return fail(error);
  auto state = std::make_shared<UpdateState>(*offered, record.download_url,
                                             record.signature);

  JsonValue metadata(base::json::kJsonObject);
  metadata.SetJsonObject("available", JsonValue(true));
  metadata.SetJsonObject("currentVersion", record.current_version);
  metadata.SetJsonObject("version", record.version);
  metadata.SetJsonObject(
      "date", record.pub_date ? JsonValue(*record.pub_date) : JsonValue());
  metadata.SetJsonObject("body",
                         record.notes ? JsonValue(*record.notes) : JsonValue());
  metadata.SetJsonObject("rawJson", record.raw_json);
  KLOG(6) << "updater: version " << record.version << " is available";

  plugin.main.Post([resources = plugin.resources, owner = std::move(owner),
                    state = std::move(state), metadata = std::move(metadata),
                    responder]() mutable {
    const uint32_t rid =
        resources->Add(std::move(owner), ResourceTable::Kind::kUpdate,
                       std::make_shared<UpdateResource>(state));
    if (!rid)
      return responder->Answer(InvokeResult::Error("too many open resources"));
    metadata.SetJsonObject("rid", JsonValue(rid));
    responder->Answer(InvokeResult::Ok(std::move(metadata)));
  });
}

// The file name a package is installed under: the last segment of its
// address, reduced to safe characters.
std::string PackageFileName(const std::string& url,
                            const std::string& version) {
  std::string name;
  if (auto parts = plugins::ParseHttpUrl(url, nullptr)) {
    std::string_view path = parts->path;
    path = path.substr(path.rfind('/') + 1);
    for (char c : path) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
          c == '_')
        name.push_back(c);
    }
  }
  name.erase(0, name.find_first_not_of('.'));
  return name.empty() ? "update-" + version : name;
}

// Where a package is downloaded to: the plugin's own folder, on the disk
// the package is installed to, before the system's temporary one (often
// kept in memory).
std::vector<std::string> PackageFolders(const UpdaterPluginOptions& options) {
  if (!options.install_root.empty())
    return plugins::DownloadFolders({options.install_root});
  if (!options.install_directory.empty())
    util::file::EnsureDirExist(options.install_directory);
  return plugins::DownloadFolders({options.install_directory});
}

// Copies `package` beside `dir`/`name` and renames the copy into place, so
// the directory holds the old file or the whole new one, never a part. The
// rename happens only while `state` is open; `*closed` tells when it was not.
bool InstallPackage(const std::string& dir,
                    const std::string& name,
                    const plugins::PackageFile& package,
                    UpdateState& state,
                    bool* closed,
                    std::string* error) {
  if (dir.empty()) {
    *error = "no install directory is configured";
    return false;
  }
  if (!util::file::EnsureDirExist(dir)) {
    *error = "cannot create the install directory";
    return false;
  }
  std::string temp = dir + "/." + name + ".partial-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0644) == 0 && package.CopyTo(fd) && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  if (ok) {
    // Under the update's lock: a close either comes first and nothing is
    // installed, or waits for the rename and finds it installed.
    const std::string final_path = dir + "/" + name;
    *closed = !state.UnlessClosed([&] {
      if (rename(temp.c_str(), final_path.c_str()) != 0) {
        ok = false;
        saved = errno;
      }
    });
  }
  if (!ok || *closed) {
    unlink(temp.c_str());
    if (!*closed)
      *error = std::strerror(saved);
    return false;
  }
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

// Request thread: downloads and verifies the package of `state` (unless
// `installing` is already verified), and installs it when `install`. The
// result reaches the main thread, which marked the update busy. Progress
// goes to callback `on_event` of the document load `page_load` of `label`
// that asked, and to no later document of the window.
void RunDownload(UpdaterPlugin& plugin,
                 uint32_t rid,
                 std::shared_ptr<UpdateState> state,
                 std::shared_ptr<const plugins::PackageFile> installing,
                 std::string label,
                 uint64_t page_load,
                 std::optional<uint32_t> on_event,
                 RequestOptions request_options,
                 bool install,
                 std::shared_ptr<CommandResponder> responder) {
  App* app = plugin.app;
  auto emit = [&](const char* event, std::optional<JsonValue> data) {
    if (!on_event)
      return;
    JsonValue payload(base::json::kJsonObject);
    payload.SetJsonObject("event", event);
    if (data)
      payload.SetJsonObject("data", std::move(*data));
    plugin.main.Post([app, label, page_load, id = *on_event, payload] {
      app->CallPageCallback(label, page_load, id, payload);
    });
  };
  std::shared_ptr<const plugins::PackageFile> package = std::move(installing);
  std::string error;
  // One key for this whole run: the download's check and the install
  // step's check of the same bytes.
  const std::string public_key =
      plugin.options.public_key ? plugin.options.public_key() : std::string();
  auto finish = [&](bool ok) {
    // A package fetched for a closed update is dropped, not kept.
    if (ok && !install && state->closed())
      ok = false;
    if (!ok && state->closed()) {
      // The page let go of the update; whatever happened since is moot.
      error = ClosedError(rid);
    } else if (!ok) {
      KLOG(4) << "updater: " << (install ? "install" : "download")
              << " failed: " << error;
    }
    // What was installed is not kept for a second install.
    std::shared_ptr<const plugins::PackageFile> keep =
        ok && !install ? std::move(package) : nullptr;
    const bool reported = on_event.has_value();
    plugin.main.Post([app, label, reported, state, ok, keep = std::move(keep),
                      responder,
                      result = ok ? InvokeResult::Ok()
                                  : InvokeResult::Error(error)]() mutable {
      state->busy = false;
      if (ok)
        state->package = std::move(keep);
      if (!reported)
        return responder->Answer(std::move(result));
      // The page drops its progress callback on the answer: the events
      // posted before this reach it first.
      app->AfterPageCallbacks(
          label, [responder, result = std::move(result)]() mutable {
            responder->Answer(std::move(result));
          });
    });
  };

  if (public_key.empty()) {
    error = updater::kNoPublicKeyText;
    return finish(false);
  }
  if (!package) {
    if (!TransportAllowed(plugin.options, state->url, &error))
      return finish(false);
    // The package goes to a file without a name, not to memory: it may be
    // hundreds of megabytes.
    std::optional<plugins::PackageFile> file =
        plugins::PackageFile::Create(PackageFolders(plugin.options), &error);
    if (!file)
      return finish(false);
    HttpRequest request = BaseRequest(plugin, state->url, request_options,
                                      "application/octet-stream");
    // A close ends the transfer; nothing fetched after it is used.
    request.canceled = [stop = plugin.threads.stop_flag(), state] {
      return stop->load() || state->closed();
    };
    request.decode_content = false;
    request.max_body_bytes = plugin.options.max_package_bytes;
    request.body_sink = [&file](std::string_view piece, std::string* why) {
      return file->Append(piece, why);
    };
    bool started = false;
    uint64_t pending = 0;
    auto flush = [&] {
      if (pending == 0)
        return;
      JsonValue data(base::json::kJsonObject);
      data.SetJsonObject("chunkLength", JsonValue(pending));
      emit("Progress", std::move(data));
      pending = 0;
    };
    auto start = [&](std::optional<uint64_t> total) {
      if (started)
        return;
      started = true;
      JsonValue data(base::json::kJsonObject);
      data.SetJsonObject("contentLength",
                         total ? JsonValue(*total) : JsonValue());
      emit("Started", std::move(data));
    };
    request.on_chunk = [&](size_t length, std::optional<uint64_t> total) {
      start(total);
      pending += length;
      if (pending >= kProgressStep)
        flush();
    };
    HttpResponse response = plugins::PerformHttpRequest(request);
    if (!response.ok) {
      error = response.error;
      return finish(false);
    }
    if (response.status < 200 || response.status > 299) {
      error = "`Download request failed with status: " +
              std::to_string(response.status) + " " + response.status_text +
              "`";
      return finish(false);
    }
    start(file->size());
    flush();
    emit("Finished", std::nullopt);
    std::string trusted_comment;
    if (!plugins::VerifyMinisignPackageBase64(
            *file, state->signature, public_key, &error, &trusted_comment)) {
      KLOG(3) << "updater: the package of version " << state->version
              << " failed its signature check";
      return finish(false);
    }
    // A genuine signature only vouches for the package it was made for:
    // an old package must not pass as the newer release.
    if (!plugins::PackageSignedForRelease(trusted_comment, state->release,
                                          state->url, &error)) {
      KLOG(3) << "updater: the package offered as version " << state->version
              << " is signed for another release";
      return finish(false);
    }
    // Nor does it vouch for another platform's build of that release.
    const std::string platform_key =
        plugin.options.target + "-" + plugin.options.arch;
    const app_update::SignedField target[] = {{"target", platform_key}};
    if (!app_update::CheckSignedFields(trusted_comment, target, &error)) {
      KLOG(3) << "updater: the package offered as version " << state->version
              << " is signed for another platform";
      return finish(false);
    }
    package = std::make_shared<const plugins::PackageFile>(std::move(*file));
  }
  if (install && !plugin.options.install_root.empty()) {
    if (state->closed())
      return finish(false);
    // The install step checks the very bytes it unpacks once more, reading
    // them from the downloaded file in pieces, binds them to this release's
    // file and platform, and switches the installation only when all of it
    // went through.
    app_update::InstallRequest request;
    request.root = plugin.options.install_root;
    request.running_version = plugin.options.current_version;
    request.public_key = public_key;
    request.signature = state->signature;
    if (auto parts = plugins::ParseHttpUrl(state->url, nullptr)) {
      request.file_name = util::crypto::UrlDecode(
          parts->path.substr(parts->path.rfind('/') + 1));
    }
    request.target = plugin.options.target + "-" + plugin.options.arch;
    const app_update::InstallResult result =
        app_update::InstallUpdatePackageFd(request, package->fd());
    if (!result.ok()) {
      error = result.error;
      return finish(false);
    }
    KLOG(5) << "updater: version " << result.version << " installed in "
            << result.version_dir;
  } else if (install) {
    bool closed = false;
    if (!InstallPackage(plugin.options.install_directory,
                        PackageFileName(state->url, state->version), *package,
                        *state, &closed, &error))
      return finish(false);
    KLOG(5) << "updater: version " << state->version << " installed";
  }
  finish(true);
}

// The update `rid` of the invoking web view, free for a download or install.
std::shared_ptr<UpdateState> IdleUpdate(UpdaterPlugin& plugin,
                                        const Invocation& inv,
                                        uint32_t rid,
                                        std::string* error) {
  auto resource = plugin.resources->Find<UpdateResource>(
      inv.webview_label, rid, ResourceTable::Kind::kUpdate);
  if (!resource) {
    *error = "update not found: " + std::to_string(rid);
    return nullptr;
  }
  if (resource->state->busy) {
    *error = "the update is busy: " + std::to_string(rid);
    return nullptr;
  }
  return resource->state;
}

void Check(UpdaterPlugin& plugin,
           const Invocation& inv,
           CommandResponder responder) {
  RequestOptions request_options;
  std::string error;
  if (!ReadRequestOptions(inv.args["headers"], inv.args["timeout"],
                          &request_options, &error))
    return responder.Reject(error);
  if (!inv.args["proxy"].IsNull())
    return responder.Reject("proxy settings are not supported");
  const JsonValue& target = inv.args["target"];
  if (!target.IsNull() && !target.IsString())
    return responder.Reject("invalid argument `target`: expected a string");
  std::string platform_key =
      target.IsString() ? target.AsString()
                        : plugin.options.target + "-" + plugin.options.arch;
  auto answer = std::make_shared<CommandResponder>(std::move(responder));
  UpdaterPlugin* p = &plugin;
  if (!plugin.threads.Start([p, owner = inv.webview_label, request_options,
                             platform_key, answer]() mutable {
        RunCheck(*p, std::move(owner), std::move(request_options),
                 std::move(platform_key), answer);
      }))
    answer->Reject("too many updater requests running");
}

void Download(UpdaterPlugin& plugin,
              const Invocation& inv,
              uint32_t rid,
              bool install,
              CommandResponder responder) {
  RequestOptions request_options;
  std::string error;
  if (!ReadRequestOptions(inv.args["headers"], inv.args["timeout"],
                          &request_options, &error))
    return responder.Reject(error);
  std::optional<uint32_t> on_event;
  const JsonValue& event = inv.args["onEvent"];
  if (!event.IsNull()) {
    uint32_t id = 0;
    if (!ArgTraits<uint32_t>::Decode(event, &id))
      return responder.Reject(
          "invalid argument `onEvent`: expected a callback");
    on_event = id;
  }
  std::shared_ptr<UpdateState> state = IdleUpdate(plugin, inv, rid, &error);
  if (!state)
    return responder.Reject(error);
  state->busy = true;
  auto answer = std::make_shared<CommandResponder>(std::move(responder));
  UpdaterPlugin* p = &plugin;
  // A download fetches again; only install reuses what was verified.
  if (!plugin.threads.Start([p, rid, state, label = inv.webview_label,
                             page_load = inv.page_load, on_event,
                             request_options, install, answer]() mutable {
        RunDownload(*p, rid, std::move(state), nullptr, std::move(label),
                    page_load, on_event, std::move(request_options), install,
                    answer);
      })) {
    state->busy = false;
    answer->Reject("too many updater requests running");
  }
}

void Install(UpdaterPlugin& plugin,
             const Invocation& inv,
             uint32_t rid,
             CommandResponder responder) {
  std::string error;
  std::shared_ptr<UpdateState> state = IdleUpdate(plugin, inv, rid, &error);
  if (!state)
    return responder.Reject(error);
  if (!state->package)
    return responder.Reject("the update is not downloaded");
  state->busy = true;
  auto answer = std::make_shared<CommandResponder>(std::move(responder));
  UpdaterPlugin* p = &plugin;
  if (!plugin.threads.Start(
          [p, rid, state, package = state->package, answer]() mutable {
            RunDownload(*p, rid, std::move(state), std::move(package),
                        std::string(), 0, std::nullopt, RequestOptions(), true,
                        answer);
          })) {
    state->busy = false;
    answer->Reject("too many updater requests running");
  }
}

}  // namespace
}  // namespace updater_plugin_internal

void RegisterUpdaterPlugin(App& app, const UpdaterPluginOptions& options) {
  if (!options.resources) {
    // Updates in a table of their own could never be closed by the page.
    KLOG(1) << "updater plugin: no resource table given; commands not "
               "registered";
    return;
  }
  auto plugin =
      std::make_shared<updater_plugin_internal::UpdaterPlugin>(&app, options);
  CommandRegistry& r = app.commands();
  plugins::Add(r, updater_plugin_internal::kPlugin, "check",
               [plugin](const Invocation& inv, CommandResponder responder) {
                 Check(*plugin, inv, std::move(responder));
               });
  plugins::Add(r, updater_plugin_internal::kPlugin, "download",
               AsyncCommand<uint32_t>(
                   {"rid"}, [plugin](const Invocation& inv, uint32_t rid,
                                     CommandResponder responder) {
                     Download(*plugin, inv, rid, false, std::move(responder));
                   }));
  plugins::Add(r, updater_plugin_internal::kPlugin, "download_and_install",
               AsyncCommand<uint32_t>(
                   {"rid"}, [plugin](const Invocation& inv, uint32_t rid,
                                     CommandResponder responder) {
                     Download(*plugin, inv, rid, true, std::move(responder));
                   }));
  plugins::Add(r, updater_plugin_internal::kPlugin, "install",
               AsyncCommand<uint32_t>(
                   {"rid"}, [plugin](const Invocation& inv, uint32_t rid,
                                     CommandResponder responder) {
                     Install(*plugin, inv, rid, std::move(responder));
                   }));
}

}  // namespace webshell
