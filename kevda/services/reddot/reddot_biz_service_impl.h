#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/reddot/reddot_biz_service.h"
#include "kevda/services/reddot/reddot_request.h"
#include "kevda/services/server_push/server_push_service.h"
#include "kevda/signal/signal_service.h"

namespace kevda {

// The red-dot service: the state of the paths the pages listen to, pulled
// from the server and refreshed by its pushes.
//
// Main looper only: the red-dot model calls it there, and the server push,
// the long connection's state, the account and the pull replies answer
// there; the entry points check it.
class ReddotBizServiceImpl
    : public ReddotBizService,
      public server_push::RawDataPushDelegate,
      public AccountListener,
      public signal::SignalService::Listener,
      public std::enable_shared_from_this<ReddotBizServiceImpl> {
 public:
  static constexpr uint32_t kPushType = 2;
  // The deepest level a chain of sub-item pulls reaches; the server decides
  // whether an item has a next level, so a bound keeps a looping or endless
  // answer from pulling for ever.
  static constexpr int kMaxSubLevels = 8;

  ReddotBizServiceImpl();

  void OnInit() override;
  void OnUnInit() override;

  void InitReddot(const std::map<std::string, int32_t>& paths) override;
  void ListenReddotPath(const std::map<std::string, int32_t>& paths,
                        int32_t listen_notify_type) override;
  void ResetReddotPath(const std::string& path) override;
  void AddReddotBizListener(ReddotBizListener* listener) override;
  void RemoveReddotBizListener(ReddotBizListener* listener) override;
  void CleanReddotCache() override;
  void GetReddotInfo(const std::map<std::string, int32_t>& paths) override;
  bool IsSignalStateConnected() override;

  void OnPushResult(uint32_t type, const std::string& content) override;
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  void OnSignalStateChanged(signal::SignalState state,
                            signal::SignalState last_state,
                            signal::SignalError error) override;

 private:
  // One chain of sub-item pulls: the paths it pulled so far (each once) and
  // the level of the pull being answered.
  struct SubChain {
    std::set<std::string> pulled;
  };

  void PullPathList(const std::vector<std::string>& paths,
                    bool pull_sub,
                    bool notify_all);
  void PullSubDynamicItems(const std::string& path, bool pull_sub);
  void PullSubInChain(const std::string& path,
                      bool pull_sub,
                      std::shared_ptr<SubChain> chain,
                      int level);
  void HandlePullPathListResponse(const ReddotListResponseParam& result,
                                  const std::vector<std::string>& paths,
                                  bool pull_sub,
                                  bool notify_all);
  void HandlePullSubDynamicItemsResponse(const ReddotListResponseParam& result,
                                         const std::string& path,
                                         bool pull_sub,
                                         const std::shared_ptr<SubChain>& chain,
                                         int level);
  void HandleResetReddotResponse(int32_t status,
                                 const ReddotResetResponseParam& result,
                                 const std::string& path);
  void HandleReddotInfoResult(const std::vector<ReddotItem>& items,
                              const std::vector<std::string>& paths,
                              bool pull_sub,
                              bool notify_all,
                              std::shared_ptr<SubChain> chain,
                              int level);
  void NotifyUpdateReddotInfos(const std::vector<std::string>& paths,
                               bool notify_all);
  void HandlePushResult(const std::string& content);
  void ListenPath(const std::string& path);

  bool IsListenPath(const std::string& path) const;
  std::map<std::string, ReddotItem> FindCacheReddotInfos(
      const std::string& path) const;
  void UpdateCacheReddotInfo(const ReddotItem& item);

  template <typename Fn>
  void ForEachListener(Fn&& fn);

  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  std::set<ReddotBizListener*> listeners_;
  std::map<std::string, ReddotItem> cache_reddot_;
  std::set<std::string> listen_paths_;
  const base::threading::LooperChecker checker_{"ReddotBizService"};
};

}  // namespace kevda
