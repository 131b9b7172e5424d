// The hub's refresh listener on the desktop: keeps who waits for which
// resource and hands each loaded or refreshed resource to its subscribers on
// the main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kevda/platform/desktop/desktop_network_res_interface.h"
#include "pallox/core/local/pallox_res_refresh_listener.h"

namespace kevda {

class DynamicResourceListenerImpl
    : public std::enable_shared_from_this<DynamicResourceListenerImpl>,
      public PalloxResRefreshListener {
 public:
  using AllPullFinished = std::function<void(const std::vector<std::string>&)>;

  explicit DynamicResourceListenerImpl(AllPullFinished on_all_pull_finished);

  // The id is the listener's address: one listener subscribed twice to a
  // resource holds one entry. Any thread.
  uint64_t SubscribeListener(std::string_view res_id,
                             std::shared_ptr<DynamicResourceListener> listener);
  // The resource id stays known (a full pull still reloads it).
  void UnSubscribeListener(std::string_view res_id, uint64_t subscription_id);
  void UnSubscribeAll();

  void onResFirstLoaded(std::string res_id,
                        std::shared_ptr<PalloxModel> model) override;
  void onResRefreshed(std::string res_id,
                      std::shared_ptr<PalloxModel> model) override;
  void onResConfigInfoPullTypeAllFinished(
      std::map<std::string, std::shared_ptr<PalloxModel>> models) override;

  static DynamicResourceInfo InfoFrom(const PalloxModel& model);

 private:
  void Deliver(const std::string& res_id,
               const std::shared_ptr<PalloxModel>& model,
               bool first);

  // Subscribers come from any thread while the main looper reads; they are
  // called outside it, so one may (un)subscribe from its call.
  std::mutex table_mutex_;
  std::map<std::string,
           std::map<uint64_t, std::shared_ptr<DynamicResourceListener>>,
           std::less<>>
      table_;
  AllPullFinished on_all_pull_finished_;
};

}  // namespace kevda
