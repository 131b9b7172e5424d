#include "kevda/services/server_push/server_push_service_impl.h"

#include <algorithm>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/server_push/pb/directed.pb.h"
#include "kevda/util/report_util.h"

namespace kevda::server_push {

namespace {

constexpr char kDirectedKey[] = "directed";
constexpr char kPushReportEvent[] = "kevda_directed_push";

template <typename Delegate>
const char* KindName();
template <>
const char* KindName<RawDataPushDelegate>() {
  return "RawDataPushDelegate";
}
template <>
const char* KindName<JsonDataPushDelegate>() {
  return "JsonDataPushDelegate";
}

template <typename Delegate, typename OtherDelegate>
int32_t AddDelegate(
    std::map<uint32_t, std::vector<Delegate*>>& own,
    const std::map<uint32_t, std::vector<OtherDelegate*>>& other,
    uint32_t type,
    Delegate* delegate) {
  if (!delegate)
    return kPushSubscribeRefused;
  if (other.count(type)) {
    KLOG(1) << "type is subscribed as " << KindName<OtherDelegate>()
            << ", can not as " << KindName<Delegate>() << ", type: " << type;
    return kPushSubscribeRefused;
  }
  std::vector<Delegate*>& list = own[type];
  if (std::find(list.begin(), list.end(), delegate) != list.end()) {
    KLOG(1) << "duplication add delegate";
    return kPushSubscribeNoChange;
  }
  list.push_back(delegate);
  return kPushSubscribeOk;
}

template <typename Delegate>
int32_t RemoveDelegate(std::map<uint32_t, std::vector<Delegate*>>& own,
                       uint32_t type,
                       Delegate* delegate) {
  if (!delegate)
    return kPushSubscribeRefused;
  auto entry = own.find(type);
  if (entry == own.end())
    return kPushSubscribeNoChange;
  std::vector<Delegate*>& list = entry->second;
  auto it = std::find(list.begin(), list.end(), delegate);
  if (it == list.end())
    return kPushSubscribeNoChange;
  list.erase(it);  // the entry stays and keeps the type for this kind
  return kPushSubscribeOk;
}

template <typename Delegate>
int32_t RemoveDelegateEverywhere(
    std::map<uint32_t, std::vector<Delegate*>>& own,
    Delegate* delegate) {
  for (auto& [type, list] : own)
    RemoveDelegate(own, type, delegate);
  return kPushSubscribeOk;
}

// Calls the delegates of a list in order. A delegate may subscribe or
// unsubscribe from inside its call: the walk goes over a copy, and a delegate
// that left the live list before its turn (and may be gone) is skipped.
template <typename Delegate, typename Content>
void Deliver(const std::vector<Delegate*>& live,
             uint32_t type,
             const Content& content) {
  const std::vector<Delegate*> snapshot = live;
  for (Delegate* delegate : snapshot) {
    if (std::find(live.begin(), live.end(), delegate) == live.end())
      continue;
    delegate->OnPushResult(type, content);
  }
}

}  // namespace

void RegisterServerPushServices() {
  RegisterService<ServerPushService, ServerPushServiceImpl>();
}

ServerPushServiceImpl::ServerPushServiceImpl() {
  if (auto subscribe = GetRuntimeHooks().subscribe_long_connection_pushes)
    subscribed_ = subscribe({kDirectedKey}, this);
  if (!subscribed_) {
    KLOG(4) << "no long connection, directed pushes will not arrive";
  }
}

ServerPushServiceImpl::~ServerPushServiceImpl() {
  if (subscribed_) {
    if (auto unsubscribe = GetRuntimeHooks().unsubscribe_long_connection_pushes)
      unsubscribe(this);
  }
}

void ServerPushServiceImpl::OnInit() {}

void ServerPushServiceImpl::OnUnInit() {}

int32_t ServerPushServiceImpl::Subscribe(uint32_t type,
                                         RawDataPushDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "Subscribe");
  return AddDelegate(raw_delegates_, json_delegates_, type, delegate);
}

int32_t ServerPushServiceImpl::Subscribe(uint32_t type,
                                         JsonDataPushDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "Subscribe");
  return AddDelegate(json_delegates_, raw_delegates_, type, delegate);
}

int32_t ServerPushServiceImpl::Unsubscribe(uint32_t type,
                                           RawDataPushDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "Unsubscribe");
  return RemoveDelegate(raw_delegates_, type, delegate);
}

int32_t ServerPushServiceImpl::Unsubscribe(uint32_t type,
                                           JsonDataPushDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "Unsubscribe");
  return RemoveDelegate(json_delegates_, type, delegate);
}

int32_t ServerPushServiceImpl::UnsubscribeAll(RawDataPushDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "UnsubscribeAll");
  return RemoveDelegateEverywhere(raw_delegates_, delegate);
}

int32_t ServerPushServiceImpl::UnsubscribeAll(JsonDataPushDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "UnsubscribeAll");
  return RemoveDelegateEverywhere(json_delegates_, delegate);
}

bool ServerPushServiceImpl::OnLongConnectionPush(const std::string& /*key*/,
                                                 const std::string& body) {
  if (base::IsInMainThread()) {
    HandlePush(body);
    return true;
  }
  // The delegate tables belong to the main looper; never walk them here.
  auto main = base::threading::LooperThread::MainLooper();
  std::weak_ptr<ServerPushServiceImpl> weak = weak_from_this();
  if (!main || weak.expired()) {
    KLOG(3) << "directed push dropped: no main looper";
    return true;
  }
  main->PostTask(FROM_HERE, [weak, body] {
    if (auto self = weak.lock())
      self->HandlePush(body);
  });
  return true;
}

void ServerPushServiceImpl::HandlePush(const std::string& body) {
  vrpc::tavelin_conn::push::DirectedPush push;
  const bool decoded = push.ParseFromString(body);
  const uint32_t type = decoded ? push.type() : 0;
  // Every push counts, decodable or not; one that is not counts as type 0.
  utils::ReportQualityEvent(kPushReportEvent,
                            {{"MV501", std::to_string(type)}});
  if (!decoded) {
    // A half-decoded push must not reach a delegate as if it were whole.
    KLOG(3) << "directed push dropped: body does not decode, size = "
            << body.size();
    return;
  }
  // The content is user data: only its size goes to the log.
  const std::string& content = push.content();
  KLOG(6) << "type = " << type << " content size = " << content.size();

  if (auto json = json_delegates_.find(type); json != json_delegates_.end()) {
    base::json::JsonValue value;
    int result = value.ParseFromJson(content.data(), content.size(), 2, true);
    if (result != base::json::kJsonParseOk) {
      KLOG(1) << "parse json error: " << result << ", type = " << type
              << ", size = " << content.size();
      return;
    }
    Deliver(json->second, type, value);
  } else if (auto raw = raw_delegates_.find(type);
             raw != raw_delegates_.end()) {
    Deliver(raw->second, type, content);
  } else {
    KLOG(6) << "no delegate for type: " << type;
  }
}

}  // namespace kevda::server_push
