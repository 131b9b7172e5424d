// Page API of the autostart plugin: the application's automatic start at
// boot.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'autostart') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:autostart|' + command, args || {});
    }
    return Object.freeze({
      enable: function () { return invoke('enable'); },
      disable: function () { return invoke('disable'); },
      isEnabled: function () { return invoke('is_enabled'); },
    });
  })();
  Object.defineProperty(page, 'autostart', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
