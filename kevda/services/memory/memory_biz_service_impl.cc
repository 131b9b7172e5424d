/*
 * Serves the user's memory list, search, deletion and configuration by sending requests through
 * MemoryCGIManager and turning the replies into result objects. It also keeps one cached
 * configuration, refreshed by sign-in, language changes, reconnections and pushes. Fetches, pushes
 * and sign-out reach the cache through NotifyMemoryConfigChange; updates and deletions edit it in
 * place and then call the same method to tell the observer. The state has no lock and belongs to
 * the main looper: requests and replies check the looper, while account, language and connection
 * events move themselves there first. A shared_ptr must own the object before OnInit runs, because
 * replies hold the service weakly.
 */
#include "kevda/services/memory/memory_biz_service_impl.h"

#include <cassert>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

void RegisterMemoryServices() {
  RegisterService<MemoryBizService, MemoryBizServiceImpl>();
}

namespace {

constexpr char kTag[] = "[MEMORY] ";
// The one connection state that triggers a refresh; other values are only logged.
constexpr int32_t kConnected = 1;

// Lives on kevda's main looper.
const base::threading::LooperChecker kMemoryBizServiceLooper(
    "MemoryBizService");

// Signed in means that the account service exists and currently holds account info; a missing
// service counts as signed out.
bool SignedIn() {
  AccountService* account = QueryAccountService();
  return account && account->GetAccountInfo().has_value();
}

// Compares the four configuration values and leaves out code and message, so a reply that differs
// only in its outcome text does not count as a change.
bool SameConfig(const GetMemoryConfigResult& a,
                const GetMemoryConfigResult& b) {
  return a.enable_memory == b.enable_memory &&
         a.is_limit_reached == b.is_limit_reached &&
         a.limit_reached_desc == b.limit_reached_desc &&
         a.jump_url == b.jump_url;
}

}  // namespace

std::optional<GetMemoryConfigResult> ReadMemoryConfigPush(
    const std::string& content,
    const GetMemoryConfigResult& cached) {
  base::json::JsonValue data;
  // A return of 0 means the text was parsed; anything else gives nullopt, which leaves the
  // caller's cache as it was.
  if (data.ParseFromJson(content, content.size()) != 0)
    return std::nullopt;
  // code and message keep their defaults, since a push is not the reply to a request.
  GetMemoryConfigResult config;
  config.enable_memory = data["enableMemory"].AsBoolean();
  config.is_limit_reached = data["isLimitReached"].AsBoolean();
  // The push carries no description.
  config.limit_reached_desc = cached.limit_reached_desc;
  config.jump_url = data["jumpUrl"].AsString();
  return config;
}

// No listener is added and no request sent here: weak_from_this() is still empty during
// construction, so the reply to a fetch would find no service and be dropped. OnInit does that
// work.
MemoryBizServiceImpl::MemoryBizServiceImpl() {
  KLOG(6) << kTag << "construct";
}

MemoryBizServiceImpl::~MemoryBizServiceImpl() {
  KLOG(6) << kTag << "destruct";
  // A service released without OnUnInit must not stay in the long
  // connection's listener list.
  StopFollowingConnection();
}

void MemoryBizServiceImpl::OnInit() {
  KLOG(6) << kTag << "OnInit";
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService()) {
    // The object has several bases, and its address differs with the base it is seen through.
    // Subscribing and unsubscribing both convert to the same base, so the pointers match.
    push->Subscribe(kMemoryConfigPushType,
                    static_cast<server_push::RawDataPushDelegate*>(this));
  }
  if (AccountService* account = QueryAccountService()) {
    account->AddAccountListener(this);
    // A user who signed in before this service was created causes no further login event, so the
    // first fetch has to start here.
    if (account->GetAccountInfo()) {
      KLOG(6) << kTag << "user login, load memory config";
      GetMemoryConfigFromCgi();
    }
  }
  if (LocalizationService* localization = QueryLocalizationService())
    localization->AddLocalizationChangeListener(this);
  // While the slot is empty there is no long connection to follow; the
  // other triggers still refresh the configuration.
  if (auto add = GetRuntimeHooks().add_long_connection_state_listener)
    following_connection_ = add(this);
}

// Undoes the registrations of OnInit. Each service is looked up again and may be gone by now, in
// which case there is nothing left to unregister from.
void MemoryBizServiceImpl::OnUnInit() {
  KLOG(6) << kTag << "OnUnInit";
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService()) {
    push->Unsubscribe(kMemoryConfigPushType,
                      static_cast<server_push::RawDataPushDelegate*>(this));
  }
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  if (LocalizationService* localization = QueryLocalizationService())
    localization->RemoveLocalizationChangeListener(this);
  StopFollowingConnection();
}

// Runs from both OnUnInit and the destructor. The flag is set only if the add hook accepted the
// listener and is cleared before the removal, so a second call returns at once.
void MemoryBizServiceImpl::StopFollowingConnection() {
  if (!following_connection_)
    return;
  following_connection_ = false;
  if (auto remove = GetRuntimeHooks().remove_long_connection_state_listener)
    remove(this);
}

void MemoryBizServiceImpl::RegisterMemoryConfigChangeNotify(
    ConfigChangeNotify notify) {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "RegisterMemoryConfigChangeNotify");
  KLOG(6) << kTag << "register memory config notify " << (notify ? "1" : "0");
  // Replaces the former observer, and an empty function removes it. The current configuration is
  // not replayed; a new observer that needs it asks GetMemoryConfigDirect.
  config_change_notify_ = std::move(notify);
}

void MemoryBizServiceImpl::GetMemoryList(int page_size,
                                         const std::string& last_update_id,
                                         ListCallback callback) {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "GetMemoryList");
  KLOG(6) << kTag << "get memory list, last_update_id:" << last_update_id
          << ", limit:" << page_size;
  CGIMemoryListRequest request;
  request.page_size = page_size;
  request.last_update_id = last_update_id;
  // The reply may arrive after the service is gone. Holding it weakly keeps the request from
  // prolonging its life; in that case the reply is dropped and the caller's callback never runs.
  std::weak_ptr<MemoryBizServiceImpl> weak = weak_from_this();
  MemoryCGIManager::GetInstance()->GetMemoryList(
      request, [weak, page_size, callback = std::move(callback)](
                   bool success, CGIMemoryListResult reply) {
        CHECK_ON_LOOPER(kMemoryBizServiceLooper, "list reply");
        if (!weak.lock())
          return;
        MemoryListResult result;
        // Done before success is looked at, so that a failed call still hands its code and message
        // to the callback.
        FillMemoryResult(reply, result);
        if (success) {
          // A full page is taken as a sign of more: 20 items for a page size of 20 give true, 19
          // give false, and a page size of 0 gives true even for an empty reply. The size must be
          // read before the list is moved out below.
          result.has_more =
              static_cast<int64_t>(reply.memory_list.size()) >= page_size;
          result.total_count = reply.count;
          result.memory_list = std::move(reply.memory_list);
        }
        // Called without a check for an empty function, unlike in GetMemoryConfig, so the caller
        // has to supply a callback.
        callback(success, result);
      });
}

void MemoryBizServiceImpl::DeleteMemory(
    int delete_op,
    const std::vector<std::string>& memory_ids,
    DeleteCallback callback) {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "DeleteMemory");
  KLOG(6) << kTag << "delete memory, op_type:" << delete_op
          << ", memory_id size:" << memory_ids.size();
  CGIDeleteMemoryRequest request;
  request.delete_op = delete_op;
  request.memory_id_list = memory_ids;
  std::weak_ptr<MemoryBizServiceImpl> weak = weak_from_this();
  MemoryCGIManager::GetInstance()->DeleteMemory(
      request, [weak, callback = std::move(callback)](
                   bool success, const MemoryBaseCgiResult* reply) {
        CHECK_ON_LOOPER(kMemoryBizServiceLooper, "delete reply");
        // The strong reference is kept until the lambda ends, because the cache is edited and the
        // observer called through it.
        std::shared_ptr<MemoryBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        DeleteMemoryResult result;
        FillMemoryResult(*reply, result);
        // A deletion frees room: the limit no longer holds.
        if (success && self->memory_config_.is_limit_reached) {
          self->memory_config_.is_limit_reached = false;
          // Forced, because the cache was edited in place: compared with itself it would look
          // unchanged and the observer would hear nothing. The observer is told before the
          // caller's callback runs.
          self->NotifyMemoryConfigChange(self->memory_config_, true);
        }
        callback(success, result);
      });
}

void MemoryBizServiceImpl::SearchMemory(const std::string& keyword,
                                        int page_size,
                                        const std::string& last_update_id,
                                        SearchCallback callback) {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "SearchMemory");
  // The keyword is the user's own text: release logs do not carry it.
  KLOG(6) << kTag << "search memory, page_size:" << page_size
          << ", last_update_id:" << last_update_id;
  KLOG(7) << kTag << "search memory, keyword:" << keyword
          << ", page_size:" << page_size
          << ", last_update_id:" << last_update_id;
  CGISearchMemoryRequest request;
  request.page_size = page_size;
  request.search_content = keyword;
  request.last_update_id = last_update_id;
  std::weak_ptr<MemoryBizServiceImpl> weak = weak_from_this();
  MemoryCGIManager::GetInstance()->SearchMemory(
      request, [weak, keyword, page_size, callback = std::move(callback)](
                   bool success, CGISearchMemoryResult reply) {
        CHECK_ON_LOOPER(kMemoryBizServiceLooper, "search reply");
        if (!weak.lock())
          return;
        SearchMemoryResult result;
        FillMemoryResult(reply, result);
        // The keyword comes from the request, not from the reply, so the caller can match a result
        // to its search even when the call failed.
        result.search_content = keyword;
        if (success) {
          result.has_more =
              static_cast<int64_t>(reply.memory_list.size()) >= page_size;
          // This line reads the list's size, so it has to stay ahead of the move.
          KLOG(6) << kTag << "search memory success, has_more:"
                  << (result.has_more ? "1" : "0")
                  << ", size:" << reply.memory_list.size();
          result.memory_list = std::move(reply.memory_list);
        }
        callback(success, result);
      });
}

void MemoryBizServiceImpl::GetMemoryConfig(ConfigCallback callback) {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "GetMemoryConfig");
  KLOG(6) << kTag << "get memory config";
  std::weak_ptr<MemoryBizServiceImpl> weak = weak_from_this();
  MemoryCGIManager::GetInstance()->GetMemoryConfig(
      CGIGetMemoryConfigRequest{},
      [weak, callback = std::move(callback)](bool success,
                                             const MemoryBaseCgiResult* reply) {
        CHECK_ON_LOOPER(kMemoryBizServiceLooper, "config reply");
        std::shared_ptr<MemoryBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        GetMemoryConfigResult result;
        FillMemoryResult(*reply, result);
        if (success) {
          // Only a successful reply is read as the full configuration type; a failed one is read
          // through its base alone.
          const auto& config =
              static_cast<const CGIGetMemoryConfigResult&>(*reply);
          result.enable_memory = config.enable_memory;
          result.is_limit_reached = config.is_limit_reached;
          result.limit_reached_desc = config.limit_reached_desc;
          result.jump_url = config.jump_url;
          // Not forced: a refresh that brings the same four values stays silent. The cache is
          // already up to date when the callback below runs.
          self->NotifyMemoryConfigChange(result, false);
        }
        // The service's own refreshes pass no callback and care only about the cache.
        if (callback)
          callback(success, result);
      });
}

void MemoryBizServiceImpl::UpdateMemoryConfig(bool enable,
                                              UpdateCallback callback) {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "UpdateMemoryConfig");
  CGIUpdateMemoryConfigRequest request;
  // The request states the switch as closed, the opposite of the parameter: enable true sends
  // false.
  request.close_memory_switch = !enable;
  std::weak_ptr<MemoryBizServiceImpl> weak = weak_from_this();
  MemoryCGIManager::GetInstance()->UpdateMemoryConfig(
      request, [weak, enable, callback = std::move(callback)](
                   bool success, const MemoryBaseCgiResult* reply) {
        CHECK_ON_LOOPER(kMemoryBizServiceLooper, "update reply");
        std::shared_ptr<MemoryBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        UpdateMemoryConfigResult result;
        FillMemoryResult(*reply, result);
        if (success) {
          KLOG(6) << kTag << "update memory config success, enable:"
                  << (enable ? "1" : "0");
          // The cache changes only after the server has agreed, so a failed update leaves the old
          // switch in place. The forced notice goes out even if the switch already had this value.
          self->memory_config_.enable_memory = enable;
          self->NotifyMemoryConfigChange(self->memory_config_, true);
        }
        callback(success, result);
      });
}

GetMemoryConfigResult MemoryBizServiceImpl::GetMemoryConfigDirect() {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "GetMemoryConfigDirect");
  // Answers from the cache without a request. Before the first fetch or push, and after sign-out,
  // these are the default values.
  return memory_config_;
}

// Stores a configuration and tells the observer. With force false, an equal configuration ends
// here and the cache keeps its earlier code and message. With force true the observer is told in
// any case, which callers need when they pass memory_config_ itself after editing it.
void MemoryBizServiceImpl::NotifyMemoryConfigChange(
    const GetMemoryConfigResult& config,
    bool force) {
  if (!force && SameConfig(config, memory_config_))
    return;
  KLOG(6) << kTag << "memory config changed";
  // The cache follows every fetch and push, observed or not:
  // GetMemoryConfigDirect must not answer stale values while nobody has
  // registered yet.
  if (&config != &memory_config_)
    memory_config_ = config;
  if (config_change_notify_)
    config_change_notify_(memory_config_);
}

void MemoryBizServiceImpl::GetMemoryConfigFromCgi() {
  KLOG(6) << kTag << "get memory config from cgi";
  GetMemoryConfig(nullptr);
}

void MemoryBizServiceImpl::OnPushResult(uint32_t type,
                                        const std::string& content) {
  CHECK_ON_LOOPER(kMemoryBizServiceLooper, "OnPushResult");
  // The content is the user's configuration: its text only in debug logs.
  KLOG(6) << kTag << "recv push,type:" << type << ",size:" << content.size();
  KLOG(7) << kTag << "recv push,type:" << type << ",data:" << content;
  // Checked before parsing, so that content of another type can never overwrite the configuration.
  if (type != kMemoryConfigPushType)
    return;
  std::optional<GetMemoryConfigResult> config =
      ReadMemoryConfigPush(content, memory_config_);
  if (!config) {
    KLOG(1) << kTag << "json parse failed! size:" << content.size();
    KLOG(7) << kTag << "json parse failed! data:" << content;
    return;
  }
  NotifyMemoryConfigChange(*config, false);
}

void MemoryBizServiceImpl::OnLongConnectionStateChanged(int32_t new_state,
                                                        int32_t last_state,
                                                        int32_t error) {
  // The long connection reports its state on its own thread.
  if (MovedToMainLooper(
          [new_state, last_state, error](MemoryBizServiceImpl& self) {
            self.OnLongConnectionStateChanged(new_state, last_state, error);
          }))
    return;
  KLOG(6) << kTag << "Signal state changed: " << new_state
          << ", last state: " << last_state << ", error: " << error;
  // Only a real transition into the connected state refreshes: 0 to 1 fetches, while 1 to 1 and -1
  // to 0 do not. Pushes may have been missed while disconnected, so the cache is fetched again.
  if (new_state == last_state || new_state != kConnected)
    return;
  KLOG(6) << kTag << "Signal connected, refresh memory config";
  if (SignedIn())
    GetMemoryConfigFromCgi();
}

bool MemoryBizServiceImpl::MovedToMainLooper(
    std::function<void(MemoryBizServiceImpl&)> task) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // Without a main looper there is nowhere to post, so the answer is false and the caller carries
  // on in its own thread.
  if (!main || main->IsCurrent())
    return false;
  // If the service is released before the task runs, the lock fails and the event is dropped.
  std::weak_ptr<MemoryBizServiceImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, task = std::move(task)] {
    if (std::shared_ptr<MemoryBizServiceImpl> self = weak.lock())
      task(*self);
  });
  return true;
}

void MemoryBizServiceImpl::OnLoginSucceeded(const AccountInfo& info) {
  // Account and language changes are told on the thread that made them;
  // the service's state belongs to the main looper.
  if (MovedToMainLooper(
          [info](MemoryBizServiceImpl& self) { self.OnLoginSucceeded(info); }))
    return;
  KLOG(6) << kTag << "user login";
  GetMemoryConfigFromCgi();
}

void MemoryBizServiceImpl::OnLogout() {
  if (MovedToMainLooper([](MemoryBizServiceImpl& self) { self.OnLogout(); }))
    return;
  KLOG(6) << kTag << "user logout";
  // The next account must not be shown this one's switch and limit.
  NotifyMemoryConfigChange(GetMemoryConfigResult{}, true);
}

void MemoryBizServiceImpl::OnLanguageChanged(const std::string& language_tag) {
  if (MovedToMainLooper([language_tag](MemoryBizServiceImpl& self) {
        self.OnLanguageChanged(language_tag);
      }))
    return;
  KLOG(6) << kTag << "on lang change: " << language_tag;
  // A language change only matters to the cache while someone is signed in; the description, for
  // one, is text supplied by the server.
  if (SignedIn()) {
    KLOG(6) << kTag << "user login, load memory config";
    GetMemoryConfigFromCgi();
  }
}

}  // namespace kevda
