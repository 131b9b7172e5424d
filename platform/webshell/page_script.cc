/*
 * Builds, as strings, the JavaScript that lets a page call native commands and hear events. A
 * request starts in the page global's invoke, crosses to the bridge as JSON text in a DOM event,
 * gains the key and origin there and leaves on the message channel. Its answer returns through the
 * bridge in a second DOM event and settles the promise kept under the request id. Events and
 * callbacks go another way: a short body run in the page calls a non-enumerable entry point of the
 * global. Fill puts values into the long scripts, while the short bodies spell out the names they
 * need.
 */
#include "webshell/page_script.h"

#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "webshell/app.h"

namespace webshell::internal {

namespace {

// The DOM events that carry requests from the page global to the bridge and
// answers back.
constexpr char kRequestEvent[] = "__webshell_invoke_request";
// Both event names are filled into the page global and the bridge from these constants, so the two
// sides agree. Each side drops an event whose detail is not a string, so requests and answers have
// to travel as JSON text, not as objects.
constexpr char kReplyEvent[] = "__webshell_invoke_reply";

// Written against the page's built-ins as they are before any page code
// runs: the script runs at document start, so what it captures here cannot
// be swapped out from under it later.
constexpr std::string_view kPageGlobal = R"JS((function () {
  'use strict';
  var NAME = @NAME@, KEY = @KEY@;
  var REQUEST = @REQUEST@, REPLY = @REPLY@;
  var WINDOW_LABEL = @WINDOW@, WEBVIEW_LABEL = @WEBVIEW@;
  if (Object.prototype.hasOwnProperty.call(window, NAME)) return;
  var call = Function.prototype.call;
  var dispatch = call.bind(EventTarget.prototype.dispatchEvent);
  var addListener = call.bind(EventTarget.prototype.addEventListener);
  var detailOf = call.bind(
      Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var CustomEventCtor = CustomEvent;
  var initCustomEvent = call.bind(CustomEvent.prototype.initCustomEvent);
  var stringify = JSON.stringify, parse = JSON.parse;
  var isArray = Array.isArray;
  var PromiseCtor = Promise, ErrorCtor = Error, TypeErrorCtor = TypeError;
  var MapCtor = Map;
  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  var consoleError = console.error.bind(console);
  // This document's own token: every request carries it, and native code
  // sends callbacks and events with the token of the document it last
  // heard of. Callback numbers start over in every document, so what was
  // meant for the document before this one, still on its way when this one
  // committed, would otherwise run this one's callbacks of the same
  // numbers. Unique per document is what counts; the page may well read it.
  var TOKEN = (function () {
    var words = new Uint32Array(4);
    if (typeof Crypto === 'function' && window.crypto) {
      call.call(Crypto.prototype.getRandomValues, window.crypto, words);
    } else {
      for (var i = 0; i < words.length; ++i) {
        words[i] = Math.floor(Math.random() * 4294967296);
      }
    }
    var text = '';
    for (var j = 0; j < words.length; ++j) {
      text += ('0000000' + words[j].toString(16)).slice(-8);
    }
    return text;
  })();
  var callbacks = new Map();
  // Request id -> the deferred of its promise: {promise, resolve, reject}.
  var pending = new MapCtor();
  var nextId = 1, nextRequest = 1;
  var withResolvers = typeof PromiseCtor.withResolvers === 'function'
      ? call.bind(PromiseCtor.withResolvers) : null;

  function deferred() {
    if (withResolvers) return withResolvers(PromiseCtor);
    var d = {promise: null, resolve: null, reject: null};
    d.promise = new PromiseCtor(function (resolve, reject) {
      d.resolve = resolve;
      d.reject = reject;
    });
    return d;
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function fail(text) {
    return PromiseCtor.reject(new ErrorCtor(text));
  }

  // Each answer is the JSON text native code wrote for one request:
  // [id, value] when the command answered, [id, null, error text] when it
  // failed or was refused. Whatever else arrives is not an answer of ours.
  addListener(window, REPLY, function (e) {
    var answer = detailOf(e);
    if (typeof answer !== 'string') return;
    var reply;
    try {
      reply = parse(answer);
    } catch (err) {
      return;
    }
    if (!isArray(reply)) return;
    var id = reply[0];
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (reply.length > 2) {
      entry.reject(new ErrorCtor(typeof reply[2] === 'string'
                                     ? reply[2] : 'malformed answer'));
    } else {
      entry.resolve(reply[1]);
    }
  });

  // One event carries every request, so that the bridge's world wraps it
  // once; a request made while it is on its way (from a listener of it)
  // goes in an event of its own.
  var requestEvent = new CustomEventCtor(REQUEST);
  var requestEventBusy = false;
  function sendRequest(detail) {
    if (requestEventBusy) {
      dispatch(window, new CustomEventCtor(REQUEST, {detail: detail}));
      return;
    }
    requestEventBusy = true;
    try {
      initCustomEvent(requestEvent, REQUEST, false, false, detail);
      dispatch(window, requestEvent);
    } finally {
      requestEventBusy = false;
    }
  }

  // The request, [id, command, arguments, document token], carries no
  // secret: the bridge, out of this world's reach, adds what proves where
  // it comes from, and native code echoes the id in its answer.
  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return fail('command name must be a string');
    var id = nextRequest;
    var text;
    try {
      text = stringify([id, cmd, args === undefined ? {} : args, TOKEN]);
    } catch (e) {
      return fail('arguments are not JSON: ' + errorText(e));
    }
    ++nextRequest;
    var d = deferred();
    pending.set(id, d);
    sendRequest(text);
    return d.promise;
  }

  // Functions that native code calls later by number: event handlers and
  // the progress and notification callbacks that commands take.
  function transformCallback(fn, once) {
    if (typeof fn !== 'function') {
      throw new TypeErrorCtor('callback must be a function');
    }
    var id = nextId++;
    callbacks.set(id, {fn: fn, once: !!once});
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.fn(value);
    } catch (e) {
      consoleError(e);
    }
  }

  function unlisten(event, id) {
    if (!callbacks.has(id)) return PromiseCtor.resolve();
    callbacks.delete(id);
    return invoke('plugin:event|unlisten', {event: event, eventId: id});
  }

  function listen(event, handler, once) {
    if (typeof event !== 'string') return fail('event name must be a string');
    if (typeof handler !== 'function') {
      return fail('event handler must be a function');
    }
    var id = transformCallback(once ? function (e) {
      unlisten(event, id).catch(function () {});
      handler(e);
    } : handler, false);
    return invoke('plugin:event|listen',
                  {event: event, target: {kind: 'Any'}, handler: id}).then(
        function () {
          return function () { return unlisten(event, id); };
        },
        function (e) {
          callbacks.delete(id);
          throw e;
        });
  }

  function payloadOf(payload) {
    return payload === undefined ? null : payload;
  }

  // Native code sends without a token only to a document that never spoke
  // to it, to which no answer of a call is owed.
  function forThisDocument(token) {
    return token === TOKEN || token === '';
  }

  // Native entry points: the key, which no message carries, keeps page
  // code from feeding its own listeners made-up events; the token drops
  // what was sent to the document before this one.
  function dispatchEvent(key, token, event, payloadText, idsText) {
    if (key !== KEY || !forThisDocument(token)) return;
    var payload, ids;
    try {
      payload = parse(payloadText);
      ids = parse(idsText);
    } catch (e) {
      return;
    }
    ids.forEach(function (id) {
      runCallback(id, {event: event, id: id, payload: payload});
    });
  }

  // Calls of one callback that native code made in one turn of its loop
  // come as one list of [id, payload], in the order they were made.
  function dispatchCallbacks(key, token, listText) {
    if (key !== KEY || !forThisDocument(token)) return;
    var list;
    try {
      list = parse(listText);
    } catch (e) {
      return;
    }
    if (!isArray(list)) return;
    for (var i = 0; i < list.length; ++i) runCallback(list[i][0], list[i][1]);
  }

  function constant(target, name, value, enumerable) {
    defineProperty(target, name, {
      value: value, writable: false, enumerable: enumerable,
      configurable: false
    });
  }

  var api = {};
  constant(api, 'invoke', freeze(invoke), true);
  constant(api, 'transformCallback', freeze(transformCallback), true);
  constant(api, 'unregisterCallback', freeze(unregisterCallback), true);
  constant(api, 'event', freeze({
    listen: freeze(function (event, handler) {
      return listen(event, handler, false);
    }),
    once: freeze(function (event, handler) {
      return listen(event, handler, true);
    }),
    unlisten: freeze(unlisten),
    emit: freeze(function (event, payload) {
      return invoke('plugin:event|emit',
                    {event: event, payload: payloadOf(payload)});
    }),
    emitTo: freeze(function (target, event, payload) {
      return invoke('plugin:event|emit_to',
                    {target: target, event: event, payload: payloadOf(payload)});
    })
  }), true);
  constant(api, 'window', freeze({label: WINDOW_LABEL}), true);
  constant(api, 'webview', freeze({label: WEBVIEW_LABEL}), true);
  constant(api, '__dispatchEvent', freeze(dispatchEvent), false);
  constant(api, '__dispatchCallbacks', freeze(dispatchCallbacks), false);
  constant(window, NAME, api, false);
})();
)JS";

// Stops new members from being added to the global. It is not a freeze: what start-up scripts have
// added by then keeps its own attributes and may still change, while the members made by the page
// global script are read-only from the start. Without the global it does nothing. It has to run
// after the scripts that extend the global, since their additions would fail from here on.
constexpr std::string_view kSeal = R"JS((function () {
  'use strict';
  var g = window[@NAME@];
  if (g) Object.preventExtensions(g);
})();
)JS";

// The bridge of the top frame, in a script world of its own: page code
// shares the document with it but none of its objects, so it can neither
// read the document's key nor post to the channel, which exists only here.
// Requests arrive from the page global as the JSON text of [id, command,
// arguments, document token] and leave as the "r" member of a message
// whose last members are the key and the document's origin: whatever the
// page's text holds, it cannot stand in for either (of a repeated member
// the last counts).
// Answers go back to the page as native code wrote them. The key comes
// from native code once the document is committed, and what is asked
// before waits for it.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  var CHANNEL = @CHANNEL@, REQUEST = @REQUEST@, REPLY = @REPLY@;
  var SETTER = @SETTER@, PENDING_KEY = @PENDING_KEY@;
  var MAX_REQUEST = @MAX_REQUEST@, TOO_LARGE = @TOO_LARGE@;
  if (Object.prototype.hasOwnProperty.call(globalThis, SETTER)) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[CHANNEL];
  if (!channel || typeof channel.postMessage !== 'function') return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var origin = location.origin;
  var tail = null, waiting = [];

  // One event carries every answer, as one carries every request.
  var replyEvent = new CustomEvent(REPLY), replyEventBusy = false;
  function answer(text) {
    if (replyEventBusy) {
      window.dispatchEvent(new CustomEvent(REPLY, {detail: text}));
      return;
    }
    replyEventBusy = true;
    try {
      replyEvent.initCustomEvent(REPLY, false, false, text);
      window.dispatchEvent(replyEvent);
    } finally {
      replyEventBusy = false;
    }
  }

  // Native code answers every request it can read with [id, ...]; one it
  // refused or never answered fails here, and the page hears of it under
  // the id its request began with.
  function refused(request, e) {
    var id = parseInt(request.slice(1), 10);
    if (!(id >= 0)) return;
    answer(stringify([id, null, e && typeof e.message === 'string'
                                    ? e.message : String(e)]));
  }

  function send(request) {
    post('{"r":' + request + tail).then(answer, function (e) {
      refused(request, e);
    });
  }

  window.addEventListener(REQUEST, function (e) {
    var request = e.detail;
    if (typeof request !== 'string') return;
    // Refused here, in the page's own process: its bytes never reach the
    // shell, where every window waits while one message is read.
    if (request.length > MAX_REQUEST) {
      refused(request, new Error(TOO_LARGE));
      return;
    }
    if (tail === null) {
      waiting.push(request);
      return;
    }
    send(request);
  });

  function setKey(k) {
    tail = ',"k":' + stringify(k) + ',"o":' + stringify(origin) + '}';
    var queued = waiting;
    waiting = [];
    queued.forEach(send);
  }
  Object.defineProperty(globalThis, SETTER, {value: setKey});
  if (typeof globalThis[PENDING_KEY] === 'string') setKey(globalThis[PENDING_KEY]);
})();
)JS";

// Run in the bridge's world with the argument k once a document commits.
constexpr char kKeyDeliveryBody[] =
    "if (typeof globalThis."
    "__webshell_set_key"
    " === 'function')\n"
    "  globalThis."
    "__webshell_set_key"
    "(k);\n"
    "else\n"
    "  globalThis."
    "__webshell_pending_key"
    " = k;\n";

// The payload and the callback numbers arrive as JSON text and are parsed inside __dispatchEvent.
// With e = "saved", p = "{\"n\":1}" and ids = "[3,5]", callback 3 and then callback 5 run, each
// with an object holding the event name, its own id and the payload. The payload is parsed once,
// so a change one listener makes to it is seen by the next. Where the global is absent the body
// does nothing.
constexpr char kEventBody[] =
    "const g = window."
    "__WEBSHELL__"
    ";\n"
    "if (g && typeof g.__dispatchEvent === 'function')\n"
    "  g.__dispatchEvent(k, t, e, p, ids);\n";

// With p = "[[4,\"a\"],[4,\"b\"]]" callback 4 runs twice, first with "a" and then with "b". Had it
// been registered with once, its entry would be gone before the first call and the second pair
// would be skipped.
constexpr char kCallbackBody[] =
    "const g = window."
    "__WEBSHELL__"
    ";\n"
    "if (g && typeof g.__dispatchCallbacks === 'function')\n"
    "  g.__dispatchCallbacks(k, t, p);\n";

// A JavaScript literal for `text`: JSON's string form is one.
std::string Literal(const std::string& text) {
  // The quotes are part of the result, which is why placeholders stand bare in the scripts. A
  // label such as a"b comes out as "a\"b" and cannot end the string it is placed in.
  return base::json::JsonValue(text).ToCompactString();
}

// Replaces each placeholder of `pattern` in one pass, so that a value is
// never scanned again for placeholders.
std::string Fill(
    std::string_view pattern,
    std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  // Only a first estimate, to spare reallocations; the string still grows when the values need
  // more room.
  out.reserve(pattern.size() + 256);
  size_t pos = 0;
  while (pos < pattern.size()) {
    bool replaced = false;
    // Every placeholder begins with "@", so at other characters the list is not searched.
    if (pattern[pos] == '@') {
      for (const auto& [key, value] : values) {
        // Near the end of the pattern substr returns fewer characters than the key has, which
        // simply compares unequal. The keys also end in "@", so none is the beginning of another
        // and their order in the list does not matter.
        if (pattern.substr(pos, key.size()) == key) {
          // The value goes straight to the output and pos moves past the placeholder in the
          // pattern. A window label that reads "@KEY@" therefore stays plain text and is not
          // replaced by the dispatch key.
          out += value;
          pos += key.size();
          replaced = true;
          break;
        }
      }
    }
    // An "@" that starts no listed key is copied as it is. A placeholder left out of the list
    // would thus remain in the script and make it fail to parse, so a new placeholder needs an
    // entry in the builder that fills it.
    if (!replaced)
      out.push_back(pattern[pos++]);
  }
  return out;
}

// 16 << 20 is 16777216 bytes, the 16 MiB that kInvokeTooLarge spells out by hand. Whoever changes
// the bound has to change that text too.
static_assert(kMaxInvokeRequestBytes == size_t{16} << 20,
              "the refusal a page hears names the bound");
// The bodies are joined from string literals and cannot take the constant in. If the names drifted
// apart, the bodies would find no global and drop events and callbacks without an error.
static_assert(std::string_view(kPageGlobalName) == "__WEBSHELL__",
              "the dispatch bodies name the page global");

}  // namespace

// In the script, invoke stores the promise under its id before it sends the event. That order
// matters, because DOM events are delivered synchronously: the bridge refuses an oversized request
// while still handling the event, so the answer arrives before sendRequest returns. Stored later,
// the promise would never settle. The first answer removes the id, so a repeated one is ignored.
// The script leaves a window alone that already has a property of the global's name.
std::string BuildPageGlobalScript(const PageGlobalParams& params) {
  // The dispatch key becomes a local variable of the script's outer function and no member of the
  // API returns it, whereas the two labels are there for the page to read.
  return Fill(kPageGlobal, {{"@NAME@", Literal(kPageGlobalName)},
                            {"@KEY@", Literal(params.dispatch_key)},
                            {"@REQUEST@", Literal(kRequestEvent)},
                            {"@REPLY@", Literal(kReplyEvent)},
                            {"@WINDOW@", Literal(params.window_label)},
                            {"@WEBVIEW@", Literal(params.webview_label)}});
}

// The bridge and its key may come in either order. Requests made before the key wait in a list,
// and setKey sends them in the order they were made; a key that came first is picked up at the end
// of the script. The request text is pasted in unparsed: [1,"x",{},"t"] leaves as
// {"r":[1,"x",{},"t"],"k":...,"o":...}. Its size is checked before the key is looked for, so an
// oversized request is refused at once and never waits.
std::string BuildBridgeScript() {
  // The size bound goes in as a bare number, the other values as quoted strings. For a refusal the
  // bridge reads the id from the start of the text: "[7,\"x\"..." without its first character
  // parses as 7. This relies on the page putting the id first.
  return Fill(kBridge,
              {{"@CHANNEL@", Literal(kInvokeChannel)},
               {"@REQUEST@", Literal(kRequestEvent)},
               {"@REPLY@", Literal(kReplyEvent)},
               {"@SETTER@", Literal("__webshell_set_key")},
               {"@PENDING_KEY@", Literal("__webshell_pending_key")},
               {"@MAX_REQUEST@", std::to_string(kMaxInvokeRequestBytes)},
               {"@TOO_LARGE@", Literal(kInvokeTooLarge)}});
}

// The body calls the setter if the bridge has already run, and otherwise leaves the key where the
// bridge looks when it starts. Both names are written out in the body and again in
// BuildBridgeScript, with no assertion to tie them. If only one place changed, requests could wait
// for a key that never reaches the bridge.
const char* KeyDeliveryBody() {
  // Points to static storage, as the other bodies do: it stays valid for the life of the process
  // and the caller must not free it.
  return kKeyDeliveryBody;
}

// Takes no parameters, since the global's name is all the script needs; it comes from the same
// constant the page global is built with.
std::string BuildSealScript() {
  return Fill(kSeal, {{"@NAME@", Literal(kPageGlobalName)}});
}

// A listener made with once is unregistered before its handler runs, so an event dispatched from
// inside the handler cannot run it a second time.
const char* EventDispatchBody() {
  return kEventBody;
}
// A number that is no longer registered is skipped, and an exception from one callback goes to the
// console, so the rest of the list still runs.
const char* CallbackDispatchBody() {
  return kCallbackBody;
}

}  // namespace webshell::internal
