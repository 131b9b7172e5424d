// "kCommon": the data strings of kevda's configuration object (set and get
// by key, kept back while the common service is not there yet), the log
// directory, basic facts of a file, and the launch-ability switches: remote
// configuration booleans copied into the store "ability_switch" while a user
// is signed in, and answered from it while nobody is.
//
// Model calls run on kevda's main looper; the desktop configuration store
// also calls method 4 from the thread that started the stack, so the table
// of kept-back data strings has a lock of its own. Login reports arrive on
// the shell's threads and are re-posted to the main looper.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/network/network_config_interface.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

class CommonBizModel : public FixedAsyncBizModel<FixedAsyncAnswer::kRefused>,
                       public kevda::OnConfigChangeListener {
 public:
  CommonBizModel();
  ~CommonBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
  void OnConfigChanged(const std::string& key) override;

 private:
  bool InvokeCallInitCommon();
  bool InvokeCallUnInitCommon();
  bool InvokeCallSetDataString(const kevda::Variant* args);
  bool InvokeCallGetDataString(const kevda::Variant* args,
                               kevda::Variant* result);
  bool InvokeCallGetLogDir(kevda::Variant* result);
  bool FlushPendingDataStrings();
  bool InvokeCallGetFileInformation(const kevda::Variant* args,
                                    kevda::Variant* result);
  bool InvokeCallInitLaunchAbilitySwitch();
  bool InvokeCallRegisterLaunchAbilitySwitchKey(const kevda::Variant* args);
  bool InvokeCallGetLaunchAbilitySwitchValue(const kevda::Variant* args,
                                             kevda::Variant* result);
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
