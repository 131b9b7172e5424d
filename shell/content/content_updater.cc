/*
 * Chooses the content package the shell serves and replaces it with a newer one while the shell
 * runs. At start the stored record is used only if its shell version, signature and digest hold;
 * otherwise the installed package is. Later a notice passes from the delivering thread to a
 * checker with one worker, which verifies it, records it for the next start and launches a
 * detached task. That task waits for a quiet period, reloads the loader under its write lock and
 * then has the windows reload. Shared state sits in objects that are never destroyed, with their
 * own mutexes; the wake-up's mutex may be held while the task's is taken, not the reverse.
 */
#include "content/content_updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/file/file_checksum.h"
#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "content/content_updater_internal.h"
#include "content/web_db.h"
#include "desktop/app_update/package_signature.h"
#include "log/shell_log.h"
#include "tavelin/build_info.h"
#include "util/app_handle.h"
#include "util/emit_util.h"
#include "util/task_runtime.h"
#include "webshell/app.h"
#include "webshell/window.h"

namespace tavelin::content {
namespace {

using base::json::JsonValue;

}  // namespace

namespace content_updater_internal {
namespace {

constexpr char kLogFile[] = "content_updater";

void Log(uint16_t level, const std::string& text) {
  log::shell_log(level, kLogFile, text);
}

// Never freed, so a thread still running while the process exits does not lock a destroyed mutex.
std::mutex& PublicKeyLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
// Read and written only under PublicKeyLock. No value means that the library's key applies; an
// empty string is a value too and means that there is no key.
std::optional<std::string>& PublicKeySlot() {
  static auto* slot = new std::optional<std::string>;
  return *slot;
}

// JSON-value equality: the same kind and content, object members matched by
// name whatever their order.
bool JsonEqual(const JsonValue& a, const JsonValue& b) {
  // Each branch is entered when either side has the kind and then demands it of both, so values of
  // different kinds are settled here and never reach a later branch.
  if (a.IsObject() || b.IsObject()) {
    if (!a.IsObject() || !b.IsObject() || a.Size() != b.Size())
      return false;
    // With equal sizes and unique names it is enough to find each member of `a` in `b`:
    // {"x":1,"y":2} equals {"y":2,"x":1}, and a member only `b` has would need one of `a` to be
    // missing there.
    for (const auto& [key, value] : a) {
      if (!b.Contain(key) || !JsonEqual(value, b[key]))
        return false;
    }
    return true;
  }
  if (a.IsArray() || b.IsArray()) {
    if (!a.IsArray() || !b.IsArray() || a.Size() != b.Size())
      return false;
    for (size_t i = 0; i < a.Size(); ++i) {
      if (!JsonEqual(a[i], b[i]))
        return false;
    }
    return true;
  }
  if (a.IsString() || b.IsString())
    return a.IsString() && b.IsString() && a.AsString() == b.AsString();
  if (a.IsBoolean() || b.IsBoolean())
    return a.IsBoolean() && b.IsBoolean() && a.AsBoolean() == b.AsBoolean();
  // Two integers are compared as integers. The branch after this one is for pairs with at least
  // one real, so 1 and 1.0 are equal.
  if (a.IsInteger() && b.IsInteger())
    return a.AsInteger() == b.AsInteger();
  if (a.IsReal() || b.IsReal())
    return (a.IsReal() || a.IsInteger()) && (b.IsReal() || b.IsInteger()) &&
           a.AsReal() == b.AsReal();
  return a.IsNull() && b.IsNull();
}

// Splits at the dots and never fails: a part that is not wholly a decimal number fitting 32 bits
// counts as 0. "1.2b.3" gives {1, 0, 3}, "1." gives {1, 0}, and an empty text gives {0}, so there
// is always at least one part.
std::vector<uint32_t> VersionParts(std::string_view text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(
        start,
        dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint32_t value = 0;
    auto [end, ec] =
        std::from_chars(part.data(), part.data() + part.size(), value);
    // Checking `end` catches digits followed by something else, where from_chars itself reports
    // success: for "2b" it yields 2 and stops at the b. An empty part, a sign or a leading space
    // is an error already.
    if (ec != std::errc() || end != part.data() + part.size())
      value = 0;
    parts.push_back(value);
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

// The stored record: a JSON object with all four keys, or an array of the
// four values in that order.
std::optional<records::ContentInfo> ParseStored(std::string_view text) {
  JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != 0)
    return std::nullopt;
  // The array form is turned into the object form, so the checks below and FromJson handle one
  // shape. It has no place for a signature.
  if (json.IsArray() && json.Size() == 4) {
    JsonValue object(base::json::kJsonObject);
    const char* keys[] = {"pkg_path", "version_data", "app_version", "md5"};
    for (size_t i = 0; i < 4; ++i)
      object.SetJsonObject(keys[i], json[i]);
    json = std::move(object);
  }
  if (!json.IsObject())
    return std::nullopt;
  // The signature is not among the required keys: a record without one gets past this point and is
  // left to the signature check.
  for (const char* key : {"pkg_path", "version_data", "app_version", "md5"}) {
    if (!json.Contain(key))
      return std::nullopt;
  }
  std::string error;
  return records::ContentInfo::FromJson(json, &error);
}

// Returns an empty string for a file that cannot be read, which never equals a recorded digest
// that is not empty.
std::string FileMd5(const std::string& path) {
  std::map<int, std::string> results;
  if (base::file::ComputeFileChecksums(path, base::file::kChecksumMd5,
                                       results) != 0) {
    return {};
  }
  return results[base::file::kChecksumMd5];
}

// A signal with room for one wake-up: several that come before anybody waits count as one, and the
// waiter that takes it clears `pending`. `changed` is also notified for an abort, without
// `pending` being set, so waiters have to check what woke them.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;
};

Wakeup& GetWakeup() {
  static Wakeup* wakeup = new Wakeup();  // used until the process ends
  return *wakeup;
}

}  // namespace
}  // namespace content_updater_internal

// Compares part by part as numbers and returns -1, 0 or 1, so "1.10" is above "1.9". When one
// version is the beginning of the other, the shorter is lower: "1.2" is below "1.2.0". An empty
// text compares as "0", which is how callers treat a missing version.
int compare_versions(std::string_view a, std::string_view b) {
  const std::vector<uint32_t> left = content_updater_internal::VersionParts(a);
  const std::vector<uint32_t> right = content_updater_internal::VersionParts(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (left[i] != right[i])
      return left[i] < right[i] ? -1 : 1;
  }
  if (left.size() == right.size())
    return 0;
  return left.size() < right.size() ? -1 : 1;
}

// Stands for the installed package: the empty pkg_path makes load_start_content ask for no
// particular file, and makes reload_content_package leave the served one alone.
records::ContentInfo local_content_info(std::string_view full_version) {
  records::ContentInfo info;
  info.app_version = std::string(full_version);
  return info;
}

void report_update_trace(std::string_view step,
                         const std::optional<std::string>& detail) {
  bridge::AnalyticsParams params = {{"MV50", "HotFix"},
                                    {"MV51", std::string(step)}};
  // Without a detail the parameter is left out, not sent empty.
  if (detail)
    params.emplace_back("MV52", *detail);
  bridge::report_analytics_event(1, "update_trace", params);
}

// Only a string counts: {"pkg_version":"8"} gives "8", while the number 8 is an error. Callers
// here turn the error into an empty version.
ShellResult<std::string> get_pkg_version(const records::ContentInfo& info) {
  if (info.version_data.IsObject() &&
      info.version_data["pkg_version"].IsString()) {
    return info.version_data["pkg_version"].AsString();
  }
  return ShellError::Unsupport("Missing pkg_version");
}

// Takes the place of the library's key from now on, even when `key` is empty; nothing here goes
// back to having none set.
void set_content_public_key(std::string key) {
  std::lock_guard<std::mutex> lock(content_updater_internal::PublicKeyLock());
  content_updater_internal::PublicKeySlot() = std::move(key);
}

// The key that was set wins over the library's. The lock is released before the library is asked,
// so it is not held during that call. A failed lookup gives an empty key, on which
// verify_content_signature refuses every package.
std::string content_public_key() {
  {
    std::lock_guard<std::mutex> lock(content_updater_internal::PublicKeyLock());
    if (content_updater_internal::PublicKeySlot())
      return *content_updater_internal::PublicKeySlot();
  }
  ShellResult<std::string> published =
      bridge::get_data_string("dkey_update_public_key");
  return published.ok() ? published.value() : std::string();
}

// Succeeds only if the signature is valid for the file under the content key and was made for
// exactly this package version, this shell version and the name content.pkg. That name is fixed
// and does not come from `path`. With `md5` given, the digest is computed along with the check;
// null means the caller has no use for it.
ShellResult<void> verify_content_signature(const std::string& path,
                                           std::string_view signature,
                                           std::string_view pkg_version,
                                           std::string_view app_version,
                                           std::string* md5) {
  auto invalid = [](const std::string& reason) {
    return ShellError::OperationFailed("content signature invalid: " + reason);
  };
  if (signature.empty())
    return invalid("the package is not signed");
  const std::string key = content_public_key();
  if (key.empty())
    return invalid("no public key is configured");
  // Opened once, and everything below works on the descriptor: if the path is given another file
  // meanwhile, the signature and the digest still speak of the same one. O_CLOEXEC keeps the
  // descriptor out of programs the shell starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return invalid("cannot open " + path + ": " + std::strerror(errno));
  const app_update::SignedField expected[] = {{"pkg_version", pkg_version},
                                              {"app_version", app_version},
                                              {"file", "content.pkg"}};
  std::string error;
  const bool ok = md5 ? app_update::VerifySignedPackageFdWithMd5(
                            fd, signature, key, expected, md5, &error)
                      : app_update::VerifySignedPackageFd(fd, signature, key,
                                                          expected, &error);
  ::close(fd);
  if (!ok)
    return invalid(error);
  return {};
}

// Used at start and again before a reload. Each doubt about the record, from unreadable JSON to a
// wrong digest, ends in the record for the installed package, so the caller always gets something
// it can act on and learns the reason only from the log.
records::ContentInfo choose_content_info(std::string_view stored_text,
                                         std::string_view full_version) {
  auto local = [&] {
    report_update_trace("want_local", std::string(full_version));
    content_updater_internal::Log(log::kInfo, "use default content pkg");
    return local_content_info(full_version);
  };
  if (stored_text.empty()) {
    content_updater_internal::Log(log::kInfo, "load db content info failed");
    return local();
  }
  content_updater_internal::Log(log::kInfo,
                                "db content info: " + std::string(stored_text));
  std::optional<records::ContentInfo> stored =
      content_updater_internal::ParseStored(stored_text);
  if (!stored)
    return local();
  const std::string versions = "ver_dynamic=" + stored->app_version +
                               ", ver_static=" + std::string(full_version);
  // Any difference counts, not just an older record: after the shell is upgraded or downgraded, a
  // package recorded by the other version is left unused, since packages are signed for one shell
  // version.
  if (compare_versions(stored->app_version, full_version) != 0) {
    content_updater_internal::Log(log::kInfo, versions + " load static.");
    return local();
  }
  content_updater_internal::Log(
      log::kInfo, versions + " load dynamic: " + stored->pkg_path);
  ShellResult<std::string> version = get_pkg_version(*stored);
  const std::string pkg_version = version.ok() ? version.value() : "";
  // The digest only shows the file is the one recorded; the signature shows
  // it is one of ours. A record from before signing serves the installed
  // package until a signed one arrives. Both come from one read of the file
  // (this runs before the first window shows).
  std::string md5;
  // Without a recorded md5 there is nothing to compare with later, so the check fails here without
  // reading the file.
  ShellResult<void> signed_ok =
      stored->md5.empty()
          ? ShellResult<void>(ShellError::OperationFailed("no recorded md5"))
          : verify_content_signature(stored->pkg_path, stored->signature,
                                     pkg_version, full_version, &md5);
  if (!signed_ok) {
    // Which check failed decides what the log says; a wrong file is the
    // commoner case and is named as such.
    if (stored->md5.empty() ||
        content_updater_internal::FileMd5(stored->pkg_path) != stored->md5) {
      content_updater_internal::Log(log::kInfo, "md5 not match:" + stored->md5);
    } else {
      // Here the file has the recorded digest, so the failure lies with the signature, its fields
      // or the key. The digest was read again only to choose the log line; the outcome is the
      // same.
      content_updater_internal::Log(log::kWarn, signed_ok.error().Display());
    }
    return local();
  }
  // The signature is valid, but the file is not the recorded one, for instance another signed
  // build of the same version put at the same path.
  if (md5 != stored->md5) {
    content_updater_internal::Log(log::kInfo, "md5 not match:" + stored->md5);
    return local();
  }
  report_update_trace("want_dynamic", pkg_version);
  return *stored;
}

// The returned info tells what was really loaded, which may differ from what was wanted: path and
// version data are replaced by the loader's. A failed read of the stored record counts as having
// none.
StartContent load_start_content(std::string_view full_version,
                                const LoadOptions& options) {
  ShellResult<std::string> wanted = global_kv_get(kContentPkgCacheKey);
  StartContent start;
  start.info =
      choose_content_info(wanted.ok() ? wanted.value() : "", full_version);
  // Stays without a value for the installed package, so that the loader is not handed an empty
  // path.
  std::optional<std::string> path;
  if (!start.info.pkg_path.empty())
    path = start.info.pkg_path;
  start.holder = std::make_shared<LockedContent>();
  start.holder->loader = load_content_package(path, options);
  {
    std::shared_lock<std::shared_mutex> lock(start.holder->lock);
    const ContentLoader& loader = *start.holder->loader;
    const std::string real = content_package_path(loader);
    log::shell_log(log::kInfo, "main",
                   "loading content.pkg, wanted_path: " + start.info.pkg_path +
                       ", real_path: " + real + ", is_dynamic_resource: " +
                       (loader.is_dynamic ? "true" : "false"));
    // If the loader fell back to the installed package, the wanted path would be wrong from here
    // on.
    start.info.pkg_path = real;
    JsonValue version_data;
    if (version_data.ParseFromJson(loader.version.data(),
                                   loader.version.size()) == 0)
      start.info.version_data = std::move(version_data);
    else
      log::shell_log(log::kError, "main", "Failed to set content version data");
    // Read after the version data was replaced, so the published version is that of the loaded
    // package. Without a pkg_version an empty string is published.
    ShellResult<std::string> version = get_pkg_version(start.info);
    const std::string text = version.ok() ? version.value() : std::string();
    (void)bridge::set_data_string("dkey_pkg_version", text);
    (void)bridge::set_data_string("dkey_use_dynamic_content",
                                  loader.is_dynamic ? "1" : "0");
    report_update_trace("load_pkg_success", text);
  }
  return start;
}

// Only writes the record; the running shell goes on serving what it has. load_start_content reads
// it at the next start and checks it afresh, and the trace is sent only once the record is stored.
ShellResult<void> record_content_for_next_start(const std::string& record_text,
                                                const std::string& version) {
  content_updater_internal::Log(log::kInfo,
                                "save content cache to kv: " + record_text);
  if (!global_kv_set(kContentPkgCacheKey, record_text).ok())
    return ShellError::OperationFailed("set KEY_CONTENT_PKG_CACHE failed");
  report_update_trace("execute_update", version);
  return {};
}

// Checks a notice without changing anything: storing and reloading are left to
// execute_content_update. The first failed check ends it, and its log line is also the returned
// error. Cheap checks do not come first: the signature, which needs the whole file, is verified
// before the comparisons with the stored record and the served version.
ShellResult<records::ContentInfo> accept_content_notice(
    const bridge::DynamicResourceNotice& notice,
    std::string_view full_version,
    const std::optional<records::ContentInfo>& current) {
  auto refuse = [](uint16_t level, std::string line) {
    content_updater_internal::Log(level, line);
    return ShellError::OperationFailed(std::move(line));
  };
  // Only the notice's own file: the loader's fallback to the installed
  // package (and its exit when there is none) is for starting, not checking.
  std::string open_error;
  std::unique_ptr<webshell::ContentProvider> reader =
      webshell::OpenZipContent(notice.res_path, &open_error);
  std::string version_text;
  if (!reader || reader->Read("version.json", &version_text) !=
                     webshell::ContentStatus::kOk) {
    return refuse(
        log::kError,
        "content file invalid, res_path: " + notice.res_path +
            ", load_path: " + (reader ? "no version.json" : open_error));
  }
  records::ContentInfo info;
  info.pkg_path = notice.res_path;
  // This is the running shell's version, not a claim of the notice; the signature has to name the
  // same one.
  info.app_version = std::string(full_version);
  // Taken over unchecked at this point. choose_content_info compares it with the file before the
  // package is loaded, so a wrong digest leads to the installed package or to no reload.
  info.md5 = notice.md5;
  if (info.version_data.ParseFromJson(version_text.data(),
                                      version_text.size()) != 0) {
    return refuse(log::kError, "Failed to set update package version data");
  }
  ShellResult<std::string> version = get_pkg_version(info);
  const std::string pkg_version = version.ok() ? version.value() : "";

  JsonValue extra;
  // Extra data that is no JSON, no object or has no string signature leaves the signature empty,
  // and the check below then reports an unsigned package.
  if (extra.ParseFromJson(notice.extra_data.data(), notice.extra_data.size()) ==
          0 &&
      extra.IsObject() && extra["signature"].IsString()) {
    info.signature = extra["signature"].AsString();
  }
  ShellResult<void> signed_ok = verify_content_signature(
      info.pkg_path, info.signature, pkg_version, full_version);
  if (!signed_ok)
    return refuse(log::kError, signed_ok.error().Display());
  content_updater_internal::Log(log::kInfo,
                                "updated_content_info: " + info.Debug());

  // Having no readable record is no reason to refuse: it is logged and the checks go on. Only a
  // record equal in all five fields stops the notice.
  ShellResult<std::string> stored_text = global_kv_get(kContentPkgCacheKey);
  if (!stored_text.ok()) {
    content_updater_internal::Log(
        log::kWarn, "get KEY_CONTENT_PKG_CACHE failed, need update");
  } else if (std::optional<records::ContentInfo> stored =
                 content_updater_internal::ParseStored(stored_text.value());
             !stored) {
    content_updater_internal::Log(
        log::kWarn, "parse local package cache failed: " + stored_text.value() +
                        ", need update");
  } else if (stored->pkg_path == info.pkg_path &&
             content_updater_internal::JsonEqual(stored->version_data,
                                                 info.version_data) &&
             stored->app_version == info.app_version &&
             stored->md5 == info.md5 && stored->signature == info.signature) {
    // The same notice delivered again ends here: the package is already recorded for the next
    // start, even if the pages still show the older one. The same package with a new signature
    // does not count as the same.
    return refuse(log::kInfo, "package cache not changed, skip");
  } else {
    content_updater_internal::Log(
        log::kInfo, "package path changed " + info.pkg_path + ", need update");
  }

  // With nothing to compare against, the package is accepted.
  if (!current) {
    content_updater_internal::Log(log::kError,
                                  "current content info is empty.");
  } else {
    ShellResult<std::string> now = get_pkg_version(*current);
    const std::string current_version = now.ok() ? now.value() : "";
    // An equal version is refused too: 7 against 7 gives 0. If the current content has no version
    // it compares as 0, so package 8 is newer.
    if (compare_versions(pkg_version, current_version) <= 0) {
      return refuse(log::kInfo,
                    "current content is greater or equal than update "
                    "version, update version: " +
                        pkg_version + ", current version: " + current_version);
    }
  }
  return info;
}

namespace content_updater_internal {

TimingSlot& Timing() {
  static TimingSlot* slot = new TimingSlot();  // used until the process ends
  return *slot;
}

namespace {

// Shared by all update tasks, of which only the one with the current number counts. The mutex
// guards all the fields.
struct UpdateTask {
  std::mutex mutex;
  // Bumped by every new task; a task whose number is no longer current was
  // aborted by a newer update.
  uint64_t generation = 0;
  // Whether the task of the current number still runs.
  bool running = false;
  // The newest accepted record as JSON text. It belongs to no single task: whichever one reloads
  // takes what is here at that moment.
  std::string reload_text;
};

UpdateTask& Task() {
  static UpdateTask* task = new UpdateTask();  // used until the process ends
  return *task;
}

// Locks the task's mutex itself, so it must not be called with that mutex held.
bool Aborted(uint64_t generation) {
  std::lock_guard<std::mutex> lock(Task().mutex);
  return Task().generation != generation;
}

// Waits up to `timeout` for a wake-up or an abort: 1 for a wake-up, -1 for
// an abort, 0 when the time passed.
int WaitQuietly(uint64_t generation, std::chrono::milliseconds timeout) {
  Wakeup& wakeup = GetWakeup();
  std::unique_lock<std::mutex> lock(wakeup.mutex);
  // The condition is tested before sleeping, so a wake-up that came earlier ends the wait at once.
  // It also takes the task's mutex while the wake-up's is held, which is why no code may take the
  // two the other way round.
  const bool woken = wakeup.changed.wait_for(
      lock, timeout, [&] { return wakeup.pending || Aborted(generation); });
  // Looked at before `pending`, which stays set: a wake-up that arrives together with the abort is
  // left for the newer task.
  if (Aborted(generation))
    return -1;
  if (!woken)
    return 0;
  // Used up here, or the next wait would return at once for the same event.
  wakeup.pending = false;
  return 1;
}

// Runs `query` on the main thread and waits for its answer; nullopt when the
// main loop does not run it in time.
template <typename T>
std::optional<T> OnMain(webshell::App& app, std::function<T()> query) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  // Shared with the posted function, because the wait below can give up first: a late answer is
  // then written to an object that still exists. Whatever `query` refers to must live that long
  // too.
  auto answer = std::make_shared<Answer>();
  if (!app.PostToMainThread(FROM_HERE, [answer, query = std::move(query)] {
        T value = query();
        // The query has already run by now, so the lock covers only handing over its result.
        std::lock_guard<std::mutex> lock(answer->mutex);
        answer->value = std::move(value);
        answer->ready.notify_all();
      })) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(answer->mutex);
  // Blocks the calling thread for at most 10 seconds. The test of the value covers an answer that
  // came before the wait began.
  answer->ready.wait_for(lock, std::chrono::seconds(10),
                         [&] { return answer->value.has_value(); });
  return answer->value;
}

// The body of the task's thread. It ends when a newer update aborts it or when
// reload_content_package reports that it is finished. With a quiet time of 600 ms and a pause of
// 100 ms, a wake-up at 300 ms means a pause until 400 ms and a first attempt at 1000 ms.
void ScheduleContentUpdate(webshell::App* app,
                           appstate::AppState* state,
                           uint64_t generation) {
  const ContentUpdateTiming timing = [] {
    // Copied once, so a later change of the timing affects only tasks started after it.
    std::lock_guard<std::mutex> lock(Timing().mutex);
    return Timing().timing;
  }();
  Log(log::kInfo, "content update task is starting");
  // Whole seconds, rounded down: a quiet time of 600 ms is logged as 0.
  Log(log::kInfo,
      "start content update after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(timing.quiet)
                  .count()) +
          " seconds");
  while (true) {
    const int woken = WaitQuietly(generation, timing.quiet);
    // Leaves `running` alone, since it now describes the newer task.
    if (woken < 0)
      return;
    if (woken > 0) {
      // The user looked at the application: a pause, then a whole quiet
      // period again.
      if (WaitQuietly(generation, timing.pause) < 0)
        return;
      // A wake-up during the pause cuts it short and is used up by it; the quiet period starts
      // from the beginning either way.
      continue;
    }
    // True means there is nothing left to try, not that the package was replaced. After false the
    // next attempt comes one quiet period later.
    if (reload_content_package(*app, *state)) {
      Log(log::kInfo, "content update task is finished");
      std::lock_guard<std::mutex> lock(Task().mutex);
      // A newer update may have started its task during the reload; clearing the flag then would
      // make that task look finished.
      if (Task().generation == generation)
        Task().running = false;
      return;
    }
    Log(log::kWarn, "content update task is failed, retry later");
  }
}

}  // namespace
}  // namespace content_updater_internal

// Records the accepted package first and only then starts the task that reloads it. Without an
// application handle it returns before anything is recorded.
void execute_content_update(appstate::AppState& state,
                            const records::ContentInfo& accepted) {
  const std::string text = accepted.ToJson().ToCompactString();
  ShellResult<std::string> version = get_pkg_version(accepted);
  const std::string pkg_version = version.ok() ? version.value() : "";
  ShellResult<webshell::App*> app = util::get_util_app_handle();
  if (!app.ok())
    return;
  set_pending_content_text(state, text);
  content_updater_internal::Log(log::kInfo,
                                "execute_content_update, ver: " + pkg_version);
  std::optional<std::string> pending = get_pending_content_text(state);
  if (!pending)
    return;
  ShellResult<void> recorded =
      record_content_for_next_start(*pending, pkg_version);
  if (!recorded) {
    content_updater_internal::Log(log::kError, recorded.error().Display());
    // If the record cannot be stored, nothing is reloaded either, so the running shell does not
    // get ahead of what the next start will load.
    return;
  }
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(content_updater_internal::Task().mutex);
    // Set under the same lock as the new number. An older task that is already past its waiting
    // may pick up this text; the new task then finds the digest already current and leaves the
    // pages alone.
    content_updater_internal::Task().reload_text = *pending;
    if (content_updater_internal::Task().running)
      content_updater_internal::Log(
          log::kInfo, "prev content update task is running, abort it");
    generation = ++content_updater_internal::Task().generation;
    content_updater_internal::Task().running = true;
  }
  // The aborted task may be waiting: let it see the new number (under the
  // wake-up's lock, so that it cannot be between its check and its wait).
  {
    std::lock_guard<std::mutex> lock(
        content_updater_internal::GetWakeup().mutex);
  }
  content_updater_internal::GetWakeup().changed.notify_all();
  // Nobody joins this thread. It gets plain pointers, so the application and `state` must outlive
  // it.
  std::thread(content_updater_internal::ScheduleContentUpdate, app.value(),
              &state, generation)
      .detach();
}

// Runs on the task's thread. False means "not now" (a window in use, no answer from the main
// thread, no loader yet) and leads to another attempt; true ends the task, also where the package
// was refused or could not be loaded, as an attempt with the same record would hardly differ.
bool reload_content_package(webshell::App& app, appstate::AppState& state) {
  struct Looked {
    bool main_focused = false;
    std::string visible;  // a visible window other than "main"
  };
  std::optional<Looked> looked =
      content_updater_internal::OnMain<Looked>(app, [&app] {
        Looked now;
        // The main window counts by focus, so it may be visible behind others. For every other
        // window being visible is enough, and the first such label is kept for the log.
        for (const std::shared_ptr<webshell::Window>& window : app.Windows()) {
          if (window->label() == "main")
            now.main_focused = window->IsFocused();
          else if (now.visible.empty() && window->IsVisible())
            now.visible = window->label();
        }
        return now;
      });
  // The main thread did not answer in time or took no work. What the windows show is then unknown,
  // which is treated like a window in use.
  if (!looked) {
    content_updater_internal::Log(
        log::kError, "get popup window failed, do not reload content.pkg");
    return false;
  }
  if (looked->main_focused) {
    content_updater_internal::Log(log::kInfo,
                                  "main has focus, do not reload content.pkg");
    return false;
  }
  if (!looked->visible.empty()) {
    content_updater_internal::Log(
        log::kInfo, "has visible popup window " + looked->visible +
                        ", do not reload content.pkg");
    return false;
  }
  ContentPackageHolder holder = content_loader_holder();
  if (!holder || !holder->loader) {
    content_updater_internal::Log(
        log::kWarn, "get content loader failed, do not reload content.pkg");
    return false;
  }
  // Held until the function returns, so whoever needs the loader's shared lock waits through the
  // check of the file and the reload, and does not meet a half changed loader.
  std::unique_lock<std::shared_mutex> write(holder->lock);
  const std::string text = [] {
    // Read as late as this so that an update that came while the windows were being looked at is
    // the one loaded.
    std::lock_guard<std::mutex> lock(content_updater_internal::Task().mutex);
    return content_updater_internal::Task().reload_text;
  }();
  // The package was accepted earlier, perhaps long ago given the waiting, so the file is checked
  // anew as it is now. This is also where the digest from the notice is first compared with it.
  const records::ContentInfo choice =
      choose_content_info(text, build_info::kAppFullVersion);
  ShellResult<std::string> chosen_version = get_pkg_version(choice);
  const std::string version = chosen_version.ok() ? chosen_version.value() : "";
  content_updater_internal::Log(
      log::kInfo, "begin reload content.pkg, path: " + choice.pkg_path +
                      ", version: " + version + ", md5: " + choice.md5);
  // An empty path means the record did not pass and the installed package was chosen. The served
  // content stays as it is.
  if (choice.pkg_path.empty() || choice.md5.empty()) {
    content_updater_internal::Log(log::kWarn, "content.pkg reload failed");
    return true;
  }
  ShellResult<void> reloaded = reload_content(*holder->loader, choice.pkg_path);
  // The record for the next start is not taken back here, so that start will try the package
  // again.
  if (!reloaded) {
    content_updater_internal::Log(
        log::kError, "reload content.pkg failed: " + choice.pkg_path);
    report_update_trace("reload_pkg_failed", version);
    return true;
  }
  content_updater_internal::Log(
      log::kInfo,
      "reload content.pkg success, wanted_path: " + choice.pkg_path +
          ", real_path: " + content_package_path(*holder->loader));
  report_update_trace("reload_pkg_success", version);
  std::optional<records::ContentInfo> current = get_content_version_info(state);
  // The pages already have the content with this digest, so they are spared a reload.
  if (current && current->md5 == choice.md5) {
    content_updater_internal::Log(log::kWarn,
                                  "content.pkg is not updated, do nothing");
    return true;
  }
  // Set before the pages reload, so that the next notice is compared with the version now being
  // served.
  set_content_version_info(state, choice);
  // Copied while the write lock is held, because the function posted below runs later and without
  // it.
  const bool dynamic = holder->loader->is_dynamic;
  (void)app.PostToMainThread(FROM_HERE, [&app, version, dynamic] {
    // Hidden windows are included. The scripts only ask the pages to reload, so the success line
    // below can be logged before a page has loaded again.
    for (const std::shared_ptr<webshell::Window>& window : app.Windows())
      window->EvaluateScript("location.reload();");
    content_updater_internal::Log(log::kInfo, "reload all windows success");
    report_update_trace("reload_window_success", version);
    (void)bridge::set_data_string("dkey_pkg_version", version);
    (void)bridge::set_data_string("dkey_use_dynamic_content",
                                  dynamic ? "1" : "0");
  });
  return true;
}

namespace content_updater_internal {
namespace {

// The content checker: one worker, so that notices are judged (and the
// stored record compared and written) one after the other, in their order.
struct Checker {
  std::mutex mutex;
  std::unique_ptr<util::TaskRuntime> runtime;  // started on first use
  // Never set back: it keeps a late notice from starting a new runtime after the checks were
  // stopped.
  bool stopped = false;
};

Checker& GetChecker() {
  static Checker* checker = new Checker();  // used until the process ends
  return *checker;
}

// Runs on the checker's worker. The current content is read when the check begins, not when the
// notice was delivered, so a reload that finished while the notice waited its turn is taken into
// account. The reason for a refusal was already logged by accept_content_notice.
void CheckContentNotice(appstate::AppState& state,
                        const bridge::DynamicResourceNotice& notice) {
  ShellResult<records::ContentInfo> accepted = accept_content_notice(
      notice, build_info::kAppFullVersion, get_content_version_info(state));
  if (accepted) {
    execute_content_update(state, accepted.value());
    // Logged even when no application handle took the update yet: the line
    // is what tells an accepted package from a refused one.
    content_updater_internal::Log(
        log::kInfo, "update package cache: res_id: " + notice.res_id +
                        ", res_path: " + notice.res_path +
                        ", unzipped_folder: " + notice.unzipped_folder +
                        ",md5: " + notice.md5 + ", cache_data: " +
                        accepted.value().ToJson().ToCompactString() +
                        ", should_notify_ui: true");
  }
}

// Hands the notice to the checker's worker and returns at once.
void PostContentNotice(appstate::AppState& state,
                       const bridge::DynamicResourceNotice& notice) {
  Checker& checker = GetChecker();
  // Held over both the creation and the Post, so stop_content_checks cannot take the runtime away
  // between them.
  std::lock_guard<std::mutex> lock(checker.mutex);
  if (!checker.stopped && !checker.runtime)
    checker.runtime = std::make_unique<util::TaskRuntime>("content-check", 1);
  // `stopped` is tested first because there may be no runtime once it is set. The notice is copied
  // into the work, as the caller's may be gone when it runs; `state` is only referred to and has
  // to outlive the worker.
  if (checker.stopped || !checker.runtime->Post(FROM_HERE, [&state, notice] {
        CheckContentNotice(state, notice);
      })) {
    Log(log::kWarn,
        "content checker stopped, notice dropped: " + notice.res_path);
  }
}

}  // namespace
}  // namespace content_updater_internal

// May be called again: the second call finds no runtime and does nothing. It ends the checks only;
// an update task that is already waiting goes on.
void stop_content_checks() {
  std::unique_ptr<util::TaskRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(
        content_updater_internal::GetChecker().mutex);
    content_updater_internal::GetChecker().stopped = true;
    // Moved out under the lock but shut down after it is released, so a notice delivered meanwhile
    // is dropped at once and does not wait for the shutdown.
    runtime = std::move(content_updater_internal::GetChecker().runtime);
  }
  if (runtime)
    runtime->Shutdown();
}

// Content packages go to the checker, and every other resource straight to the pages as an event
// on the delivering thread. The content handler keeps a reference to `state`, which must therefore
// outlive it.
void init_dynamic_resource_handlers(appstate::AppState& state) {
  bridge::set_dynamic_resource_handlers(
      [&state](const bridge::DynamicResourceNotice& notice) {
        content_updater_internal::PostContentNotice(state, notice);
      },
      [](const bridge::DynamicResourceNotice& notice) {
        util::emit_to_global_event(
            bridge::kDynamicResourceEvent,
            bridge::dynamic_resource_event_payload(notice));
      });
}

// `pending` is set under the lock, so a waiter cannot miss it between testing the condition and
// falling asleep. All waiters are notified, because an aborted task may still be among them and
// would leave the wake-up to the current one.
void wake_content_update() {
  content_updater_internal::Wakeup& wakeup =
      content_updater_internal::GetWakeup();
  {
    std::lock_guard<std::mutex> lock(wakeup.mutex);
    wakeup.pending = true;
  }
  wakeup.changed.notify_all();
}

// Returns true if a wake-up came in time and uses it up, so a waiting update task will not see the
// same one. Unlike WaitQuietly it takes no notice of aborts.
bool wait_for_content_update_wakeup(std::chrono::milliseconds timeout) {
  content_updater_internal::Wakeup& wakeup =
      content_updater_internal::GetWakeup();
  std::unique_lock<std::mutex> lock(wakeup.mutex);
  if (!wakeup.changed.wait_for(lock, timeout, [&] { return wakeup.pending; }))
    return false;
  wakeup.pending = false;
  return true;
}

// Only these two windows are followed; for the others the creation is just logged. Their show and
// hide events restart the quiet period of a waiting update.
void on_window_created(const std::string& label) {
  content_updater_internal::Log(log::kInfo, "window created " + label);
  if (label != "launchbox" && label != "sysmenu")
    return;
  for (const auto& [event, visible] :
       {std::pair{"bridge_api://window_show", true},
        std::pair{"bridge_api://window_hide", false}}) {
    // The handler outlives this loop, so it holds copies. `visible` is copied by an initializer
    // because a plain capture of a structured binding is not allowed before C++20.
    util::listen_window_event(
        label, event, [label, visible = visible](const webshell::Event&) {
          on_window_visible_changed(label, visible);
        });
  }
}

// Hiding wakes the task just as showing does, so after a popup closes a whole quiet period passes
// before the pages are reloaded.
void on_window_visible_changed(const std::string& label, bool visible) {
  content_updater_internal::Log(
      log::kInfo,
      "window " + label + " visible changed " + (visible ? "true" : "false"));
  wake_content_update();
}

}  // namespace tavelin::content
