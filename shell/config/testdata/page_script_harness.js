// Runs one plugin page script in fresh script contexts, the way a page runs
// it, and checks what it defines. Used by page_scripts_test.cc.
//
// Usage: node page_script_harness.js SPEC.json
// SPEC: {"script": path, "global": page-global name, "property": name,
//        "functions": [...], "enumerations": [...],
//        "refuse": [command keys the fake bridge refuses],
//        "calls": [{"run": async JS with `api` in scope,
//                   "expect": [command keys invoked, in order]}]}
// Inside "run", __calls__ lists {key, args} of the invocations so far,
// __fire__(id, payload) calls a page callback, and __overrides__[key] sets
// the answer to a command key. Exits 0 when every check passes.
'use strict';
const fs = require('fs');
const vm = require('vm');

function fail(message) {
  console.error(message);
  process.exit(1);
}

const job = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const source = fs.readFileSync(job.script, 'utf8');
let script;
try {
  script = new vm.Script(source, { filename: job.script });
} catch (e) {
  fail('the script does not parse: ' + e);
}

const builtins = {
  console, URL, TextEncoder, TextDecoder, Request, Response, Headers,
  AbortController, DOMException, setTimeout, clearTimeout,
};

// Without the page global the script does nothing and throws nothing.
{
  const context = vm.createContext(Object.assign({}, builtins));
  try {
    script.runInContext(context);
  } catch (e) {
    fail('the script throws without the page global: ' + e);
  }
  if (job.global in context) fail('the script created the page global');
}

const calls = [];
const callbacks = new Map();
const overrides = {};
let nextCallback = 0;
let linesLeft = 0;
const refuse = new Set(job.refuse || []);

function answer(key, args) {
  if (Object.prototype.hasOwnProperty.call(overrides, key)) return overrides[key];
  switch (key) {
    case 'plugin:clipboard-manager|read_image': return 9;
    case 'plugin:image|rgba': return [1, 2, 3, 4];
    case 'plugin:image|size': return { width: 1, height: 1 };
    case 'plugin:fs|open':
    case 'plugin:fs|create': return 7;
    case 'plugin:fs|read': return { bytes: [1, 2], count: 2 };
    case 'plugin:fs|read_file':
    case 'plugin:fs|read_text_file': return [104, 105];
    case 'plugin:fs|read_text_file_lines': linesLeft = 2; return 8;
    case 'plugin:fs|read_text_file_lines_next':
      return linesLeft-- > 0 ? { line: 'line', done: false } : { line: null, done: true };
    case 'plugin:fs|watch': return 5;
    case 'plugin:http|fetch': return 11;
    case 'plugin:http|fetch_send':
      return new Promise((resolve) => setTimeout(() => resolve({
        status: 200, statusText: 'OK', url: 'https://example.com/',
        headers: [['content-type', 'text/plain']], rid: 12,
      }), 20));
    case 'plugin:http|fetch_read_body': return [104, 105];
    case 'plugin:event|listen': return 3;
    case 'plugin:updater|check':
      return { rid: 5, currentVersion: '2.33.1', version: '2.34.0', date: null, body: '', rawJson: {} };
    default: return null;
  }
}

const page = {
  invoke(key, args) {
    calls.push({ key, args });
    if (refuse.has(key)) return Promise.reject(new Error('command ' + key + ' is not allowed'));
    return Promise.resolve(answer(key, args));
  },
  transformCallback(fn) {
    const id = ++nextCallback;
    callbacks.set(id, fn);
    return id;
  },
  unregisterCallback(id) {
    callbacks.delete(id);
  },
};
const context = vm.createContext(Object.assign({}, builtins, {
  [job.global]: page,
  __WEBSHELL_OS__: {
    arch: 'x86_64', eol: '\n', exe_extension: '', family: 'unix',
    os_type: 'linux', platform: 'linux', version: '6.1.0',
  },
  __calls__: calls,
  __overrides__: overrides,
  __fire__: (id, payload) => {
    if (!callbacks.has(id)) throw new Error('no callback ' + id);
    callbacks.get(id)(payload);
  },
}));
try {
  script.runInContext(context);
} catch (e) {
  fail('the script throws: ' + e);
}

const d = Object.getOwnPropertyDescriptor(page, job.property);
if (!d) fail('no property ' + job.property + ' on the page global');
if (d.writable || d.enumerable || d.configurable) {
  fail('the property is writable, enumerable or configurable');
}
const api = d.value;
if (typeof api !== 'object' || api === null) fail('the property is not an object');
if (!Object.isFrozen(api)) fail('the API object is not frozen');
for (const name of job.functions) {
  if (typeof api[name] !== 'function') fail('missing function ' + name);
}
for (const name of job.enumerations || []) {
  if (typeof api[name] !== 'object' || !Object.isFrozen(api[name])) {
    fail('missing enumeration ' + name);
  }
}

// Page code cannot redefine or replace the property.
try {
  Object.defineProperty(page, job.property, { value: {} });
  fail('the property could be redefined');
} catch (e) {
  if (!(e instanceof TypeError)) throw e;
}
try {
  vm.runInContext('"use strict"; ' + job.global + '.' + job.property + ' = {};', context);
  fail('the property could be assigned');
} catch (e) {
  if (e.name !== 'TypeError') throw e;
}
// Running the script again changes nothing.
script.runInContext(context);
if (page[job.property] !== api) fail('a second run replaced the object');

(async () => {
  for (const call of job.calls) {
    calls.length = 0;
    const run = vm.runInContext('(async (api) => {\n' + call.run + '\n})', context);
    try {
      await run(api);
    } catch (e) {
      fail('"' + call.run + '" failed: ' + (e && e.stack || e));
    }
    const keys = calls.map((c) => c.key);
    if (JSON.stringify(keys) !== JSON.stringify(call.expect)) {
      fail('"' + call.run + '" invoked ' + JSON.stringify(keys) +
           ', expected ' + JSON.stringify(call.expect));
    }
  }
  console.log('ok');
})();
