// The http plugin: pages make requests through the shell, to the addresses
// their grants' URL scopes allow ("plugin:http|<command>").
//
//   fetch {clientConfig: {method, url, headers: [[name, value]...],
//          data: [bytes] | null, connectTimeout?, maxRedirections?}}
//       -> rid: the request, checked against the scope and held, not sent
//   fetch_send {rid} -> {status, statusText, headers, url, rid}: sends it;
//       the address and every redirect are checked against this command's
//       scope before they are connected to
//   fetch_read_body {rid} -> [bytes]: the body, once; the request is gone
//   fetch_cancel {rid}: ends the request; a pending send rejects with
//       "request canceled"
//
// Requests belong to the web view that made them. TLS is always verified;
// `proxy` is refused (a page may not route requests around the scope);
// connection-level headers a page sets (Host, Content-Length, Connection,
// ...) are dropped as a browser drops them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace webshell {

class App;

struct HttpPluginOptions {
  // Longer request or response bodies end the request with an error.
  uint64_t max_body_bytes = 8u << 20;
  // Requests held at once (made and not yet read or canceled), all pages.
  size_t max_open_requests = 64;
  // Requests on the wire at once.
  size_t max_running_requests = 8;
};

// Registers the http plugin's commands on `app` (main thread). Names already
// taken are left to their existing handlers.
void RegisterHttpPlugin(App& app, const HttpPluginOptions& options);

}  // namespace webshell
