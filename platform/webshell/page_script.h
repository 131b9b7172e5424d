// The framework's own page scripts: the page global with the command API
// and the event API, the bridge that carries its invokes to native code
// from a script world of its own, and the script that closes the global
// once the page start-up scripts have added their objects. Internal to the
// framework.
#pragma once

#include <cstddef>
#include <string>

namespace webshell::internal {

// The most bytes of one invoke's request, the page's [id, command,
// arguments, token] as JSON. The application's own pages send far less (a
// question is at most 8000 characters; copying an answer sends its text,
// and an answer stops at a few MiB); a page's argument is parsed whole on
// the main thread, which every window shares, so one far larger would hold
// up the others and the process's memory for nothing a user can use. The
// bridge measures the request in UTF-16 units, a bound on its UTF-8 bytes
// from below, and refuses it before it crosses to this process; native code
// measures the bytes of what does arrive.
inline constexpr size_t kMaxInvokeRequestBytes = size_t{16} << 20;
// The most bytes of one message on the invoke channel: the request with the
// bridge's key (32 characters) and the document's origin around it, which a
// host name keeps far below this room.
inline constexpr size_t kMaxInvokeMessageBytes = kMaxInvokeRequestBytes + 4096;
// What a page hears of a request beyond that bound.
inline constexpr char kInvokeTooLarge[] = "request too large: more than 16 MiB";

// The name of the script-message channel the bridge posts invokes to; it
// exists only in the bridge's script world.
inline constexpr char kInvokeChannel[] = "__webshell_invoke";
// The script world of the bridge, apart from the page's own.
inline constexpr char kBridgeWorld[] = "webshell-bridge";

struct PageGlobalParams {
  // Proves that a call of the page global's dispatch entry points comes from
  // native code; no message carries it.
  std::string dispatch_key;
  std::string window_label;
  std::string webview_label;
};

std::string BuildPageGlobalScript(const PageGlobalParams& params);
std::string BuildSealScript();
// The bridge of the top frame, run in kBridgeWorld: it hands the page
// global's requests to the channel with the document's key and origin.
std::string BuildBridgeScript();
// The body run in kBridgeWorld (argument k: the document's invoke key) that
// gives the bridge its key.
const char* KeyDeliveryBody();
// The body run in the page (arguments k, t, e, p, ids: the key, the token of
// the document it is meant for, the event name, the payload's JSON text and
// the JSON array of the listening callbacks) that hands one event to the
// page's listeners, unless the page is another document.
const char* EventDispatchBody();
// The body (arguments k, t, p: the key, the document's token and the JSON
// list of [callback id, payload]) that calls page callbacks, unless the page
// is another document than the one they are meant for.
const char* CallbackDispatchBody();

}  // namespace webshell::internal
