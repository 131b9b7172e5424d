// The pages' bridge module (shell/content_package/bridge.js) under Node,
// against a stand-in of the shell's command bridge that answers as the
// shell's model commands do: {code, data, message} for the business-model
// family, a page callback per answer or event, and a subscription registry
// in which a token can be held by another window. The generated
// model-ids.js (MODEL_IDS names it) is the one the build wrote.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {pathToFileURL} = require("node:url");

const SOURCE = path.resolve(__dirname, "..", "..");
const MODEL_IDS = process.env.MODEL_IDS;

const WORK = fs.mkdtempSync(path.join(os.tmpdir(), "page-bridge-"));
test.after(() => fs.rmSync(WORK, {recursive: true, force: true}));

// The shell's answers of the business-model family.
const ok = (data) => ({code: 0, data: data === undefined ? null : data,
                       message: "success"});
const refused = (message) => ({code: 1, data: null, message: message});
const HELD = "Invalid param, token: held by another window";

// The shell as a page sees it. `answers[command](args)` gives a command's
// answer (a value, or a thrown error for a rejection); subscriptions are
// kept per (model, event, token), and `othersHold` tokens are refused as
// another window's.
function fakeShell(answers = {}) {
  const callbacks = new Map();
  let nextId = 1;
  const shell = {
    sent: [],                 // [command, args] in order
    subscriptions: new Map(), // "model/event/token" -> callback id
    othersHold: 0,            // how many tokens come back as held elsewhere
    transformCallback(fn, once) {
      const id = nextId++;
      callbacks.set(id, {fn, once: !!once});
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    live() {
      return callbacks.size;
    },
    // Runs page callback `id` as the shell does: a one-time one is dropped.
    fire(id, payload) {
      const entry = callbacks.get(id);
      if (!entry) return false;
      if (entry.once) callbacks.delete(id);
      entry.fn(payload);
      return true;
    },
    emit(model, event, payload) {
      for (const [key, id] of shell.subscriptions) {
        if (key.startsWith(model + "/" + event + "/")) shell.fire(id, payload);
      }
    },
    invoke(command, args) {
      shell.sent.push([command, args]);
      try {
        if (answers[command]) return Promise.resolve(answers[command](args));
        if (command === "biz_model_subscribe") {
          const key = args.model + "/" + args.event + "/" + args.token;
          if (shell.othersHold > 0) {
            --shell.othersHold;
            return Promise.resolve(refused(HELD));
          }
          if (shell.subscriptions.has(key)) return Promise.resolve(ok(false));
          shell.subscriptions.set(key, args.callback);
          return Promise.resolve(ok(true));
        }
        if (command === "biz_model_unsubscribe") {
          const key = args.model + "/" + args.event + "/" + args.token;
          if (!shell.subscriptions.delete(key)) {
            return Promise.resolve(refused(
                "Invalid param, token: not this window's"));
          }
          return Promise.resolve(ok(true));
        }
        if (command === "view_model_create") return Promise.resolve(7);
        if (command === "view_model_release") return Promise.resolve(true);
        return Promise.resolve(undefined);
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  return shell;
}

// A fresh copy of the bridge (its own token counter) over `shell`.
async function loadBridge(shell) {
  const dir = fs.mkdtempSync(path.join(WORK, "page-"));
  fs.writeFileSync(path.join(dir, "package.json"), '{"type": "module"}\n');
  fs.copyFileSync(MODEL_IDS, path.join(dir, "model-ids.js"));
  fs.copyFileSync(path.join(SOURCE, "shell/content_package/bridge.js"),
                  path.join(dir, "bridge.js"));
  globalThis.window = {__WEBSHELL__: shell};
  const bridge = await import(pathToFileURL(path.join(dir, "bridge.js")));
  const ids = await import(pathToFileURL(path.join(dir, "model-ids.js")));
  return {bridge, ids};
}

// Lets the promise chains queued so far run out.
const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the generated module is there", () => {
  assert.ok(MODEL_IDS && fs.existsSync(MODEL_IDS), String(MODEL_IDS));
});

test("a synchronous call gives the model's data, or a BridgeError", async (t) => {
  const cases = [
    {name: "answered", answer: () => ok({items: [1]}), data: {items: [1]}},
    {name: "answered with nothing", answer: () => ok(null), data: null},
    {name: "refused by the shell", answer: () => refused("Unsupport, kAuth"),
     error: {code: 1, detail: "Unsupport, kAuth"}},
    {name: "rejected before the library",
     answer: () => { throw new Error("Invalid param, method: missing"); },
     error: {code: null, detail: "Invalid param, method: missing"}},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = fakeShell({biz_model_call: c.answer});
      const {bridge, ids} = await loadBridge(shell);
      const model = ids.FavoriteBizModel;
      const pending = bridge.call(model, 9, {a: 1});
      if (c.error) {
        const e = await pending.then(() => assert.fail("resolved"), (e) => e);
        assert.ok(e instanceof bridge.BridgeError);
        assert.strictEqual(e.command, "biz_model_call");
        assert.strictEqual(e.code, c.error.code);
        assert.strictEqual(e.detail, c.error.detail);
        assert.strictEqual(e.message, c.error.detail);
      } else {
        assert.deepStrictEqual(await pending, c.data);
      }
      // The model is named by its name, whether given as the constant or not.
      assert.deepStrictEqual(shell.sent[0], ["biz_model_call", {
        model: "kFavorite", method: 9, params: {a: 1}}]);
    });
  }
});

test("an asynchronous call settles once, and drops its callback", async (t) => {
  const cases = [
    {name: "answered", start: () => ok(), payload: {data: {suc: true, x: 1}},
     data: {suc: true, x: 1}},
    {name: "the library could not answer", start: () => ok(),
     payload: {error: "Failed, no service"},
     error: {code: null, detail: "Failed, no service"}},
    {name: "not started", start: () => refused("Unsupport, model kX"),
     error: {code: 1, detail: "Unsupport, model kX"}},
    // The library says "no service" through the callback as well as the
    // refusal: the page hears only the first.
    {name: "not started, then answered", start: () => refused("not started"),
     payload: {data: {suc: true}}, error: {code: 1, detail: "not started"}},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = fakeShell({biz_model_async_call: c.start});
      const {bridge} = await loadBridge(shell);
      const pending = bridge.asyncCall("kFavorite", 1, undefined);
      const outcome = pending.then((data) => ({data}), (error) => ({error}));
      await settle();
      const [command, args] = shell.sent[0];
      assert.strictEqual(command, "biz_model_async_call");
      assert.deepStrictEqual(args.params, {});
      if (c.payload) shell.fire(args.callback, c.payload);
      const got = await outcome;
      if (c.error) {
        assert.ok(got.error instanceof bridge.BridgeError, String(got.error));
        assert.strictEqual(got.error.code, c.error.code);
        assert.strictEqual(got.error.detail, c.error.detail);
      } else {
        assert.deepStrictEqual(got.data, c.data);
      }
      assert.strictEqual(shell.live(), 0, "the page's callback is dropped");
    });
  }
});

test("a falsy argument goes as it is; only a missing one becomes {}", async () => {
  const shell = fakeShell({biz_model_call: () => ok(true),
                           biz_model_async_call: () => ok()});
  const {bridge} = await loadBridge(shell);
  for (const params of [0, "", false]) await bridge.call("kX", 0, params);
  await bridge.call("kX", 0, null);
  bridge.asyncCall("kX", 1, 0);
  await settle();
  assert.deepStrictEqual(shell.sent.map(([, args]) => args.params),
                         [0, "", false, {}, 0]);
});

test("a call that answers more than once is followed until stopped", async (t) => {
  await t.test("answers, then stop", async () => {
    const shell = fakeShell({biz_model_async_call: () => ok()});
    const {bridge} = await loadBridge(shell);
    const heard = [];
    const fetch = await bridge.asyncCallEach("kAgentSkill", 1, {a: 1},
                                             (payload) => heard.push(payload));
    const [command, args] = shell.sent[0];
    assert.strictEqual(command, "biz_model_async_call");
    assert.deepStrictEqual(args.params, {a: 1});
    shell.fire(args.callback, {data: {list: "cache"}});
    shell.fire(args.callback, {data: {list: "server"}});
    assert.deepStrictEqual(heard, [{data: {list: "cache"}},
                                   {data: {list: "server"}}]);
    fetch.stop();
    fetch.stop();
    assert.strictEqual(shell.fire(args.callback, {data: {}}), false);
    assert.strictEqual(heard.length, 2);
    assert.strictEqual(shell.live(), 0);
  });
  await t.test("not started: rejects and drops the callback", async () => {
    const shell = fakeShell({biz_model_async_call: () => refused("no kX")});
    const {bridge} = await loadBridge(shell);
    const e = await bridge.asyncCallEach("kX", 1, {}, () => assert.fail())
                  .then(() => assert.fail("resolved"), (e) => e);
    assert.ok(e instanceof bridge.BridgeError);
    assert.strictEqual(e.code, 1);
    assert.strictEqual(shell.live(), 0);
  });
});

test("subscriptions get tokens of their own and end with them", async () => {
  const shell = fakeShell();
  const {bridge} = await loadBridge(shell);
  const heard = [];
  const first = await bridge.subscribe("kFavorite", 1, (p) => heard.push(p));
  const second = await bridge.subscribe("kFavorite", 1,
                                        (p) => heard.push(["2", p]));
  const other = await bridge.subscribe("kProject", 4, () => {});
  const tokens = [first.token, second.token, other.token];
  assert.strictEqual(new Set(tokens).size, 3, String(tokens));
  for (const token of tokens) {
    assert.ok(Number.isSafeInteger(token) && token > 0 && token < 2 ** 32,
              String(token));
  }
  // Every firing reaches its page function, the payload as it came.
  shell.emit("kFavorite", 1, {data: {list: []}});
  assert.deepStrictEqual(heard, [{data: {list: []}}, ["2", {data: {list: []}}]]);

  assert.deepStrictEqual(await first.unsubscribe(), true);
  const [command, args] = shell.sent.at(-1);
  assert.strictEqual(command, "biz_model_unsubscribe");
  assert.deepStrictEqual(args, {model: "kFavorite", event: 1,
                                token: first.token});
  // A second unsubscribe sends nothing more; the callback is gone.
  await first.unsubscribe();
  assert.strictEqual(shell.sent.filter(
      ([c]) => c === "biz_model_unsubscribe").length, 1);
  shell.emit("kFavorite", 1, {data: 2});
  assert.strictEqual(heard.length, 3);
  assert.strictEqual(shell.live(), 2);

  // Another page's bridge starts at a number of its own.
  const {bridge: another} = await loadBridge(fakeShell());
  const theirs = await another.subscribe("kFavorite", 1, () => {});
  assert.ok(!tokens.includes(theirs.token), String(theirs.token));
});

test("a token another window holds is replaced, a refusal is not", async (t) => {
  await t.test("held elsewhere", async () => {
    const shell = fakeShell();
    shell.othersHold = 2;
    const {bridge} = await loadBridge(shell);
    const sub = await bridge.subscribe("kProject", 3, () => {});
    const asked = shell.sent.map(([, a]) => a.token);
    assert.strictEqual(asked.length, 3);
    assert.strictEqual(new Set(asked).size, 3);
    assert.strictEqual(sub.token, asked[2]);
    // One page function for all the tries, still held.
    assert.strictEqual(new Set(shell.sent.map(([, a]) => a.callback)).size, 1);
    assert.strictEqual(shell.live(), 1);
  });
  await t.test("held elsewhere every time", async () => {
    const shell = fakeShell();
    shell.othersHold = 100;
    const {bridge} = await loadBridge(shell);
    await assert.rejects(bridge.subscribe("kProject", 3, () => {}),
                         (e) => e instanceof bridge.BridgeError &&
                             e.detail === HELD);
    assert.ok(shell.sent.length > 1 && shell.sent.length < 100,
              String(shell.sent.length));
    assert.strictEqual(shell.live(), 0);
  });
  const refusals = [
    {name: "a model pages may not reach",
     answer: () => refused("Unsupport, model kAuth"),
     detail: "Unsupport, model kAuth", code: 1},
    {name: "the library would not subscribe", answer: () => ok(false),
     detail: "not subscribed", code: null},
    {name: "the shell rejected the command",
     answer: () => { throw new Error("Invalid param, callback: out of range"); },
     detail: "Invalid param, callback: out of range", code: null},
  ];
  for (const c of refusals) {
    await t.test(c.name, async () => {
      const shell = fakeShell({biz_model_subscribe: c.answer});
      const {bridge} = await loadBridge(shell);
      const e = await bridge.subscribe("kAuth", 1, () => {}).then(
          () => assert.fail("subscribed"), (e) => e);
      assert.ok(e instanceof bridge.BridgeError);
      assert.strictEqual(e.command, "biz_model_subscribe");
      assert.strictEqual(e.code, c.code);
      assert.strictEqual(e.detail, c.detail);
      assert.strictEqual(shell.sent.length, 1, "asked once");
      assert.strictEqual(shell.live(), 0);
    });
  }
});

test("view models are made, observed, acted on and released", async () => {
  const shell = fakeShell();
  const {bridge, ids} = await loadBridge(shell);
  const LIST = ids.MemoryListViewModel;
  // By its constant or by its name.
  const list = await bridge.createViewModel(LIST);
  const named = await bridge.createViewModel("MemoryListViewModel",
                                             {state: 1});
  assert.deepStrictEqual(list, {vm: LIST, handle: 7});
  assert.strictEqual(named.vm, LIST);
  assert.deepStrictEqual(shell.sent.slice(0, 2).map(([, a]) => a),
                         [{type: LIST.type}, {type: LIST.type, state: 1}]);

  // A state's value comes unwrapped from its one key, with its payload.
  const seen = [];
  await bridge.observe(list, "memory_loading",
                       (value, payload) => seen.push([value, payload]));
  const observed = shell.sent.at(-1)[1];
  assert.strictEqual(observed.state_id, LIST.state.memory_loading);
  shell.fire(observed.callback, {data: {memory_loading: true}});
  shell.fire(observed.callback, {error: "dropped"});
  assert.deepStrictEqual(seen, [[true, {data: {memory_loading: true}}]]);

  await bridge.act(list, "SingleDelete", {memory_id: "m1"});
  assert.deepStrictEqual(shell.sent.at(-1), ["view_model_handle", {
    handle: 7, action: LIST.action.SingleDelete, params: {memory_id: "m1"}}]);

  // What the tables lack is refused before anything is sent.
  const before = shell.sent.length;
  await assert.rejects(bridge.act(list, "SingleDelete", {id: "m1"}),
                       (e) => e instanceof bridge.BridgeError &&
                           /takes no id/.test(e.message));
  await assert.rejects(bridge.observe(list, "no_such_state", () => {}),
                       /no state no_such_state/);
  await assert.rejects(bridge.createViewModel("NoSuchViewModel"),
                       /no view model NoSuchViewModel/);
  assert.strictEqual(shell.sent.length, before);
  assert.strictEqual(shell.live(), 1);

  // A release drops the observers' page functions.
  assert.strictEqual(await bridge.release(list), true);
  assert.deepStrictEqual(shell.sent.at(-1), ["view_model_release",
                                             {handle: 7}]);
  assert.strictEqual(shell.live(), 0);
  assert.strictEqual(await bridge.release(null), false);
});

test("a release that the shell refuses does not reject", async () => {
  const shell = fakeShell({view_model_release: () => {
    throw new Error("Invalid param, handle: not this window's");
  }});
  const {bridge, ids} = await loadBridge(shell);
  const model = await bridge.createViewModel(ids.MemoryListViewModel);
  await bridge.observe(model, "toast", () => {});
  assert.strictEqual(await bridge.release(model), false);
  assert.strictEqual(shell.live(), 0);
});

test("without the shell every command rejects", async () => {
  const {bridge, ids} = await loadBridge(undefined);
  assert.strictEqual(bridge.shell, null);
  const calls = [
    () => bridge.invoke("get_app_info", {}),
    () => bridge.call("kFavorite", 1, {}),
    () => bridge.asyncCall("kFavorite", 1, {}),
    () => bridge.subscribe("kFavorite", 1, () => {}),
    () => bridge.createViewModel(ids.MemoryListViewModel),
  ];
  for (const run of calls) {
    await assert.rejects(run(), (e) => e instanceof bridge.BridgeError &&
        e.detail === "no shell");
  }
});

test("failed() is the one rule for a model's answer", async () => {
  const {bridge} = await loadBridge(fakeShell());
  const table = [
    // Succeeded.
    [{success: true, code: 0, msg: "", data: []}, false],
    [{suc: true, code: 0, msg: "ok"}, false],
    [{items: []}, false],
    [[], false],
    [true, false],
    [0, false],
    ["text", false],
    // Failed, with the answer's own words first.
    [undefined, "no answer"],
    [null, "no answer"],
    [{success: false, code: 3, msg: "quota"}, "quota"],
    [{suc: false, code: 5, message: "gone"}, "gone"],
    [{success: false, code: 7, msg: ""}, "refused (7)"],
    [{suc: false, code: {_value: "12", _type: "uint64"}}, "refused (12)"],
    [{success: false}, "refused"],
    [{error: "Failed, no service"}, "Failed, no service"],
    [{error: ""}, "failed"],
    [{success: true, error: "late"}, "late"],
  ];
  for (const [answer, expected] of table) {
    assert.strictEqual(bridge.failed(answer), expected,
                       JSON.stringify(answer));
  }
});

// theme.js is a classic script every page loads first; its page-lag report
// reaches the performance model through the bridge once the modules load.
test("the page's visibility and lag reach the performance model", async () => {
  const shell = fakeShell({
    get_theme_setting: () => ({code: 0, data: "dark"}),
    biz_model_call: () => refused("Unsupport, kPerformance"),
  });
  shell.webview = {label: "main"};
  shell.event = {listen: () => Promise.resolve(() => {})};
  const dir = fs.mkdtempSync(path.join(WORK, "theme-"));
  fs.writeFileSync(path.join(dir, "package.json"), '{"type": "module"}\n');
  fs.copyFileSync(MODEL_IDS, path.join(dir, "model-ids.js"));
  for (const name of ["bridge.js", "theme.js"]) {
    fs.copyFileSync(path.join(SOURCE, "shell/content_package", name),
                    path.join(dir, name));
  }
  const listeners = {};
  const classes = new Set();
  const windowListeners = {};
  globalThis.window = {
    __WEBSHELL__: shell,
    matchMedia: () => ({matches: false, addEventListener() {}}),
    addEventListener: (name, fn) => { windowListeners[name] = fn; },
  };
  globalThis.document = {
    visibilityState: "visible",
    addEventListener: (name, fn) => { listeners[name] = fn; },
    documentElement: {classList: {
      toggle: (name, on) => on ? classes.add(name) : classes.delete(name)}},
  };
  // The lag check re-arms itself forever: held here, never run.
  const timers = [];
  const realSetTimeout = globalThis.setTimeout;
  globalThis.setTimeout = (fn, ms) => timers.push(ms);
  try {
    await import(pathToFileURL(path.join(dir, "theme.js")));
    // The modules theme.js imports, loaded from disk (slow on a loaded
    // machine): its own imports of them resolve first, and the turns below
    // run what it does then.
    await import(pathToFileURL(path.join(dir, "bridge.js")));
    const ids = await import(pathToFileURL(path.join(dir, "model-ids.js")));
    let heard = null;
    window.followThemeSetting(shell, (setting) => { heard = setting; });
    for (let i = 0; i < 5; ++i) await settle();
    assert.strictEqual(heard, "dark");
    assert.ok(classes.has("dark"));
    assert.ok(timers.length > 0, "the lag check started");

    document.visibilityState = "hidden";
    listeners.visibilitychange();
    await settle();
    const model = ids.PerformanceBizModel;
    assert.deepStrictEqual(
        shell.sent.filter(([command]) => command === "biz_model_call"),
        [["biz_model_call", {
          model: model.name,
          method: model.sync.ReportPagePerformance,
          params: {msg_type: "visibility", value: "hidden",
                   window_label: "main"},
        }]]);

    // What the page did not catch goes to the crash agent, a bounded
    // number of times however often it fails, each text cut short.
    const before = shell.sent.length;
    const long = "x".repeat(10000);
    for (let i = 0; i < 30; ++i) {
      const error = new TypeError(i === 0 ? long : "again");
      windowListeners.error({error, message: error.message,
                             filename: "chat.js", lineno: 1, colno: 2});
    }
    windowListeners.unhandledrejection({reason: "after the cap"});
    await settle();
    const reports = shell.sent.slice(before).filter(
        ([command, args]) => command === "biz_model_call" &&
            args.method === model.sync.ReportCustomError);
    assert.strictEqual(reports.length, 20);
    const first = reports[0][1].params;
    assert.strictEqual(first.name, "TypeError");
    assert.strictEqual(first.message.length, 4096);
    assert.strictEqual(first.thread_name, "page main");
  } finally {
    globalThis.setTimeout = realSetTimeout;
    delete globalThis.document;
  }
});
