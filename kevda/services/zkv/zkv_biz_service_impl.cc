/*
 * Keeps a locked table from numeric handles to open stores and turns each call by handle into a
 * call on the store behind it. CreateZKV checks a path against the data root, opens the store and
 * registers it. Reads and writes then go through FromZKV, which copies a shared pointer out under
 * the lock, so the store itself is used with the lock released. DestroyZKV and OnUnInit take
 * entries out under the lock and let the stores go afterwards. A string written under "language",
 * in whichever store, also goes to SetCurrentLanguage, where InitZqvConfig ends too.
 */
#include "kevda/services/zkv/zkv_biz_service_impl.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/services/analytics/analytics_biz_service.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/localization/localization_service.h"
#include "util/system/system.h"

namespace kevda {

// No looper check: the handle table is guarded by its lock and each store
// guards itself.

namespace {

constexpr char kLanguageKey[] = "language";
constexpr char kCommonStoreName[] = "common";
constexpr char kFollowSystem[] = "system";

// Values may be secrets (the shell keeps its sign-in record here): lines
// show their length only.
std::string LengthOf(const char* value) {
  return value == nullptr ? std::string("nullptr")
                          : "(" + std::to_string(std::strlen(value)) + ")";
}

const char* TextOrNull(const char* text) {
  return text != nullptr ? text : "nullptr";
}

// A store's path names the user's home folder: lines show it below the
// data root ("<root>/Global/Database/common"), any other path masked.
std::string StoreForLog(const std::string& path) {
  // The slash is added before comparing, so that with root "/data/root" the sibling
  // "/data/rootx/a" is not taken for a path below it. The comparison is on the text as given, with
  // ".." left in place. While the root is unknown (empty), the path is masked.
  std::string root = Config::Instance()->GetRootDataDir();
  if (!root.empty() && root.back() != '/')
    root += '/';
  if (!root.empty() && path.starts_with(root))
    return "<root>/" + path.substr(root.size());
  return MaskIdentifyingValue(path);
}

}  // namespace

// Compares part by part rather than as text. With root "/data/root", the path
// "/data/root/Global/../../out/x" resolves to "/data/out/x" and is refused where "out" meets
// "root".
std::string ResolveStorePathInside(const std::string& root,
                                   const std::string& path) {
  namespace fs = std::filesystem;
  if (root.empty() || path.empty())
    return std::string();
  const fs::path given(path);
  // A relative path would be resolved against the working directory of the process, so it is
  // turned away before that.
  if (!given.is_absolute())
    return std::string();
  std::error_code ec;
  // canonical fails unless the root exists, so a root not created yet refuses every path. The
  // store's own path needs the weaker call below, because its file may not exist before the first
  // open.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec)
    return std::string();
  const fs::path resolved = fs::weakly_canonical(given, ec);
  if (ec)
    return std::string();
  // A link that leads nowhere yet would still be followed when the store
  // creates its file.
  if (fs::is_symlink(fs::symlink_status(resolved, ec)))
    return std::string();
  // Each part of the root must be matched in order by the resolved path; running out of parts
  // early is a refusal too.
  auto r = canonical_root.begin();
  auto p = resolved.begin();
  for (; r != canonical_root.end(); ++r, ++p) {
    if (r->empty())
      continue;
    if (p == resolved.end() || *p != *r)
      return std::string();
  }
  if (p == resolved.end() || p->empty())
    return std::string();  // the root itself
  return resolved.string();
}

// Expects the resolved path: parts are compared literally, so a ".." or a link still in it would
// make the answer meaningless. A root that cannot be resolved answers false, which puts the store
// on the native side.
bool IsPageStorePath(const std::string& root, const std::string& resolved) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec || resolved.empty())
    return false;
  // The parts of `resolved` below the root.
  std::vector<std::string> below;
  const fs::path whole(resolved);
  auto r = canonical_root.begin();
  auto p = whole.begin();
  for (; r != canonical_root.end(); ++r) {
    if (r->empty())
      continue;
    if (p == whole.end() || *p != *r)
      return false;
    ++p;
  }
  for (; p != whole.end(); ++p) {
    if (!p->empty())
      below.push_back(p->string());
  }
  // At least three parts are needed, so "Global/WebStores/shop" is a page store while the folder
  // "Global/WebStores" itself is not.
  if (below.size() >= 3 && below[0] == "Global" && below[1] == "WebStores")
    return true;
  if (below == std::vector<std::string>{"Global", "Database", "web_db"})
    return true;
  // The second part, the user's id, may be anything, but the length must be exact:
  // "Users/42/Database/web_db" matches and "Users/42/Database/web_db/x" does not.
  return below.size() == 4 && below[0] == "Users" && below[2] == "Database" &&
         below[3] == "web_db";
}

// The system language is searched for substrings, so locale spellings work as well as tags:
// "zh_HK.UTF-8" gives "zh-HK" and "en_GB.UTF-8" gives "en-US". It is looked at only when the tag
// is "system"; an empty one then ends at "zh-HK".
std::string NormalizeLanguageTag(const std::string& tag,
                                 const std::string& system_language) {
  if (tag == "en")
    return "en-US";
  if (tag != "system")
    return tag;
  const bool zh = system_language.find("zh") != std::string::npos;
  if (zh)
    return system_language.find("HK") != std::string::npos ? "zh-HK" : "zh-CN";
  if (system_language.find("en") != std::string::npos)
    return "en-US";
  return "zh-HK";
}

ZkvBizServiceImpl::ZkvBizServiceImpl() = default;
ZkvBizServiceImpl::~ZkvBizServiceImpl() = default;

void ZkvBizServiceImpl::OnInit() {
  KLOG(6) << "[ZKV] OnInit";
}

void ZkvBizServiceImpl::OnUnInit() {
  KLOG(6) << "[ZKV] OnUnInit";
  // Swapping the table into a local empties it in one step, so later calls find no entry and
  // answer their defaults. The counter is not reset, so handles from before stay unknown if stores
  // are opened again.
  std::map<uint64_t, Entry> closing;
  {
    std::lock_guard hold(lock_);
    closing.swap(zkv_map_);
  }
  // The stores close here, outside the lock.
}

size_t ZkvBizServiceImpl::OpenStoreCount() {
  std::lock_guard hold(lock_);
  return zkv_map_.size();
}

// The lock is held for the first lookup and for the registration, but not while the path is
// resolved and the store opened, so slow file work does not hold up calls on other stores. The
// price is the second lookup before registering.
uint64_t ZkvBizServiceImpl::CreateZKV(const char* path, void* /*reserved*/) {
  KLOG(6) << "[ZKV] CreateZKV,path:"
          << (path != nullptr ? StoreForLog(path) : std::string("nullptr"));
  if (path == nullptr) {
    KLOG(3) << "[ZKV] zkv path refused: nullptr";
    return 0;
  }
  const std::string given(path);
  {
    std::lock_guard hold(lock_);
    // Paths are compared as the callers gave them, not resolved: "/data/root/a/../b" and
    // "/data/root/b" become two entries with two handles.
    for (const auto& [handle, entry] : zkv_map_) {
      if (entry.path == given) {
        KLOG(6) << "[ZKV] zkv already open ,return," << handle
                << ",path:" << StoreForLog(given);
        return handle;
      }
    }
  }
  const std::string root = Config::Instance()->GetRootDataDir();
  const std::string resolved = ResolveStorePathInside(root, given);
  if (resolved.empty()) {
    KLOG(3) << "[ZKV] zkv path refused, not inside the data root ("
            << (root.empty() ? "not known yet" : "known")
            << "): " << StoreForLog(given);
    return 0;
  }
  std::shared_ptr<base::zkv::ZKV> store = base::zkv::ZKV::Create(
      resolved, base::zkv::ZKVVersionConfig::
                    KeepOldVersionAndUseLatestVersionForNewFile());
  int32_t version = 0;
  if (store) {
    version = store->implementation_version();
    if (AnalyticsBizService* analytics = QueryAnalyticsBizService()) {
      analytics->LogEvent(
          1, "zkv_error",
          {{"MV501", given}, {"MV502", std::to_string(version)}});
    }
    KLOG(6) << "implementation_version" << version
            << ",path:" << StoreForLog(given);
    if (version == 0) {
      KLOG(3) << "open path:" << StoreForLog(given) << "failed";
    }
  }
  // An open counts only when there is a store and its version is not 0. Nothing is registered
  // otherwise, so the next call for the path tries again.
  if (!store || version == 0) {
    // Handles are numbers, never addresses: a failed open has none, and the
    // line shows the null handle the caller gets.
    KLOG(3) << "[ZKV] zkv create failed, not cache zkv ptr, zkv ptr:" << 0
            << ",file_path:" << StoreForLog(given);
    return 0;
  }
  // Declared after the store, the lock is released first on return. A thread that lost the race
  // therefore drops its surplus store outside the lock.
  std::lock_guard hold(lock_);
  // Another thread may have opened the same path meanwhile: one handle per
  // path.
  for (const auto& [handle, entry] : zkv_map_) {
    if (entry.path == given)
      return handle;
  }
  // Counting up before use makes the first handle 1 and keeps 0 free as the answer for a failure.
  const uint64_t handle = ++last_handle_;
  // The entry keeps the given path for later lookups, but the page flag is decided once from the
  // resolved path, so ".." cannot make a native store look like a page store.
  zkv_map_.emplace(
      handle, Entry{std::move(store), given, IsPageStorePath(root, resolved)});
  KLOG(6) << "[ZKV] zkv_ptr:" << handle << ",path:" << StoreForLog(given);
  return handle;
}

bool ZkvBizServiceImpl::IsNativeStore(uint64_t zkv) {
  std::lock_guard hold(lock_);
  auto it = zkv_map_.find(zkv);
  // False covers both a page store and an unknown handle, so it does not prove that the handle is
  // open.
  return it != zkv_map_.end() && !it->second.page_store;
}

std::shared_ptr<base::zkv::ZKV> ZkvBizServiceImpl::FromZKV(uint64_t zkv) {
  {
    std::lock_guard hold(lock_);
    auto it = zkv_map_.find(zkv);
    // The returned copy of the shared pointer keeps the store alive for the caller even if another
    // thread destroys the handle right after the lock is released.
    if (it != zkv_map_.end())
      return it->second.store;
  }
  KLOG(3) << "[ZKV] zkv not fount, zkv:" << zkv;
  return nullptr;
}

void ZkvBizServiceImpl::ZKVSetString(uint64_t zkv,
                                     const char* key,
                                     const char* value) {
  KLOG(6) << "[ZKV] key:" << TextOrNull(key) << ",value:" << LengthOf(value);
  if (key == nullptr || value == nullptr) {
    KLOG(3) << "[ZKV] null key or value refused, zkv:" << zkv;
    return;
  }
  auto store = FromZKV(zkv);
  if (!store) {
    KLOG(3) << "[ZKV] zkv not exist, maybe create failed, zkv:" << zkv
            << ",key:" << key << ",value:" << LengthOf(value);
    return;
  }
  store->SetString(key, value, 3);
  // Reached only after the value went to an open store, so a write through a dead handle leaves
  // the language alone. An empty value is stored but not applied.
  if (std::string_view(key) == kLanguageKey)
    SetCurrentLanguage(value);
}

std::string ZkvBizServiceImpl::ZKVGetString(uint64_t zkv,
                                            const char* key,
                                            const char* default_value) {
  const std::string fallback = default_value != nullptr ? default_value : "";
  // A null key skips the lookup and is handled like an unknown handle, so the store never sees it.
  auto store = key != nullptr ? FromZKV(zkv) : nullptr;
  if (!store) {
    KLOG(3) << "[ZKV] zkv not exist, maybe create failed, zkv:" << zkv
            << ",key:" << TextOrNull(key)
            << ",default_value:" << LengthOf(default_value);
    return fallback;
  }
  return store->GetString(key, fallback);
}

// The typed members share one shape: resolve, then forward or answer the
// default.
#define KEVDA_ZKV_TYPED(Type, Name, StoreGet, StoreSet)                  \
  void ZkvBizServiceImpl::ZKVSet##Name(uint64_t zkv, const char* key,    \
                                       Type value) {                     \
    auto store = key != nullptr ? FromZKV(zkv) : nullptr;                \
    if (!store) {                                                        \
      KLOG(3) << "[ZKV] zkv not exist, maybe create failed, zkv:" << zkv \
              << ",key:" << TextOrNull(key);                             \
      return;                                                            \
    }                                                                    \
    store->StoreSet(key, value);                                         \
  }                                                                      \
  Type ZkvBizServiceImpl::ZKVGet##Name(uint64_t zkv, const char* key,    \
                                       Type default_value) {             \
    auto store = key != nullptr ? FromZKV(zkv) : nullptr;                \
    if (!store) {                                                        \
      KLOG(3) << "[ZKV] zkv not exist, maybe create failed, zkv:" << zkv \
              << ",key:" << TextOrNull(key);                             \
      return default_value;                                              \
    }                                                                    \
    return store->StoreGet(key, default_value);                          \
  }

// Each line defines a setter and a getter; the first gives ZKVSetInt64 and ZKVGetInt64, which
// forward to the store's SetInt64 and GetInt64. Another type also needs its two declarations in
// both headers.
KEVDA_ZKV_TYPED(int64_t, Int64, GetInt64, SetInt64)
KEVDA_ZKV_TYPED(double, Double, GetDouble, SetDouble)
KEVDA_ZKV_TYPED(bool, Bool, GetBool, SetBool)
#undef KEVDA_ZKV_TYPED

bool ZkvBizServiceImpl::ZKVHas(uint64_t zkv, const char* key) {
  auto store = key != nullptr ? FromZKV(zkv) : nullptr;
  if (!store) {
    KLOG(3) << "[ZKV] zkv not exist, maybe create failed, zkv:" << zkv
            << ",key:" << TextOrNull(key);
    return false;
  }
  return store->Has(key);
}

bool ZkvBizServiceImpl::ZKVRemove(uint64_t zkv, const char* key) {
  auto store = key != nullptr ? FromZKV(zkv) : nullptr;
  if (!store) {
    KLOG(3) << "[ZKV] zkv not exist, maybe create failed, zkv:" << zkv
            << ",key:" << TextOrNull(key);
    return false;
  }
  return store->Remove(key);
}

void ZkvBizServiceImpl::DestroyZKV(uint64_t zkv) {
  // Declared outside the locked block so that the last reference, and with it the closing of the
  // store, goes after the lock is released.
  std::shared_ptr<base::zkv::ZKV> closing;
  {
    std::lock_guard hold(lock_);
    auto it = zkv_map_.find(zkv);
    if (it != zkv_map_.end()) {
      closing = std::move(it->second.store);
      zkv_map_.erase(it);
    }
  }
  if (!closing) {
    KLOG(3) << "[ZKV] not found zkv:" << zkv;
  }
  // A call still using the store on another thread keeps it open until it
  // returns; the last reference closes it.
}

void ZkvBizServiceImpl::InitZqvConfig() {
  const std::string dir = Config::Instance()->GetDatabaseDir();
  // Until the user picks a language, the application follows the session's
  // locale rather than assuming one.
  std::string language = kFollowSystem;
  if (dir.empty()) {
    KLOG(3) << "[ZKV] database directory not known, language store not read";
  } else {
    // No separator is added, so the database directory must end with a slash for the store to lie
    // inside it.
    const std::string path = dir + kCommonStoreName;
    const uint64_t handle = CreateZKV(path.c_str(), nullptr);
    // If the open failed the handle is 0, which reads as an empty store and gives "system", the
    // same as a missing key. The store is left open, so a later CreateZKV with this exact path
    // gets the same handle.
    language = ZKVGetString(handle, kLanguageKey, kFollowSystem);
  }
  if (!language.empty())
    SetCurrentLanguage(language);
  KLOG(6) << "[ZKV] language:" << language;
}

void ZkvBizServiceImpl::SetCurrentLanguage(const std::string& tag) {
  KLOG(6) << "[ZKV] set language:" << tag;
  // A missing service and one of another class both give null here, and the language change is
  // then dropped.
  auto* localization =
      dynamic_cast<LocalizationServiceImpl*>(QueryLocalizationService());
  if (localization == nullptr)
    return;
  if (tag.empty()) {
    KLOG(6) << "[ZKV] language is empty";
    return;
  }
  std::string system;
  // The system language is asked for only when it is needed; for other tags the empty text is
  // passed and not looked at.
  if (tag == "system")
    system = util::system::GetSystemLanguage();
  localization->SetCurrentLanguageTag(NormalizeLanguageTag(tag, system));
}

}  // namespace kevda
