// The pages that drive the library's view models, run under Node against a
// stand-in of the shell's command bridge, with the model-ids.js module the
// build wrote from the model tables (MODEL_IDS names it). Every action a page
// runs goes through the module's actionId, so an action or JSON key the
// tables do not have shows up here as the page's own error; a view model the
// tables dropped fails the page's import.
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {pathToFileURL} = require("node:url");

const SOURCE = path.resolve(__dirname, "..", "..");
const MODEL_IDS = process.env.MODEL_IDS;

// What the web view gives every page and Node 18 keeps behind a flag.
if (!globalThis.crypto) globalThis.crypto = require("node:crypto").webcrypto;

// The pages and the generated module are ES modules, as the web view loads
// them; Node reads a .js file as one only inside a package that says so
// (releases before 22 do not guess from the text), so each copy sits in a
// folder of this run's own with such a package.json. All of it goes at the
// end.
const WORK = fs.mkdtempSync(path.join(os.tmpdir(), "page-ids-"));
test.after(() => fs.rmSync(WORK, {recursive: true, force: true}));

function moduleFolder() {
  const dir = fs.mkdtempSync(path.join(WORK, "page-"));
  fs.writeFileSync(path.join(dir, "package.json"), '{"type": "module"}\n');
  return dir;
}

// The generated module itself, unchanged.
async function importIds() {
  const dir = moduleFolder();
  const target = path.join(dir, "model-ids.js");
  fs.copyFileSync(MODEL_IDS, target);
  return import(pathToFileURL(target));
}

function fakeElement() {
  const listeners = {};
  return {
    textContent: "", hidden: false, disabled: false, value: "",
    dataset: {}, children: [], listeners: listeners,
    scrollHeight: 0, scrollTop: 0, clientHeight: 0,
    classList: {add() {}, remove() {}, toggle() {}},
    setAttribute() {},
    removeAttribute() {},
    appendChild(child) { this.children.push(child); },
    append(...kids) { this.kids = (this.kids || []).concat(kids); },
    after(node) { this.placedAfter = (this.placedAfter || []).concat(node); },
    addEventListener(type, fn) { listeners[type] = fn; },
  };
}

// The bridge: view models are made, observed and acted on, and a test can
// push a state to whatever observes it.
function fakeShell() {
  const callbacks = new Map();
  const shell = {
    types: new Map(),     // handle -> view-model type
    observers: [],        // {handle, state_id, callback}
    actions: [],          // {type, action, params}
    commands: [],
    logs: [],
    transformCallback(fn) {
      const id = callbacks.size + 1;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback() {},
    invoke(command, args) {
      shell.commands.push(command);
      if (command === "view_model_create") {
        const handle = shell.types.size + 1;
        shell.types.set(handle, args.type);
        return Promise.resolve(handle);
      }
      if (command === "view_model_observe") {
        shell.observers.push(args);
      } else if (command === "view_model_handle") {
        shell.actions.push({type: shell.types.get(args.handle),
                            action: args.action, params: args.params});
      } else if (command === "log") {
        shell.logs.push(args.message);
      }
      return Promise.resolve({});
    },
    // Sends `data` as state `state` of every view model of `type`.
    push(type, state, data) {
      for (const o of shell.observers) {
        if (shell.types.get(o.handle) === type && o.state_id === state) {
          callbacks.get(o.callback)({data: data});
        }
      }
    },
  };
  return shell;
}

// A page with its module in a folder of their own, as the package holds
// them; `edit` may change the module's text first, `scenario` is the chat
// road's.
async function loadPage(page, {edit, scenario} = {}) {
  const dir = moduleFolder();
  let ids = fs.readFileSync(MODEL_IDS, "utf8");
  if (edit) ids = edit(ids);
  fs.writeFileSync(path.join(dir, "model-ids.js"), ids);
  const target = path.join(dir, path.basename(page));
  fs.copyFileSync(path.join(SOURCE, page), target);
  // The pages reach the shell through the package's bridge module.
  fs.copyFileSync(path.join(SOURCE, "shell/content_package/bridge.js"),
                  path.join(dir, "bridge.js"));
  // And the answers' reveal, which the pages that stream answers share.
  fs.copyFileSync(path.join(SOURCE, "shell/content_package/answer-reveal.js"),
                  path.join(dir, "answer-reveal.js"));
  // And the answers' read-aloud control.
  fs.copyFileSync(path.join(SOURCE, "shell/content_package/read-aloud.js"),
                  path.join(dir, "read-aloud.js"));
  // And the model calls the chat window's modules share.
  fs.copyFileSync(path.join(SOURCE, "shell/content_package/model-calls.js"),
                  path.join(dir, "model-calls.js"));
  const elements = new Map();
  const shell = fakeShell();
  globalThis.window = {
    __WEBSHELL__: shell,
    listeners: {},
    addEventListener(type, fn) { this.listeners[type] = fn; },
    followThemeSetting() {},
    answerMarkdown: {
      render(element, text) { element.rendered = text; },
      renderSoon(element, text, done) {
        element.rendered = text;
        if (done) done(element);
      },
      guardLinks() {},
      warmUp() {},
    },
    chatRoadScenario: scenario,
  };
  globalThis.document = {
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, fakeElement());
      return elements.get(id);
    },
    createElement: fakeElement,
    querySelectorAll: () => [],
    addEventListener() {},
  };
  const ids_module = await import(pathToFileURL(path.join(dir, "model-ids.js")));
  await import(pathToFileURL(target));
  return {shell, elements, ids: ids_module, dir};
}

// Resolves once `condition()` holds, checking it after each turn of the
// event loop (by then the promise chains queued before have run out); fails
// after `ms`.
async function waitFor(condition, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 1));
    if (condition()) return;
    if (Date.now() > deadline) assert.fail("timed out waiting for " + what);
  }
}

test("the generated module is there", () => {
  assert.ok(MODEL_IDS, "MODEL_IDS names the generated model-ids.js");
  assert.ok(fs.existsSync(MODEL_IDS), MODEL_IDS);
});

test("actionId refuses an action or a nested key the tables lack", async () => {
  const ids = await importIds();
  const list = ids.PhotoAnswerListViewModel;
  assert.strictEqual(ids.actionId(list, "InitQuestions", {
    questions: {questions: [{params: {medias: {url: "u"}}}]}}),
  list.action.InitQuestions);
  assert.throws(() => ids.actionId(list, "InitQuestion", {}), /no action/);
  assert.throws(() => ids.actionId(list, "InitQuestions", {
    questions: {questions: [{params: {medias: {link: "u"}}}]}}),
  /takes no link/);
  assert.throws(() => ids.stateId(list, "question_total"), /no state/);
});

test("the photo-answer page asks its question through known ids", async () => {
  const {shell, elements, ids} =
      await loadPage("shell/content_package/photo-answer.js");
  const P = ids.PhotoAnswerListViewModel;
  const C = ids.PhotoAnswerConversationViewModel;
  const I = ids.PhotoAnswerInputViewModel;
  const L = ids.ChatListViewModel;
  // The start ends with the questions, then shows the streaming line; a
  // start that fails says so in the status line.
  const started = () => shell.actions.some(
      (a) => a.type === P.type && a.action === P.action.InitQuestions);
  await waitFor(() => started() || elements.get("status").textContent,
                "the page's start");
  assert.strictEqual(elements.get("status").textContent, "");
  const names = shell.actions.map((a) => a.type + ":" + a.action);
  assert.deepStrictEqual(names, [
    `${P.type}:${P.action.InitReportData}`,
    `${I.type}:${I.action.InitChatOptions}`,
    `${L.type}:${L.action.Active}`,
    `${C.type}:${C.action.Active}`,
    `${C.type}:${C.action.BindInput}`,
    `${P.type}:${P.action.InitQuestions}`,
  ]);

  // An answer row binds an answer item, whose text entity binds markdown.
  const ROW = ids.ChatEnums.MessageMetadataType;
  const A = ids.ChatAItemViewModel;
  const M = ids.ChatAMarkdownViewModel;
  const boundTo = (vm) => shell.actions.find(
      (a) => a.type === vm.type && a.action === vm.action.Bind);
  shell.push(L.type, L.state.metadata_list, {metadata_list: {metadata_list: [
    {type: ROW.kQText, id: "q1"}, {type: ROW.kAnswer, id: "a1"}]}});
  // The answer row's item is made, observed and bound.
  await waitFor(() => boundTo(A) || elements.get("status").textContent,
                "the answer item");
  shell.push(A.type, A.state.entities, {entities: {entities: [
    {type: ids.ChatEnums.EntityItemType.kText, id: {_value: "7", _type: "u"}}]}});
  await waitFor(() => boundTo(M) || elements.get("status").textContent,
                "the markdown view model");
  const markdownBind = boundTo(M);
  assert.ok(markdownBind, "the text entity is bound to a markdown view model");
  assert.strictEqual(markdownBind.params.entity_id, 7);
  shell.push(M.type, M.state.markdown, {markdown: {markdown: "**hi**"}});
  const answer = elements.get("conversation").children[1];
  assert.strictEqual(answer.rendered, "**hi**");

  // A follow-up and a stop.
  elements.get("follow-up").value = "and then?";
  elements.get("ask").listeners.submit({preventDefault() {}});
  elements.get("stop").listeners.click();
  await waitFor(
      () => shell.actions.some(
          (a) => a.type === I.type && a.action === I.action.StopQuery),
      "the stop");
  const last = shell.actions.slice(-2).map((a) => a.type + ":" + a.action);
  assert.deepStrictEqual(last, [`${I.type}:${I.action.StartQuery}`,
                                `${I.type}:${I.action.StopQuery}`]);
  assert.strictEqual(elements.get("status").textContent, "");
});

test("the photo's finished answer asks for its check and shows it as text",
     async () => {
  const {shell, elements, ids} =
      await loadPage("shell/content_package/photo-answer.js");
  const P = ids.PhotoAnswerListViewModel;
  const L = ids.ChatListViewModel;
  const A = ids.ChatAItemViewModel;
  const K = ids.PhotoCorrectViewModel;
  await waitFor(() => shell.actions.some(
      (a) => a.type === P.type && a.action === P.action.InitQuestions),
                "the page's start");
  const ROW = ids.ChatEnums.MessageMetadataType;
  shell.push(L.type, L.state.metadata_list, {metadata_list: {metadata_list: [
    {type: ROW.kQText, id: "q1"}, {type: ROW.kAnswer, id: "a1"}]}});
  await waitFor(() => shell.actions.some(
      (a) => a.type === A.type && a.action === A.action.Bind), "the item");
  const answer = elements.get("conversation").children[1];
  // Not before the answer is finished.
  assert.ok(!shell.types.size ||
            ![...shell.types.values()].includes(K.type));
  shell.push(A.type, A.state.show_toolbar, {show_toolbar: true});
  const asked = () => shell.actions.find(
      (a) => a.type === K.type && a.action === K.action.GetEvaluationInfo);
  await waitFor(() => asked() || shell.logs.length, "the check's ask");
  assert.deepStrictEqual(shell.logs, []);
  const params = asked().params;
  assert.match(params.conversation_id, /^photo-[0-9a-f]{16}$/);
  assert.strictEqual(params.message_id, "a1");
  assert.strictEqual(params.img_url,
                     "https://127.0.0.1/photo-answer/sample.png");
  assert.strictEqual(typeof params.trace_id, "string");
  // The line under the answer stays hidden until the evaluation's text
  // comes, which it shows as text.
  // After the answer's tools, which stay right under its text.
  assert.ok(answer.tools, "the answer's tools");
  assert.deepStrictEqual(answer.placedAfter, [answer.tools]);
  const line = (answer.tools.placedAfter || []).find(
      (n) => n.className === "correction");
  assert.ok(line, "a line under the answer");
  assert.strictEqual(line.hidden, true);
  const markup = "<b>right</b>";
  shell.push(K.type, K.state.subTitle, {subTitle: markup});
  assert.strictEqual(line.hidden, false);
  assert.strictEqual(line.kids[1].textContent, markup);
  assert.strictEqual(line.kids[1].innerHTML, undefined);
  shell.push(K.type, K.state.subTitle, {subTitle: ""});
  assert.strictEqual(line.hidden, true);
  // A second finished state makes no second check.
  shell.push(A.type, A.state.show_toolbar, {show_toolbar: true});
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.strictEqual([...shell.types.values()].filter(
      (t) => t === K.type).length, 1);
});

test("the chat input bar follows the picture-edit mode", async () => {
  const {shell, elements, ids} =
      await loadPage("shell/content_package/chat-input.js");
  const E = ids.ChatAiPicEditOutsideViewModel;
  window.listeners["tavelin:signed-in"]();
  await waitFor(() => shell.observers.some(
      (o) => shell.types.get(o.handle) === E.type &&
             o.state_id === E.state.edit_state), "the mode's view model");
  const line = document.getElementById("pic-edit");
  const box = document.getElementById("question");
  const int32 = (n) => ({_value: String(n), _type: "int32"});
  const cases = [
    {state: {is_editing: true, url: "https://127.0.0.1/p.png?sig=s",
             width: int32(640), height: int32(480), index: int32(2)},
     text: "Editing the picture (640 × 480)", editing: true},
    {state: {is_editing: true, url: "https://127.0.0.1/p.png",
             width: int32(0), height: int32(0), index: int32(0)},
     text: "Editing the picture", editing: true},
    {state: {is_editing: false, url: "", width: int32(0), height: int32(0),
             index: int32(0)},
     text: "", editing: false},
  ];
  for (const c of cases) {
    shell.push(E.type, E.state.edit_state, {edit_state: c.state});
    assert.strictEqual(line.textContent, c.text);
    assert.strictEqual(line.hidden, !c.editing);
    assert.match(box.placeholder,
                 c.editing ? /how the picture should change/ : /^Ask a question/);
    // The server's picture address is never put into the page.
    assert.ok(!JSON.stringify([...elements.values()]).includes("p.png"));
  }
});

test("a key the tables renamed stops the photo-answer page", async () => {
  const {elements} = await loadPage(
      "shell/content_package/photo-answer.js",
      {edit: (text) => text.replace(/"need_hold_interrupted_tips"/g, '"need_hold_tips"')});
  await waitFor(() => elements.get("status").textContent, "the page's refusal");
  assert.match(elements.get("status").textContent,
               /takes no need_hold_interrupted_tips/);
});

test("a view model the tables dropped fails the page's import", async () => {
  await assert.rejects(loadPage(
      "shell/content_package/photo-answer.js",
      {edit: (text) => text.replace("PhotoAnswerInputViewModel =", "Input =")}),
  /PhotoAnswerInputViewModel/);
});

test("the chat road's page runs its road through known ids", async () => {
  const scenario = {run: "road", user_id: "u", token: "t", agent_id: "a",
                    chat_model_id: "m", port: 1, cases: [
                      {name: "one", conversation_id: "c1", prompt: "p",
                       first: null, quiet_ms: 1, follow_ups: []},
                      {name: "two", conversation_id: "c2", prompt: "p",
                       first: null, quiet_ms: 1, follow_ups: []}]};
  const {shell} = await loadPage("tests/chat_road/page/chat_road.js", {scenario});
  await waitFor(() => shell.logs.some((l) => l.startsWith("chat_road_done")),
                "the road's record");
  const done = shell.logs.find((l) => l.startsWith("chat_road_done "));
  assert.ok(done, "the page handed out its record");
  const summary = JSON.parse(done.slice("chat_road_done ".length));
  assert.deepStrictEqual(summary.problems, []);
  // Every state of every view model it made is observed.
  const ids = await importIds();
  const L = ids.ChatListViewModel;
  const observed = shell.observers.filter(
      (o) => shell.types.get(o.handle) === L.type).map((o) => o.state_id);
  assert.deepStrictEqual(observed, Object.values(L.state));
});
