// Page API of the updater plugin. check() resolves to an update object, or
// null when the shell is up to date; the update object is a native resource,
// released with close(). Download progress reaches an optional page callback
// as { event: "Started" | "Progress" | "Finished", data }.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'updater') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:updater|' + command, args || {});
    }
    function progressCallback(onEvent) {
      if (typeof onEvent !== 'function') return undefined;
      if (typeof page.transformCallback !== 'function') {
        throw new Error('this page cannot receive native callbacks');
      }
      return page.transformCallback(onEvent, false);
    }
    function release(id) {
      if (id !== undefined && typeof page.unregisterCallback === 'function') {
        page.unregisterCallback(id);
      }
    }
    function withProgress(command, rid, onEvent, options) {
      return Promise.resolve().then(function () {
        var id = progressCallback(onEvent);
        var o = options || {};
        var done = function (value) { release(id); return value; };
        return invoke(command, { rid: rid, onEvent: id, headers: o.headers, timeout: o.timeout })
          .then(done, function (error) { release(id); throw error; });
      });
    }

    class Update {
      constructor(metadata) {
        this.rid = metadata.rid;
        this.available = true;
        this.currentVersion = metadata.currentVersion;
        this.version = metadata.version;
        this.date = metadata.date;
        this.body = metadata.body;
        this.rawJson = metadata.rawJson;
        this.downloaded = false;
      }
      download(onEvent, options) {
        var self = this;
        return withProgress('download', this.rid, onEvent, options).then(function () {
          self.downloaded = true;
        });
      }
      install() {
        if (!this.downloaded) return Promise.reject(new Error('the update is not downloaded'));
        return invoke('install', { rid: this.rid });
      }
      downloadAndInstall(onEvent, options) {
        return withProgress('download_and_install', this.rid, onEvent, options);
      }
      close() { return page.invoke('plugin:resources|close', { rid: this.rid }); }
    }

    return Object.freeze({
      check: function (options) {
        var o = options || {};
        return invoke('check', {
          headers: o.headers, timeout: o.timeout, proxy: o.proxy, target: o.target,
        }).then(function (metadata) {
          return metadata && metadata.available !== false ? new Update(metadata) : null;
        });
      },
    });
  })();
  Object.defineProperty(page, 'updater', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
