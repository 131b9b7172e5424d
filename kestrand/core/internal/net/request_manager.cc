/*
 * Sends pulls one at a time. Each public request goes through Submit into the queue;
 * TriggerRequestTask takes the front one once local data is ready and nothing is in flight, and
 * SendPullRequestTask seals it and hands it to the network. The answer comes back through the
 * Proxy to OnSuccess or OnFail, and HandleRequestFinish then starts the next. mutex_ guards the
 * shared state, and whoever moves current_request_ out under it is the one who answers that
 * request. Listeners are called with the lock released, so they may submit again.
 */
#include "kestrand/core/internal/net/request_manager.h"

#include <exception>
#include <mutex>

#include "kestrand/core/internal/data/decoder.h"
#include "kestrand/core/internal/net/envelope.h"
#include "kestrand/core/internal/util/kestrand_log.h"

namespace kestrand {

// Forwards the network's and the data manager's calls while the manager
// lives; Destroy cuts it off first, so a late call ends in a log line.
class RequestManager::Proxy : public ILocalDataInitListener,
                              public INetworkCallback {
 public:
  explicit Proxy(RequestManager* owner) : owner_(owner) {}
  void Detach() { owner_.store(nullptr); }
  // Once the manager is owned by a shared pointer, each call holds it: a
  // listener it tells may release its last owner, and the manager must not
  // run on after it is gone.
  void Own(std::weak_ptr<RequestManager> self) {
    // Empty when no shared pointer owns the manager; the proxy then goes on using the plain
    // pointer.
    if (self.expired())
      return;
    std::lock_guard lock(self_mutex_);
    // The first owner stays, so the repeated calls from Init and the sender change nothing.
    if (!owned_) {
      self_ = std::move(self);
      owned_ = true;
    }
  }

  void OnLocalDataInitComplete(int32_t error_code) override {
    KS_INFO("Proxy::OnLocalDataInitComplete");
    Forward("OnLocalDataInitComplete", [&](RequestManager* owner) {
      owner->OnLocalDataInitComplete(error_code);
    });
  }
  void OnSuccess(std::string body, std::string key) override {
    KS_INFO("Proxy::OnSuccess");
    Forward("OnSuccess", [&](RequestManager* owner) {
      owner->OnSuccess(std::move(body), std::move(key));
    });
  }
  void OnFail(ErrorInfo error) override {
    KS_INFO("OnFail");
    Forward("OnFail",
            [&](RequestManager* owner) { owner->OnFail(std::move(error)); });
  }

 private:
  // Finds the manager, drops the call if it is gone or destroyed, and otherwise runs it. Once
  // owned, the plain pointer is no longer read: a manager that is gone shows as a failed lock(),
  // and one that was destroyed but is still held is stopped by the flag.
  template <typename Call>
  void Forward(const char* name, Call&& call) {
    // Declared outside the locked block so that the manager stays alive until the call has
    // returned.
    std::shared_ptr<RequestManager> keep;
    RequestManager* owner = nullptr;
    {
      // Released before the call: sending a pull from inside it calls Own, which takes this same
      // mutex, and a std::mutex locked twice by one thread would hang.
      std::lock_guard lock(self_mutex_);
      if (owned_) {
        keep = self_.lock();
        owner = keep.get();
      } else {
        owner = owner_.load();
      }
    }
    if (!owner) {
      KS_ERROR("owner_ is null in %s", name);
      return;
    }
    if (owner->is_destroyed_.load()) {
      KS_WARN("RequestManager owner has been destroyed");
      return;
    }
    // Exceptions end here and do not run into the network's or data manager's code that made the
    // call.
    try {
      call(owner);
    } catch (const std::exception& e) {
      KS_ERROR("Exception in Proxy::%s: %s", name, e.what());
    } catch (...) {
      KS_ERROR("Unknown exception in Proxy::%s", name);
    }
  }

  std::atomic<RequestManager*> owner_;
  std::mutex self_mutex_;
  std::weak_ptr<RequestManager> self_;
  // Tells "not owned yet" from "owner gone". An empty self_ alone could mean either, and in the
  // second case the plain pointer must not be used.
  bool owned_ = false;
};

namespace request_manager_internal {
namespace {

// A pull that cannot be sent because the build or the settings lack what
// signs and seals it is said once per process.
void LogNotConfiguredOnce() {
  static std::atomic<bool> said{false};
  // exchange returns the old value, so of several threads arriving together just one logs.
  if (!said.exchange(true))
    KS_ERROR("remote configuration is not configured: no pull is sent");
}

// `operation` names the step in both lines, so a throw that is not a
// standard exception still says which step it broke.
template <typename Call>
void Guarded(const char* operation, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    KS_ERROR("Exception in %s: %s", operation, e.what());
  } catch (...) {
    KS_ERROR("Unknown exception in %s", operation);
  }
}

// Destroy's lines name what failed and no more.
template <typename Call>
void GuardedQuiet(const char* what, Call&& call) {
  try {
    call();
  } catch (...) {
    KS_ERROR("%s", what);
  }
}

}  // namespace
}  // namespace request_manager_internal

// The proxy gets a plain pointer because weak_from_this is still empty during construction;
// ownership is passed on later, in Init.
RequestManager::RequestManager(std::shared_ptr<KestrandSetting> setting,
                               std::shared_ptr<DataManager> data_manager,
                               std::shared_ptr<INetwork> network,
                               std::shared_ptr<IRSA> rsa,
                               std::shared_ptr<IAES> aes)
    : proxy_(std::make_shared<Proxy>(this)),
      setting_(std::move(setting)),
      data_manager_(std::move(data_manager)),
      network_(std::move(network)),
      rsa_(std::move(rsa)),
      aes_(std::move(aes)) {}

// After Destroy proxy_ is null and the listener already removed, so nothing is left to do. Without
// it, the proxy must leave the data manager here, before its memory goes. Waiting requests are
// answered by Destroy, not by this destructor.
RequestManager::~RequestManager() {
  if (!proxy_)
    return;
  proxy_->Detach();
  // The data manager holds the proxy by plain pointer.
  if (data_manager_)
    data_manager_->RemoveLocalDataInitListener(proxy_.get());
}

void RequestManager::Init() {
  KS_INFO("RequestManager init");
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed in Init");
    return;
  }
  std::shared_ptr<DataManager> data_manager;
  std::shared_ptr<Proxy> proxy;
  {
    // The members are copied under the lock and used outside it, since Destroy may reset them at
    // any moment. The other methods follow the same pattern.
    std::shared_lock lock(mutex_);
    data_manager = data_manager_;
    proxy = proxy_;
  }
  if (!data_manager || !proxy) {
    KS_ERROR("RequestManager components are null in Init");
    return;
  }
  // Done before registering, so that a report arriving during registration already holds the
  // manager.
  proxy->Own(weak_from_this());
  request_manager_internal::Guarded(
      "Init", [&] { data_manager->AddLocalDataInitListener(proxy.get()); });
}

// The lambda takes the arguments by reference and moves from them. That works because Submit runs
// it at most once and before it returns; the two methods below rely on this too.
void RequestManager::RequestFullRemoteData(
    int32_t tag,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestFullResultListener> listener) {
  KS_INFO("Request full");
  Submit("RequestFullRemoteData",
         [&](const KestrandSetting& setting, DataManager* data_manager) {
           return CreateFullRequest(setting, tag, std::move(custom_properties),
                                    std::move(listener), data_manager);
         });
}

void RequestManager::RequestBatchRemoteData(
    const std::vector<int64_t>& group_ids,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestBatchResultListener> listener) {
  KS_INFO("Request batch");
  Submit("RequestBatchRemoteData", [&](const KestrandSetting& setting,
                                       DataManager* data_manager) {
    return CreateBatchRequest(setting, group_ids, std::move(custom_properties),
                              std::move(listener), data_manager);
  });
}

void RequestManager::RequestRemoteDataByKeys(
    const std::vector<std::string>& keys,
    std::map<std::string, std::string> custom_properties,
    std::weak_ptr<IRequestSingleResultListener> listener) {
  KS_INFO("Request single");
  Submit("RequestRemoteDataByKeys", [&](const KestrandSetting& setting,
                                        DataManager* data_manager) {
    return CreateRequestByKeys(setting, keys, std::move(custom_properties),
                               std::move(listener), data_manager);
  });
}

// Shared path of the three public requests: create, queue, try to send. The request is built and
// signed now, not when its turn comes, so it keeps the user and environment of this moment. When
// the manager is destroyed or its parts are missing, no request is made and only a log line is
// left.
void RequestManager::Submit(
    const char* operation,
    const std::function<std::shared_ptr<
        IKestrandRequest>(const KestrandSetting&, DataManager*)>& make) {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  std::shared_ptr<KestrandSetting> setting;
  std::shared_ptr<DataManager> data_manager;
  {
    std::shared_lock lock(mutex_);
    setting = setting_;
    data_manager = data_manager_;
  }
  if (!setting || !data_manager) {
    KS_ERROR("RequestManager components are null");
    return;
  }
  request_manager_internal::Guarded(operation, [&] {
    EnqueueRequest(make(*setting, data_manager.get()));
    // Does nothing while another pull is in flight or local data is not ready; the end of that
    // pull or the data's arrival triggers again.
    TriggerRequestTask();
  });
}

void RequestManager::EnqueueRequest(std::shared_ptr<IKestrandRequest> request) {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  if (!request) {
    KS_ERROR("request is null");
    return;
  }
  std::unique_lock lock(mutex_);
  request_queue_.push_back(std::move(request));
}

// The single place where a request leaves the queue for sending. It may be called at any time,
// from any thread, and returns quietly when it is not yet time to send.
void RequestManager::TriggerRequestTask() {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  std::shared_ptr<IKestrandRequest> request;
  {
    std::unique_lock lock(mutex_);
    // The destroyed flag is read again under the lock, as Destroy may have set it since the first
    // check.
    if (is_destroyed_.load() || !is_local_data_inited_ || is_requesting_ ||
        request_queue_.empty())
      return;
    request = std::move(request_queue_.front());
    request_queue_.pop_front();
    if (!request) {
      KS_ERROR("Retrieved null request from queue");
      return;
    }
    // Set under the same lock as the pop, so two threads triggering together cannot both send.
    is_requesting_ = true;
    current_request_ = request;
    // Until sealing has produced the new key, a late answer carrying an earlier pull's key finds
    // no match.
    current_key_.clear();
  }
  // Sending runs unlocked because it takes mutex_ itself and may call a listener.
  try {
    SendPullRequestTask(request);
  } catch (const std::exception& e) {
    KS_ERROR("Exception in SendRequestTask: %s", e.what());
    std::unique_lock lock(mutex_);
    current_request_.reset();
    is_requesting_ = false;
  } catch (...) {
    KS_ERROR("Unknown exception in SendRequestTask");
    std::unique_lock lock(mutex_);
    current_request_.reset();
    is_requesting_ = false;
  }
}

// Ends a pull that did not reach the network and moves on to the next.
void RequestManager::FailBeforeSending(
    const std::shared_ptr<IKestrandRequest>& request,
    int32_t code) {
  // Only the one who takes the request out answers it: a cancel or Destroy
  // meanwhile has answered it already.
  bool ours = false;
  {
    std::unique_lock lock(mutex_);
    if (current_request_ == request) {
      current_request_.reset();
      ours = true;
    }
  }
  if (!ours)
    return;
  // is_requesting_ is still true here, so a pull submitted by the listener from this call only
  // queues; HandleRequestFinish then starts it.
  request->OnFail(code);
  KS_INFO("OnFail, error_code=[%d] error_message=[%s]", code, "");
  HandleRequestFinish();
}

// Works in three steps: copy the parts, check and seal without the lock, then confirm under the
// lock that the request is still current before it goes out. A non-zero `code` from the middle
// step ends in FailBeforeSending.
void RequestManager::SendPullRequestTask(
    const std::shared_ptr<IKestrandRequest>& request) {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  if (!request) {
    KS_ERROR("request is null in SendPullRequestTask");
    return;
  }
  KS_DEBUG("Send request task");
  std::shared_ptr<KestrandSetting> setting;
  std::shared_ptr<DataManager> data_manager;
  std::shared_ptr<INetwork> network;
  std::shared_ptr<Proxy> proxy;
  std::shared_ptr<IRSA> rsa;
  std::shared_ptr<IAES> aes;
  {
    std::shared_lock lock(mutex_);
    setting = setting_;
    data_manager = data_manager_;
    network = network_;
    proxy = proxy_;
    rsa = rsa_;
    aes = aes_;
  }
  // The two ciphers are not checked here, since SealRequest reports a missing one with its own
  // code.
  if (!setting || !data_manager || !network || !proxy) {
    KS_ERROR("RequestManager components are null");
    FailBeforeSending(request, kFailCannotSend);
    return;
  }
  // Repeated here for a manager that came under a shared pointer only after Init.
  proxy->Own(weak_from_this());
  int32_t code = 0;
  std::string envelope;
  std::string key;
  try {
    // A request may have waited in the queue while the user or environment changed, and both are
    // part of its signed text. If both changed, the user's code is reported.
    if (CheckUserIdChangeGuarded(request.get(), setting.get())) {
      code = kFailUserChanged;
    } else if (CheckEnvChangeGuarded(request.get(), setting.get())) {
      code = kFailEnvChanged;
    } else if (setting->GetAppKey().empty() || setting->GetSignText().empty() ||
               setting->GetServicePublicKey().empty()) {
      request_manager_internal::LogNotConfiguredOnce();
      code = kFailCannotSend;
    } else {
      // Fetched at sending time, so a request that waited still carries the latest context; the
      // signature does not cover it.
      request->SetContext(data_manager->GetContext());
      const std::string body = request->GetRequestJsonString();
      if (body.empty()) {
        // An empty plaintext is no pull: nothing goes out.
        KS_ERROR("request body cannot be encoded, not sent");
        code = kFailCannotSend;
      } else {
        code = SealRequest(body, aes.get(), rsa.get(),
                           setting->GetServicePublicKey(),
                           setting->GetPublicKeyVersion(), &envelope, &key);
      }
    }
  } catch (const std::exception& e) {
    KS_ERROR("Exception in SendPullRequestTask: %s", e.what());
    code = kFailCannotSend;
  } catch (...) {
    KS_ERROR("Unknown exception in SendPullRequestTask");
    code = kFailCannotSend;
  }
  if (code != 0) {
    FailBeforeSending(request, code);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    if (current_request_ != request)
      return;  // cancelled or destroyed while it was being sealed
    // Stored before the call below, because the answer may arrive before Request returns and
    // OnSuccess compares its key with this one.
    current_key_ = key;
  }
  // Called without the lock, so a network that answers at once can enter OnSuccess. The weak
  // pointer leaves the proxy's lifetime to the manager.
  network->Request(request->GetServerType(), 1,
                   {{"content-type", "application/json"}}, {}, envelope, key,
                   std::weak_ptr<INetworkCallback>(proxy));
}

// Answers true also for a destroyed manager or a missing argument, so in doubt the request is not
// carried on. The user check below does the same.
bool RequestManager::CheckEnvChangeGuarded(const IKestrandRequest* request,
                                           const KestrandSetting* setting) {
  if (is_destroyed_.load())
    return true;
  if (!request || !setting) {
    KS_ERROR("request or setting is null");
    return true;
  }
  return request->GetRequestEnv() != setting->GetEnvironment();
}

bool RequestManager::CheckUserIdChangeGuarded(const IKestrandRequest* request,
                                              const KestrandSetting* setting) {
  if (is_destroyed_.load())
    return true;
  if (!request || !setting) {
    KS_ERROR("request or setting is null");
    return true;
  }
  return request->GetRequestUserId() != setting->GetUserId();
}

void RequestManager::OnLocalDataInitComplete(int32_t error_code) {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  // After a failed load the flag stays unset and queued requests keep waiting; a later successful
  // report would release them.
  if (error_code != 0) {
    KS_ERROR("Fail, error_code=[%d]", error_code);
    return;
  }
  KS_INFO("Success");
  {
    std::unique_lock lock(mutex_);
    is_local_data_inited_ = true;
  }
  // Called after the lock is released, as TriggerRequestTask locks mutex_ itself. Pulls submitted
  // before the data was ready start here.
  TriggerRequestTask();
}

std::shared_ptr<IKestrandRequest> RequestManager::TakeCurrentRequest() {
  std::unique_lock lock(mutex_);
  return std::move(current_request_);
}

// Accepts an answer only for the request in flight and takes that request out before handling it.
void RequestManager::OnSuccess(std::string body, std::string key) {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  std::shared_ptr<IKestrandRequest> request;
  {
    std::unique_lock lock(mutex_);
    if (!is_local_data_inited_) {
      KS_WARN("is_local_data_inited_ = false");
      return;
    }
    // The key is fresh for each sealed request and so tells whose answer this is. One that belongs
    // to a cancelled pull must not end the pull sent after it.
    if (!current_request_ || key != current_key_) {
      KS_WARN("answer of a request no longer in flight, dropped");
      return;
    }
    // Moving leaves current_request_ null, so a cancel or Destroy from now on cannot answer this
    // request a second time. is_requesting_ stays true, which holds back the next pull until this
    // answer is handled.
    request = std::move(current_request_);
  }
  try {
    HandleSuccess(request, body, key);
  } catch (...) {
    KS_ERROR("Exception while handling the answer");
    request->OnFail(kFailBadAnswer);
  }
  HandleRequestFinish();
}

// Checks and opens the answer, stores it in the data manager, then builds the listener's list.
void RequestManager::HandleSuccess(
    const std::shared_ptr<IKestrandRequest>& request,
    const std::string& body,
    const std::string& key) {
  std::shared_ptr<DataManager> data_manager;
  std::shared_ptr<KestrandSetting> setting;
  std::shared_ptr<IAES> aes;
  {
    std::shared_lock lock(mutex_);
    data_manager = data_manager_;
    setting = setting_;
    aes = aes_;
  }
  if (!data_manager || !setting) {
    KS_ERROR("RequestManager components are null");
    request->OnFail(kFailDestroyed);
    return;
  }
  int32_t code = 0;
  // Checked again because the change may have come while the pull was under way; the answer is
  // then neither opened nor stored. Here the environment is checked first, unlike before sending,
  // so its code is reported if both changed.
  if (CheckEnvChangeGuarded(request.get(), setting.get()))
    code = kFailEnvChanged;
  else if (CheckUserIdChangeGuarded(request.get(), setting.get()))
    code = kFailUserChanged;
  PullResponse response;
  if (code == 0)
    code = OpenAnswer(body, key, aes.get(), &response);
  if (code != 0) {
    KS_INFO("OnFail, error_code=[%d] error_message=[%s]", code, "");
    request->OnFail(code);
    return;
  }
  data_manager->HandleResponseData(response);
  // Goes by the request's class, not its pull type: a full request under the tab system with scene
  // ids has type 2 in its body and still notifies.
  if (dynamic_cast<KestrandRequestForFull*>(request.get()))
    data_manager->NotifyAllDataUpdated();
  DataList results;
  // The list can be shorter than the configs: a changed item that does not decode, an unchanged
  // one the data manager does not have, and any other `op` add nothing. Unchanged items are looked
  // up after the response has been handed to the data manager.
  for (const Config& config : response.configs) {
    if (config.op == kOpChanged) {
      auto data = std::make_shared<KestrandData>(config.key);
      if (DecodeKestrandDataFromConfig(config, data.get()))
        results.push_back(std::move(data));
    } else if (config.op == kOpUnchanged) {
      if (auto data = data_manager->GetDataByKey(config.key))
        results.push_back(std::move(data));
    }
  }
  request->OnSuccess(response.interval, results);
}

// An error carries no key, so it is taken to belong to the request in flight. This relies on
// INetwork not calling back for a cancelled call.
void RequestManager::OnFail(ErrorInfo error) {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  std::shared_ptr<IKestrandRequest> request;
  {
    std::unique_lock lock(mutex_);
    if (!is_local_data_inited_) {
      KS_WARN("is_local_data_inited_ = false");
      return;
    }
    request = std::move(current_request_);
  }
  KS_INFO("OnFail, error_code=[%d] error_message=[%s]", error.code,
          error.message.c_str());
  // Someone else has taken the request and will finish it. Going on to HandleRequestFinish would
  // clear is_requesting_ under them and let a second pull start.
  if (!request) {
    KS_ERROR("current_request_ is nullptr");
    return;
  }
  // A listener that throws must not keep the queue from moving on.
  request_manager_internal::Guarded("HandleFail",
                                    [&] { request->OnFail(error.code); });
  HandleRequestFinish();
}

// Must follow each answered request that left is_requesting_ set; otherwise no later pull would be
// sent. It runs after the listener was told, so one pull is over before the next begins.
void RequestManager::HandleRequestFinish() {
  if (is_destroyed_.load()) {
    KS_WARN("RequestManager already destroyed");
    return;
  }
  {
    std::unique_lock lock(mutex_);
    current_request_.reset();
    current_key_.clear();
    is_requesting_ = false;
  }
  TriggerRequestTask();
}

// Cancels only the pull in flight. Queued requests stay, and the first of them is sent at the end.
void RequestManager::CancelRequest() {
  std::shared_ptr<INetwork> network;
  std::shared_ptr<KestrandSetting> setting;
  {
    std::shared_lock lock(mutex_);
    network = network_;
    setting = setting_;
  }
  if (!network) {
    KS_WARN("network_ is null");
    return;
  }
  // The network is stopped before the request is taken out, and without the lock, as an answer may
  // be coming in on another thread and need it.
  request_manager_internal::Guarded("CancelRequest",
                                    [&] { network->CancelRequest(); });
  std::shared_ptr<IKestrandRequest> cancelled;
  {
    std::unique_lock lock(mutex_);
    cancelled = std::move(current_request_);
    // A request whose answer is being handled finishes by itself.
    if (cancelled) {
      current_key_.clear();
      is_requesting_ = false;
    }
  }
  if (!cancelled)
    return;
  // The caller waiting on the cancelled pull still hears how it ended.
  int32_t code = kFailDestroyed;
  // With user and environment unchanged, a plain cancel is reported as kFailDestroyed. If both
  // changed, the user's code wins.
  if (CheckUserIdChangeGuarded(cancelled.get(), setting.get()))
    code = kFailUserChanged;
  else if (CheckEnvChangeGuarded(cancelled.get(), setting.get()))
    code = kFailEnvChanged;
  request_manager_internal::Guarded("CancelRequest",
                                    [&] { cancelled->OnFail(code); });
  TriggerRequestTask();
}

// Runs in a fixed order: set the flag so new calls are turned away, detach the proxy, stop the
// network, empty the state under the lock, and only then tell the listeners. A second call finds
// nothing left to answer.
void RequestManager::Destroy() {
  is_destroyed_.store(true);
  std::shared_ptr<INetwork> network;
  std::shared_ptr<DataManager> data_manager;
  std::shared_ptr<Proxy> proxy;
  {
    std::shared_lock lock(mutex_);
    if (proxy_)
      proxy_->Detach();
    network = network_;
    // Kept in locals because the members are reset below, while the listener still has to be
    // removed at the end.
    if (data_manager_ && proxy_) {
      data_manager = data_manager_;
      proxy = proxy_;
    }
  }
  if (network) {
    request_manager_internal::GuardedQuiet(
        "Exception while cancelling network request",
        [&] { network->CancelRequest(); });
  }
  std::shared_ptr<IKestrandRequest> current;
  std::deque<std::shared_ptr<IKestrandRequest>> queued;
  {
    // Everything is taken in one locked step, so a thread still sealing finds its request no
    // longer current and does not send it. An answer already being handled has moved its request
    // out and is not answered again here.
    std::unique_lock lock(mutex_);
    current = std::move(current_request_);
    queued.swap(request_queue_);
    is_requesting_ = false;
    data_manager_.reset();
    network_.reset();
    setting_.reset();
    proxy_.reset();
  }
  if (current) {
    request_manager_internal::GuardedQuiet(
        "Exception while notifying current request failure",
        [&] { current->OnFail(kFailDestroyed); });
  }
  // Each call is guarded on its own, so one throwing listener does not keep the others from
  // hearing.
  for (const auto& request : queued) {
    request_manager_internal::GuardedQuiet(
        "Exception while notifying queued request failure",
        [&] { request->OnFail(kFailDestroyed); });
  }
  // The data manager knows the proxy by plain pointer, so the local `proxy` must keep it alive
  // until this removal is done.
  if (data_manager && proxy) {
    request_manager_internal::GuardedQuiet(
        "Exception while removing listener",
        [&] { data_manager->RemoveLocalDataInitListener(proxy.get()); });
  }
  KS_INFO("Destroy complete");
}

}  // namespace kestrand
