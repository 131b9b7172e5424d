// The messenger-partner binding service's implementation; see
// project_velmo_partner_biz_service.h.
#pragma once

#include <functional>
#include <memory>

#include "kevda/cgi/http_request.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/project/project_velmo_partner_biz_service.h"
#include "util/networkinfo/network_info.h"

namespace kevda::project {

class ProjectVelmoPartnerBizServiceImpl
    : public std::enable_shared_from_this<ProjectVelmoPartnerBizServiceImpl>,
      public ProjectVelmoPartnerBizService,
      public AccountListener,
      public util::networkinfo::INetworkListener {
 public:
  ProjectVelmoPartnerBizServiceImpl();
  ~ProjectVelmoPartnerBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  void RegisterVelmoPartnerEntryNotify(
      std::function<void(bool)> notify) override;
  void AsyncCheckVelmoPartnerBindEntry() override;
  bool GetVelmoPartnerBindEntryVisibility() override;
  void BindVelmoPartner(BindCallback&& callback) override;
  void UnBindVelmoPartner(BindCallback&& callback) override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  // Called on the network adapter's thread; the check runs on the main
  // looper.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;

 private:
  void OnNetworkConnected();
  void UpdateVelmoPartnerBindEntry(bool visible);

  std::function<void(bool)> bind_entry_notify_;
  bool ability_fetched_ = false;
  bool bind_entry_visible_ = false;
  bool network_listening_ = false;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda::project
