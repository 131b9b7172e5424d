// The chat road's test page. It reaches the library only through the shell's
// view-model commands (view_model_create, _observe, _handle, _release),
// keeps every state text that arrives with its arrival time on the page
// clock (performance.timeOrigin + performance.now()), and hands the record
// out through the shell's "log" command: one line "chat_road_record <JSON>"
// per state (its "index" its place in the record), "chat_road_mark <JSON>"
// per step of its own, then
// "chat_road_done <JSON summary>".
//
// What it does comes from scenario.js beside it (written by the test),
// which sets window.chatRoadScenario to
//   {"run": "smoke" | "road", "user_id", "token", "agent_id",
//    "chat_model_id", "port" (the stand-in's, whose address the question's
//    picture has; it is never fetched), "cases": [CASE, ...]}
// CASE: {"name", "conversation_id", "prompt",
//        "first": ANSWER | null (no answer expected: "quiet_ms" in which
//        nothing may show),
//        "follow_ups": [ANSWER, ...], "reload": bool}
// ANSWER: {"text" (follow-ups), "stop": bool (StopQuery once the answer has
//          shown text), "limit_ms"}
import {
  ChatAItemViewModel,
  ChatAMarkdownViewModel,
  ChatEnums,
  ChatListViewModel,
  PhotoAnswerConversationViewModel,
  PhotoAnswerEnums,
  PhotoAnswerInputViewModel,
  PhotoAnswerListViewModel,
  actionId,
  numberValue as numberOf,
  stateValue,
} from "./model-ids.js";

const shell = window.__WEBSHELL__;
const now = () => performance.timeOrigin + performance.now();
const record = [];
const marks = [];
// The newest entry of each state of each view model: "<handle>:<state>".
const latest = new Map();
const waiters = new Set();
const summary = {ok: true, problems: []};
// The view models of the road, from the model tables.
const LIST = ChatListViewModel;
const ITEM = ChatAItemViewModel;
const MARKDOWN = ChatAMarkdownViewModel;
const PAGE = PhotoAnswerConversationViewModel;
const INPUT = PhotoAnswerInputViewModel;
const QUESTIONS = PhotoAnswerListViewModel;
const ANSWER_ROW = ChatEnums.MessageMetadataType.kAnswer;
const TEXT_ENTITY = ChatEnums.EntityItemType.kText;

function show(text) {
  document.getElementById("status").textContent = text;
}

// A step's "record" is how many states came before it: the page clock's
// steps may be a millisecond, too coarse to order a step and the states
// around it.
function mark(step, extra) {
  marks.push(Object.assign({t: now(), step: step, record: record.length},
                           extra || {}));
}

function problem(text) {
  summary.ok = false;
  summary.problems.push(text);
  mark("problem", {text: text});
}

function valueOf(entry, name) {
  return stateValue(entry.value, name);
}

function markdownOf(entry) {
  const markdown = valueOf(entry, "markdown");
  return (markdown && typeof markdown.markdown === "string") ?
      markdown.markdown : "";
}

function onState(type, handle, state, payload) {
  const entry = {t: now(), type: type, handle: handle, state: state};
  if (payload && Object.prototype.hasOwnProperty.call(payload, "data")) {
    entry.value = payload.data;
  } else {
    entry.error = String(payload && payload.error);
  }
  entry.index = record.length;
  record.push(entry);
  latest.set(handle + ":" + state, entry);
  for (const waiter of Array.from(waiters)) {
    if (waiter.test(entry)) {
      waiters.delete(waiter);
      waiter.resolve(entry);
    }
  }
  follow(entry);
}

// The first entry from `since` on that passes `test`, or null after
// `limit` ms.
function waitFor(test, since, limit) {
  for (let i = since; i < record.length; ++i) {
    if (test(record[i])) return Promise.resolve(record[i]);
  }
  return new Promise((resolve) => {
    const waiter = {test: test, resolve: resolve};
    waiters.add(waiter);
    setTimeout(() => {
      if (waiters.delete(waiter)) resolve(null);
    }, limit);
  });
}

// Resolves true once `condition()` holds, asked now and again at every
// state that arrives; false after `limit` ms.
function waitUntil(condition, limit) {
  if (condition()) return Promise.resolve(true);
  return waitFor(() => condition(), record.length, limit)
      .then((entry) => entry !== null);
}

// A view model of `vm` with every state of it observed.
async function create(vm) {
  const type = vm.type;
  const handle = await shell.invoke("view_model_create", {type: type});
  const observed = [];
  for (const state of Object.values(vm.state)) {
    const callback = shell.transformCallback(
        (payload) => onState(type, handle, state, payload));
    observed.push(shell.invoke(
        "view_model_observe",
        {handle: handle, state_id: state, callback: callback}));
  }
  await Promise.all(observed);
  mark("created", {type: type, handle: handle});
  return handle;
}

// Runs the action `name` of `vm` on `handle`.
function act(handle, vm, name, params) {
  const action = actionId(vm, name, params);
  mark("act", {handle: handle, action: action});
  return shell.invoke("view_model_handle",
                      {handle: handle, action: action, params: params || {}});
}

// Every answer the list announces gets an answer item (6), and each text
// entity of it a markdown view model (7).
const conversationOf = new Map();  // handle of 4 -> conversation id
const answers = new Map();  // message id -> {item, markdown, bound}

function entitiesOf(entry) {
  const entities = (valueOf(entry, "entities") || {}).entities ||
      valueOf(entry, "entities") || [];
  return Array.isArray(entities) ? entities : [];
}

function follow(entry) {
  if (entry.type === LIST.type && entry.state === LIST.state.metadata_list) {
    const list = valueOf(entry, "metadata_list") || {};
    const rows = list.metadata_list || [];
    const conversation = list.conversation_id ||
        conversationOf.get(entry.handle);
    for (const row of rows) {
      if (row.type === ANSWER_ROW && !answers.has(row.id)) {
        // markdown: text entity id -> handle (null while it is made);
        // bound: text entity id -> the record's length at its Bind.
        const answer = {item: null, markdown: new Map(), bound: new Map()};
        answers.set(row.id, answer);
        bindAnswer(conversation, row.id, answer)
            .catch((e) => problem("binding answer: " + e.message));
      }
    }
  } else if (entry.type === ITEM.type && entry.state === ITEM.state.entities) {
    for (const [id, answer] of answers) {
      if (answer.item !== entry.handle) continue;
      for (const entity of entitiesOf(entry)) {
        const entityId = numberOf(entity.id);
        if (entity.type === TEXT_ENTITY && !answer.markdown.has(entityId)) {
          answer.markdown.set(entityId, null);
          bindMarkdown(answer.conversation, id, entityId, answer)
              .catch((e) => problem("binding markdown: " + e.message));
        }
      }
    }
  }
}

// The markdown view model of the answer's first text is made while the
// answer item is bound, so that text shows as soon as it is announced.
async function bindAnswer(conversation, id, answer) {
  answer.conversation = conversation;
  answer.spareMarkdown = create(MARKDOWN);
  answer.spareMarkdown.catch(() => {});
  answer.item = await create(ITEM);
  mark("bind_answer", {msg_id: id, handle: answer.item});
  await act(answer.item, ITEM, "Bind",
            {conversation_id: conversation, msg_id: id, item_index: -1});
}

async function bindMarkdown(conversation, id, entityId, answer) {
  const spare = answer.spareMarkdown;
  answer.spareMarkdown = null;
  const handle = await (spare || create(MARKDOWN));
  answer.markdown.set(entityId, handle);
  answer.bound.set(entityId, record.length);
  mark("bind_markdown", {msg_id: id, entity_id: entityId, handle: handle});
  await act(handle, MARKDOWN, "Bind", {conversation_id: conversation, msg_id: id,
                        content_index: 0, entity_id: entityId});
}

function isTrue(vm, name) {
  return (e) => e.type === vm.type && e.state === vm.state[name] &&
      valueOf(e, name) === true;
}

function latestTrue(handle, vm, name) {
  const entry = latest.get(handle + ":" + vm.state[name]);
  return !!entry && valueOf(entry, name) === true;
}

// The answer of the chat list's newest answer row, or null.
function newestAnswer(list) {
  const entry = latest.get(list + ":" + LIST.state.metadata_list);
  const rows = entry ? (valueOf(entry, "metadata_list") || {}).metadata_list ||
      [] : [];
  for (let i = rows.length - 1; i >= 0; --i) {
    if (rows[i].type === ANSWER_ROW) return answers.get(rows[i].id) || null;
  }
  return null;
}

// Whether `answer` has shown all it will. Its item's last state (its tools
// shown, or its loading failed) comes after its entities; each text entity
// then needs its markdown view model made, bound and answering the Bind with
// its text. A failed answer's entities and text may come after the chat list
// stopped streaming.
function answerSettled(answer) {
  if (answer.item === null) return false;
  if (!latestTrue(answer.item, ITEM, "show_toolbar") &&
      !latestTrue(answer.item, ITEM, "loading_exception")) {
    return false;
  }
  const entities = latest.get(answer.item + ":" + ITEM.state.entities);
  for (const entity of entities ? entitiesOf(entities) : []) {
    if (entity.type !== TEXT_ENTITY) continue;
    const entityId = numberOf(entity.id);
    const handle = answer.markdown.get(entityId);
    if (handle === undefined || handle === null) return false;
    const text = latest.get(handle + ":" + MARKDOWN.state.markdown);
    if (!text || text.index < answer.bound.get(entityId)) return false;
  }
  return true;
}

// Waits for one answer from record index `since` on: the chat list
// streams and stops, or an answer item reports a loading exception.
async function followAnswer(handles, since, answer) {
  const limit = answer.limit_ms || 60000;
  if (answer.stop) {
    const shown = await waitFor(
        (e) => e.type === MARKDOWN.type && e.state === MARKDOWN.state.markdown &&
            markdownOf(e).length > 0,
        since, limit);
    if (!shown) {
      problem("no text to stop");
    } else {
      mark("stop");
      await act(handles[INPUT.type], INPUT, "StopQuery", {});
    }
  }
  const started = await waitFor(isTrue(LIST, "is_streaming"), since, limit);
  const ended = await waitFor(
      (e) => (started && e.index > started.index && e.type === LIST.type &&
              e.state === LIST.state.is_streaming && valueOf(e, "is_streaming") === false) ||
          isTrue(ITEM, "loading_exception")(e),
      since, limit);
  if (!ended) problem("answer did not end within " + limit + " ms");
  const newest = newestAnswer(handles[LIST.type]);
  if (ended && !newest) problem("no answer row to the answer that ended");
  if (ended && newest && !await waitUntil(() => answerSettled(newest), limit)) {
    problem("the answer's last states did not come within " + limit + " ms");
  }
  mark("answer_end", {found: !!ended});
}

function question(scenario, item) {
  return {
    conversation_id: item.conversation_id,
    params: {
      agent_id: scenario.agent_id,
      model_id: scenario.chat_model_id,
      display_prompt: item.prompt,
      medias: {type: PhotoAnswerEnums.MultiMediaType.kImage, width: 640, height: 480,
               url: "https://127.0.0.1:" + scenario.port + "/q1.png"},
      skill_option: {skill_id: "unique-skill-shoot-answer-new"},
      model_ext_info: {model_id: scenario.chat_model_id,
                       supportFunctions: []},
      main_conversation_info: {cid: "main-conversation",
                               question_msg_id: "main-question",
                               answer_msg_id: "main-answer"},
      edu_chat_options: {right_answer_count: 0, is_oral_all_right: false},
      imageQuestionSource: 0,
      image_question_scene: 0,
    },
  };
}

async function runCase(handles, scenario, item, first) {
  mark("case", {name: item.name, conversation_id: item.conversation_id});
  show("case " + item.name);
  if (!first) {
    await act(handles[LIST.type], LIST, "Deactive", {});
    await act(handles[PAGE.type], PAGE, "Deactive", {});
    await act(handles[QUESTIONS.type], QUESTIONS, "Clear", {});
  }
  conversationOf.set(handles[LIST.type], item.conversation_id);
  await act(handles[LIST.type], LIST, "Active", {conversation_id: item.conversation_id,
                            need_hold_interrupted_tips: true});
  await act(handles[PAGE.type], PAGE, "Active", {conversation_id: item.conversation_id});
  await act(handles[PAGE.type], PAGE, "BindInput", {});
  let since = record.length;
  await act(handles[QUESTIONS.type], QUESTIONS, "InitQuestions", {questions: {questions: [question(scenario, item)]},
                             preload_count: 1});
  if (item.first) {
    await followAnswer(handles, since, item.first);
  } else {
    // No answer may come, and the library shows nothing when it gives up:
    // a bounded check that nothing shows, not a wait for something. (The
    // test judges the stand-in only once the library's log says the load
    // failed.)
    const shown = await waitFor(
        (e) => e.type === LIST.type && e.state === LIST.state.metadata_list &&
            ((valueOf(e, "metadata_list") || {}).metadata_list || []).length > 0,
        since, item.quiet_ms || 5000);
    if (shown) problem("rows shown where no answer may come");
    mark("quiet_end");
  }
  for (const followUp of item.follow_ups || []) {
    since = record.length;
    mark("follow_up", {text: followUp.text});
    await act(handles[INPUT.type], INPUT, "StartQuery", {
      mode: PhotoAnswerEnums.InputMode.kText,
      text: followUp.text,
      main_conversation_info: {cid: "", question_msg_id: "",
                               answer_msg_id: ""},
    });
    await followAnswer(handles, since, followUp);
  }
  if (item.reload) {
    // The list leaves its conversation and takes it up again: the history
    // load after a finished answer.
    mark("reload");
    await act(handles[LIST.type], LIST, "Deactive", {});
    since = record.length;
    await act(handles[LIST.type], LIST, "Active", {conversation_id: item.conversation_id,
                              need_hold_interrupted_tips: true});
    // Active builds the list from what the library holds, within the action:
    // that one state is the reload's whole answer.
    const list = await waitFor(
        (e) => e.type === LIST.type && e.state === LIST.state.metadata_list,
        since, 20000);
    if (!list) problem("no list after the reload");
    mark("reload_end");
  }
}

async function signIn(scenario) {
  await shell.invoke("login_success", {
    login_info: {mv_user: scenario.user_id, user_id: scenario.user_id,
                 token: scenario.token, nickname: "Road Tester"},
  });
  mark("signed_in");
}

async function smoke(scenario) {
  await signIn(scenario);
  const handle = await create(LIST);
  const state = await waitFor((e) => e.type === LIST.type && e.state === LIST.state.is_streaming, 0,
                              20000);
  if (!state) problem("no state of the chat list");
  mark("smoke_end", {handle: handle});
}

async function road(scenario) {
  await signIn(scenario);
  const handles = {};
  for (const vm of [QUESTIONS, PAGE, INPUT, LIST]) handles[vm.type] = await create(vm);
  await act(handles[QUESTIONS.type], QUESTIONS, "InitReportData", {source: 1, agent_id: scenario.agent_id,
                             chat_model_id: scenario.chat_model_id,
                             page_id: "photo_answer",
                             refer_page_id: "chat_road", trid: "road"});
  await act(handles[INPUT.type], INPUT, "InitChatOptions", {chat_model_id: scenario.chat_model_id});
  let first = true;
  for (const item of scenario.cases) {
    await runCase(handles, scenario, item, first);
    first = false;
  }
}

// A log line holds about 1 KB; a state may hold a whole answer. Longer
// lines go out in numbered parts that the test joins again.
const PART = 240;
let parts = 0;
function splitLine(line) {
  if (line.length <= PART) return [line];
  const id = parts++;
  const n = Math.ceil(line.length / PART);
  const out = [];
  for (let k = 0; k < n; ++k) {
    out.push("chat_road_part " + id + " " + k + " " + n + " " +
             line.slice(k * PART, (k + 1) * PART));
  }
  return out;
}

async function handOut() {
  const lines = [];
  for (const entry of record) {
    lines.push(...splitLine("chat_road_record " + JSON.stringify(entry)));
  }
  for (const entry of marks) {
    lines.push(...splitLine("chat_road_mark " + JSON.stringify(entry)));
  }
  // A few at a time, so that the bridge is never flooded.
  for (let i = 0; i < lines.length; i += 20) {
    await Promise.all(lines.slice(i, i + 20).map(
        (message) => shell.invoke("log", {level: 3, message: message})));
  }
  summary.records = record.length;
  summary.marks = marks.length;
  await shell.invoke("log", {level: 3, message: "chat_road_done " +
                                                JSON.stringify(summary)});
  show("done");
}

// The smallest step of the page clock seen in a few tries.
function clockResolution() {
  let smallest = Infinity;
  for (let i = 0; i < 5; ++i) {
    const first = performance.now();
    let next = first;
    while (next === first) next = performance.now();
    smallest = Math.min(smallest, next - first);
  }
  return smallest;
}

async function main() {
  mark("start", {time_origin: performance.timeOrigin,
                 clock_resolution_ms: clockResolution()});
  try {
    const scenario = window.chatRoadScenario;
    if (!scenario) throw new Error("no scenario");
    if (scenario.run === "road") {
      await road(scenario);
    } else {
      await smoke(scenario);
    }
  } catch (e) {
    problem("failed: " + (e && e.message));
  }
  await handOut();
}

if (shell) {
  main();
} else {
  show("no shell");
}
