// Page API of the dialog plugin: message and question boxes and the file
// open and save dialogs.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'dialog') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:dialog|' + command, args || {});
    }
    // A text in place of the options is the dialog's title.
    function optionsOf(options) {
      return typeof options === 'string' ? { title: options } : (options || {});
    }
    function box(command, message, options, labels) {
      var o = optionsOf(options);
      var args = { message: String(message), title: o.title, kind: o.kind };
      labels.forEach(function (label) { args[label] = o[label]; });
      return invoke(command, args);
    }
    return Object.freeze({
      ask: function (message, options) {
        return box('ask', message, options, ['yesButtonLabel', 'noButtonLabel']);
      },
      confirm: function (message, options) {
        return box('confirm', message, options, ['okLabel', 'cancelLabel']);
      },
      message: function (message, options) {
        return box('message', message, options, ['okLabel']);
      },
      open: function (options) { return invoke('open', { options: options || {} }); },
      save: function (options) { return invoke('save', { options: options || {} }); },
    });
  })();
  Object.defineProperty(page, 'dialog', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
