// Page API of the log plugin: writes lines into the shell's log, and follows
// the shell's log lines through the event "log://log".
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'log') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    var LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 };

    function invoke(command, args) {
      return page.invoke('plugin:log|' + command, args || {});
    }
    function invokeKey(key, args) {
      return page.invoke(key, args || {});
    }

    function write(level, message, options) {
      var o = options || {};
      return invoke('log', {
        level: level,
        message: String(message),
        location: o.location,
        file: o.file,
        line: o.line,
        keyValues: o.keyValues,
      });
    }

    // `fn` receives { level, message } for every line of the shell's log;
    // resolves to a function that stops it.
    function attachLogger(fn) {
      return Promise.resolve().then(function () {
        if (typeof page.transformCallback !== 'function') {
          throw new Error('this page cannot receive native callbacks');
        }
        var handler = page.transformCallback(function (event) {
          fn(event && event.payload !== undefined ? event.payload : event);
        }, false);
        return invokeKey('plugin:event|listen', {
          event: 'log://log', target: { kind: 'Any' }, handler: handler,
        }).then(function (eventId) {
          return function () {
            if (typeof page.unregisterCallback === 'function') page.unregisterCallback(handler);
            return invokeKey('plugin:event|unlisten', { event: 'log://log', eventId: eventId });
          };
        });
      });
    }

    // Copies the shell's log lines to the page's console.
    function attachConsole() {
      return attachLogger(function (record) {
        var text = record && record.message !== undefined ? record.message : String(record);
        var method = { 1: 'log', 2: 'debug', 3: 'info', 4: 'warn', 5: 'error' }[record && record.level];
        console[method || 'log'](text);
      });
    }

    return Object.freeze({
      trace: function (message, options) { return write(LogLevel.Trace, message, options); },
      debug: function (message, options) { return write(LogLevel.Debug, message, options); },
      info: function (message, options) { return write(LogLevel.Info, message, options); },
      warn: function (message, options) { return write(LogLevel.Warn, message, options); },
      error: function (message, options) { return write(LogLevel.Error, message, options); },
      attachLogger: attachLogger,
      attachConsole: attachConsole,
    });
  })();
  Object.defineProperty(page, 'log', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
