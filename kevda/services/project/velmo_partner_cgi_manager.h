// The requests behind the messenger-partner binding: whether the binding is
// offered to this user (the gray ability), bind and unbind. Holds no state;
// one process-wide instance.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kevda/services/project/project_cgi_common.h"

namespace kevda::project {

struct VelmoPartnerAbilityCgiResult : ProjectCommonCgiResult {
  bool gray = false;
};

struct BindVelmoPartnerCgiResult : ProjectCommonCgiResult {
  std::string nick_name;
};

class VelmoPartnerCGIManager
    : public std::enable_shared_from_this<VelmoPartnerCGIManager> {
 public:
  // The pointer is to the request's own result record and valid only during
  // the call.
  using Callback = std::function<void(const ProjectCommonCgiResult*)>;

  static std::shared_ptr<VelmoPartnerCGIManager> GetInstance();

  VelmoPartnerCGIManager();
  virtual ~VelmoPartnerCGIManager();
  VelmoPartnerCGIManager(const VelmoPartnerCGIManager&) = delete;
  VelmoPartnerCGIManager& operator=(const VelmoPartnerCGIManager&) = delete;

  // Answers with a VelmoPartnerAbilityCgiResult.
  void GetVelmoPartnerAbility(cgi::HttpRequestScope& scope,
                              Callback&& callback);
  // Answers with a BindVelmoPartnerCgiResult.
  void BindVelmoPartner(cgi::HttpRequestScope& scope, Callback&& callback);
  void UnBindVelmoPartner(cgi::HttpRequestScope& scope, Callback&& callback);
};

}  // namespace kevda::project
