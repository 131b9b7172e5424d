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

#include "kevda/services/reddot/reddot_biz_service.h"
#include "quenmark/generated/biz_models/reddot_biz_model_base.h"

namespace tv {

class ReddotBizModel : public biz_dispatch::ReddotBase,
                       public kevda::ReddotBizListener {
 public:
  // The held resets never grow past this many.
  static constexpr size_t kMaxHeldResets = 4;

  ~ReddotBizModel() override;

  void Init() override;
  void UnInit() override;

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
  // Refusals of a bind or an unbind are answered with their own line; an
  // unbind of the empty path says so apart from a missing one.
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   Token token) override;
  bool OnInitReddot(Service* service,
                    const InitReddotArgs& args,
                    Variant* result) override;
  bool OnListenReddot(Service* service,
                      const ListenReddotArgs& args,
                      Variant* result) override;
  bool OnResetReddot(Service* service,
                     const ResetReddotArgs& args,
                     Variant* result) override;
  bool OnCleanReddotCache(Service* service, Variant* result) override;
  bool OnGetReddotInfo(Service* service,
                       const GetReddotInfoArgs& args,
                       Variant* result) override;
  bool OnBindPath(BindPathArgs args, AsyncReply reply, Token token) override;
  bool OnUnBindPath(UnBindPathArgs args,
                    AsyncReply reply,
                    Token token) override;

 private:
  // A reset of the paths of `args` (a map), or held while the long
  // connection is down; also a held reset replayed.
  bool Reset(Service* service, const Variant& args);
  void StopListening();

  // Main looper only, as every entry into the model.
  std::map<std::string, ResultCallback> bind_map_;
  std::vector<kevda::Variant> reset_cache_;
  bool listening_ = false;
};

}  // namespace tv
