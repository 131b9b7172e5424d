// Page API of the clipboard-manager plugin: text, HTML and images on the
// system clipboard. Images travel as native image resources.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'clipboardManager') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:clipboard-manager|' + command, args || {});
    }
    function invokeKey(key, args) {
      return page.invoke(key, args || {});
    }

    // A native image, released with close().
    class Image {
      constructor(rid) { this.rid = rid; }
      rgba() {
        return invokeKey('plugin:image|rgba', { rid: this.rid })
          .then(function (bytes) { return new Uint8Array(bytes); });
      }
      size() { return invokeKey('plugin:image|size', { rid: this.rid }); }
      close() { return invokeKey('plugin:resources|close', { rid: this.rid }); }
    }

    // An Image, encoded bytes, or a file path.
    function imageArg(image) {
      if (image instanceof Image) return image.rid;
      if (typeof image === 'string') return image;
      if (image instanceof ArrayBuffer) return Array.from(new Uint8Array(image));
      if (ArrayBuffer.isView(image)) {
        return Array.from(new Uint8Array(image.buffer, image.byteOffset, image.byteLength));
      }
      if (Array.isArray(image)) return image;
      throw new TypeError('writeImage takes an Image, bytes or a path');
    }

    return Object.freeze({
      writeText: function (text, options) {
        return invoke('write_text', { text: String(text), label: options && options.label });
      },
      readText: function () { return invoke('read_text'); },
      writeHtml: function (html, altText) {
        return invoke('write_html', { html: String(html), altText: altText });
      },
      clear: function () { return invoke('clear'); },
      readImage: function () {
        return invoke('read_image').then(function (rid) { return new Image(rid); });
      },
      writeImage: function (image) {
        return Promise.resolve().then(function () {
          return invoke('write_image', { image: imageArg(image) });
        });
      },
    });
  })();
  Object.defineProperty(page, 'clipboardManager', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
