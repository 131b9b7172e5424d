/*
 * Keeps one JSON text per signed-in user with the last pin change or the server's answer to it,
 * and sends changes over HTTP. A new change and a resend both go through SyncSkillsPinInfo, which
 * caches the body, sends it, and on the reply either stores the server's data or marks the cached
 * text with need_sync. SyncPinIfNeed later looks for that mark, either when called directly or
 * after the network returns. Login and logout open and close the store, and without a store
 * requests are still sent but nothing is cached. Asynchronous work holds the service weakly.
 */
#include "kevda/services/chat_input_quick_bar/chat_input_quick_bar_biz_service_impl.h"

#include <cassert>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/util/domain/static_domains.h"
#include "util/applifecycle/app_lifecycle.h"

#define QB_LOG(level) KLOG(level) << "[chat_inpu_quick_bar][svr] "

namespace kevda {

void RegisterChatInputQuickBarServices() {
  RegisterService<ChatInputQuickBarBizService,
                  chat_input_quick_bar::ChatInputQuickBarBizServiceImpl>();
}

namespace chat_input_quick_bar {

namespace {

using base::json::JsonValue;

constexpr char kPinFile[] = "skills_pin_info_zkv_file";
constexpr char kPinKey[] = "skills_pin_info";
// Member added to the cached JSON itself. It is absent from a newly sent change, true after a
// failed reply and false once the change has been resent or found out of date.
constexpr char kNeedSync[] = "need_sync";
constexpr char kOperationPath[] = "api/agent/skill/operation";
constexpr uint32_t kQuickBarPushType = 13;
constexpr int kStoreWriteOption = 5;

// Lives on kevda's main looper.
const base::threading::LooperChecker kChatInputQuickBarBizServiceLooper(
    "ChatInputQuickBarBizService");

// ParseFromJson returns 0 on success. The object check matters because callers go on to use member
// names: a text such as [1,2] parses but is refused here.
bool ParseObject(const std::string& text, JsonValue& out) {
  return out.ParseFromJson(text, text.size()) == 0 && out.IsObject();
}

}  // namespace

// Opens the store at once and does not wait for OnLoginSucceeded, so a user who is already signed
// in has a cache from the start.
ChatInputQuickBarBizServiceImpl::ChatInputQuickBarBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()), zkv_(kPinFile) {
  QB_LOG(6) << "construct";
  InitCurrentUserZKV();
}

ChatInputQuickBarBizServiceImpl::~ChatInputQuickBarBizServiceImpl() {
  QB_LOG(6) << "destruct";
  // Waits out a connectivity call that runs on the adapter's thread.
  if (network_listening_)
    util::networkinfo::RemoveNetworkListener(this);
  zkv_.Close();
  push_listeners_.clear();
  // While the destructor runs, weak pointers to this object no longer lock, so a late reply
  // returns before it touches any member.
  request_scope_.reset();
}

void ChatInputQuickBarBizServiceImpl::OnInit() {
  QB_LOG(6) << "init";
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kQuickBarPushType, this);
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
  // A change that failed for want of a network is resent when it returns.
  network_listening_ = util::networkinfo::AddNetworkListener(this);
}

void ChatInputQuickBarBizServiceImpl::OnUnInit() {
  QB_LOG(6) << "uninit";
  if (network_listening_)
    util::networkinfo::RemoveNetworkListener(this);
  // Cleared so that the destructor does not remove the listener a second time.
  network_listening_ = false;
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kQuickBarPushType, this);
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
}

void ChatInputQuickBarBizServiceImpl::SetEnablePinCache(bool enable) {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper, "SetEnablePinCache");
  QB_LOG(6) << "set enable_pin_cache " << (enable ? "1" : "0");
  // Only the flag changes: cached text stays, and turning the cache on does not start a resend by
  // itself.
  enable_pin_cache_ = enable;
}

// The JSON built here is both the request body and the cached text, so its member names must match
// those read in ParseFromJson. Skill "a" pinned at index 0 with sequence id 7 gives
// {"operationList":[{"skillId":"a","pinned":true,"pinnedIndex":0}],"sequenceId":7}.
void ChatInputQuickBarBizServiceImpl::AsyncPinOperationRequest(
    QuickBarPinOperationListData data,
    PinOperationCallback done) {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper,
                  "AsyncPinOperationRequest");
  JsonValue list(base::json::kJsonArray);
  for (const QuickBarPinOperationData& op : data.operationList) {
    JsonValue item(base::json::kJsonObject);
    item.SetJsonObject("skillId", op.skillId);
    item.SetJsonObject("pinned", op.pinned);
    // int64_t is long on some platforms and long long on others; the cast gives SetJsonObject the
    // same argument type on both.
    item.SetJsonObject("pinnedIndex", static_cast<long long>(op.pinnedIndex));
    list.AddaJsonObject(std::move(item));
  }
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("operationList", std::move(list));
  body.SetJsonObject("sequenceId", static_cast<long long>(data.sequenceId));
  SyncSkillsPinInfo(body.ToStyledString(), std::move(done));
}

void ChatInputQuickBarBizServiceImpl::SyncSkillsPinInfo(
    const std::string& body,
    PinOperationCallback done) {
  // Saved before sending, so that GetCachePinInfo shows the change while the request is under way
  // and a failed reply finds a text to mark.
  SaveSkillsPinInfo(body);
  const std::string url = MakeCgiCommonUrlPath(kOperationPath);
  QB_LOG(6) << "AsyncPinOperationRequest Cgi url: " << url
            << ", req_body: " << body;
  // The reply belongs to the user who sent the change: after an account
  // switch it must not land in the next user's file.
  const std::string store_path = zkv_.path();
  std::weak_ptr<ChatInputQuickBarBizServiceImpl> weak = weak_from_this();
  request_scope_->SendRequest(
      MakeCgiHttpRequest(url, body).Build(),
      [weak, store_path,
       done = std::move(done)](const cgi::HttpResponse& reply) {
        // The pending request does not keep the service alive. If the service is gone by now,
        // `done` is not called either.
        std::shared_ptr<ChatInputQuickBarBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper,
                        "pin operation reply");
        ChatInputQuickBarPinOperationResult result;
        result.code = static_cast<int32_t>(reply.code);
        result.success = result.code == 200;
        result.message = reply.message;
        result.data = reply.data;
        QB_LOG(6) << "AsyncPinOperationRequest request success:"
                  << (result.success ? "1" : "0") << " code:" << result.code
                  << " err_message:" << result.message;
        if (self->zkv_.path() == store_path) {
          // Success replaces the cached text with the server's data; failure keeps what is cached
          // and sets need_sync for a later SyncPinIfNeed.
          if (result.success)
            self->SaveSkillsPinInfo(reply.data.ToStyledString());
          else
            self->UpdateSkillsPinInfoSyncState(true);
        } else {
          QB_LOG(4) << "store changed since the request, reply not cached";
        }
        // Runs after the cache update, so a callback that reads or changes the cache works on the
        // new state. It also runs when the reply was not cached.
        if (done)
          done(result);
      },
      nullptr);
}

void ChatInputQuickBarBizServiceImpl::SyncPinIfNeed(int64_t seq_id) {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper, "SyncPinIfNeed");
  QB_LOG(6) << "SyncPinIfNeed: seq_id=" << seq_id;
  if (!enable_pin_cache_) {
    QB_LOG(6) << "enable_pin_cahce is false,SyncPinIfNeed fail";
    return;
  }
  const std::string text = CachedText();
  if (text.empty())
    return;
  JsonValue cached;
  if (!ParseObject(text, cached)) {
    QB_LOG(1) << "parse json error";
    return;
  }
  if (!cached.Contain(kNeedSync)) {
    QB_LOG(6) << "no contain need_sync";
    return;
  }
  if (!cached[kNeedSync].AsBoolean()) {
    QB_LOG(6) << "no need_sync";
    return;
  }
  // With 7 cached, a seq_id of 9 means the server side has moved on and nothing is sent; a seq_id
  // of 7 or lower lets the resend go ahead.
  if (cached["sequenceId"].AsInteger() < seq_id) {
    QB_LOG(6) << "cur pin info is out date";
    // Only the mark is cleared; the cached list stays readable through GetCachePinInfo.
    UpdateSkillsPinInfoSyncState(false);
    return;
  }
  std::weak_ptr<ChatInputQuickBarBizServiceImpl> weak = weak_from_this();
  // The cached text is sent as it stands, need_sync included, and saved again unchanged. The
  // change thus stays marked as pending until a reply arrives.
  SyncSkillsPinInfo(
      text, [weak](const ChatInputQuickBarPinOperationResult result) {
        std::shared_ptr<ChatInputQuickBarBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        // SyncSkillsPinInfo has handled the mark for a failed reply before this callback runs, so
        // there is nothing to undo and a later call can try again.
        if (!result.success) {
          QB_LOG(6) << "sync failed";
          return;
        }
        self->UpdateSkillsPinInfoSyncState(false);
        // A listener may add or remove listeners from its call (a type model
        // released inside it): walk a copy and skip the ones removed meanwhile.
        const std::vector<ChatInputQuickBarPushBizListener*> snapshot(
            self->push_listeners_.begin(), self->push_listeners_.end());
        for (ChatInputQuickBarPushBizListener* listener : snapshot) {
          if (self->push_listeners_.count(listener))
            listener->SyncPinInfoSuccessCallback();
        }
      });
}

// A disabled cache, a closed store and an empty cache all give the default value: no operations
// and sequence id 0. The reason appears only in the log.
QuickBarPinOperationListData
ChatInputQuickBarBizServiceImpl::GetCachePinInfo() {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper, "GetCachePinInfo");
  QuickBarPinOperationListData out;
  if (!enable_pin_cache_) {
    QB_LOG(1) << "enable_pin_cache_ is false,GetCachePinInfo fail";
    return out;
  }
  if (!zkv_.get()) {
    QB_LOG(1) << "zkv uninit";
    return out;
  }
  const std::string text = CachedText();
  if (text.empty()) {
    QB_LOG(6) << "skills_pin_str empty";
    return out;
  }
  ParseFromJson(text, out);
  return out;
}

void ChatInputQuickBarBizServiceImpl::AddChatInputQuickBarPushBizListener(
    ChatInputQuickBarPushBizListener* listener) {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper,
                  "AddChatInputQuickBarPushBizListener");
  QB_LOG(6);
  // Null is dropped here because the notifying loops call through the stored pointers without a
  // check.
  if (listener)
    push_listeners_.insert(listener);
}

void ChatInputQuickBarBizServiceImpl::RemoveChatInputQuickBarPushBizListener(
    ChatInputQuickBarPushBizListener* listener) {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper,
                  "RemoveChatInputQuickBarPushBizListener");
  QB_LOG(6);
  push_listeners_.erase(listener);
}

void ChatInputQuickBarBizServiceImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  if (!info || !info->IsConnected())
    return;
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  std::weak_ptr<ChatInputQuickBarBizServiceImpl> weak = weak_from_this();
  // This call may come on the network adapter's thread, while the cache and listeners belong to
  // the main looper, so the work is posted there. The weak pointer is locked only when the task
  // runs, in case the service has gone meanwhile.
  main->PostTask(FROM_HERE, [weak] {
    if (std::shared_ptr<ChatInputQuickBarBizServiceImpl> self = weak.lock())
      self->OnNetworkConnected();
  });
}

// A connection gained in the background is not remembered: the change stays pending until another
// connectivity event or a direct SyncPinIfNeed call.
void ChatInputQuickBarBizServiceImpl::OnNetworkConnected() {
  if (util::applifecycle::GetCurrentAppLifecycleState() ==
      util::applifecycle::kAppLifecycleBackground) {
    QB_LOG(6) << "network connected on background, ignore";
    return;
  }
  // Zero as the lower bound lets through any pending change whose sequence id is not negative.
  SyncPinIfNeed(0);
}

// A push only notifies: it neither changes the cached pin state nor starts a resend. With no
// listeners it is dropped before the content is parsed.
void ChatInputQuickBarBizServiceImpl::OnPushResult(uint32_t type,
                                                   const std::string& content) {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper, "OnPushResult");
  if (type != kQuickBarPushType) {
    QB_LOG(6) << "chat input quick bar push type:" << type;
    return;
  }
  if (push_listeners_.empty()) {
    QB_LOG(6) << "chat input quick bar push no listeners";
    return;
  }
  JsonValue push;
  if (push.ParseFromJson(content, content.size()) != 0) {
    QB_LOG(6) << "chat input quick bar push data parse error";
    return;
  }
  // Without this check a malformed push could reach listeners with a sequence id the server never
  // sent.
  if (!push["sequenceId"].IsInteger()) {
    QB_LOG(6) << "chat input quick bar push data is error";
    return;
  }
  QuickBarPushMsgInfo info;
  info.sequenceId = push["sequenceId"].AsInteger();
  // The copy keeps the loop valid when a listener adds or removes others from its call. One added
  // during the loop does not get this push.
  const std::vector<ChatInputQuickBarPushBizListener*> snapshot(
      push_listeners_.begin(), push_listeners_.end());
  for (ChatInputQuickBarPushBizListener* listener : snapshot) {
    if (push_listeners_.count(listener))
      listener->ReceiveQuickBarPushMsg(info);
  }
}

void ChatInputQuickBarBizServiceImpl::OnLoginSucceeded(
    const AccountInfo& /*info*/) {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper, "OnLoginSucceeded");
  InitCurrentUserZKV();
}

void ChatInputQuickBarBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(kChatInputQuickBarBizServiceLooper, "OnLogout");
  UnInitCurrentUserZKV();
}

// Called from the constructor and again on login, so finding the store already open is a normal
// outcome. Failures are only logged; the service goes on without a cache.
void ChatInputQuickBarBizServiceImpl::InitCurrentUserZKV() {
  QB_LOG(6) << "init current user zkv";
  switch (zkv_.Open()) {
    case PerUserZkv::OpenResult::kAlreadyOpen:
      QB_LOG(6) << "already init zkv";
      break;
    case PerUserZkv::OpenResult::kNoUser:
      QB_LOG(1) << "zkv init failed, user_local_config_path is not available";
      break;
    case PerUserZkv::OpenResult::kFailed:
      QB_LOG(1) << "zkv open failed";
      break;
    case PerUserZkv::OpenResult::kOpened:
      break;
  }
}

void ChatInputQuickBarBizServiceImpl::UnInitCurrentUserZKV() {
  if (!zkv_.Close()) {
    QB_LOG(6) << "already uninit zkv";
  }
}

// With no open store the result is empty, which callers treat as nothing cached.
std::string ChatInputQuickBarBizServiceImpl::CachedText() const {
  base::zkv::ZKV* store = zkv_.get();
  return store ? store->GetString(kPinKey, "") : std::string();
}

void ChatInputQuickBarBizServiceImpl::SaveSkillsPinInfo(
    const std::string& text) {
  base::zkv::ZKV* store = zkv_.get();
  if (!store)
    return;
  JsonValue parsed;
  // The parse is only a guard that keeps unreadable text from overwriting the last good state. The
  // text is then stored as given, not rebuilt from the parsed value.
  if (parsed.ParseFromJson(text, text.size()) != 0) {
    QB_LOG(1) << "parse json error";
    return;
  }
  store->SetString(kPinKey, text, kStoreWriteOption);
}

// Changes one member and leaves the rest of the cached text's content alone: {"sequenceId":7}
// becomes {"sequenceId":7,"need_sync":true}. With no store, no text or text that is not an object,
// nothing is written.
void ChatInputQuickBarBizServiceImpl::UpdateSkillsPinInfoSyncState(
    bool need_sync) {
  QB_LOG(6) << "need_sync = " << (need_sync ? "1" : "0");
  base::zkv::ZKV* store = zkv_.get();
  if (!store) {
    QB_LOG(1) << "zkv uninit";
    return;
  }
  const std::string text = store->GetString(kPinKey, "");
  if (text.empty()) {
    QB_LOG(6) << "skills_pin_str empty";
    return;
  }
  JsonValue cached;
  if (!ParseObject(text, cached)) {
    QB_LOG(1) << "parse json error:" << text;
    return;
  }
  cached.SetJsonObject(kNeedSync, need_sync);
  store->SetString(kPinKey, cached.ToStyledString(), kStoreWriteOption);
}

// Text that does not parse leaves `out` untouched. When operationList is not an array, the
// sequence id is still filled in and the list keeps what the caller had in it.
void ChatInputQuickBarBizServiceImpl::ParseFromJson(
    const std::string& text,
    QuickBarPinOperationListData& out) {
  JsonValue parsed;
  if (parsed.ParseFromJson(text, text.size()) != 0) {
    QB_LOG(1) << "parse json error";
    return;
  }
  out.sequenceId = parsed["sequenceId"].AsInteger();
  const JsonValue& list = parsed["operationList"];
  if (!list.IsArray())
    return;
  std::vector<QuickBarPinOperationData> ops;
  for (size_t i = 0; i < list.Size(); ++i) {
    QuickBarPinOperationData op;
    op.skillId = list[i]["skillId"].AsString();
    op.pinnedIndex = list[i]["pinnedIndex"].AsInteger();
    op.pinned = list[i]["pinned"].AsBoolean();
    ops.push_back(std::move(op));
  }
  // The list is built aside and moved in whole, so it replaces earlier entries in `out` and does
  // not append to them.
  out.operationList = std::move(ops);
}

}  // namespace chat_input_quick_bar
}  // namespace kevda
