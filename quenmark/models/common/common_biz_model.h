// "kCommon": the data strings of kevda's configuration object (set and get
// by key, kept back while the common service is not there yet), the log
// directory, basic facts of a file, and the launch-ability switches: remote
// configuration booleans copied into the store "ability_switch" while a user
// is signed in, and answered from it while nobody is.
//
// Model calls run on kevda's main looper; the desktop configuration store
// also calls method 4 from the thread that started the stack (its table
// lets it past the looper check), so the table of kept-back data strings has
// a lock of its own. Login reports arrive on the shell's threads and are
// re-posted to the main looper. No asynchronous method (the base refuses
// one).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kevda/framework/interfaces/network_config.h"
#include "quenmark/generated/biz_models/common_biz_model_base.h"

namespace tv {

class CommonBizModel : public biz_dispatch::CommonBase,
                       public kevda::OnConfigChangeListener {
 public:
  CommonBizModel();
  ~CommonBizModel() override;

  void Init() override;
  void UnInit() override;
  void OnConfigChanged(const std::string& key) override;

 protected:
  bool OnInitCommon(Service* service, Variant* result) override;
  bool OnUnInitCommon(Service* service, Variant* result) override;
  bool OnSetDataString(Service* service,
                       const SetDataStringArgs& args,
                       Variant* result) override;
  // Also called off the main looper: touches only the service and the
  // kept-back data strings under their lock.
  bool OnGetDataString(Service* service,
                       const GetDataStringArgs& args,
                       Variant* result) override;
  bool OnGetLogDir(Service* service, Variant* result) override;
  bool OnFlushPendingDataStrings(Service* service, Variant* result) override;
  bool OnGetFileInformation(const GetFileInformationArgs& args,
                            Variant* result) override;
  bool OnInitLaunchAbilitySwitch(Variant* result) override;
  bool OnRegisterLaunchAbilitySwitchKey(
      const RegisterLaunchAbilitySwitchKeyArgs& args,
      Variant* result) override;
  bool OnGetLaunchAbilitySwitchValue(
      const GetLaunchAbilitySwitchValueArgs& args,
      Variant* result) override;

 private:
  // Hands the kept-back data strings to `common` (none: they stay).
  void FlushPendingDataStrings(Service* common);
  void OnLoginStatus(int32_t status);

  std::mutex pending_lock_;
  std::map<std::string, std::string> pending_data_strings_;
  // On the main looper only.
  std::set<std::string> switch_keys_;
  std::map<std::string, bool> switch_values_;
  bool is_login_ = false;
  uint64_t ability_switch_store_ = 0;
};

}  // namespace tv
