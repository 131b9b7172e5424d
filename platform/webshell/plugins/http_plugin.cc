/*
 * Carries a page's HTTP request through a table of entries keyed by rid. Fetch validates the
 * config, checks the scope and stores an entry; Send performs it on a request thread and keeps the
 * body in the entry; ReadBody hands the body out, and Cancel drops the entry at whatever stage it
 * is. The main thread and the request threads share the table under its mutex, which is not held
 * during a transfer. An entry takes up one of the open slots until it is read, canceled or fails.
 */
#include "webshell/plugins/http_plugin.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log_writer.h"
#include "webshell/app.h"
#include "webshell/plugins/http_transfer.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/url_scope.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using plugins::HttpRequest;
using plugins::HttpResponse;
using plugins::UrlScope;

}  // namespace

namespace http_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:http|";
// Both the default and the ceiling: a page can lower the number of redirects but not raise it.
constexpr uint32_t kMaxRedirects = 20;

// Set by the transport itself; a page's value would contradict it or
// smuggle a second request.
constexpr std::array<std::string_view, 9> kDroppedHeaders = {
    "host",       "content-length", "transfer-encoding",
    "connection", "keep-alive",     "upgrade",
    "te",         "trailer",        "expect"};

// Takes the name by value to lower-case its own copy, so "Host" and "HOST" both match "host".
// Entries of kDroppedHeaders must therefore be in lower case.
bool IsDroppedHeader(std::string name) {
  for (auto& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view dropped : kDroppedHeaders) {
    if (name == dropped)
      return true;
  }
  return false;
}

// Header bytes are Latin-1; the page receives them as text.
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Bytes from 0x80 up become two UTF-8 bytes: 0xe9 gives 0xc3 (0xc0 | 3) and 0xa9 (0x80 |
      // 0x29).
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// One request from fetch until it is read, canceled or fails. The stage goes from kReady to
// kSending to kAnswered, and back to kReady only when no thread could be started.
struct FetchEntry {
  enum class Stage { kReady, kSending, kAnswered };
  // Label of the web view that called fetch; the other commands treat a rid with a different owner
  // as not found.
  std::string owner;
  Stage stage = Stage::kReady;
  HttpRequest request;
  // Shared with the running transfer, because Cancel erases the entry while the thread may still
  // be polling the flag.
  std::shared_ptr<std::atomic<bool>> canceled =
      std::make_shared<std::atomic<bool>>(false);
  // Filled when the stage becomes kAnswered, and moved out by ReadBody.
  std::string body;
};

// What the request threads share with the main thread.
struct FetchTable {
  // Guards entries, with their stages and bodies, and next.
  std::mutex mutex;
  std::map<uint32_t, FetchEntry> entries;
  // Rids count up across all web views, so an erased rid is not handed to the next request.
  uint32_t next = 1;
};

struct HttpPlugin {
  explicit HttpPlugin(const HttpPluginOptions& o)
      : options(o), threads(o.max_running_requests) {}
  HttpPluginOptions options;
  // Shared, since each request thread's job holds the table too and looks its entry up again by
  // rid.
  std::shared_ptr<FetchTable> table = std::make_shared<FetchTable>();
  // Last: joined before the rest goes.
  plugins::HttpThreads threads;
};

std::string NotFound(uint32_t rid) {
  return "fetch request not found: " + std::to_string(rid);
}

// The request of a clientConfig, or an error.
std::optional<HttpRequest> ReadClientConfig(const JsonValue& config,
                                            const HttpPluginOptions& options,
                                            std::string* error) {
  // Sets the error and returns the empty result in one step, so no failing path can leave the
  // message unset.
  auto fail = [&](std::string message) -> std::optional<HttpRequest> {
    *error = std::move(message);
    return std::nullopt;
  };
  if (!config.IsObject())
    return fail("invalid argument `clientConfig`: expected an object");
  HttpRequest request;
  request.max_body_bytes = options.max_body_bytes;

  const JsonValue& method = config["method"];
  if (!method.IsNull()) {
    if (!method.IsString() || !plugins::IsHttpToken(method.AsString()))
      return fail("invalid method");
    request.method = method.AsString();
  }
  // Compared in upper case, so "connect" is refused like "CONNECT". The message, and the request
  // when the method is allowed, keep the page's spelling.
  for (const char* forbidden : {"CONNECT", "TRACE", "TRACK"}) {
    std::string upper = request.method;
    for (auto& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == forbidden)
      return fail("method not allowed: " + request.method);
  }

  if (!config["url"].IsString())
    return fail("invalid argument `url`: expected a string");
  request.url = config["url"].AsString();

  const JsonValue& headers = config["headers"];
  if (!headers.IsNull() && !headers.IsArray())
    return fail("invalid headers: expected [[name, value], ...]");
  for (size_t i = 0; i < headers.Size(); ++i) {
    const JsonValue& pair = headers[i];
    if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsString() ||
        !pair[1].IsString())
      return fail("invalid headers: expected [[name, value], ...]");
    std::string name = pair[0].AsString();
    std::string value = pair[1].AsString();
    if (!plugins::IsHttpToken(name))
      return fail("invalid header name");
    if (!plugins::IsHttpHeaderValue(value))
      return fail("invalid header value for " + name);
    // Dropped only after both checks, so a malformed value rejects the whole fetch even for a
    // header that would not be sent. A well-formed "Host" just disappears without an error.
    if (!IsDroppedHeader(name))
      request.headers.emplace_back(std::move(name), std::move(value));
  }

  const JsonValue& data = config["data"];
  if (!data.IsNull()) {
    if (!data.IsArray())
      return fail("invalid argument `data`: expected an array of bytes");
    // Checked before the copy, so an oversized array costs no further memory. A body of exactly
    // max_body_bytes passes.
    if (data.Size() > options.max_body_bytes)
      return fail("request body is larger than " +
                  std::to_string(options.max_body_bytes) + " bytes");
    std::string body;
    body.reserve(data.Size());
    for (size_t i = 0; i < data.Size(); ++i) {
      const JsonValue& byte = data[i];
      // 255 is the last value accepted; 256 or -1 would otherwise be cut to a different byte by
      // the cast.
      if (!byte.IsInteger() || byte.AsInteger() < 0 || byte.AsInteger() > 255)
        return fail("invalid argument `data`: expected an array of bytes");
      body.push_back(static_cast<char>(byte.AsInteger()));
    }
    request.body = std::move(body);
  }

  const JsonValue& connect_timeout = config["connectTimeout"];
  if (!connect_timeout.IsNull()) {
    if (!connect_timeout.IsInteger() || connect_timeout.AsInteger() < 0)
      return fail("invalid argument `connectTimeout`: expected milliseconds");
    request.connect_timeout_ms = connect_timeout.AsUInt64();
  }
  request.max_redirects = kMaxRedirects;
  const JsonValue& redirects = config["maxRedirections"];
  if (!redirects.IsNull()) {
    if (!redirects.IsInteger() || redirects.AsInteger() < 0)
      return fail("invalid argument `maxRedirections`: expected a count");
    // The minimum is taken in 64 bits before narrowing, so a huge count cannot wrap: 5 stays 5, 0
    // stays 0, and 4294967297 becomes 20 instead of 1.
    request.max_redirects = static_cast<uint32_t>(
        std::min<int64_t>(redirects.AsInteger(), kMaxRedirects));
  }
  if (!config["proxy"].IsNull())
    return fail("proxy settings are not supported");
  return request;
}

// Whether the invocation's scope lets `url` through; the refusal otherwise.
bool Permitted(const UrlScope& scope,
               const std::string& url,
               std::string* refusal) {
  std::string error;
  // An address that does not parse is refused with the parser's own message, before the scope is
  // asked.
  auto parts = plugins::ParseHttpUrl(url, &error);
  if (!parts) {
    *refusal = error;
    return false;
  }
  return scope.Permits(*parts, refusal);
}

// Builds an array of [name, value] pairs and not an object, so repeated names such as Set-Cookie
// each keep their value and their order.
JsonValue HeadersJson(const plugins::HttpHeaders& headers) {
  JsonValue out(base::json::kJsonArray);
  for (const auto& [name, value] : headers) {
    JsonValue pair(base::json::kJsonArray);
    pair.AddaJsonObject(Latin1ToUtf8(name));
    pair.AddaJsonObject(Latin1ToUtf8(value));
    out.AddaJsonObject(std::move(pair));
  }
  return out;
}

// Goes from config to scope to capacity, and stores nothing until all three pass, so a rejected
// call uses neither a rid nor a slot. Nothing is connected to here.
void Fetch(HttpPlugin& plugin,
           const Invocation& inv,
           JsonValue config,
           CommandResponder responder) {
  std::string error;
  std::optional<HttpRequest> request =
      ReadClientConfig(config, plugin.options, &error);
  if (!request) {
    responder.Reject(error);
    return;
  }
  std::string refusal;
  if (!Permitted(UrlScope::FromJson(inv.scope_allow, inv.scope_deny),
                 request->url, &refusal)) {
    KLOG(4) << "http: fetch refused: " << refusal;
    responder.Reject(refusal);
    return;
  }
  FetchTable& table = *plugin.table;
  std::lock_guard<std::mutex> lock(table.mutex);
  // Answered requests whose body has not been read count as well: with a limit of 64, the 65th
  // fetch is rejected until one is read, canceled or fails.
  if (table.entries.size() >= plugin.options.max_open_requests) {
    responder.Reject("too many open requests");
    return;
  }
  const uint32_t rid = table.next++;
  FetchEntry entry;
  entry.owner = inv.webview_label;
  entry.request = std::move(*request);
  table.entries.emplace(rid, std::move(entry));
  responder.Resolve(JsonValue(rid));
}

// Claims the entry under the lock, runs the transfer on a thread without it, then takes the lock
// again to record the outcome. The responder is answered from the thread, or here when no thread
// starts.
void Send(HttpPlugin& plugin,
          const Invocation& inv,
          uint32_t rid,
          CommandResponder responder) {
  std::shared_ptr<FetchTable> table = plugin.table;
  HttpRequest request;
  std::shared_ptr<std::atomic<bool>> canceled;
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    auto it = table->entries.find(rid);
    // An unknown rid and another web view's rid get the same answer, so a page cannot tell whether
    // the rid exists elsewhere.
    if (it == table->entries.end() || it->second.owner != inv.webview_label) {
      responder.Reject(NotFound(rid));
      return;
    }
    if (it->second.stage != FetchEntry::Stage::kReady) {
      responder.Reject("the request was already sent: " + std::to_string(rid));
      return;
    }
    // Set under the same lock as the check above, so a second send of this rid is rejected while
    // the first is running.
    it->second.stage = FetchEntry::Stage::kSending;
    // Copied, not moved: if no thread starts, the entry goes back to kReady and must still hold
    // its request.
    request = it->second.request;
    canceled = it->second.canceled;
  }
  // This command's own grants decide the address and each redirect.
  auto scope = std::make_shared<UrlScope>(
      UrlScope::FromJson(inv.scope_allow, inv.scope_deny));
  request.allow_url = [scope](const std::string& url, std::string* refusal) {
    return Permitted(*scope, url, refusal);
  };
  auto stop = plugin.threads.stop_flag();
  // Either flag ends the transfer: the entry's own, set by Cancel, or the stop flag of the
  // threads, which is not tied to one request.
  request.canceled = [canceled, stop] {
    return canceled->load() || stop->load();
  };

  // Shared because the job takes one reference and the path for a failed start below still needs
  // the responder.
  auto answer = std::make_shared<CommandResponder>(std::move(responder));
  const bool started = plugin.threads.Start(
      [table, rid, request = std::move(request), answer]() mutable {
        // Runs without the lock, so a slow server does not hold up Fetch, ReadBody or Cancel for
        // other requests.
        HttpResponse response = plugins::PerformHttpRequest(request);
        std::lock_guard<std::mutex> lock(table->mutex);
        auto it = table->entries.find(rid);
        // Cancel erases the entry, so a missing one means the request was canceled meanwhile. The
        // send then rejects even if a full response has arrived.
        if (it == table->entries.end() || it->second.canceled->load()) {
          answer->Reject(plugins::kCanceledError);
          return;
        }
        if (!response.ok) {
          if (response.error.rfind("redirect refused", 0) == 0) {
            KLOG(4) << "http: " << response.error;
          }
          // A failed request gives its slot back at once; a later read or send of this rid answers
          // "not found".
          table->entries.erase(it);
          answer->Reject(response.error);
          return;
        }
        // The stage and body are stored before the page is answered, so a read made as soon as the
        // send resolves finds them.
        it->second.stage = FetchEntry::Stage::kAnswered;
        it->second.body = std::move(response.body);
        JsonValue head(base::json::kJsonObject);
        head.SetJsonObject("status",
                           JsonValue(static_cast<int>(response.status)));
        head.SetJsonObject("statusText", Latin1ToUtf8(response.status_text));
        head.SetJsonObject("headers", HeadersJson(response.headers));
        head.SetJsonObject("url", response.url);
        head.SetJsonObject("rid", JsonValue(rid));
        answer->Resolve(std::move(head));
      });
  if (!started) {
    std::lock_guard<std::mutex> lock(table->mutex);
    auto it = table->entries.find(rid);
    // Lets the page send the same rid again later. Left at kSending, the entry could only be
    // canceled.
    if (it != table->entries.end())
      it->second.stage = FetchEntry::Stage::kReady;
    answer->Reject("too many requests running");
  }
}

// Takes the body and erases the entry under one lock, so a second read answers "not found". A read
// before the answer is an error but leaves the entry in place.
InvokeResult ReadBody(HttpPlugin& plugin, const Invocation& inv, uint32_t rid) {
  std::string body;
  {
    FetchTable& table = *plugin.table;
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(rid);
    if (it == table.entries.end() || it->second.owner != inv.webview_label)
      return InvokeResult::Error(NotFound(rid));
    if (it->second.stage != FetchEntry::Stage::kAnswered)
      return InvokeResult::Error("the response has not arrived: " +
                                 std::to_string(rid));
    body = std::move(it->second.body);
    table.entries.erase(it);
  }
  JsonValue bytes(base::json::kJsonArray);
  // The loop runs after the lock is released, so a large body does not block other requests.
  // Reading as unsigned char turns byte 0xff into 255, not -1.
  for (unsigned char c : body)
    bytes.AddaJsonObject(JsonValue(static_cast<int>(c)));
  return InvokeResult::Ok(std::move(bytes));
}

// Works at each stage: a request not yet sent is just removed, a running one is told to stop, and
// an answered one loses its unread body.
InvokeResult Cancel(HttpPlugin& plugin, const Invocation& inv, uint32_t rid) {
  FetchTable& table = *plugin.table;
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.entries.find(rid);
  if (it == table.entries.end() || it->second.owner != inv.webview_label)
    return InvokeResult::Error(NotFound(rid));
  // Set before the erase, which drops the table's reference to the flag; a running transfer sees
  // it through its own. The pending send is rejected by its thread, not here.
  it->second.canceled->store(true);
  table.entries.erase(it);
  return InvokeResult::Ok();
}

}  // namespace
}  // namespace http_plugin_internal

void RegisterHttpPlugin(App& app, const HttpPluginOptions& options) {
  // Each handler holds a reference, so the plugin, its table and its threads live until the last
  // handler is gone.
  auto plugin = std::make_shared<http_plugin_internal::HttpPlugin>(options);
  CommandRegistry& r = app.commands();
  plugins::Add(
      r, http_plugin_internal::kPlugin, "fetch",
      AsyncCommand<JsonValue>(
          {"clientConfig"}, [plugin](const Invocation& inv, JsonValue config,
                                     CommandResponder responder) {
            Fetch(*plugin, inv, std::move(config), std::move(responder));
          }));
  // Asynchronous, since the answer comes from a request thread later; the read and cancel commands
  // below finish within the call and return their result.
  plugins::Add(r, http_plugin_internal::kPlugin, "fetch_send",
               AsyncCommand<uint32_t>(
                   {"rid"}, [plugin](const Invocation& inv, uint32_t rid,
                                     CommandResponder responder) {
                     Send(*plugin, inv, rid, std::move(responder));
                   }));
  plugins::Add(r, http_plugin_internal::kPlugin, "fetch_read_body",
               SyncCommand<uint32_t>(
                   {"rid"}, [plugin](const Invocation& inv, uint32_t rid) {
                     return ReadBody(*plugin, inv, rid);
                   }));
  plugins::Add(r, http_plugin_internal::kPlugin, "fetch_cancel",
               SyncCommand<uint32_t>(
                   {"rid"}, [plugin](const Invocation& inv, uint32_t rid) {
                     return Cancel(*plugin, inv, rid);
                   }));
}

}  // namespace webshell
