// The launch page's "Updates" section (launch-updates.js) over a stand-in
// document and shell: what each upgrade event shows, that the server's texts
// stay text, and which command each button sends.
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const test = require("node:test");
const {pathToFileURL} = require("node:url");

const CONTENT = path.join(__dirname, "..", "..", "shell", "content_package");
// The generated ids the bridge imports, from the built content package.
const MODEL_IDS = process.env.MODEL_IDS;
const WORK = fs.mkdtempSync(path.join(os.tmpdir(), "launch-updates-"));
test.after(() => fs.rmSync(WORK, {recursive: true, force: true}));

const ids = ["updates-status", "updates-offer", "updates-version",
             "updates-main-text", "updates-sub-text", "updates-failure",
             "updates-check", "updates-install", "updates-later"];

const makeElement = () => {
  const handlers = {};
  return {
    textContent: "", hidden: true, disabled: false, handlers,
    addEventListener(name, handler) { handlers[name] = handler; },
    set innerHTML(_) { throw new Error("markup written into the page"); },
  };
};

// `answer` (name, args) is what the shell's command gives; the page's
// timers are held in `timers` and run when a case says so.
const load = async (answer = () => Promise.resolve(null)) => {
  const elements = Object.fromEntries(ids.map((id) => [id, makeElement()]));
  const listeners = {};
  const invoked = [];
  const timers = new Map();
  let nextTimer = 1;
  globalThis.setTimeout = (callback, ms) => {
    timers.set(nextTimer, {callback, ms});
    return nextTimer++;
  };
  globalThis.clearTimeout = (id) => { timers.delete(id); };
  globalThis.document = {getElementById: (id) => elements[id]};
  globalThis.window = {__WEBSHELL__: {
    event: {listen: (name, handler) => {
      listeners[name] = handler;
      return Promise.resolve(() => {});
    }},
    invoke: (name, args) => {
      invoked.push([name, args]);
      return answer(name, args);
    },
  }};
  // The section is a module over the bridge: a fresh copy of both for each
  // case, so that each reads this case's document and shell.
  const dir = fs.mkdtempSync(path.join(WORK, "page-"));
  fs.writeFileSync(path.join(dir, "package.json"), '{"type": "module"}\n');
  fs.copyFileSync(MODEL_IDS, path.join(dir, "model-ids.js"));
  for (const file of ["bridge.js", "launch-updates.js"]) {
    fs.copyFileSync(path.join(CONTENT, file), path.join(dir, file));
  }
  await import(pathToFileURL(path.join(dir, "launch-updates.js")));
  const e = (id) => elements["updates-" + id];
  return {e, listeners, invoked, timers};
};

const upgrade = (data) => ({payload: {code: 0, message: "", data}});

test("an upgrade event offers the version with its texts as text", async () => {
  const {e, listeners, invoked} = await load();
  // A background check's "none" says nothing: nobody asked.
  listeners["bridge_api://tavelin_upgrade_event"](upgrade({version: ""}));
  assert.strictEqual(e("status").textContent, "");
  e("check").handlers.click();
  assert.deepStrictEqual(invoked.pop(), ["check_update", {fromWhere: 1}]);

  // None found: nothing is offered.
  listeners["bridge_api://tavelin_upgrade_event"](upgrade({
    update_type: "0", update_policy: "", version: "", main_description: "",
    description: ""}));
  assert.strictEqual(e("offer").hidden, true);
  assert.strictEqual(e("status").textContent, "No update was found.");

  const markup = "<img src=x onerror=alert(1)>";
  listeners["bridge_api://tavelin_upgrade_event"](upgrade({
    update_type: "0", update_policy: "1", version: "2.0.0",
    main_description: markup, description: "Smaller fixes"}));
  assert.strictEqual(e("offer").hidden, false);
  assert.strictEqual(e("version").textContent, "2.0.0");
  assert.strictEqual(e("main-text").textContent, markup);
  assert.strictEqual(e("sub-text").textContent, "Smaller fixes");

  // A later empty announcement does not take the offer away.
  listeners["bridge_api://tavelin_upgrade_event"](upgrade({version: ""}));
  assert.strictEqual(e("offer").hidden, false);
});

test("Install, its failure, and Later send their commands", async () => {
  const {e, listeners, invoked} = await load();
  listeners["bridge_api://tavelin_upgrade_event"](upgrade({
    version: "2.0.0", main_description: "", description: ""}));
  e("install").handlers.click();
  assert.deepStrictEqual(invoked.pop(), ["execute_update", {}]);
  // No second install from the page while one runs.
  assert.strictEqual(e("install").disabled, true);

  listeners["bridge_api://tavelin_upgrade_failed_event"]({payload: {
    code: 0, message: "", data: {error_message: "an update is already " +
                                               "being installed"}}});
  assert.strictEqual(e("failure").hidden, false);
  assert.strictEqual(e("failure").textContent,
                     "The update failed: an update is already being " +
                     "installed");
  assert.strictEqual(e("install").disabled, false);

  e("later").handlers.click();
  assert.deepStrictEqual(invoked.pop(), ["cancel_execute_update", {}]);
  assert.strictEqual(e("offer").hidden, true);
});

test("a check ends with why it failed, or at the page's own limit",
     async () => {
  const failed = (message) => ({payload: {code: 1, message, data: {}}});
  const cases = [
    {name: "the shell's failed check",
     end: ({listeners}) => listeners["bridge_api://tavelin_upgrade_event"](
         failed("Operation timed out after 30000 milliseconds")),
     text: "The check for updates failed: Operation timed out after 30000 " +
           "milliseconds"},
    {name: "a failure without a message",
     end: ({listeners}) => listeners["bridge_api://tavelin_upgrade_event"](
         failed("")),
     text: "The check for updates failed: no reason was given."},
    {name: "the command refused",
     answer: () => Promise.reject(new Error("the library is not running")),
     end: async () => { await new Promise((done) => setImmediate(done)); },
     text: "The check for updates failed: the library is not running"},
    {name: "no end ever heard",
     end: ({timers}) => {
       assert.strictEqual(timers.size, 1);
       const [timer] = timers.values();
       assert.ok(timer.ms > 30000, "the page waits out the shell's limit");
       timer.callback();
     },
     text: "The check for updates failed: no answer came in time. Try " +
           "again later."},
  ];
  for (const c of cases) {
    const page = await load(c.answer);
    const {e, listeners, timers} = page;
    e("check").handlers.click();
    assert.strictEqual(e("status").textContent, "Checking for updates…");
    assert.strictEqual(e("check").disabled, true, c.name);
    await c.end(page);
    assert.strictEqual(e("failure").hidden, false, c.name);
    assert.strictEqual(e("failure").textContent, c.text, c.name);
    assert.strictEqual(e("status").textContent, "", c.name);
    assert.strictEqual(e("check").disabled, false, c.name);
    assert.strictEqual(timers.size, 0, c.name);
    // A late end of the same check changes nothing.
    listeners["bridge_api://tavelin_upgrade_event"](upgrade({version: ""}));
    assert.strictEqual(e("failure").textContent, c.text, c.name);
    assert.strictEqual(e("status").textContent, "", c.name);
  }
  // A background check's failure says nothing.
  const {e, listeners} = await load();
  listeners["bridge_api://tavelin_upgrade_event"](failed("no network"));
  assert.strictEqual(e("failure").hidden, true);
  // The next check after a failure starts clean.
  const page = await load();
  page.e("check").handlers.click();
  page.listeners["bridge_api://tavelin_upgrade_event"](failed("no network"));
  page.e("check").handlers.click();
  assert.strictEqual(page.e("failure").hidden, true);
  page.listeners["bridge_api://tavelin_upgrade_event"](upgrade({version: ""}));
  assert.strictEqual(page.e("status").textContent, "No update was found.");
});
