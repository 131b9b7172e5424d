// Page API of the global-shortcut plugin: system-wide keyboard shortcuts.
// A registered handler is a page callback that native code calls with
// { shortcut, id, state } each time the shortcut is pressed or released.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'globalShortcut') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:global-shortcut|' + command, args || {});
    }
    function callback(fn) {
      if (typeof page.transformCallback !== 'function') {
        throw new Error('this page cannot receive native callbacks');
      }
      return page.transformCallback(fn, false);
    }
    function list(shortcuts) {
      return (Array.isArray(shortcuts) ? shortcuts : [shortcuts]).map(String);
    }
    return Object.freeze({
      isRegistered: function (shortcut) {
        return invoke('is_registered', { shortcut: String(shortcut) });
      },
      register: function (shortcuts, handler) {
        return Promise.resolve().then(function () {
          if (typeof handler !== 'function') throw new TypeError('register needs a handler');
          return invoke('register', { shortcuts: list(shortcuts), handler: callback(handler) });
        });
      },
      unregister: function (shortcuts) {
        return invoke('unregister', { shortcuts: list(shortcuts) });
      },
      unregisterAll: function () { return invoke('unregister_all'); },
    });
  })();
  Object.defineProperty(page, 'globalShortcut', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
