#include "bridge/dynamic_resource.h"

#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/biz_model.h"  // the callback and first_load_handler
#include "log/shell_log.h"

namespace tavelin::bridge {
namespace dynamic_resource_internal {
namespace {

constexpr char kLogFile[] = "bridge/dynamic_resource";

struct Handlers {
  DynamicResourceHandler content;
  DynamicResourceHandler pages;
};

std::mutex& HandlersLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::shared_ptr<const Handlers>& HandlersSlot() {
  static auto* slot = new std::shared_ptr<const Handlers>;
  return *slot;
}

// The text of a C string the library owns for the call; nullopt when it is
// missing or not UTF-8.
std::optional<std::string> Utf8(const char* text) {
  if (!text || !g_utf8_validate(text, -1, nullptr))
    return std::nullopt;
  return std::string(text);
}

// The pages' subscriptions by resource id. The lock is held across the
// library's call, so that two requests for one resource never subscribe
// twice; the notices do not take it.
struct PageSubscriptions {
  std::mutex lock;
  std::map<std::string, uint64_t, std::less<>> ids;
};
PageSubscriptions& PageSubscriptionsSlot() {
  static auto* subscriptions = new PageSubscriptions;
  return *subscriptions;
}

}  // namespace
}  // namespace dynamic_resource_internal

void set_dynamic_resource_handlers(DynamicResourceHandler content,
                                   DynamicResourceHandler pages) {
  auto handlers = std::make_shared<dynamic_resource_internal::Handlers>();
  handlers->content = std::move(content);
  handlers->pages = std::move(pages);
  std::lock_guard<std::mutex> lock(dynamic_resource_internal::HandlersLock());
  dynamic_resource_internal::HandlersSlot() = std::move(handlers);
}

base::json::JsonValue dynamic_resource_event_payload(
    const DynamicResourceNotice& notice) {
  base::json::JsonValue payload(base::json::kJsonObject);
  payload.SetJsonObject("res_id", notice.res_id);
  payload.SetJsonObject("res_path", notice.res_path);
  payload.SetJsonObject("unzipped_folder", notice.unzipped_folder);
  payload.SetJsonObject("md5", notice.md5);
  payload.SetJsonObject("extra_data", notice.extra_data);
  return payload;
}

ShellResult<uint64_t> subscribe_dynamic_resource_for_pages(
    std::string_view res_id) {
  if (res_id == kContentPackageResource)
    return ShellError::Unsupport("resource " + std::string(res_id));
  dynamic_resource_internal::PageSubscriptions& subscriptions =
      dynamic_resource_internal::PageSubscriptionsSlot();
  std::lock_guard<std::mutex> lock(subscriptions.lock);
  if (auto it = subscriptions.ids.find(res_id); it != subscriptions.ids.end())
    return it->second;
  ShellResult<uint64_t> subscribed = first_load_handler(res_id);
  if (!subscribed.ok())
    return subscribed.error();
  subscriptions.ids.emplace(std::string(res_id), subscribed.value());
  log::shell_log(log::kInfo, dynamic_resource_internal::kLogFile,
                 "pages subscribed to dynamic resource " + std::string(res_id) +
                     ", subscribe_id: " + std::to_string(subscribed.value()));
  return subscribed.value();
}

extern "C" void on_dynamic_resource_updated(const char* res_id,
                                            const char* res_path,
                                            const char* unzipped_folder,
                                            const char* md5,
                                            const char* extra_data) {
  auto id = dynamic_resource_internal::Utf8(res_id);
  auto path = dynamic_resource_internal::Utf8(res_path);
  auto folder = dynamic_resource_internal::Utf8(unzipped_folder);
  auto digest = dynamic_resource_internal::Utf8(md5);
  if (!id || !path || !folder || !digest)
    return;
  DynamicResourceNotice notice{
      *id, *path, *folder, *digest,
      dynamic_resource_internal::Utf8(extra_data).value_or("")};
  log::shell_log(log::kInfo, dynamic_resource_internal::kLogFile,
                 "dynamic resource update handler: res_id: " + notice.res_id +
                     ", res_path: " + notice.res_path + ", unzipped_folder: " +
                     notice.unzipped_folder + ", md5: " + notice.md5 +
                     ", extra_data: " + notice.extra_data);
  std::shared_ptr<const dynamic_resource_internal::Handlers> handlers;
  {
    std::lock_guard<std::mutex> lock(dynamic_resource_internal::HandlersLock());
    handlers = dynamic_resource_internal::HandlersSlot();
  }
  const bool content = notice.res_id == kContentPackageResource;
  const DynamicResourceHandler* handler = !handlers ? nullptr
                                          : content ? &handlers->content
                                                    : &handlers->pages;
  if (!handler || !*handler) {
    log::shell_log(
        log::kWarn, dynamic_resource_internal::kLogFile,
        "dynamic resource notice dropped: no receiver for " + notice.res_id);
    return;
  }
  (*handler)(notice);
}

}  // namespace tavelin::bridge
