// Notices of the library's dynamic resources ("kDynamicManager"): the first
// load of a subscribed resource and each of its updates arrive at one C
// callback, on the library's thread. The downloaded web content package
// ("web_content_pkg") goes to the content updater, every other resource to
// the pages as "bridge_api://dynamic_resource_updated". Both receivers live
// above this layer and are set at set-up; until then a notice is logged and
// dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"

namespace tavelin::bridge {

inline constexpr char kContentPackageResource[] = "web_content_pkg";
inline constexpr char kDynamicResourceEvent[] =
    "bridge_api://dynamic_resource_updated";

struct DynamicResourceNotice {
  std::string res_id;
  std::string res_path;
  std::string unzipped_folder;
  std::string md5;
  // Empty when the library gave none or gave bytes that are not UTF-8.
  std::string extra_data;
};

using DynamicResourceHandler =
    std::function<void(const DynamicResourceNotice&)>;

// The receivers of the content package's notices and of the others'. Either
// may be empty. Any thread; a notice under way finishes with the old ones.
void set_dynamic_resource_handlers(DynamicResourceHandler content,
                                   DynamicResourceHandler pages);

// The pages' event payload: the five members as strings.
base::json::JsonValue dynamic_resource_event_payload(
    const DynamicResourceNotice& notice);

// The pages' subscription to resource `res_id`: its first load and its
// updates, whose notices reach every page as kDynamicResourceEvent. The
// library hands every notice to each subscription it holds, so each
// resource is subscribed once per process (first_load_handler) and a later
// request answers the same id; a failed subscription is not kept, and the
// next request asks again. The content package is the shell's own
// subscription: Unsupport. Any thread; concurrent requests are answered
// one after the other.
ShellResult<uint64_t> subscribe_dynamic_resource_for_pages(
    std::string_view res_id);

}  // namespace tavelin::bridge
