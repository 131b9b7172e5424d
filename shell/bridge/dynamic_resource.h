// Notices of the library's dynamic resources ("kDynamicManager"): the first
// load of a subscribed resource and each of its updates arrive at one C
// callback, on the library's thread. The downloaded web content package
// ("web_content_pkg") goes to the content updater, every other resource to
// the pages as "bridge_api://dynamic_resource_updated". Both receivers live
// above this layer and are set at set-up; until then a notice is logged and
// dropped.
#pragma once

#include <functional>
#include <string>

#include "base/json/json_value.h"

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

}  // namespace tavelin::bridge
