// Page API of the opener plugin: opens URLs and paths with an application of
// the system and reveals files in their folder.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'opener') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:opener|' + command, args || {});
    }
    return Object.freeze({
      openUrl: function (url, openWith) {
        return invoke('open_url', { url: String(url), with: openWith });
      },
      openPath: function (path, openWith) {
        return invoke('open_path', { path: String(path), with: openWith });
      },
      revealItemInDir: function (path) {
        return invoke('reveal_item_in_dir', { path: String(path) });
      },
    });
  })();
  Object.defineProperty(page, 'opener', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
