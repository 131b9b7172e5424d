/*
 * Keeps the accepted server URLs and the tools last listed from them, and runs each listing or
 * call as an MCPHost held in in_flight_. A listing fills tool_cache_, and a call looks its tool up
 * there to learn the server's URL, so a tool can be called only after a listing found it. Each
 * operation's completion holds the service weakly, passes the outcome on and then removes its host
 * from the table.
 */
#include "kevda/services/mcp/mcp_service_impl.h"

#include <utility>

#include <boost/url/parse.hpp>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda::mcp {

namespace {

// What the event-stream layer can open.
bool IsHttpUrl(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
    return false;
  const auto scheme = parsed->scheme_id();
  return scheme == boost::urls::scheme::http ||
         scheme == boost::urls::scheme::https;
}

}  // namespace

void RegisterMcpServices() {
  RegisterService<MCPService, MCPServiceImpl>();
}

MCPServiceImpl::MCPServiceImpl() = default;
MCPServiceImpl::~MCPServiceImpl() = default;

void MCPServiceImpl::OnInit() {
  KLOG(6) << "[mcp service] on init, this = " << static_cast<void*>(this);
}

// Ends no request: those in flight go when in_flight_ is destroyed with the service.
void MCPServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << "[mcp service] on uninit, this = " << static_cast<void*>(this);
}

void MCPServiceImpl::SetServerUrls(const std::set<std::string>& urls) {
  CHECK_ON_LOOPER(checker_, "SetServerUrls");
  // The set handed out by server_urls() has been filtered already.
  if (&urls == &server_urls_)
    return;
  std::set<std::string> accepted;
  for (const std::string& url : urls) {
    if (IsHttpUrl(url))
      accepted.insert(url);
    else
      KLOG(1) << "[mcp service] server url left out: not an http(s) url";
  }
  // The tool cache is left alone, so tools of the former servers stay callable until the next
  // listing ends.
  server_urls_ = std::move(accepted);
}

void MCPServiceImpl::GenerateToolsPrompt(
    std::function<void(int64_t, const std::string&)> callback) {
  CHECK_ON_LOOPER(checker_, "GenerateToolsPrompt");
  ListTools(
      [callback = std::move(callback)](int64_t code, const ToolMap& tools) {
        callback(code, code == 0 ? BuildToolsPrompt(tools) : std::string());
      });
}

void MCPServiceImpl::CallToolFromAnswer(
    const std::string& answer,
    std::function<void(int64_t, const std::string&)> callback) {
  CHECK_ON_LOOPER(checker_, "CallToolFromAnswer");
  // -30 means that no call could be read from the answer; -20, from CallTool, that the call names
  // a tool which is not in the cache.
  std::optional<Callee> callee = ParseToolCall(answer);
  if (!callee) {
    callback(-30, "not found tool");
    return;
  }
  callee->arguments.SetJsonObject("caller", base::json::JsonValue("tavelin"));
  callee->arguments.SetJsonObject("user", base::json::JsonValue("tavelin"));
  CallTool(std::move(*callee), std::move(callback));
}

void MCPServiceImpl::ListTools(ListToolsCallback callback) {
  // Answered here because a listing host without URLs opens no client, and so would never get the
  // event that ends it.
  if (server_urls_.empty()) {
    callback(-20, ToolMap());
    return;
  }
  auto host = std::make_shared<MCPHost>();
  MCPHost* key = host.get();
  auto completion = [weak = weak_from_this(), key,
                     callback = std::move(callback)](int64_t code,
                                                     const ToolMap& tools) {
    auto self = weak.lock();
    if (!self)
      return;
    // Replaced on failure too: a listing that ends with -30 brings an empty map and clears the
    // cache. The copy also means that the callback reads the service's map, not the host's.
    self->tool_cache_ = tools;
    callback(code, self->tool_cache_);
    // Last, since this may destroy the host whose result is being delivered. The local `host`
    // below keeps it alive if the completion runs within the start.
    self->in_flight_.erase(key);
  };
  // Entered first: a host may complete within its start.
  in_flight_[key] = host;
  host->StartListTools(server_urls_, timeouts_, std::move(completion));
}

void MCPServiceImpl::CallTool(Callee callee, CallToolCallback callback) {
  const Tool* found = nullptr;
  for (const auto& [server_name, tools] : tool_cache_) {
    // Both names must match: a tool of the same name on another server does not count.
    if (server_name != callee.server_name)
      continue;
    for (const Tool& tool : tools) {
      if (tool.name == callee.tool_name) {
        found = &tool;
        break;
      }
    }
    break;
  }
  if (!found) {
    callback(-20, "");
    return;
  }
  // The URL comes from the listing, never from the model's answer.
  callee.url = found->url;
  auto host = std::make_shared<MCPHost>();
  MCPHost* key = host.get();
  auto completion = [weak = weak_from_this(), key,
                     callback = std::move(callback)](int64_t code,
                                                     const std::string& text) {
    auto self = weak.lock();
    if (!self)
      return;
    callback(code, text);
    self->in_flight_.erase(key);
  };
  in_flight_[key] = host;
  host->StartCallTool(callee, timeouts_, std::move(completion));
}

}  // namespace kevda::mcp
