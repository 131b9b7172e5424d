// The web service (business service 50): what the application layer asks
// about the pages it opens in embedded web views. Whether a page's host is
// trusted or may call the native JS-API interface, the user agent and
// text-zoom steps its view uses, the UI language added to its address, and
// whether the server calls an address safe to open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class WebBizService : public BizService {
 public:
  // done is false when no check could be made (signed out, time-out, server
  // or reply error): safe is then true and means nothing, and what an
  // unchecked address means is the caller's decision.
  using ComplianceCallback = std::function<void(bool done, bool safe)>;

  ~WebBizService() override = default;

  // Begins with "http://" or "https://", exactly.
  virtual bool IsHttpUrl(const std::string& url) = 0;
  // Any thread.
  virtual bool IsTrustedDomain(const std::string& url) = 0;
  virtual bool IsJsApiAllowedDomain(const std::string& url) = 0;
  // Asks the server; returns at once. The callback runs later on the main
  // looper, or never when the runtime shuts down first. `path_suffix` is one
  // path segment under api/url/check/.
  virtual void CheckUrlCompliance(const std::string& url,
                                  const std::string& trace_id,
                                  const std::string& agent_id,
                                  const std::string& path_suffix,
                                  ComplianceCallback callback) = 0;
  virtual std::string ObtainUserAgent(const std::string& raw_user_agent) = 0;
  // Zoom step name -> value from the remote configuration; empty when it has
  // none.
  virtual std::unordered_map<std::string, int32_t> GetTextZoomConfig() = 0;
  // `url` with the query parameter app_lang set to the UI language, unless
  // it is not an http(s) URL or already has one.
  virtual std::string AppendLanguageParamToUrl(const std::string& url) = 0;
};

// Puts the web service into the registry's factory table.
void RegisterWebServices();

}  // namespace kevda
