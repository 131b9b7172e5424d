// Runs the pulls of one client one at a time, in the order queued, once the
// stored values are loaded. Before sending and when the answer comes it
// checks that user and environment did not change meanwhile. Answers arrive
// on the network's thread (the IO looper) and are applied there. Every
// queued request hears exactly one result.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kestrand/core/internal/data/data_manager.h"
#include "kestrand/core/internal/net/interfaces.h"
#include "kestrand/core/internal/net/kestrand_request.h"

namespace kestrand {

enum RequestFailure : int32_t {
  kFailRefused = 100,
  kFailEnvChanged = 102,
  kFailUserChanged = 103,
  kFailServiceCode = 200,
  kFailEmptyAnswer = 201,
  kFailBadAnswer = 202,
  kFailKeyWrap = 400,
  kFailDestroyed = 500,
  kFailCannotSend = 501,
};

class RequestManager : public ILocalDataInitListener,
                       public INetworkCallback,
                       public SupportWeakFunction,
                       public std::enable_shared_from_this<RequestManager> {
 public:
  RequestManager(std::shared_ptr<KestrandSetting> setting,
                 std::shared_ptr<DataManager> data_manager,
                 std::shared_ptr<INetwork> network,
                 std::shared_ptr<IRSA> rsa,
                 std::shared_ptr<IAES> aes);
  ~RequestManager() override;

  void Init();
  void RequestFullRemoteData(
      int32_t tag,
      std::map<std::string, std::string> custom_properties,
      std::weak_ptr<IRequestFullResultListener> listener);
  void RequestBatchRemoteData(
      const std::vector<int64_t>& group_ids,
      std::map<std::string, std::string> custom_properties,
      std::weak_ptr<IRequestBatchResultListener> listener);
  void RequestRemoteDataByKeys(
      const std::vector<std::string>& keys,
      std::map<std::string, std::string> custom_properties,
      std::weak_ptr<IRequestSingleResultListener> listener);
  // Stops the call in flight; its request hears 103 or 102 when user or
  // environment changed, else 500.
  void CancelRequest();
  // Every request in flight or queued hears 500.
  void Destroy();

  void OnLocalDataInitComplete(int32_t error_code) override;
  void OnSuccess(std::string body, std::string key) override;
  void OnFail(ErrorInfo error) override;

 private:
  class Proxy;

  void EnqueueRequest(std::shared_ptr<IKestrandRequest> request);
  // Makes a request from the current setting and data manager (`what` names
  // it in an exception's line), queues it and starts the queue; nothing
  // once destroyed or while a component is missing.
  void Submit(const char* operation,
              const std::function<
                  std::shared_ptr<IKestrandRequest>(const KestrandSetting&,
                                                    DataManager*)>& make);
  void TriggerRequestTask();
  void SendPullRequestTask(const std::shared_ptr<IKestrandRequest>& request);
  void FailBeforeSending(const std::shared_ptr<IKestrandRequest>& request,
                         int32_t code);
  bool CheckEnvChangeGuarded(const IKestrandRequest* request,
                             const KestrandSetting* setting);
  bool CheckUserIdChangeGuarded(const IKestrandRequest* request,
                                const KestrandSetting* setting);
  std::shared_ptr<IKestrandRequest> TakeCurrentRequest();
  void HandleSuccess(const std::shared_ptr<IKestrandRequest>& request,
                     const std::string& body,
                     const std::string& key);
  void HandleRequestFinish();

  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<KestrandSetting> setting_;
  std::shared_ptr<DataManager> data_manager_;
  std::shared_ptr<INetwork> network_;
  std::shared_ptr<IRSA> rsa_;
  std::shared_ptr<IAES> aes_;
  std::deque<std::shared_ptr<IKestrandRequest>> request_queue_;
  std::shared_ptr<IKestrandRequest> current_request_;
  // The key the request in flight was sealed with: an answer under another
  // key belongs to a call that was cancelled.
  std::string current_key_;
  bool is_requesting_ = false;
  std::atomic<bool> is_destroyed_{false};
  bool is_local_data_inited_ = false;
  std::shared_mutex mutex_;
};

}  // namespace kestrand
