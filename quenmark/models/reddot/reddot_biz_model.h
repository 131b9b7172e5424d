// "kReddot": the page side of the red-dot service. Synchronous methods 1 to
// 5 (init, listen, reset, clean the cache, get info) hand the pages' paths to
// the service; the items come back as events 1 (a list in path order) and 5
// (a map by path), and through the callbacks bound to single paths
// (asynchronous methods 1 and 2), which answer every later update of their
// path. Resets that need the long connection wait for it while it is down.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/reddot/reddot_biz_service.h"

namespace tv {

class ReddotBizModel : public kevda::BaseModel,
                       public kevda::ReddotBizListener {
 public:
  // The held resets never grow past this many.
  static constexpr size_t kMaxHeldResets = 4;

  ~ReddotBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

  void OnUpdateReddotInfos(
      const std::map<std::string, kevda::ReddotItem>& infos) override;
  void OnUpdateError(const std::vector<std::string>& paths,
                     int32_t error_code,
                     const std::string& error_msg,
                     int32_t biz_type,
                     int64_t biz_code) override;
  void OnResetResponse(int32_t error_code,
                       const std::string& error_msg,
                       const std::string& path,
                       int64_t biz_code) override;
  void OnSignalStateConnected() override;

 protected:
  bool OnAsyncCall(int method,
                   const kevda::Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  bool InvokeCallInitReddot(const kevda::Variant* args);
  bool InvokeCallListenReddot(const kevda::Variant* args);
  bool InvokeCallResetReddot(const kevda::Variant* args);
  bool InvokeCallGetReddotInfo(const kevda::Variant* args);
  bool InvokeAsyncCallBindPath(const kevda::Variant* args,
                               ResultCallback callback);
  bool InvokeAsyncCallUnBindPath(const kevda::Variant* args,
                                 const ResultCallback& callback);
  void StopListening();

  // Main looper only, as every entry into the model.
  std::map<std::string, ResultCallback> bind_map_;
  std::vector<kevda::Variant> reset_cache_;
  bool listening_ = false;
};

}  // namespace tv
