// The implementation of the web service. The domain lists are refilled on
// the main looper when their configuration key changes and read from any
// thread, so a mutex guards them. Every call may come from any thread; the
// compliance check moves to the main looper, where its request manager
// lives, and that task and OnUnInit check it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/web/web_biz_service.h"
#include "kevda/services/web/web_domain_settings.h"

namespace kevda {

class WebCGIManager;

// The domain lists of the configured `text` (the text of every element of
// "trusted_domains" and "js_api_allowed_domains"), none when it is no JSON.
// A list left empty means "the built-in one".
std::optional<WebDomainSettings> ReadConfiguredWebDomains(
    const std::string& text);
// The text zoom of each integer member of "textSizeZoom"."map" of the
// configured `text`, cut to 32 bits; empty when there is none.
std::unordered_map<std::string, int32_t> ReadTextZoomConfig(
    const std::string& text);

class WebBizServiceImpl
    : public WebBizService,
      public OnConfigChangeListener,
      public std::enable_shared_from_this<WebBizServiceImpl> {
 public:
  WebBizServiceImpl();
  ~WebBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  void OnConfigChanged(const std::string& key) override;

  bool IsHttpUrl(const std::string& url) override;
  bool IsTrustedDomain(const std::string& url) override;
  bool IsJsApiAllowedDomain(const std::string& url) override;
  void CheckUrlCompliance(const std::string& url,
                          const std::string& trace_id,
                          const std::string& agent_id,
                          const std::string& path_suffix,
                          ComplianceCallback callback) override;
  std::string ObtainUserAgent(const std::string& raw_user_agent) override;
  std::unordered_map<std::string, int32_t> GetTextZoomConfig() override;
  std::string AppendLanguageParamToUrl(const std::string& url) override;

 private:
  void RefreshDomainConfig();
  bool IsAllowedBy(const std::string& url,
                   const std::vector<std::string> WebBizServiceImpl::*list);

  std::mutex domains_mutex_;
  std::vector<std::string> trusted_domains_;
  std::vector<std::string> js_api_allowed_domains_;
  // Main looper only; made by the first compliance check.
  std::unique_ptr<WebCGIManager> cgi_manager_;
  const base::threading::LooperChecker checker_{"WebBizService"};
};

}  // namespace kevda
