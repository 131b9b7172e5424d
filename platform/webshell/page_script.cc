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
  var PromiseCtor = Promise;
  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  var consoleError = console.error.bind(console);
  var listeners = new Map();
  var nextId = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') {
      return PromiseCtor.reject('command name must be a string');
    }
    var text;
    try {
      text = stringify({k: KEY, c: cmd, a: args === undefined ? {} : args});
    } catch (e) {
      return PromiseCtor.reject('arguments are not JSON: ' + errorText(e));
    }
    return new PromiseCtor(function (resolve, reject) {
      post(text).then(function (reply) {
        var value;
        try {
          value = parse(reply);
        } catch (e) {
          reject('malformed answer of ' + cmd);
          return;
        }
        resolve(value);
      }, function (e) {
        reject(errorText(e));
      });
    });
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) return PromiseCtor.resolve();
    return invoke('plugin:event|unlisten', {event: event, eventId: id});
  }

  function register(event, handler, once) {
    if (typeof event !== 'string') {
      return PromiseCtor.reject('event name must be a string');
    }
    if (typeof handler !== 'function') {
      return PromiseCtor.reject('event handler must be a function');
    }
    var id = nextId++;
    listeners.set(id, {event: event, handler: handler, once: once});
    return invoke('plugin:event|listen', {event: event, handler: id}).then(
        function () {
          return function () { return unlisten(event, id); };
        },
        function (e) {
          listeners.delete(id);
          throw e;
        });
  }

  function payloadOf(payload) {
    return payload === undefined ? null : payload;
  }

  function dispatch(key, event, payloadText) {
    if (key !== KEY) return;
    var payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      return;
    }
    var due = [];
    listeners.forEach(function (l, id) {
      if (l.event === event) due.push([id, l]);
    });
    due.forEach(function (entry) {
      var id = entry[0], l = entry[1];
      if (l.once) unlisten(event, id).catch(function () {});
      try {
        l.handler({event: event, id: id, payload: payload});
      } catch (e) {
        consoleError(e);
      }
    });
  }

  function constant(target, name, value, enumerable) {
    defineProperty(target, name, {
      value: value, writable: false, enumerable: enumerable,
      configurable: false
    });
  }

  var api = {};
  constant(api, 'invoke', freeze(invoke), true);
  constant(api, 'event', freeze({
    listen: freeze(function (event, handler) {
      return register(event, handler, false);
    }),
    once: freeze(function (event, handler) {
      return register(event, handler, true);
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
  constant(api, '__dispatch', freeze(dispatch), false);
  constant(window, NAME, api, false);
})();
)JS";

constexpr std::string_view kSeal = R"JS((function () {
  'use strict';
  var g = window[@NAME@];
  if (g) Object.preventExtensions(g);
})();
)JS";

constexpr char kDispatchBody[] =
    "const g = window." "__DRUMMEL__" ";\n"
    "if (g && typeof g.__dispatch === 'function') g.__dispatch(k, e, p);\n";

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

static_assert(std::string_view(kPageGlobalName) == "__DRUMMEL__",
              "the event dispatch body names the page global");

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

const char* EventDispatchBody() { return kDispatchBody; }

}  // namespace webshell::internal
