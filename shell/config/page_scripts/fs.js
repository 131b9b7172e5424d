// Page API of the file-system plugin. Paths may be relative to a base
// directory, given as options.baseDir with a BaseDirectory value (the short
// names of the file-system scopes). Open files are native resources, released
// with close(); watchers are page callbacks, ended with the function that
// watch() resolves to.
(function () {
  var page = globalThis.__WEBSHELL__;
  if (typeof page !== 'object' || page === null) return;
  if (Object.prototype.hasOwnProperty.call(page, 'fs') ||
      !Object.isExtensible(page)) return;
  var api = (function () {
    'use strict';
    function invoke(command, args) {
      return page.invoke('plugin:fs|' + command, args || {});
    }
    function closeResource(rid) {
      return page.invoke('plugin:resources|close', { rid: rid });
    }
    function callback(fn) {
      if (typeof page.transformCallback !== 'function') {
        throw new Error('this page cannot receive native callbacks');
      }
      return page.transformCallback(fn, false);
    }
    function pathOf(path) {
      if (path instanceof URL) {
        if (path.protocol !== 'file:') throw new TypeError('only file: URLs are paths');
        return decodeURIComponent(path.pathname);
      }
      return String(path);
    }
    function bytesOf(data) {
      if (typeof data === 'string') return Array.from(new TextEncoder().encode(data));
      if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
      if (ArrayBuffer.isView(data)) {
        return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
      }
      if (Array.isArray(data)) return data;
      throw new TypeError('expected text or bytes');
    }
    function textOf(data) {
      return typeof data === 'string' ? data : new TextDecoder().decode(new Uint8Array(data));
    }
    function later(fn) {
      return Promise.resolve().then(fn);
    }

    var BaseDirectory = Object.freeze({
      AppCache: 'appcache', AppConfig: 'appconfig', AppData: 'appdata',
      AppLocalData: 'applocaldata', AppLog: 'applog', Audio: 'audio',
      Cache: 'cache', Config: 'config', Data: 'data', Desktop: 'desktop',
      Document: 'document', Download: 'download', Executable: 'exe',
      Font: 'font', Home: 'home', LocalData: 'localdata', Log: 'log',
      Picture: 'picture', Public: 'public', Resource: 'resource',
      Runtime: 'runtime', Temp: 'temp', Template: 'template', Video: 'video',
    });
    var SeekMode = Object.freeze({ Start: 0, Current: 1, End: 2 });

    // An open file.
    class FileHandle {
      constructor(rid) { this.rid = rid; }
      // Fills `buffer` from the current position; resolves to the number of
      // bytes read, or null at the end of the file.
      read(buffer) {
        var rid = this.rid;
        return invoke('read', { rid: rid, len: buffer.byteLength }).then(function (r) {
          buffer.set(r.bytes.slice(0, r.count));
          return r.count === 0 ? null : r.count;
        });
      }
      seek(offset, whence) {
        return invoke('seek', { rid: this.rid, offset: offset, whence: whence });
      }
      stat() { return invoke('fstat', { rid: this.rid }); }
      truncate(len) { return invoke('ftruncate', { rid: this.rid, len: len || 0 }); }
      write(data) {
        var rid = this.rid;
        return later(function () { return invoke('write', { rid: rid, data: bytesOf(data) }); });
      }
      close() { return closeResource(this.rid); }
    }

    function readTextFileLines(path, options) {
      return invoke('read_text_file_lines', { path: pathOf(path), options: options }).then(function (rid) {
        var done = false;
        return {
          [Symbol.asyncIterator]: function () { return this; },
          next: function () {
            if (done) return Promise.resolve({ value: undefined, done: true });
            return invoke('read_text_file_lines_next', { rid: rid }).then(function (r) {
              if (r.done) {
                done = true;
                return { value: undefined, done: true };
              }
              return { value: r.line, done: false };
            });
          },
          return: function () {
            done = true;
            return Promise.resolve({ value: undefined, done: true });
          },
        };
      });
    }

    function watchWith(delayMs, paths, cb, options) {
      return later(function () {
        var list = (Array.isArray(paths) ? paths : [paths]).map(pathOf);
        var o = Object.assign({}, options || {}, { delayMs: delayMs });
        var id = callback(cb);
        return invoke('watch', { paths: list, options: o, onEvent: id }).then(function (rid) {
          return function () {
            if (typeof page.unregisterCallback === 'function') page.unregisterCallback(id);
            return invoke('unwatch', { rid: rid });
          };
        });
      });
    }

    return Object.freeze({
      BaseDirectory: BaseDirectory,
      SeekMode: SeekMode,
      copyFile: function (fromPath, toPath, options) {
        return invoke('copy_file', { fromPath: pathOf(fromPath), toPath: pathOf(toPath), options: options });
      },
      create: function (path, options) {
        return invoke('create', { path: pathOf(path), options: options })
          .then(function (rid) { return new FileHandle(rid); });
      },
      exists: function (path, options) {
        return invoke('exists', { path: pathOf(path), options: options });
      },
      lstat: function (path, options) {
        return invoke('lstat', { path: pathOf(path), options: options });
      },
      mkdir: function (path, options) {
        return invoke('mkdir', { path: pathOf(path), options: options });
      },
      open: function (path, options) {
        return invoke('open', { path: pathOf(path), options: options })
          .then(function (rid) { return new FileHandle(rid); });
      },
      readDir: function (path, options) {
        return invoke('read_dir', { path: pathOf(path), options: options });
      },
      readFile: function (path, options) {
        return invoke('read_file', { path: pathOf(path), options: options })
          .then(function (bytes) { return new Uint8Array(bytes); });
      },
      readTextFile: function (path, options) {
        return invoke('read_text_file', { path: pathOf(path), options: options }).then(textOf);
      },
      readTextFileLines: readTextFileLines,
      remove: function (path, options) {
        return invoke('remove', { path: pathOf(path), options: options });
      },
      rename: function (oldPath, newPath, options) {
        return invoke('rename', { oldPath: pathOf(oldPath), newPath: pathOf(newPath), options: options });
      },
      size: function (path) { return invoke('size', { path: pathOf(path) }); },
      stat: function (path, options) {
        return invoke('stat', { path: pathOf(path), options: options });
      },
      truncate: function (path, len, options) {
        return invoke('truncate', { path: pathOf(path), len: len || 0, options: options });
      },
      // Events come in batches, at most one batch per delayMs.
      watch: function (paths, cb, options) {
        var delay = options && options.delayMs !== undefined ? options.delayMs : 2000;
        return watchWith(delay, paths, cb, options);
      },
      watchImmediate: function (paths, cb, options) {
        return watchWith(null, paths, cb, options);
      },
      writeFile: function (path, data, options) {
        return later(function () {
          return invoke('write_file', { path: pathOf(path), data: bytesOf(data), options: options });
        });
      },
      writeTextFile: function (path, data, options) {
        return invoke('write_text_file', { path: pathOf(path), data: String(data), options: options });
      },
    });
  })();
  Object.defineProperty(page, 'fs', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
