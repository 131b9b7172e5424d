/*
 * Decides whether page addresses are trusted from two domain lists, adds version and language to
 * what web views send, and passes address checks to the main looper. Start-up subscribes to the
 * domain key and then fills the lists; a refresh builds both lists aside and swaps them in under
 * the mutex that the lookups take. The two trust questions share one lookup and differ only in the
 * list it reads. Zoom steps are not kept: they are parsed from the configuration at each request.
 */
#include "kevda/services/web/web_biz_service_impl.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/web/web_cgi_manager.h"
#include "kevda/services/web/web_domain_rules.h"
#include "kevda/services/web/web_domain_settings.h"
#include "util/crypto/url_encoding.h"
#include "util/url/url_util.h"

namespace kevda {

namespace {

constexpr char kDomainListKey[] = "infra.webview.web_sdk_domain_allowed_list";
constexpr char kWebViewConfKey[] = "webview_conf";
constexpr char kLanguageParam[] = "app_lang";

// A value that is not an array adds nothing and is no error: "js_api_allowed_domains":
// "cfg-js.test" leaves its list empty, which later brings in the built-in one.
void AppendStrings(const base::json::JsonValue& list,
                   std::vector<std::string>* out) {
  if (!list.IsArray())
    return;
  for (size_t i = 0; i < list.Size(); ++i)
    out->push_back(list[i].AsString());
}

}  // namespace

std::optional<WebDomainSettings> ReadConfiguredWebDomains(
    const std::string& text) {
  base::json::JsonValue root;
  if (root.ParseFromJson(text.data(), text.size()) != 0)
    return std::nullopt;
  WebDomainSettings lists;
  // A missing member also ends as an empty list, so a document may configure just one of the two.
  AppendStrings(root["trusted_domains"], &lists.trusted_domains);
  AppendStrings(root["js_api_allowed_domains"], &lists.js_api_allowed_domains);
  return lists;
}

std::unordered_map<std::string, int32_t> ReadTextZoomConfig(
    const std::string& text) {
  std::unordered_map<std::string, int32_t> zoom;
  base::json::JsonValue root;
  // The order matters: the members are looked up only once the parse has returned 0, and "map"
  // only once "textSizeZoom" is known to be there.
  if (root.ParseFromJson(text.data(), text.size()) != 0 ||
      !root.Contain("textSizeZoom") || !root["textSizeZoom"].Contain("map")) {
    KLOG(1) << "[web_sdk] parse json failed. json_str = " << text;
    return zoom;
  }
  const base::json::JsonValue& map = root["textSizeZoom"]["map"];
  for (const auto& [name, value] : map) {
    // Other values are skipped one by one and don't spoil the rest. The cast keeps the low 32
    // bits, so 4294967297 (2^32 + 1) becomes 1.
    if (value.IsInteger())
      zoom[name] = static_cast<int32_t>(value.AsInteger());
  }
  return zoom;
}

void RegisterWebServices() {
  RegisterService<WebBizService, WebBizServiceImpl>();
}

WebBizServiceImpl::WebBizServiceImpl() = default;
WebBizServiceImpl::~WebBizServiceImpl() = default;

void WebBizServiceImpl::OnInit() {
  // Listening starts before the first read, so a change arriving between the two still causes a
  // refresh. Without a configuration service the refresh falls back to the built-in lists.
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->AddConfigChangeListener(kDomainListKey, this);
  RefreshDomainConfig();
}

void WebBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  // The configuration service was given a bare pointer to this object, so it must be withdrawn
  // with the same key before the object goes away.
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kDomainListKey, this);
  // Requests still out are dropped with their scope: their callers hear
  // nothing after shut-down.
  cgi_manager_.reset();
}

void WebBizServiceImpl::OnConfigChanged(const std::string& key) {
  // The zoom key needs no case here, because its value is read again at each request.
  if (key == kDomainListKey)
    RefreshDomainConfig();
}

// Each list falls back on its own. With {"trusted_domains": ["cfg.test"]} the trusted list is
// cfg.test alone, while the JS-API list is the built-in one. Text that doesn't parse leaves both
// empty and so restores both built-in lists, not the previous ones.
void WebBizServiceImpl::RefreshDomainConfig() {
  std::vector<std::string> trusted;
  std::vector<std::string> js_api;
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    const std::string json_str = config->GetString(kDomainListKey, "");
    KLOG(6) << "[web_sdk] json_str.size = " << json_str.size();
    if (!json_str.empty()) {
      std::optional<WebDomainSettings> lists =
          ReadConfiguredWebDomains(json_str);
      if (!lists) {
        KLOG(1) << "[web_sdk] parse json failed. json_str = " << json_str;
      } else {
        trusted = std::move(lists->trusted_domains);
        js_api = std::move(lists->js_api_allowed_domains);
      }
    }
  }
  KLOG(6) << "[web_sdk] trusted_domains_.size = " << trusted.size()
          << ", js_api_allowed_domains_.size = " << js_api.size();
  if (trusted.empty() || js_api.empty()) {
    const WebDomainSettings builtin = GetWebDomainSettings();
    if (trusted.empty())
      trusted = builtin.trusted_domains;
    if (js_api.empty())
      js_api = builtin.js_api_allowed_domains;
  }
  // Reading, parsing and logging are done by now, so lookups on other threads wait only for two
  // moves.
  std::lock_guard lock(domains_mutex_);
  trusted_domains_ = std::move(trusted);
  js_api_allowed_domains_ = std::move(js_api);
}

bool WebBizServiceImpl::IsHttpUrl(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

bool WebBizServiceImpl::IsAllowedBy(
    const std::string& url,
    const std::vector<std::string> WebBizServiceImpl::*list) {
  // Asset addresses come before the scheme test, which would refuse them as not http. A bundled
  // asset is accepted for either list without looking at its entries.
  if (url.rfind(web::kAssetUrlPrefix, 0) == 0) {
    if (web::IsBundledAssetUrl(url))
      return true;
    KLOG(3) << "[web_sdk] asset url leaves the asset folder. url = " << url;
    return false;
  }
  if (!IsHttpUrl(url)) {
    KLOG(3) << "[web_sdk] invalid url scheme. url = " << url;
    return false;
  }
  const auto parsed = base::net::URL::From(url);
  if (!parsed || parsed->host().empty()) {
    KLOG(1) << "[web_sdk] invalid url. url = " << url;
    return false;
  }
  // Held for the scan only; the member pointer must not be followed before this, as a refresh may
  // be replacing the list.
  std::lock_guard lock(domains_mutex_);
  for (const std::string& pattern : this->*list) {
    if (web::MatchDomain(parsed->host(), pattern))
      return true;
  }
  return false;
}

bool WebBizServiceImpl::IsTrustedDomain(const std::string& url) {
  return IsAllowedBy(url, &WebBizServiceImpl::trusted_domains_);
}

bool WebBizServiceImpl::IsJsApiAllowedDomain(const std::string& url) {
  return IsAllowedBy(url, &WebBizServiceImpl::js_api_allowed_domains_);
}

void WebBizServiceImpl::CheckUrlCompliance(const std::string& url,
                                           const std::string& trace_id,
                                           const std::string& agent_id,
                                           const std::string& path_suffix,
                                           ComplianceCallback callback) {
  // Without a main looper or a callback there is nobody to answer, so the call ends silently.
  auto looper = base::threading::LooperThread::MainLooper();
  if (!looper || !callback)
    return;
  // The suffix comes from the page side: it may name one path segment under
  // api/url/check/, never climb to another API path.
  if (path_suffix.empty() || path_suffix == "." || path_suffix == "..") {
    KLOG(3) << "[web_sdk] invalid path suffix. path_suffix = " << path_suffix;
    // Posted, not called directly, so that a refusal also arrives after this call has returned.
    looper->PostTask(
        FROM_HERE, [callback = std::move(callback)] { callback(false, true); });
    return;
  }
  // The weak pointer keeps a queued task from prolonging the service's life; if the service is
  // gone, the callback is dropped unanswered.
  std::weak_ptr<WebBizServiceImpl> weak = weak_from_this();
  // The strings are copied because the caller's references may be gone when the task runs.
  // Encoding turns "a/../../devops" into "a%2F..%2F..%2Fdevops", a single segment.
  looper->PostTask(FROM_HERE,
                   [weak, url, trace_id, agent_id,
                    segment = util::crypto::RawUrlEncode(path_suffix),
                    callback = std::move(callback)]() mutable {
                     auto self = weak.lock();
                     if (!self)
                       return;
                     CHECK_ON_LOOPER(self->checker_, "CheckUrlCompliance task");
                     if (!self->cgi_manager_)
                       self->cgi_manager_ = std::make_unique<WebCGIManager>();
                     self->cgi_manager_->CheckUrlCompliance(
                         url, trace_id, agent_id, segment, std::move(callback));
                   });
}

std::string WebBizServiceImpl::ObtainUserAgent(
    const std::string& raw_user_agent) {
  KLOG(6) << "[web_sdk] raw_user_agent = " << raw_user_agent;
  std::string user_agent = raw_user_agent + " TaveLin/" +
                           Runtime::StartupConfig().app_version + " app_lang/" +
                           utils::GetCurrentLanguageTag();
  KLOG(6) << "[web_sdk] new user_agent = " << user_agent;
  return user_agent;
}

std::unordered_map<std::string, int32_t>
WebBizServiceImpl::GetTextZoomConfig() {
  std::unordered_map<std::string, int32_t> zoom;
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config)
    return zoom;
  const std::string json_str = config->GetString(kWebViewConfKey, "");
  KLOG(6) << "[web_sdk] json_str.size = " << json_str.size();
  if (json_str.empty())
    return zoom;
  return ReadTextZoomConfig(json_str);
}

std::string WebBizServiceImpl::AppendLanguageParamToUrl(
    const std::string& url) {
  if (!IsHttpUrl(url))
    return url;
  const std::string lang = utils::GetCurrentLanguageTag();
  // An empty value counts as absent, so "?app_lang=" gets a second app_lang behind it. A different
  // language already present is kept and only logged.
  const std::string present = util::url::GetQueryParam(url, kLanguageParam);
  if (!present.empty()) {
    if (present != lang) {
      KLOG(1) << "[web_sdk] app_lang already exists. url = " << url
              << ", new_lang = " << lang;
    }
    return url;
  }
  return util::url::AddQueryParamToUrl(url, kLanguageParam, lang);
}

}  // namespace kevda
