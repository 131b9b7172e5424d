/*
 * Turns calls from the models into server and database requests, and folds the answers into the
 * memory cache and the database. A list request is kept as a task in `query_tasks_`; the local
 * page and the server page arrive in either order, look their task up by id, and are discarded
 * when it is gone. The first page to arrive may be shown at once, and the second makes it possible
 * to find local rows the server no longer has. `list_state_`, `next_start_seq_` and
 * `current_type_` carry the paging position from one request to the next, so code that empties the
 * list has to keep them in step. `OnInit` hooks the service up to config, account and push events,
 * and `OnUnInit` unhooks it before dropping tasks and closing the database.
 */
#include "kevda/services/favorite/favorite_biz_service_impl.h"

#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json/json_convert.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/favorite/database/favorite_database_manager.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/util/report_util.h"
#include "util/stringhelp/string_help.h"
#include "util/time/time_util.h"

namespace kevda {

namespace {

using base::variant::Variant;
using base::variant::VariantArray;

// Names both the listener registration and the value that is read, so the two have to stay the
// same key.
constexpr char kDbCacheKey[] = "enable_favorite_db_cache";
constexpr uint32_t kFavoritePushType = 1;
// An add answered with this type still counts as a success, but it yields no item data and writes
// no database row.
constexpr int32_t kBatchType = 6;

// The time, in whole seconds, of the last non-reload list request let
// through; shared by every instance.
std::atomic<int64_t> g_last_request_time{0};

// Lives on kevda's main looper.
const base::threading::LooperChecker kFavoriteBizServiceLooper(
    "FavoriteBizService");

// Both ends are included: 1 and 6 pass, 0 and 7 do not. Server items, database rows and add
// replies are filtered through this same test, so widening the range changes what is shown, stored
// and accepted together.
bool IsSupportedType(int64_t type) {
  return type >= 1 && type <= 6;
}

const char* Outcome(bool success) {
  return success ? "success!" : "failed!";
}

Variant EmptyArray() {
  return Variant(base::variant::kVariantTypeArray);
}

// Lets callers loop over a value that may be null or of another type: they get an empty array
// instead. The reference points into `value`, so `value` must outlive it. The shared empty array
// is allocated once and not freed, which keeps it valid during static destruction.
const VariantArray& ArrayOf(const Variant& value) {
  static const VariantArray* const empty = new VariantArray();
  return value.IsArray() ? value.AsArray() : *empty;
}

// One half of a list task. It starts with just "success"; the page handlers add "data" after a
// usable page, and `FindRemoveItems` wants both keys in both halves before it compares them.
Variant PartResult(bool success) {
  Variant part(base::variant::kVariantTypeMap);
  part.Set("success", Variant(success));
  return part;
}

// Takes whatever the database handed back: a value that is no array gives an empty list, and a row
// of an unsupported type is skipped without failing the rest.
Variant ReadFavoriteListFromDBResult(const Variant& rows) {
  Variant items = EmptyArray();
  for (const Variant& row : ArrayOf(rows)) {
    const int32_t type = row.GetInt32("type");
    if (!IsSupportedType(type)) {
      // The row's title, description and ext are the user's words: only
      // what names the row is written at the release levels.
      KLOG(4) << "detect an unsupported item, type:" << type
              << ", id:" << row.GetString("favorite_id")
              << ", seq:" << row.GetInteger("seq_id");
      KLOG(7) << "unsupported item, " << row.ToString();
      continue;
    }
    Variant m(base::variant::kVariantTypeMap);
    for (const char* key :
         {"seq_id", "type", "title", "favorite_id", "timestamp", "desc"})
      m.Set(key, row.Get(key));
    // The database keeps `ext` as JSON text, while list items carry it parsed, as
    // `FavoriteItemToVariant` does for server items. An empty text leaves the key out, so readers
    // must treat "ext" as optional.
    const std::string ext = row.GetString("ext");
    if (!ext.empty())
      m.Set("ext", base::json::JsonStrToVariant(ext));
    items.Add(std::move(m));
  }
  return items;
}

#ifdef TAVELIN_FAVORITE_CLOCK_SWITCH
// Test builds only (the shipped build has no such switch): the whole seconds
// TAVELIN_FAVORITE_LIST_SECONDS lists, comma-separated ("100,100,101"), for
// the rule to read one an ask, in turn, before it reads the wall clock
// again; a page's asks then meet the rule's refusal, and its end, however
// long a loaded machine takes between them. Anything but whole numbers
// above 0 keeps the wall clock, said in the log, so that a mistyped value
// cannot make a test pass on a rule that nobody scripted.
std::deque<int64_t> FavoriteRuleSecondsFromEnvironment() {
  const char* text = std::getenv("TAVELIN_FAVORITE_LIST_SECONDS");
  if (text == nullptr || *text == '\0')
    return {};
  std::deque<int64_t> seconds;
  for (const std::string& item : util::stringhelp::Split(text, ",")) {
    int64_t value = 0;
    const std::from_chars_result parsed =
        std::from_chars(item.data(), item.data() + item.size(), value);
    // The whole item has to be consumed: "100s" stops at the "s" and " 100" fails on the space,
    // since `from_chars` skips no blanks. One bad item gives up the whole list, including the
    // numbers already read.
    if (parsed.ec != std::errc() || parsed.ptr != item.data() + item.size() ||
        value <= 0) {
      KLOG(4) << "TAVELIN_FAVORITE_LIST_SECONDS is no list of whole seconds; "
                 "the list rule reads the wall clock";
      return {};
    }
    seconds.push_back(value);
  }
  KLOG(6) << "the list rule reads " << seconds.size()
          << " scripted seconds first";
  return seconds;
}
#endif

}  // namespace

// The reference is to a function-local static, so it stays valid after the call and callers may
// keep it without copying.
const std::string& GetFavoriteErrorMessage(const std::string& key) {
  static const std::unordered_map<std::string, std::string> texts = {
      {"favorite_unsupported_type", "暂不支持的收藏类型"},
      {"favorite_busy_now", "操作频繁，请稍后再试"},
      {"favorite_network_error", "网络异常，操作失败"},
      {"favorite_server_data_error", "数据异常，操作失败"},
  };
  static const std::string empty;
  auto it = texts.find(key);
  return it == texts.end() ? empty : it->second;
}

void FillFavoriteResult(const BaseCgiResult& reply,
                        CommonFavoriteResult& result) {
  // Nothing but 200 counts as an answer here; a 204 or a 500 both end as -4. The success flag is
  // not derived here: callers get it from the API client and may still turn it to false
  // afterwards.
  if (reply.http_status == 200) {
    result.code = reply.biz_code;
    result.message = reply.biz_code == -1
                         ? GetFavoriteErrorMessage("favorite_server_data_error")
                         : reply.message;
  } else {
    result.code = -4;
    result.message = GetFavoriteErrorMessage("favorite_network_error");
  }
}

// Builds the same keys as a row read from the database, so that local and server items can be
// mixed in one cached list and compared by "seq_id".
Variant FavoriteItemToVariant(const CGIFavoriteItemInfo& item) {
  Variant m(base::variant::kVariantTypeMap);
  m.Set("seq_id", Variant(item.seq_id));
  m.Set("favorite_id", Variant(item.favorite_id));
  m.Set("type", Variant(item.type));
  m.Set("title", Variant(item.title));
  m.Set("timestamp", Variant(item.timestamp));
  m.Set("desc", Variant(item.desc));
  if (!item.ext.empty())
    m.Set("ext", base::json::JsonStrToVariant(item.ext));
  return m;
}

Variant ReadFavoriteListFromCGIResult(
    const std::vector<CGIFavoriteItemInfo>& items) {
  Variant list = EmptyArray();
  list.AsArray().reserve(items.size());
  for (const CGIFavoriteItemInfo& item : items) {
    // Unsupported items are dropped one by one, so the list can be shorter than the server's page
    // while keeping its order.
    if (!IsSupportedType(item.type)) {
      KLOG(4) << "detect an unsupported item, type:" << item.type
              << ", id:" << item.favorite_id << ", seq:" << item.seq_id;
      continue;
    }
    list.Add(FavoriteItemToVariant(item));
  }
  return list;
}

void RegisterFavoriteServices() {
  RegisterService<FavoriteBizService, FavoriteBizServiceImpl>();
}

FavoriteBizServiceImpl::FavoriteBizServiceImpl() {
  KLOG(6) << "construct";
#ifdef TAVELIN_FAVORITE_CLOCK_SWITCH
  rule_seconds_ = FavoriteRuleSecondsFromEnvironment();
#endif
  // The whole list of deleted ids leaves the database in DeleteFavorites,
  // cached or not; the cache only reports what it held.
  cache_manager_.SetRemovedListener([](const std::string& favorite_id) {
    KLOG(6) << "removed from cache, id:" << favorite_id;
  });
}

FavoriteBizServiceImpl::~FavoriteBizServiceImpl() {
  KLOG(6) << "destruct";
  // The listener belongs to this object's setup, so it is taken off before the members are
  // destroyed.
  cache_manager_.SetRemovedListener(nullptr);
}

// Each of the three services may be absent, and its part is then skipped. Without the config
// service the database switch keeps its initial false, and lists come from the server alone until
// a later login or config change reads it. Each registration hands out `this` and has its
// counterpart in `OnUnInit`; add new ones in pairs.
void FavoriteBizServiceImpl::OnInit() {
  KLOG(6) << "init";
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    config->AddConfigChangeListener(kDbCacheKey, this);
    UpdateDatabaseAbility();
  }
  if (AccountService* accounts = QueryAccountService())
    accounts->AddAccountListener(this);
  // The class has several bases, so the cast picks the one the push service is given. `OnUnInit`
  // uses the same cast to unsubscribe with the same pointer.
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kFavoritePushType,
                    static_cast<server_push::RawDataPushDelegate*>(this));
}

void FavoriteBizServiceImpl::OnUnInit() {
  KLOG(6) << "uninit";
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kDbCacheKey, this);
  if (AccountService* accounts = QueryAccountService())
    accounts->RemoveAccountListener(this);
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kFavoritePushType,
                      static_cast<server_push::RawDataPushDelegate*>(this));
  // Comes after the listeners are removed and before the database closes. Callers still waiting
  // for a list page are called back from in here, so the service must still be usable at this
  // point.
  ClearAllAsyncTaskAndCache();
  FavoriteDatabaseManager::GetInstance()->UnInitDatabaseManager();
}

void FavoriteBizServiceImpl::OnLoginSucceeded(const AccountInfo&) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "OnLoginSucceeded");
  KLOG(6) << "user login";
  // `OnLogout` closed the database, so the switch is read again here to reopen it for the new
  // account.
  UpdateDatabaseAbility();
}

void FavoriteBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "OnLogout");
  KLOG(6) << "user logout";
  // The next account must not be shown this one's favorites, nor get the
  // answers still on their way for it.
  ClearAllAsyncTaskAndCache();
  // A finished list (state 3) left over from the old account would refuse the next one's paging.
  // With the type back at 0, which lies outside the supported range, the next request for a type
  // from 1 to 6 counts as a reload and starts from the top.
  list_state_ = 0;
  next_start_seq_ = 0;
  current_type_ = 0;
  FavoriteDatabaseManager::GetInstance()->UnInitDatabaseManager();
}

// The content is ignored and no list is refreshed: a push of the subscribed type just reports a
// quality event.
void FavoriteBizServiceImpl::OnPushResult(uint32_t type, const std::string&) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "OnPushResult");
  if (type != kFavoritePushType)
    return;
  KLOG(6) << "type:" << type;
  utils::ReportQualityEvent("favorite_directed_push", {{"MV501", "1"}});
}

// The key is used for the log alone; the value comes from `UpdateDatabaseAbility`, which reads the
// switch itself.
void FavoriteBizServiceImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "OnConfigChanged");
  KLOG(6) << "database ability changed, key:" << key;
  UpdateDatabaseAbility();
}

// Brings the database in line with the config switch. Without a config service the last known
// setting stays; a switch that is not configured reads as off. It runs at init, at login and on
// config changes, so init or uninit may be called again although the setting did not change.
void FavoriteBizServiceImpl::UpdateDatabaseAbility() {
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config)
    return;
  enable_db_cache_ = config->GetBool(kDbCacheKey, false);
  KLOG(6) << "enable database cache:" << (enable_db_cache_ ? 1 : 0);
  if (enable_db_cache_) {
    KLOG(6) << "init db by switch";
    FavoriteDatabaseManager::GetInstance()->InitDatabaseManager();
  } else {
    KLOG(6) << "uninit db by switch";
    FavoriteDatabaseManager::GetInstance()->UnInitDatabaseManager();
  }
}

void FavoriteBizServiceImpl::ClearFavoriteListCache() {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "ClearFavoriteListCache");
  KLOG(6) << "clear favorite list cache";
  ClearAllAsyncTaskAndCache();
}

void FavoriteBizServiceImpl::ClearAllAsyncTaskAndCache() {
  KLOG(6) << "clear all async task and cache";
  // Their requests are cut off and their late pages find no task: each
  // caller gets now the failure its cut-off request would have brought.
  decltype(query_tasks_) dropped;
  // Moves the tasks out before any callback runs. A callback may start a new list request, which
  // changes `query_tasks_`; looping over that map directly would invalidate the iterator. It also
  // means such a new task is not dropped by this very loop.
  dropped.swap(query_tasks_);
  detail_tasks_.clear();
  cache_manager_.ClearMemoryCache();
  for (auto& [id, task] : dropped) {
    // A task whose server page came has already answered its caller with the final result and just
    // waits for the database page, so a failure now would contradict it.
    if (task.cgi_done || !task.callback)
      continue;
    KLOG(6) << "favorite list task dropped, task_id:" << id;
    FetchFavoriteListResult result;
    result.code = -4;
    result.message = GetFavoriteErrorMessage("favorite_network_error");
    task.callback(false, result);
  }
}

const Variant& FavoriteBizServiceImpl::GetCachedFavoriteList() {
  return cache_manager_.GetFavoriteList();
}

// The server decides first, and the local copy follows its answer. A successful reply is turned
// into a failure with code -2 when the type it carries is not supported.
void FavoriteBizServiceImpl::AddFavorite(int32_t type,
                                         const std::string& agent_id,
                                         const std::string& ext,
                                         CommonCallback callback) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "AddFavorite");
  KLOG(6) << "add favorite type:" << type << ", agent:" << agent_id;
  // `ext` is left out of the level 6 line above and written at level 7 alone, so keep it out when
  // changing that one.
  KLOG(7) << "add favorite type:" << type << ", agent:" << agent_id
          << ", ext:" << ext;
  // The answer may come after the service is gone, so the callback holds a weak pointer; in that
  // case it returns without calling the caller. `weak_from_this` gives an empty pointer for an
  // object not owned by a `shared_ptr`, and then no answer would get through.
  std::weak_ptr<FavoriteBizServiceImpl> weak = weak_from_this();
  FavoriteCGIManager::GetInstance()->AddFavorite(
      {type, agent_id, ext}, [weak, callback = std::move(callback)](
                                 bool success, const BaseCgiResult* reply) {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "AddFavorite answer");
        // The cast is unchecked: it relies on the client answering an add request with an add
        // result, and the reference needs a reply even when the request failed.
        const auto& answer = *static_cast<const CGIAddFavoriteResult*>(reply);
        CommonFavoriteResult result;
        FillFavoriteResult(answer, result);
        if (success) {
          // Judges the type in the reply, not the one asked for. `FillFavoriteResult` has run by
          // now, so the code and message set here replace the server's.
          const int32_t item_type = answer.item.type;
          if (!IsSupportedType(item_type)) {
            result.code = -2;
            result.message =
                GetFavoriteErrorMessage("favorite_unsupported_type");
            KLOG(4) << "unsupported favorite type:" << item_type;
            success = false;
          } else if (item_type != kBatchType) {
            result.data = FavoriteItemToVariant(answer.item);
            self->AddFavoriteToDatabase(answer.item);
          }
        }
        callback(success, result);
      });
}

void FavoriteBizServiceImpl::AddFavoriteToDatabase(
    const CGIFavoriteItemInfo& item) {
  KLOG(6) << "add favorite to db, id:" << item.favorite_id;
  AddFavoritesToDatabase({item});
}

// Upserts what the server returned and does not wait: the outcome is logged and callers are not
// told. Callers pass raw server items, so the type filter is applied again here.
void FavoriteBizServiceImpl::AddFavoritesToDatabase(
    const std::vector<CGIFavoriteItemInfo>& items) {
  if (!enable_db_cache_)
    return;
  KLOG(6) << "add favorites to db, size:" << items.size();
  FavoriteColumnSaveInfoList rows;
  for (const CGIFavoriteItemInfo& item : items) {
    if (!IsSupportedType(item.type)) {
      KLOG(4) << "detect an unsupported item, type:" << item.type
              << ", id:" << item.favorite_id << ", seq:" << item.seq_id;
      continue;
    }
    // Deletes address a row by its favorite id, so an item without one could not be removed again
    // and is not stored.
    if (item.favorite_id.empty())
      continue;
    FavoriteColumnSaveInfo row;
    row.seq_id = static_cast<uint64_t>(item.seq_id);
    row.type = static_cast<uint32_t>(item.type);
    row.title = item.title;
    row.timestamp = static_cast<uint64_t>(item.timestamp);
    row.desc = item.desc;
    row.ext = item.ext;
    row.favorite_id = item.favorite_id;
    rows.column_info_list.push_back(std::move(row));
  }
  if (rows.column_info_list.empty()) {
    KLOG(4) << "list size is empty";
    return;
  }
  FavoriteDatabaseManager::GetInstance()->InsertOrUpdateFavorites(
      rows, [](bool success, Variant&) {
        KLOG(6) << "add favorite to db " << Outcome(success);
      });
}

// The local copies change after the server has confirmed, and by the ids it lists rather than
// those asked for. Asked to delete a, b and c and answered with a and b, the cache, the database
// and the returned data lose or list a and b, and c stays.
void FavoriteBizServiceImpl::DeleteFavorites(
    const std::vector<std::string>& favorite_ids,
    CommonCallback callback) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "DeleteFavorites");
  KLOG(6) << "delete favorites, size:" << favorite_ids.size();
  std::weak_ptr<FavoriteBizServiceImpl> weak = weak_from_this();
  FavoriteCGIManager::GetInstance()->DeleteFavorites(
      {favorite_ids}, [weak, callback = std::move(callback)](
                          bool success, const BaseCgiResult* reply) {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "DeleteFavorites answer");
        const auto& answer =
            *static_cast<const CGIDeleteFavoritesResult*>(reply);
        CommonFavoriteResult result;
        FillFavoriteResult(answer, result);
        if (success) {
          result.data = EmptyArray();
          // A reply that deleted nothing is reported as a failure although the request went
          // through. Code and message stay the server's, and the data is an empty array rather
          // than null.
          if (answer.delete_list.empty()) {
            KLOG(3) << "delete 0 favorites";
            success = false;
          } else {
            for (const std::string& id : answer.delete_list)
              result.data.Add(Variant(id));
            self->cache_manager_.RemoveFromCache(answer.delete_list);
            // A deleted favorite that was never cached would otherwise come
            // back with the next local page.
            self->DeleteFavoritesFromDatabase(answer.delete_list);
          }
        }
        callback(success, result);
      });
}

// The rows carry the favorite id alone; the other columns keep their defaults, so the id is what
// identifies the row to delete.
void FavoriteBizServiceImpl::DeleteFavoritesFromDatabase(
    const std::vector<std::string>& ids) {
  if (!enable_db_cache_)
    return;
  KLOG(6) << "delete favorite from db, id size:" << ids.size();
  FavoriteColumnSaveInfoList rows;
  for (const std::string& id : ids) {
    FavoriteColumnSaveInfo row;
    row.favorite_id = id;
    rows.column_info_list.push_back(std::move(row));
  }
  FavoriteDatabaseManager::GetInstance()->DeleteFavorites(
      rows, [](bool success, Variant&) {
        KLOG(6) << "delete favorites from db " << Outcome(success);
      });
}

void FavoriteBizServiceImpl::FetchFavoriteDetail(const std::string& favorite_id,
                                                 FetchDetailCallback callback) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "FetchFavoriteDetail");
  KLOG(6) << "fetch detail, id:" << favorite_id;
  // The same id asked for again while its answer is pending is refused with -3, so one request per
  // id is on its way at a time.
  if (detail_tasks_.count(favorite_id)) {
    KLOG(4) << "task has exists, favorite id:" << favorite_id;
    FetchFavoriteDetailResult result;
    result.code = -3;
    result.message = GetFavoriteErrorMessage("favorite_busy_now");
    callback(false, result);
    return;
  }
  // Keeps just the latest id. Asking for b while a is pending removes a, and a's answer is then
  // treated as canceled below.
  detail_tasks_.clear();
  detail_tasks_.insert(favorite_id);
  // Has to stay above the server request, whose lambda moves `callback` away.
  QueryFavoriteDetailFromDatabase(favorite_id, callback);
  std::weak_ptr<FavoriteBizServiceImpl> weak = weak_from_this();
  FavoriteCGIManager::GetInstance()->FetchFavoriteDetail(
      {favorite_id}, [weak, favorite_id, callback = std::move(callback)](
                         bool success, const BaseCgiResult* reply) {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(kFavoriteBizServiceLooper,
                        "FetchFavoriteDetail answer");
        if (!self->detail_tasks_.count(favorite_id)) {
          KLOG(6) << "task for query favorite detail is canceled, id:"
                  << favorite_id;
          return;
        }
        // Erased before the caller is told, so that its callback can ask for the same id again
        // without being refused as busy.
        self->detail_tasks_.erase(favorite_id);
        const auto& answer =
            *static_cast<const CGIFavoriteDetailResult*>(reply);
        FetchFavoriteDetailResult result;
        FillFavoriteResult(answer, result);
        if (success) {
          Variant detail(base::variant::kVariantTypeMap);
          detail.Set("seq_id", Variant(answer.seq_id));
          detail.Set("favorite_id", Variant(answer.favorite_id));
          detail.Set("type", Variant(answer.type));
          detail.Set("title", Variant(answer.title));
          detail.Set("detail", Variant(answer.detail));
          detail.Set("show_repeat_paging", Variant(answer.show_repeat_paging));
          result.data = std::move(detail);
          self->UpdateFavoriteDetailToDatabase(result.data);
        }
        callback(success, result);
      });
}

void FavoriteBizServiceImpl::QueryFavoriteDetailFromDatabase(
    const std::string& favorite_id,
    const FetchDetailCallback& callback) {
  if (!enable_db_cache_)
    return;
  KLOG(6) << "query favorite detail from db, id:" << favorite_id
          << ", callback:" << (callback ? 1 : 0);
}

void FavoriteBizServiceImpl::UpdateFavoriteDetailToDatabase(
    const Variant& detail) {
  if (!enable_db_cache_)
    return;
  KLOG(7) << "update favorite detail to db, " << detail.ToString();
}

// ---- The list: paging and merge ------------------------------------------

void FavoriteBizServiceImpl::FetchFavoriteList(
    bool reload,
    int32_t type,
    int32_t limit,
    const FetchListCallback& callback) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "FetchFavoriteList");
  KLOG(6) << "fetch list, reload:" << (reload ? 1 : 0) << ", type:" << type
          << ", limit:" << limit;
  // Changing the type counts as a reload, because the stored position belongs to the other type's
  // list. The type starts at 0, so the first request for a supported type is a reload as well.
  const bool is_reload = reload || type != current_type_;
  // With position 70 stored, a further request for the same type starts at 70; a reload or a
  // change of type starts at 0.
  const int64_t start_seq =
      !is_reload && next_start_seq_ > 0 ? next_start_seq_ : 0;
  FetchFavoriteListResult refused;
  // Runs before any state is changed, so a refused request leaves the running task and the list as
  // they were. The end-of-list refusal leaves `refused.code` untouched, and the flag passed to the
  // caller follows from that code.
  if (ShouldRestrictRequest(is_reload, start_seq, refused)) {
    KLOG(4) << "can not fetch list, please check";
    callback(refused.code == 0, refused);
    return;
  }
  // One list task exists at a time. A late page of the previous one no longer finds its id and
  // cannot mix its rows into the new list.
  query_tasks_.clear();
  const uint64_t task_id = task_counter_++;
  FavoriteListTask task;
  task.option = {task_id, type, start_seq, limit, is_reload};
  task.callback = callback;
  // Copied before the task is moved into the map. The task must be in the map before either query
  // starts, since both answer handlers look it up there.
  const QueryOption option = task.option;
  query_tasks_.emplace(task_id, std::move(task));
  list_state_ = 1;
  KLOG(6) << "last favorite list count:" << cache_manager_.GetFavoriteCount()
          << ", request seq:" << start_seq << ", type:" << type
          << ", task_id:" << task_id;
  // Another type's items must not stay visible while the new pages load. A reload of the same type
  // keeps the old list until a page arrives to replace it.
  if (type != current_type_)
    ClearMemoryCache(type);
  // Both halves get the same callback, so a caller can hear twice: with `from_db` set for the
  // local page, and once more for the server page, whichever comes first.
  QueryFavoriteListFromDatabase(option, callback);
  QueryFavoriteListFromCGI(option, callback);
}

// The order of the checks matters. The end of the list stops paging but not a reload; a request in
// flight stops both; the one-a-second rule applies to paging alone. A refusal at the end of the
// list sets no code, the other two set -3.
bool FavoriteBizServiceImpl::ShouldRestrictRequest(
    bool reload,
    int64_t start_seq,
    FetchFavoriteListResult& result) {
  if (!reload && list_state_ == 3) {
    KLOG(4) << "favorite list has load finish, no need to fetch more";
    return true;
  }
  for (const auto& [id, task] : query_tasks_) {
    // Compares the start position and not the type, so a reload or a change of type is also
    // refused while a first page at 0 waits for the server. A task waiting for just its database
    // page does not block.
    if (task.option.start_seq == start_seq && !task.cgi_done) {
      KLOG(4) << "task has exists, start seq:" << start_seq;
      result.code = -3;
      result.message = GetFavoriteErrorMessage("favorite_busy_now");
      return true;
    }
  }
  if (reload)
    return false;
  // Read after the other checks, so a reload or an earlier refusal neither uses up a scripted
  // second nor moves the shared time.
  const int64_t now = RuleSeconds();
  const int64_t last = g_last_request_time.load();
  // Works on whole seconds. After a request at 100, another at 100 is refused and one at 101
  // passes, so two requests a fraction of a second apart pass when the second changes between
  // them. With "100,100,101" scripted and the shared time at 0, the three asks pass, are refused
  // and pass. A refused ask does not store its time.
  if (now >= last + 1) {
    g_last_request_time.store(now);
    return false;
  }
  KLOG(4) << "request too frequently, skip. last:" << last;
  result.code = -3;
  result.message = GetFavoriteErrorMessage("favorite_busy_now");
  return true;
}

int64_t FavoriteBizServiceImpl::RuleSeconds() {
  if (rule_seconds_.empty())
    return util::time::GetTimestamp();
  const int64_t seconds = rule_seconds_.front();
  rule_seconds_.pop_front();
  KLOG(6) << "the list rule reads the scripted second " << seconds;
  return seconds;
}

// Starts the list of `type` from the top. Unlike `ClearAllAsyncTaskAndCache` it leaves
// `query_tasks_` alone, so the page handlers can call it while they hold a reference to their
// task. `list_state_` is left to the caller.
void FavoriteBizServiceImpl::ClearMemoryCache(int32_t type) {
  KLOG(6) << "clear local cache, current type:" << type;
  current_type_ = type;
  next_start_seq_ = 0;
  cache_manager_.ClearMemoryCache();
}

void FavoriteBizServiceImpl::QueryFavoriteListFromDatabase(
    const QueryOption& option,
    const FetchListCallback& callback) {
  // With the cache off no database page comes, so `db_done` stays false and the task remains in
  // the map after its server page, until the next request or a clear removes it. Its `cgi_done`
  // keeps it from being taken for a busy one.
  if (!enable_db_cache_) {
    KLOG(6) << "database cache disabled";
    return;
  }
  KLOG(6) << "query favorite list from db, type:" << option.type
          << ", reload:" << (option.reload ? 1 : 0)
          << ", start seq:" << option.start_seq << ", limit:" << option.limit;
  FavoriteListReqInfo request;
  request.type = option.type;
  request.seq_id = static_cast<uint64_t>(option.start_seq);
  request.limit = option.limit;
  std::weak_ptr<FavoriteBizServiceImpl> weak = weak_from_this();
  FavoriteDatabaseManager::GetInstance()->QueryFavoriteList(
      request, [weak, option, callback](bool success, Variant& rows) {
        if (auto self = weak.lock())
          self->OnDatabasePage(option, callback, success, rows);
      });
}

void FavoriteBizServiceImpl::QueryFavoriteListFromCGI(
    const QueryOption& option,
    const FetchListCallback& callback) {
  std::weak_ptr<FavoriteBizServiceImpl> weak = weak_from_this();
  FavoriteCGIManager::GetInstance()->GetFavoriteList(
      {option.type, option.start_seq, option.limit},
      [weak, option, callback](bool success, const BaseCgiResult* reply) {
        if (auto self = weak.lock())
          self->OnServerPage(option, callback, success,
                             *static_cast<const CGIFavoriteListResult*>(reply));
      });
}

// Handles the local half of a task. A failed or malformed page tells the caller nothing, since the
// server half reports the outcome.
void FavoriteBizServiceImpl::OnDatabasePage(const QueryOption& option,
                                            const FetchListCallback& callback,
                                            bool success,
                                            Variant& rows) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "database page");
  auto it = query_tasks_.find(option.task_id);
  if (it == query_tasks_.end()) {
    KLOG(6) << "query favorite list from db has canceled, task_id:"
            << option.task_id;
    return;
  }
  KLOG(6) << "query favorites from db " << Outcome(success);
  const bool usable = success && rows.IsArray();
  FavoriteListTask& task = it->second;
  // Set for a failed page too: it says the database has answered, which lets the server half
  // finish the task.
  task.db_done = true;
  task.db_result = PartResult(usable);
  bool tell = false;
  if (usable) {
    // On a reload the local page replaces the old list while the server is still pending. Once the
    // server has answered, its page may already be in the cache, and clearing would wipe it.
    if (option.reload && !task.cgi_done)
      ClearMemoryCache(option.type);
    task.db_result.Set("data", ReadFavoriteListFromDBResult(rows));
    std::vector<std::string> ids;
    std::set<int64_t> seqs;
    if (FindRemoveItems(option.task_id, ids, seqs))
      DeleteFavoritesFromDatabase(ids);
    // After an applied server page the local rows are older news: they serve to find obsolete rows
    // and do not enter the memory cache. If the server is pending or has failed, the local page is
    // shown. `IsMap` is false until the server half has been filled in.
    const bool server_applied =
        task.cgi_result.IsMap() && task.cgi_result.GetBoolean("success");
    if (!server_applied) {
      KLOG(6) << "query db finish update favorite list to memory cache, "
                 "task_id:"
              << option.task_id;
      UpdateFavoritesToMemoryCache(true, task, {});
      tell = true;
    }
  } else {
    KLOG(6) << "query db data empty, task_id:" << option.task_id;
  }
  // `task` refers into this map entry, so it must not be used from here on.
  if (task.cgi_done)
    query_tasks_.erase(it);
  // The caller is told last. Its callback may request the next page, which clears `query_tasks_`
  // and would leave `it` and `task` dangling if they were still needed.
  if (tell) {
    FetchFavoriteListResult result;
    result.from_db = true;
    callback(true, result);
  }
}

void FavoriteBizServiceImpl::OnServerPage(const QueryOption& option,
                                          const FetchListCallback& callback,
                                          bool success,
                                          const CGIFavoriteListResult& reply) {
  CHECK_ON_LOOPER(kFavoriteBizServiceLooper, "server page");
  auto it = query_tasks_.find(option.task_id);
  if (it == query_tasks_.end()) {
    KLOG(6) << "task for query favorite list is canceled, task_id:"
            << option.task_id;
    return;
  }
  FavoriteListTask& task = it->second;
  // Set before `FindRemoveItems`, which gives up unless both halves are marked done; the same goes
  // for the "data" stored below.
  task.cgi_done = true;
  task.cgi_result = PartResult(success);
  FetchFavoriteListResult result;
  FillFavoriteResult(reply, result);
  if (success) {
    // Only a page that is applied replaces what the list showed: a failed
    // reload keeps the local page on screen.
    if (option.reload)
      ClearMemoryCache(option.type);
    task.cgi_result.Set("data",
                        ReadFavoriteListFromCGIResult(reply.favorite_list));
    std::vector<std::string> ids;
    std::set<int64_t> seqs;
    if (FindRemoveItems(option.task_id, ids, seqs))
      DeleteFavoritesFromDatabase(ids);
    // Deletes are issued before this upsert because they go by favorite id. Say "a" is stored with
    // seq 70 and the server now sends it with seq 95: 70 counts as obsolete and "a" is deleted,
    // then written back with 95. The other way round the fresh row would be the one deleted.
    AddFavoritesToDatabase(reply.favorite_list);
    // `seqs` lets the cache drop items shown from the local page that the server no longer has. It
    // is empty when the database has not answered yet.
    UpdateFavoritesToMemoryCache(false, task, seqs);
  }
  // Otherwise the task stays, so that a later database page can still be compared with this server
  // page.
  if (task.db_done) {
    query_tasks_.erase(it);
    KLOG(6) << "task for query favorite list is finished, task_id:"
            << option.task_id;
  }
  // Runs for failures as well, and last: `task` may be gone by now, and the callback may start
  // another request.
  callback(success, result);
}

// Finds local rows the server no longer has. Both page handlers call it, and the one whose page
// comes second gets a result; until both halves succeeded it returns false and leaves `ids` and
// `seqs` untouched.
bool FavoriteBizServiceImpl::FindRemoveItems(uint64_t task_id,
                                             std::vector<std::string>& ids,
                                             std::set<int64_t>& seqs) {
  auto it = query_tasks_.find(task_id);
  if (it == query_tasks_.end())
    return false;
  const FavoriteListTask& task = it->second;
  if (!task.cgi_done || !task.db_done) {
    KLOG(6) << "task for query favorite list is not finished, task_id:"
            << task_id;
    return false;
  }
  if (!task.cgi_result.IsMap() || !task.db_result.IsMap()) {
    KLOG(1) << "task for query favorite result is not valid, task_id:"
            << task_id;
    return false;
  }
  const bool cgi_ok = task.cgi_result.GetBoolean("success");
  const bool db_ok = task.db_result.GetBoolean("success");
  if (!cgi_ok || !db_ok) {
    KLOG(6) << "task for query favorite result is not success, task_id:"
            << task_id << ", cgi: " << (cgi_ok ? 1 : 0)
            << ", db: " << (db_ok ? 1 : 0);
    return false;
  }
  if (!task.cgi_result.Has("data") || !task.db_result.Has("data")) {
    KLOG(1) << "task for query favorite result is not contains data, task_id:"
            << task_id;
    return false;
  }
  const VariantArray& server = ArrayOf(task.cgi_result.Get("data"));
  const VariantArray& local = ArrayOf(task.db_result.Get("data"));
  // The lowest seq this server page can speak for. A full page ends at its last item, and older
  // local rows may be on the next page; a short page is the end of the list, so the boundary drops
  // to 0. The `empty` test also guards `back()` when the limit is 0 and nothing came.
  const int64_t boundary =
      static_cast<int64_t>(server.size()) <
                  static_cast<int64_t>(task.option.limit) ||
              server.empty()
          ? 0
          : server.back().GetInteger("seq_id");
  std::set<int64_t> server_seqs;
  for (const Variant& item : server)
    server_seqs.insert(item.GetInteger("seq_id"));
  for (const Variant& item : local) {
    const int64_t seq = item.GetInteger("seq_id");
    // With limit 3, server seqs 90, 80, 70 and local seqs 90, 85, 60, the boundary is 70: 90 is
    // known, 85 is obsolete and 60 is left for a later page. Had the server sent just 90 and 80,
    // the boundary would be 0 and 60 would be obsolete too.
    if (seq < boundary || server_seqs.count(seq))
      continue;
    KLOG(6) << "find obsolete item, db_seq_id:" << seq;
    ids.push_back(item.GetString("favorite_id"));
    seqs.insert(seq);
  }
  return !ids.empty();
}

// Merges one half of a task into the cached list and moves the paging position. On a reload, clear
// the cache before this call, because clearing afterwards would reset the position set here.
void FavoriteBizServiceImpl::UpdateFavoritesToMemoryCache(
    bool from_db,
    const FavoriteListTask& task,
    const std::set<int64_t>& remove_seqs) {
  const Variant& part = from_db ? task.db_result : task.cgi_result;
  const VariantArray& items = ArrayOf(part.Get("data"));
  const int64_t count = static_cast<int64_t>(items.size());
  // A full page hands on its last seq as the next start: with limit 3, seqs 90, 80, 70 give 70. A
  // short page gives 0. The `count > 0` test keeps `back()` off an empty array when the limit is
  // 0.
  const int64_t last_seq = count >= task.option.limit && count > 0
                               ? items.back().GetInteger("seq_id")
                               : 0;
  cache_manager_.UpdateMemoryCache(items, remove_seqs);
  // 3 means the end was reached and further paging is refused, 2 that more may follow; 1 was set
  // when the request began. A short local page says nothing about how much the server holds, so it
  // does not touch the state.
  if (!from_db)
    list_state_ = count < task.option.limit ? 3 : 2;
  // Set by the local page too, so paging has a position if the server page fails; a server page
  // applied afterwards overwrites it.
  next_start_seq_ = last_seq;
  KLOG(6) << "update favorite list, result:" << count
          << ", total:" << cache_manager_.GetFavoriteCount()
          << ", last seq:" << next_start_seq_;
}

}  // namespace kevda
