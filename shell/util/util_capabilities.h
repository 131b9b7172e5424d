// The two capability sets added beside the built-in one at start: the
// desktop set for the application's own windows and the third-page set for
// the windows that show other sites (also allowed for the remote origins of
// config/service_hosts.h). Their templates are data files
// (config/capabilities/), whose "${...}" host placeholders are filled from
// the service hosts. Nothing is reported to the caller; every outcome is
// logged.
#pragma once

#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace tavelin::config {
class CommandAuthority;
}  // namespace tavelin::config

namespace tavelin::util {

// The templates with their hosts filled in.
std::string desktop_capability_template();
std::string thirdpage_capability_template();
// The third-page set's remote origins, each followed by "/".
std::vector<std::string> thirdpage_remote_urls();

// Adds both sets to `authority`: "desktop-capability-with-remote" (local
// pages only) and "thirdpage-capability-with-remote" (also the remote URLs).
void add_runtime_capabilities(config::CommandAuthority& authority);
// The same with the third-page set's remote URLs given.
void add_runtime_capabilities(
    config::CommandAuthority& authority,
    const std::vector<std::string>& thirdpage_remote_urls);

// Builds one capability from the parsed template under `identifier` (the
// template's own identifier is not used) and adds it; with `remote_urls`
// the capability is also granted to remote pages at those URLs. An empty
// (or missing, or mistyped) platforms, windows or permissions list, or a
// refusal by the authority adds nothing.
void add_capability(config::CommandAuthority& authority,
                    const base::json::JsonValue& capability_template,
                    const std::vector<std::string>& remote_urls,
                    const std::string& identifier);

}  // namespace tavelin::util
