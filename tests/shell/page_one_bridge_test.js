// The pages reach the shell through their bridge module only, and a
// failure is never dropped unheard: the text marker's pages (the selection
// tool bar, the note beside it and the launch page's "Select text"
// section) run under Node against a shell that refuses what the case says,
// and say what failed where the user acted, or in the application's log.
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
const PACKAGE = path.join(SOURCE, "shell", "content_package");
const MODEL_IDS = process.env.MODEL_IDS;

if (!globalThis.crypto) globalThis.crypto = require("node:crypto").webcrypto;

const WORK = fs.mkdtempSync(path.join(os.tmpdir(), "page-one-bridge-"));
test.after(() => fs.rmSync(WORK, {recursive: true, force: true}));

// The page global's name, spelt so that this file is not a page that
// names it.
const GLOBAL = ["__", "WEBSHELL", "__"].join("");

test("no page but the bridge names the shell's page global", () => {
  const named = [];
  const visit = (dir) => {
    for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
      const full = path.join(dir, entry.name);
      const relative = path.relative(PACKAGE, full);
      if (entry.isDirectory()) {
        // The third-party scripts are not pages of ours.
        if (relative !== "vendor") visit(full);
      } else if (/\.(?:m?js|html?)$/.test(entry.name) &&
                 relative !== "bridge.js") {
        const lines = fs.readFileSync(full, "utf8").split("\n");
        lines.forEach((line, i) => {
          if (line.includes(GLOBAL)) named.push(relative + ":" + (i + 1));
        });
      }
    }
  };
  visit(PACKAGE);
  assert.deepStrictEqual(named, [],
                         "pages reach the shell only through bridge.js");
});

function fakeElement(id) {
  const listeners = {};
  const classes = new Set();
  const attributes = {};
  return {
    id, textContent: "", title: "", hidden: false, disabled: false,
    checked: false, value: "", offsetHeight: 0, scrollHeight: 0,
    clientHeight: 0, listeners,
    classList: {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      toggle: (c, on) => {
        const want = on === undefined ? !classes.has(c) : Boolean(on);
        if (want) classes.add(c);
        else classes.delete(c);
        return want;
      },
      contains: (c) => classes.has(c),
    },
    setAttribute: (name, value) => { attributes[name] = String(value); },
    getAttribute: (name) => (name in attributes ? attributes[name] : null),
    removeAttribute: (name) => { delete attributes[name]; },
    addEventListener: (type, fn) => { listeners[type] = fn; },
    focus() {},
  };
}

// The shell as the pages see it: `refuse[command]` is the text a command
// is refused with; `answers[command]` what it answers otherwise.
function fakeShell({refuse = {}, answers = {}} = {}) {
  const shell = {
    sent: [], logs: [], listened: new Map(), emitted: [],
    invoke(command, args) {
      shell.sent.push([command, args]);
      if (command === "log") shell.logs.push(args);
      if (command in refuse) return Promise.reject(new Error(refuse[command]));
      return Promise.resolve(answers[command] === undefined ? null :
                             answers[command]);
    },
    transformCallback() { return 1; },
    unregisterCallback() {},
    event: {
      listen(event, handler) {
        shell.listened.set(event, handler);
        return Promise.resolve(() => {});
      },
      emitTo(label, event, payload) {
        shell.emitted.push([label, event, payload]);
        if (("emit " + event) in refuse) {
          return Promise.reject(new Error(refuse["emit " + event]));
        }
        return Promise.resolve();
      },
    },
    webview: {label: "test"},
    // The commands sent so far by that name.
    calls(command) {
      return shell.sent.filter(([c]) => c === command).map(([, a]) => a);
    },
  };
  return shell;
}

// `page` with the modules it imports from the package, in a folder of its
// own (a fresh module graph), over `shell`.
async function loadPage(page, shell) {
  const dir = fs.mkdtempSync(path.join(WORK, "page-"));
  fs.writeFileSync(path.join(dir, "package.json"), '{"type": "module"}\n');
  fs.copyFileSync(MODEL_IDS, path.join(dir, "model-ids.js"));
  for (const name of [page, "bridge.js", "answer-reveal.js"]) {
    fs.copyFileSync(path.join(PACKAGE, name), path.join(dir, name));
  }
  const elements = new Map();
  const element = (id) => {
    if (!elements.has(id)) elements.set(id, fakeElement(id));
    return elements.get(id);
  };
  globalThis.window = {[GLOBAL]: shell, addEventListener() {}};
  globalThis.document = {
    body: element("body"),
    getElementById: element,
    createElement: () => fakeElement(""),
    querySelectorAll: () => [],
    addEventListener() {},
  };
  globalThis.ResizeObserver = class { observe() {} };
  await import(pathToFileURL(path.join(dir, page)));
  return element;
}

async function waitFor(condition, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 1));
    if (condition()) return;
    if (Date.now() > deadline) assert.fail("timed out waiting for " + what);
  }
}

const logged = (shell, part) =>
  shell.logs.some((l) => typeof l.message === "string" &&
                         l.message.includes(part));

test("the tool bar says what a press could not do and stays", async (t) => {
  const cases = [
    {name: "Copy", refuse: {send_copy_action: "no selection to copy"},
     press: "sysmenu-copy", says: "Not copied: no selection to copy",
     logs: "\"Copy\" failed: no selection to copy"},
    {name: "Ask, the note not shown",
     refuse: {show_picker_note_window: "the note window is gone"},
     press: "sysmenu-ask",
     says: "The note did not open: the note window is gone",
     logs: "\"Ask\" failed: the note window is gone"},
    {name: "Ask, the note not told",
     refuse: {"emit select_text_note_ask": "no such window"},
     press: "sysmenu-ask", says: "The note did not open: no such window",
     logs: "\"Ask\" failed: no such window"},
    {name: "Not in this app",
     refuse: {enable_select_text: "Failed to lock PickerDelegate"},
     press: "sysmenu-disable-always",
     says: "Not switched off: Failed to lock PickerDelegate",
     logs: "\"Not in this app\" failed: Failed to lock PickerDelegate"},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = fakeShell({refuse: c.refuse});
      const element = await loadPage("sysmenu.js", shell);
      await waitFor(() => shell.listened.has(
          "bridge_api://tavelin_sysmenu_passtext"), "the selection's event");
      shell.listened.get("bridge_api://tavelin_sysmenu_passtext")(
          {payload: {text: "some words", params: {}}});
      const shown = shell.calls("show_picker_bar_window").length;
      element(c.press).listeners.click();
      const failure = element("sysmenu-failure");
      await waitFor(() => failure.textContent !== "", "the failure's words");
      assert.strictEqual(failure.textContent, c.says);
      assert.strictEqual(failure.hidden, false);
      assert.ok(element("sysmenu-bar").classList.contains("failed"));
      assert.ok(logged(shell, c.logs), JSON.stringify(shell.logs));
      // The bar stays for another try.
      assert.strictEqual(shell.calls("show_picker_bar_window").length, shown);
      // The next selection shows its text again.
      shell.listened.get("bridge_api://tavelin_sysmenu_passtext")(
          {payload: {text: "other words", params: {}}});
      assert.strictEqual(failure.hidden, true);
      assert.strictEqual(element("sysmenu-text").textContent, "other words");
    });
  }
});

test("the tool bar logs what fails without a press", async () => {
  const shell = fakeShell({refuse: {
    select_text_page_ready: "Invalid param, name: value",
    show_picker_bar_window: "no sysmenu window",
    "emit select_text_note_text": "no such window",
  }});
  await loadPage("sysmenu.js", shell);
  await waitFor(() => logged(shell, "select_text_page_ready failed"),
                "the readiness's failure in the log");
  shell.listened.get("bridge_api://tavelin_sysmenu_passtext")(
      {payload: {text: "some words", params: {}}});
  await waitFor(() => logged(shell, "show_picker_bar_window failed: " +
                                    "no sysmenu window") &&
                      logged(shell, "passing the selection to the note " +
                                    "failed: no such window"),
                "the bar's and the note's failures in the log");
  for (const line of shell.logs) {
    assert.strictEqual(line.location, "sysmenu");
    // The selected text is the user's: it never reaches the log.
    assert.ok(!line.message.includes("some words"), line.message);
  }
});

test("the launch page's section says what it could not do or read",
     async (t) => {
  const unlocked = {code: 0, message: "",
                    data: {is_enable: false, block_app_list: [],
                           block_once_app_list: []}};
  const locked = {code: 1, message: "Failed to lock PickerDelegate",
                  data: {is_enable: false}};
  const cases = [
    {name: "the state refused", refuse: {check_select_text_status: "gone"},
     says: "The state of Select text could not be read: gone"},
    {name: "the state answered with a failure",
     answers: {check_select_text_status: locked},
     says: "The state of Select text could not be read: " +
           "Failed to lock PickerDelegate"},
    {name: "the switch refused", answers: {check_select_text_status: unlocked},
     refuse: {enable_select_text: "Invalid param, name: value"},
     toggle: true,
     says: "Select text was not switched on: Invalid param, name: value"},
    {name: "offering it again refused",
     answers: {check_select_text_status: unlocked},
     refuse: {clear_disable_once_app_list: "no list"}, clear: true,
     says: "The applications were not offered it again: no list"},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell = fakeShell({refuse: c.refuse, answers: c.answers});
      const element = await loadPage("launch-select-text.js", shell);
      const toggle = element("select-text-enable");
      // The switch is live once the first state was asked for and heard.
      await waitFor(() => shell.calls("check_select_text_status").length > 0,
                    "the first state");
      await waitFor(() => !toggle.disabled, "the switch to come alive");
      if (c.toggle) {
        toggle.checked = true;
        toggle.listeners.change();
      }
      if (c.clear) element("select-text-clear-once").listeners.click();
      const failure = element("select-text-failure");
      await waitFor(() => failure.textContent === c.says,
                    "\"" + c.says + "\", not \"" + failure.textContent + "\"");
      assert.strictEqual(failure.hidden, false);
      assert.ok(shell.logs.some((l) => l.location === "launch-select-text"),
                JSON.stringify(shell.logs));
      // What the shell holds shows, not what the refused click asked.
      if (c.toggle) await waitFor(() => !toggle.checked, "the switch off");
    });
  }
});

test("the note shows a pin or a close the shell refused", async (t) => {
  await t.test("pin", async () => {
    const shell = fakeShell();
    const element = await loadPage("select-text-note.js", shell);
    const pin = element("note-pin");
    await waitFor(() => shell.calls("select_text_note_set_ui_state").length,
                  "the pin's first state");
    shell.invoke = ((invoke) => (command, args) =>
      command === "select_text_note_set_ui_state" ?
          (shell.sent.push([command, args]),
           Promise.reject(new Error("Failed to lock the state"))) :
          invoke(command, args))(shell.invoke);
    pin.listeners.click();
    const status = element("note-status");
    await waitFor(() => status.textContent !== "", "the pin's failure");
    assert.strictEqual(
        status.textContent,
        "The note could not be pinned: Failed to lock the state");
    assert.strictEqual(status.hidden, false);
    // Shown as not pinned: the shell would hide it as it does an unpinned
    // one.
    assert.strictEqual(pin.getAttribute("aria-pressed"), "false");
  });
  await t.test("close", async () => {
    const shell = fakeShell({refuse: {
      show_picker_note_window: "no select-text-note window"}});
    const element = await loadPage("select-text-note.js", shell);
    element("note-close").listeners.click();
    const status = element("note-status");
    await waitFor(() => status.textContent !== "", "the close's failure");
    assert.strictEqual(status.textContent,
                       "The note did not close: no select-text-note window");
    assert.ok(logged(shell, "show_picker_note_window failed"));
  });
});
