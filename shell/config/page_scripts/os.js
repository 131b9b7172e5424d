// Page API of the operating-system plugin. The plugin places the fixed facts
// in the page itself, as the object __WEBSHELL_OS__ with arch, eol,
// exe_extension, family, os_type, platform and version; the host name and the
// locale are asked for each time.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'os') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:os|' + command, args || {});
    }
    function fact(name) {
      var facts = globalThis.__WEBSHELL_OS__;
      return facts !== null && typeof facts === 'object' ? facts[name] : undefined;
    }
    return Object.freeze({
      arch: function () { return fact('arch'); },
      eol: function () { return fact('eol'); },
      exeExtension: function () { return fact('exe_extension'); },
      family: function () { return fact('family'); },
      hostname: function () { return invoke('hostname'); },
      locale: function () { return invoke('locale'); },
      platform: function () { return fact('platform'); },
      type: function () { return fact('os_type'); },
      version: function () { return fact('version'); },
    });
  })();
  Object.defineProperty(page, 'os', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
