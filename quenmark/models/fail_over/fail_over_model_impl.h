#pragma once

#include "kevda/services/fail_over/fail_over_service.h"
#include "quenmark/generated/failover/failover_type_models.h"

namespace tv::Failover {

// The network layer's fail-over state for the application layer: the two
// answers of the fail-over service, and its two notifications as events.
// The model is the service's delegate from OnInitialize until OnUnInitialize
// or its destruction, whichever comes first.
class FailOverModelImpl : public FailOverBizModelStub,
                          public kevda::IFailOverDelegate {
 public:
  FailOverModelImpl();
  ~FailOverModelImpl() override;

  // The service calls these on its own thread; they are handled on kevda's
  // main looper, where the model lives.
  void OnBackupHostsChanged(const kevda::BackupHostMap& hosts) override;
  void OnFailOverChanged(bool in_fail_over) override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;
  GetBackupHostsResult OnInvokeCallGetBackupHosts(
      GetBackupHostsArgs&& args) override;
  IsInFailOverResult OnInvokeCallIsInFailOver(IsInFailOverArgs&& args) override;

 private:
  void FireBackupHostsChanged(const kevda::BackupHostMap& hosts);
  void FireFailOverChanged(bool in_fail_over);
  // Removes the delegate when it is still added; quiet otherwise.
  void RemoveDelegate();

  // Whether the service holds this model as its delegate. Touched on the
  // main looper only.
  bool delegate_added_ = false;
};

}  // namespace tv::Failover
