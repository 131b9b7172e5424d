// The chat page's answer links (shell/content_package/answer-links.js) under
// Node, against a stand-in of the shell's command bridge that answers the
// model commands as the shell does: whether a link opens, what the kWeb and
// kChat type models are asked on the way, and the page's web view model.
// The generated model-ids.js (MODEL_IDS names it) is the one the build
// wrote.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {pathToFileURL} = require("node:url");

const SOURCE = path.resolve(__dirname, "..", "..");
const MODEL_IDS = process.env.MODEL_IDS;
const PAGES = path.join(SOURCE, "shell/content_package");

const WORK = fs.mkdtempSync(path.join(os.tmpdir(), "answer-links-"));
test.after(() => fs.rmSync(WORK, {recursive: true, force: true}));

const ok = (data) => ({code: 0, data: data === undefined ? null : data,
                       message: "success"});
const refused = (message) => ({code: 1, data: null, message: message});

// The shell as the page sees it. `sync[model][method](params)` answers a
// synchronous call, `async[model][method](params)` the payload of an
// asynchronous one ({data} or {error}), or null to leave it unanswered.
function fakeShell({sync = {}, async = {}} = {}) {
  const callbacks = new Map();
  let nextId = 1;
  const shell = {
    sent: [],
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    fire(id, payload) {
      const fn = callbacks.get(id);
      if (fn) fn(payload);
    },
    invoke(command, args) {
      shell.sent.push([command, args]);
      if (command === "biz_model_call") {
        const answer = ((sync[args.model] || {})[args.method] ||
                        (() => refused("no answer")))(args.params);
        return Promise.resolve(answer);
      }
      if (command === "biz_model_async_call") {
        const answer = (async[args.model] || {})[args.method];
        if (!answer) return Promise.resolve(refused("not started"));
        const payload = answer(args.params);
        if (payload) setImmediate(() => shell.fire(args.callback, payload));
        return Promise.resolve(ok());
      }
      if (command === "view_model_create") return Promise.resolve(9);
      if (command === "view_model_observe") {
        shell.observed = shell.observed || {};
        shell.observed[args.state_id] = args.callback;
        return Promise.resolve(ok());
      }
      return Promise.resolve(undefined);
    },
  };
  return shell;
}

async function loadLinks(shell) {
  const dir = fs.mkdtempSync(path.join(WORK, "page-"));
  fs.writeFileSync(path.join(dir, "package.json"), '{"type": "module"}\n');
  fs.copyFileSync(MODEL_IDS, path.join(dir, "model-ids.js"));
  for (const name of ["bridge.js", "model-calls.js", "answer-links.js"]) {
    fs.copyFileSync(path.join(PAGES, name), path.join(dir, name));
  }
  globalThis.window = {__WEBSHELL__: shell};
  const links = await import(pathToFileURL(path.join(dir, "answer-links.js")));
  const ids = await import(pathToFileURL(path.join(dir, "model-ids.js")));
  return {links, ids};
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the generated module is there", () => {
  assert.ok(MODEL_IDS && fs.existsSync(MODEL_IDS), String(MODEL_IDS));
});

test("a link opens unless the server judged it unsafe", async (t) => {
  const URL_ = "https://page.test/a?b=1";
  const answer = {messageId: "m1", contentIndex: 2};
  const cases = [
    {name: "a trusted domain opens without a check", trusted: true,
     opened: true, checked: false},
    {name: "judged safe", trusted: false, verdict: {data: {is_safe: true}},
     opened: true, checked: true},
    {name: "judged unsafe", trusted: false, verdict: {data: {is_safe: false}},
     opened: false, checked: true},
    {name: "the check failed", trusted: false,
     verdict: {error: "Failed, no service"}, opened: true, checked: true},
    {name: "whether it is trusted is not known", trusted: null,
     verdict: {data: {is_safe: false}}, opened: false, checked: true},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let checkedWith = null;
      const shell = fakeShell({
        sync: {
          kWeb: {0: () => c.trusted === null ? refused("Unsupport") :
                             ok({is_trusted: c.trusted})},
          kChat: {10: () => ok({content: {id: "c", trace_id: "trace-7"}})},
        },
        async: {kWeb: {1: (params) => {
          checkedWith = params;
          return c.verdict;
        }}},
      });
      const {links, ids} = await loadLinks(shell);
      const refusals = [];
      const opened = await links.openAnswerLink(
          URL_, "conv-1", answer, (line) => refusals.push(line));
      assert.strictEqual(opened, c.opened);
      const opens = shell.sent.filter(([cmd]) => cmd === "plugin:opener|open_url");
      assert.deepStrictEqual(opens.map(([, a]) => a.url),
                             c.opened ? [URL_] : []);
      assert.strictEqual(refusals.length, c.opened ? 0 : 1);
      assert.deepStrictEqual(shell.sent[0], ["biz_model_call", {
        model: "kWeb", method: ids.WebTypeModel.method.IsTrustedDomain,
        params: {url: URL_}}]);
      if (c.checked) {
        // The check names the answer's trace, read from kChat.
        assert.deepStrictEqual(checkedWith, {
          url_str: URL_, trace_id: "trace-7", agent_id: "chat",
          check_path: "chat"});
        const trace = shell.sent.find(([cmd, a]) =>
            cmd === "biz_model_call" && a.model === "kChat");
        assert.deepStrictEqual(trace[1].params, {
          conversation_id: "conv-1", msg_id: "m1", content_idx: 2});
      } else {
        assert.strictEqual(checkedWith, null);
      }
    });
  }
});

test("a link outside an answer is checked without a trace", async () => {
  let checkedWith = null;
  const shell = fakeShell({
    sync: {kWeb: {0: () => ok({is_trusted: false})}},
    async: {kWeb: {1: (params) => {
      checkedWith = params;
      return {data: {is_safe: true}};
    }}},
  });
  const {links} = await loadLinks(shell);
  // An unsafe conversation id is never put in a request.
  assert.strictEqual(
      await links.mayOpen("https://x.test/", "../etc", {messageId: "m"}), true);
  assert.strictEqual(checkedWith.trace_id, "");
  assert.ok(!shell.sent.some(([, a]) => a && a.model === "kChat"));
});

test("the web view is made and followed by its states", async () => {
  const shell = fakeShell();
  const {links, ids} = await loadLinks(shell);
  const toasts = [];
  const pages = [];
  const model = await links.followWebView((t) => toasts.push(t),
                                          (u) => pages.push(u));
  assert.ok(model);
  assert.deepStrictEqual(shell.sent[0], ["view_model_create",
                                         {type: ids.WebViewViewModel.type}]);
  assert.strictEqual(ids.WebViewViewModel.type, 47);
  const toast = shell.observed[ids.WebViewViewModel.state.toast_text];
  const nav = shell.observed[ids.WebViewViewModel.state.nav_url];
  assert.ok(toast && nav);
  // The states at rest say nothing; a value is shown or opened.
  shell.fire(toast, {data: {toast_text: ""}});
  shell.fire(nav, {data: {nav_url: ""}});
  shell.fire(toast, {data: {toast_text: "Copied"}});
  shell.fire(nav, {data: {nav_url: "https://page.test/"}});
  await settle();
  assert.deepStrictEqual(toasts, ["Copied"]);
  assert.deepStrictEqual(pages, ["https://page.test/"]);
});
