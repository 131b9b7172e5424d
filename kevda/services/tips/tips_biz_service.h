// Business service 38: fetches the tips the server holds for named tips
// types, closes a tip for the user, and fetches again when the server pushes
// a list of types (directed push type 4). Results reach listeners only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct TipsInfo {
  std::string content;
  // True for every entry a reply held; false for an asked type it lacked.
  bool is_show = false;
  std::string tips_type;
};

class TipsBizListener {
 public:
  virtual void OnTipsInfoResponse(
      const std::map<std::string, TipsInfo>& tips) = 0;
  virtual void OnResetResponse(int32_t error_code,
                               const std::string& error_msg,
                               const std::string& tips_type,
                               int64_t biz_code) = 0;
  virtual void OnLoginSucceeded() = 0;
  virtual void OnLogout() = 0;

 protected:
  ~TipsBizListener() = default;
};

class TipsBizService : public BizService {
 public:
  ~TipsBizService() override = default;

  // Main looper only; the answers reach the listeners later.
  virtual void GetTipsInfo(const std::vector<std::string>& tips_types) = 0;
  virtual void GetTipsInfo(const std::string& tips_type) = 0;
  virtual void CloseTips(const std::string& tips_type) = 0;
  // Not owned; held once however often it is added; a null one is refused.
  virtual void AddTipsBizListener(TipsBizListener* listener) = 0;
  virtual void RemoveTipsBizListener(TipsBizListener* listener) = 0;
};

// Registers service 38.
void RegisterTipsServices();

}  // namespace kevda
