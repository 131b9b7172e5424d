// Page API of the HTTP plugin: a fetch() that the shell performs, for origins
// that the page's own fetch may not reach. The request is built natively
// (fetch), sent (fetch_send), and its body read (fetch_read_body); aborting
// the signal cancels it (fetch_cancel).
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'http') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:http|' + command, args || {});
    }
    function abortError() {
      return typeof DOMException === 'function'
        ? new DOMException('The request was aborted.', 'AbortError')
        : new Error('The request was aborted.');
    }

    async function fetch(input, init) {
      var options = init || {};
      var signal = options.signal;
      if (signal && signal.aborted) throw abortError();
      var request = new Request(input, options);
      var body = null;
      if (request.body !== null) {
        body = Array.from(new Uint8Array(await request.arrayBuffer()));
      }
      var headers = [];
      request.headers.forEach(function (value, name) { headers.push([name, value]); });

      var rid = await invoke('fetch', {
        clientConfig: {
          method: request.method,
          url: request.url,
          headers: headers,
          data: body,
          connectTimeout: options.connectTimeout,
          maxRedirections: options.maxRedirections,
          proxy: options.proxy,
        },
      });
      var onAbort = function () { invoke('fetch_cancel', { rid: rid }); };
      if (signal) signal.addEventListener('abort', onAbort);
      try {
        var head = await invoke('fetch_send', { rid: rid });
        if (signal && signal.aborted) throw abortError();
        var bytes = await invoke('fetch_read_body', { rid: head.rid });
        // Statuses without a body may not be given one.
        var noBody = [101, 103, 204, 205, 304].indexOf(head.status) >= 0;
        var response = new Response(noBody ? null : new Uint8Array(bytes), {
          status: head.status,
          statusText: head.statusText,
          headers: head.headers,
        });
        Object.defineProperty(response, 'url', { value: head.url });
        return response;
      } finally {
        if (signal) signal.removeEventListener('abort', onAbort);
      }
    }

    return Object.freeze({ fetch: fetch });
  })();
  Object.defineProperty(page, 'http', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
