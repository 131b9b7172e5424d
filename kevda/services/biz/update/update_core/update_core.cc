#include "kevda/services/biz/update/update_core/update_core.h"

#include "kevda/services/biz/update/update_log.h"

namespace UPDATE_CORE {

namespace {

// Checks are logged and dropped until the check flow and its policies are
// built; nothing pretends that a check ran.
class EmptyUpdateCore : public UpdateCore {
 public:
  void CheckUpdate(Update::CheckUpdateFrom from) override {
    UDC_LOG(4) << "update core not built yet, check from:"
               << static_cast<int32_t>(from);
  }
  void StopUpdate() override {}
};

}  // namespace

std::shared_ptr<UpdateCore> CreateUpdateCore() {
  return std::make_shared<EmptyUpdateCore>();
}

}  // namespace UPDATE_CORE
