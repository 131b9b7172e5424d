#include "kevda/services/project/velmo_partner_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"

namespace kevda::project {

namespace {

using base::json::JsonValue;

}  // namespace

namespace velmo_partner_cgi_manager_internal {
namespace {

constexpr char kGrayPath[] = "api/v5/projectLogic/velmoContact/gray";
constexpr char kLinkPath[] = "api/v5/accountLogic/auth/link";
constexpr char kUnlinkPath[] = "api/v5/accountLogic/auth/unlink";
constexpr char kLinkType[] = "corbelin";

base::ScopeSingletonContext g_cell;

JsonValue LinkBody() {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("linkType", kLinkType);
  return body;
}

}  // namespace
}  // namespace velmo_partner_cgi_manager_internal

std::shared_ptr<VelmoPartnerCGIManager> VelmoPartnerCGIManager::GetInstance() {
  return SharedScopeSingleton<VelmoPartnerCGIManager>(
      velmo_partner_cgi_manager_internal::g_cell);
}

VelmoPartnerCGIManager::VelmoPartnerCGIManager() = default;
VelmoPartnerCGIManager::~VelmoPartnerCGIManager() = default;

void VelmoPartnerCGIManager::GetVelmoPartnerAbility(
    cgi::HttpRequestScope& scope,
    Callback&& callback) {
  // The server expects the text of an empty value, not an empty body.
  SendProjectCgiRequest(
      scope, "get velmo partner ability url: ",
      velmo_partner_cgi_manager_internal::kGrayPath, JsonValue(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        VelmoPartnerAbilityCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success)
          result.gray = reply.data["gray"].AsBoolean();
        KLOG(6) << "get corbelin gray result:" << (result.success ? 1 : 0);
        callback(&result);
      });
}

void VelmoPartnerCGIManager::BindVelmoPartner(cgi::HttpRequestScope& scope,
                                              Callback&& callback) {
  SendProjectCgiRequest(
      scope,
      "bind velmo partner url: ", velmo_partner_cgi_manager_internal::kLinkPath,
      velmo_partner_cgi_manager_internal::LinkBody(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        BindVelmoPartnerCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        if (result.success)
          result.nick_name = reply.data["nickName"].AsString();
        KLOG(6) << "bind corbelin result:" << (result.success ? 1 : 0);
        callback(&result);
      });
}

void VelmoPartnerCGIManager::UnBindVelmoPartner(cgi::HttpRequestScope& scope,
                                                Callback&& callback) {
  SendProjectCgiRequest(
      scope, "unbind velmo partner url: ",
      velmo_partner_cgi_manager_internal::kUnlinkPath,
      velmo_partner_cgi_manager_internal::LinkBody(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        ProjectCommonCgiResult result;
        HandleProjectCommonCgiResponse(reply, result);
        KLOG(6) << "unbind corbelin result:" << (result.success ? 1 : 0);
        callback(&result);
      });
}

}  // namespace kevda::project
