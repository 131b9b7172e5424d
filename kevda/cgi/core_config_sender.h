// The API client's side of the core configuration request: what the runtime
// slot send_core_config_request holds.
#pragma once

#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda::cgi {

// Sends the request to MakeCgiCommonUrlPath(url_path), with the login token
// when it needs one, over HTTPS as every API request. It goes out from a
// task of the main looper; the reply reaches `on_reply` on the main looper
// once, or never when the request's token is cancelled first.
void SendCoreConfigRequest(const CoreConfigRequest& request,
                           CoreConfigReplyCallback on_reply);

}  // namespace kevda::cgi
