// The implementation of the server push service. It subscribes the key
// "directed" with the long connection (through the runtime's slot, see
// runtime_hooks.h) for as long as it lives.
//
// Lives on kevda's main looper: the delegate tables are read and written
// there only, and the (un)subscribe calls check it. The long connection's
// push may come on any thread and is handed over to the main looper.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda::server_push {

class ServerPushServiceImpl
    : public ServerPushService,
      public LongConnectionPushReceiver,
      public std::enable_shared_from_this<ServerPushServiceImpl> {
 public:
  ServerPushServiceImpl();
  ~ServerPushServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  int32_t Subscribe(uint32_t type, RawDataPushDelegate* delegate) override;
  int32_t Subscribe(uint32_t type, JsonDataPushDelegate* delegate) override;
  int32_t Unsubscribe(uint32_t type, RawDataPushDelegate* delegate) override;
  int32_t Unsubscribe(uint32_t type, JsonDataPushDelegate* delegate) override;
  int32_t UnsubscribeAll(RawDataPushDelegate* delegate) override;
  int32_t UnsubscribeAll(JsonDataPushDelegate* delegate) override;

  // A packet of the key "directed": its body is one encoded DirectedPush.
  // Always consumed. Handled at once on the main looper; from another thread
  // it is posted there and dropped if the service is gone by then.
  bool OnLongConnectionPush(const std::string& key,
                            const std::string& body) override;

 private:
  void HandlePush(const std::string& body);

  std::map<uint32_t, std::vector<JsonDataPushDelegate*>> json_delegates_;
  std::map<uint32_t, std::vector<RawDataPushDelegate*>> raw_delegates_;
  bool subscribed_ = false;
  const base::threading::LooperChecker checker_{"ServerPushService"};
};

}  // namespace kevda::server_push
