// "kTextPicker": the text marker's per-application rules as the remote
// configuration gives them. Method 1 answers {"app_list": text}, the text
// of "system_helper.text_picker.app_list" (empty when unset or when the
// configuration service is absent). A change of that key fires event 1
// with the same payload, later on the main looper, when the text is not
// empty.
#pragma once

#include <string>

#include "kevda/framework/interfaces/network_config.h"
#include "quenmark/generated/biz_models/text_picker_biz_model_base.h"

namespace tv {

class TextPickerBizModel : public biz_dispatch::TextPickerBase,
                           public kevda::OnConfigChangeListener {
 public:
  ~TextPickerBizModel() override;

  void Init() override;
  void UnInit() override;
  void OnConfigChanged(const std::string& key) override;

 protected:
  bool OnGetConfigAppList(Service* service, Variant* result) override;

 private:
  bool listening_ = false;
};

}  // namespace tv
