#include "webshell/page_script.h"

#include <string_view>

#include "base/json/json_value.h"
#include "webshell/app.h"

namespace webshell::internal {

namespace {

// Written against the page's built-ins as they are before any page code
// runs: the script runs at document start, so what it captures here cannot
// be swapped out from under it later.
constexpr std::string_view kPageGlobal = R"JS((function () {
  'use strict';
  var NAME = @NAME@, KEY = @KEY@, CHANNEL = @CHANNEL@;
  var WINDOW_LABEL = @WINDOW@, WEBVIEW_LABEL = @WEBVIEW@;
  if (Object.prototype.hasOwnProperty.call(window, NAME)) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[CHANNEL];
  if (!channel || typeof channel.postMessage !== 'function') return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse;
  var PromiseCtor = Promise, ErrorCtor = Error, TypeErrorCtor = TypeError;
  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  var consoleError = console.error.bind(console);
  var callbacks = new Map();
  var nextId = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function fail(text) {
    return PromiseCtor.reject(new ErrorCtor(text));
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return fail('command name must be a string');
    var text;
    try {
      text = stringify({k: KEY, c: cmd, a: args === undefined ? {} : args});
    } catch (e) {
      return fail('arguments are not JSON: ' + errorText(e));
    }
    return new PromiseCtor(function (resolve, reject) {
      post(text).then(function (reply) {
        var value;
        try {
          value = parse(reply);
        } catch (e) {
          reject(new ErrorCtor('malformed answer of ' + cmd));
          return;
        }
        resolve(value);
      }, function (e) {
        reject(new ErrorCtor(errorText(e)));
      });
    });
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

  // Native entry points: the key keeps page code from feeding its own
  // listeners made-up events.
  function dispatchEvent(key, event, payloadText, idsText) {
    if (key !== KEY) return;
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

  function dispatchCallback(key, id, payloadText) {
    if (key !== KEY) return;
    var payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      return;
    }
    runCallback(id, payload);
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
  constant(api, '__dispatchCallback', freeze(dispatchCallback), false);
  constant(window, NAME, api, false);
})();
)JS";

constexpr std::string_view kSeal = R"JS((function () {
  'use strict';
  var g = window[@NAME@];
  if (g) Object.preventExtensions(g);
})();
)JS";

constexpr char kEventBody[] =
    "const g = window." "__WEBSHELL__" ";\n"
    "if (g && typeof g.__dispatchEvent === 'function')\n"
    "  g.__dispatchEvent(k, e, p, ids);\n";

constexpr char kCallbackBody[] =
    "const g = window." "__WEBSHELL__" ";\n"
    "if (g && typeof g.__dispatchCallback === 'function')\n"
    "  g.__dispatchCallback(k, Number(id), p);\n";

// A JavaScript literal for `text`: JSON's string form is one.
std::string Literal(const std::string& text) {
  return base::json::JsonValue(text).ToCompactString();
}

// Replaces each placeholder of `pattern` in one pass, so that a value is
// never scanned again for placeholders.
std::string Fill(std::string_view pattern,
                 std::initializer_list<std::pair<std::string_view, std::string>>
                     values) {
  std::string out;
  out.reserve(pattern.size() + 256);
  size_t pos = 0;
  while (pos < pattern.size()) {
    bool replaced = false;
    if (pattern[pos] == '@') {
      for (const auto& [key, value] : values) {
        if (pattern.substr(pos, key.size()) == key) {
          out += value;
          pos += key.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced)
      out.push_back(pattern[pos++]);
  }
  return out;
}

static_assert(std::string_view(kPageGlobalName) == "__WEBSHELL__",
              "the dispatch bodies name the page global");

}  // namespace

std::string BuildPageGlobalScript(const PageGlobalParams& params) {
  return Fill(kPageGlobal, {{"@NAME@", Literal(kPageGlobalName)},
                            {"@KEY@", Literal(params.invoke_key)},
                            {"@CHANNEL@", Literal(kInvokeChannel)},
                            {"@WINDOW@", Literal(params.window_label)},
                            {"@WEBVIEW@", Literal(params.webview_label)}});
}

std::string BuildSealScript() {
  return Fill(kSeal, {{"@NAME@", Literal(kPageGlobalName)}});
}

const char* EventDispatchBody() { return kEventBody; }
const char* CallbackDispatchBody() { return kCallbackBody; }

}  // namespace webshell::internal
