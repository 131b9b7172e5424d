// The launch page's "Updates" section (launch-updates.js) over a stand-in
// document and shell: what each upgrade event shows, that the server's texts
// stay text, and which command each button sends.
"use strict";
const assert = require("node:assert");
const test = require("node:test");
const path = require("node:path");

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

const load = async () => {
  const elements = Object.fromEntries(ids.map((id) => [id, makeElement()]));
  const listeners = {};
  const invoked = [];
  globalThis.document = {getElementById: (id) => elements[id]};
  globalThis.window = {__WEBSHELL__: {
    event: {listen: (name, handler) => {
      listeners[name] = handler;
      return Promise.resolve(() => {});
    }},
    invoke: (name, args) => {
      invoked.push([name, args]);
      return Promise.resolve(null);
    },
  }};
  const file = path.join(__dirname, "..", "..", "shell", "content_package",
                         "launch-updates.js");
  delete require.cache[require.resolve(file)];
  require(file);
  const e = (id) => elements["updates-" + id];
  return {e, listeners, invoked};
};

const upgrade = (data) => ({payload: {code: 0, message: "", data}});

test("an upgrade event offers the version with its texts as text", async () => {
  const {e, listeners, invoked} = await load();
  // A background check's "none" says nothing: nobody asked.
  listeners["bridge_api://tavelin_upgrade_event"](upgrade({version: ""}));
  assert.strictEqual(e("status").textContent, "");
  e("check").handlers.click();
  assert.deepStrictEqual(invoked.pop(), ["check_update", {fromWhere: 1}]);

  // A failed check comes without a version: nothing is offered.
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
