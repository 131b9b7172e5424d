// The novice-guidance service's implementation; see
// project_novice_guidance_biz_service.h.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "kevda/util/per_user_zkv.h"

namespace kevda::project {

class ProjectNoviceGuidanceBizServiceImpl
    : public std::enable_shared_from_this<ProjectNoviceGuidanceBizServiceImpl>,
      public ProjectNoviceGuidanceBizService,
      public AccountListener,
      public OnConfigChangeListener {
 public:
  ProjectNoviceGuidanceBizServiceImpl();
  ~ProjectNoviceGuidanceBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;

  GuidanceInfoList GetNoviceGuidanceInfos() override;
  std::string GetGuidancePromptByTitle(const std::string& title) override;
  GuidanceInfo GetGuidanceInfoByTitle(const std::string& title) override;
  void SetNoviceGuidanceStatus(int32_t status) override;
  int32_t GetNoviceGuidanceStatus() override;
  void SetNoviceGuidanceProjectTitle(const std::string& title) override;
  std::string GetNoviceGuidanceProjectTitle() override;
  void SetEnableShowGuidance(bool enable) override;
  bool GetEnableShowGuidance(const std::string& project_id) override;
  bool IsGuidanceInfoAvailable() override;

  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  void OnConfigChanged(const std::string& key) override;

  // The open store's file; empty while none is open.
  std::string StorePath() const { return zkv_.path(); }

 private:
  void InitCurrentUserZKV();
  void UpdateNoviceGuidanceInfo();
  const GuidanceInfo* FindByTitle(const std::string& title) const;

  GuidanceInfoList guidance_infos_;
  bool guidance_info_available_ = false;
  bool enable_show_guidance_ = false;
  // Follows the signed-in user: a sign-in of another account without a
  // sign-out in between reopens it on that account's file.
  PerUserZkv zkv_;
};

}  // namespace kevda::project
