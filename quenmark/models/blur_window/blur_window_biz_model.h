// "kBlurWindow": whether the blurred window effect is switched on. While a
// user is signed in the remote configuration decides and its value is copied
// into the store "blur_windows"; while nobody is, the stored value answers.
// Every evaluation fires event 0 with {"enable": bool}. Method 4 answers
// whether the system is older than the one the effect needs (always true
// here).
//
// Calls and configuration changes run on kevda's main looper; login reports
// are re-posted there, so the flags need no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/interfaces/network_config.h"
#include "quenmark/generated/biz_models/blur_window_biz_model_base.h"

namespace tv {

class BlurWindowBizModel : public biz_dispatch::BlurWindowBase,
                           public kevda::OnConfigChangeListener {
 public:
  ~BlurWindowBizModel() override;

  void Init() override;
  void UnInit() override;
  void OnConfigChanged(const std::string& key) override;

 protected:
  bool OnInitBlurWindow(Variant* result) override;
  bool OnUnInitBlurWindow(Variant* result) override;
  bool OnGetEnableBlurWindowSwitch(Variant* result) override;
  bool OnIsWin10os(Variant* result) override;

 private:
  void UpdateBlurWindowSwitch();
  void LoadStoredSwitch();

  bool blur_window_enable_ = false;
  bool is_login_ = false;
  uint64_t zkv_handle_ = 0;
  bool listening_ = false;
};

}  // namespace tv
