// The history pane beside the chat: the signed-in user's conversations that
// belong to no project (the home drawer of the "kProject" model), pinned
// ones first, each with its title, last reply and recency. The list pages
// in as it is scrolled to its end, reloads its top on demand and follows
// the model's list events; a conversation clicked here opens in the chat.
// Server text is only ever set as text.
import {
  ConversationSupportBizModel,
  HistoryConversationBizModel,
  ProjectBizModel,
} from "./model-ids.js";

const shell = window.__WEBSHELL__;
const $ = (id) => document.getElementById(id);

// The home drawer's list pages in (direction true the next page, false a
// reload of the top); its change event carries the list whenever the
// model's copy of it changes.
const PROJECT_MODEL = ProjectBizModel.name;
const HOME_DRAWER_LIST =
    ProjectBizModel.async.GetHomeDrawerConversationListCache;
const HOME_DRAWER_CHANGED =
    ProjectBizModel.event.HomeDrawerConversationListChanged;
// A conversation's operations: pin or unpin, copy and move into a project;
// the projects come from the cached project list.
const CONVERSATION_PIN = ProjectBizModel.async.ConversationPinOrUnpin;
const CONVERSATION_COPY = ProjectBizModel.async.CopyConversation;
const CONVERSATION_MOVE = ProjectBizModel.async.MoveConversation;
const PROJECT_LIST = ProjectBizModel.async.GetProjectListWithCache;
// Drops conversations from the model's copy of a list (operation type 1:
// the listed ids).
const REMOVE_FROM_CACHE =
    ProjectBizModel.async.RemoveConversationsFromCache;
const SUBSCRIBER = 6508;
const PAGE_SIZE = 20;
// Ids go to the chat, which puts them into request paths.
const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
// How near the end a scroll asks for the next page.
const NEAR_END_PX = 48;

// The recency labels of the library ("%H:%M" for today).
const TAGS = {thisWeek: "This week", thisMonth: "This month",
              earlier: "Earlier"};

const state = {
  rows: [],          // the conversations as the model last gave them
  total: 0,          // how many the user has in all
  loading: false,    // a page is on its way
  started: false,
  selected: "",
};

function listStatus(text, isError) {
  const line = $("history-status");
  line.textContent = text;
  line.classList.toggle("error", !!isError);
}

function asNumber(value) {
  if (typeof value === "number") return value;
  if (typeof value === "string" && /^\d+$/.test(value)) return Number(value);
  return 0;
}

function labelOf(tag) {
  if (typeof tag !== "string") return "";
  return TAGS[tag] || tag;
}

function atEnd() {
  return state.total > 0 && state.rows.length >= state.total;
}

function rowOf(conversation) {
  const item = document.createElement("li");
  item.className = "history-item";
  const id = typeof conversation.id === "string" ? conversation.id : "";
  item.dataset.id = id;
  const pinned = asNumber(conversation.top_time) > 0;
  item.classList.toggle("pinned", pinned);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "history-open";
  button.setAttribute("aria-current", String(id === state.selected));
  const top = document.createElement("span");
  top.className = "history-top";
  const title = document.createElement("span");
  title.className = "history-title";
  title.textContent = typeof conversation.title === "string" &&
      conversation.title ? conversation.title : "Untitled conversation";
  top.append(title);
  if (pinned) {
    const mark = document.createElement("span");
    mark.className = "history-pin";
    mark.textContent = "Pinned";
    top.append(mark);
  }
  const when = document.createElement("time");
  when.className = "history-when";
  when.dataset.tag = typeof conversation.last_replied_tag === "string" ?
      conversation.last_replied_tag : "";
  when.textContent = labelOf(conversation.last_replied_tag);
  top.append(when);
  const last = document.createElement("span");
  last.className = "history-last";
  last.textContent = typeof conversation.description === "string" ?
      conversation.description : "";
  button.append(top, last);
  button.addEventListener("click", () => open(id, title.textContent));
  item.append(button, actionsOf(conversation, id, pinned));
  return item;
}

function actionButton(label, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "secondary";
  button.textContent = label;
  button.addEventListener("click", onClick);
  return button;
}

// Pin or unpin, and copy or move into a project picked from a list.
function actionsOf(conversation, id, pinned) {
  const bar = document.createElement("div");
  bar.className = "history-actions";
  const agent = typeof conversation.agent_id === "string" ?
      conversation.agent_id : "";
  bar.append(actionButton(pinned ? "Unpin" : "Pin", () => operate(
      pinned ? "Unpinning" : "Pinning", CONVERSATION_PIN,
      {conversation_id: id, project_id: "", top_operate: pinned ? 2 : 1})));
  for (const [label, method, doing] of [
      ["Move to project", CONVERSATION_MOVE, "Moving"],
      ["Copy to project", CONVERSATION_COPY, "Copying"]]) {
    bar.append(actionButton(label, () => pickProject(bar, (project) =>
        operate(doing, method, {agent_id: agent, cid: id,
                                project_id: project}))));
  }
  return bar;
}

function projectCall(method, params) {
  return new Promise((resolve) => {
    const callback = shell.transformCallback((payload) => {
      if (payload && "error" in payload) {
        resolve({success: false, msg: String(payload.error)});
      } else {
        resolve(payload && payload.data && typeof payload.data === "object" ?
                payload.data : {success: false, msg: "no answer"});
      }
    });
    shell.invoke("biz_model_async_call", {
      model: PROJECT_MODEL, method: method, params: params,
      callback: callback,
    }).then((started) => {
      if (started && started.code !== 0) {
        resolve({success: false, msg: started.message || "not started"});
      }
    }, (e) => resolve({success: false, msg: (e && e.message) || String(e)}));
  });
}

// The pane shows what the server confirmed at once: the model's copy of
// the list learns of a pin later, and a reload before then would undo it.
function applyLocally(method, params) {
  if (method === CONVERSATION_MOVE) {
    state.rows = state.rows.filter((c) => c.id !== params.cid);
    state.total = Math.max(state.total - 1, 0);
    shell.invoke("biz_model_async_call", {
      model: PROJECT_MODEL, method: REMOVE_FROM_CACHE,
      params: {project_id: "", operation_type: 1, cid_list: [params.cid]},
      callback: shell.transformCallback(() => {}),
    }).catch(() => {});
  } else if (method === CONVERSATION_PIN) {
    const row = state.rows.find((c) => c.id === params.conversation_id);
    if (!row) return;
    const pin = params.top_operate === 1;
    row.top_time = pin ? Math.floor(Date.now() / 1000) : 0;
    if (pin) {
      // The newest pin heads the list.
      state.rows = [row].concat(state.rows.filter((c) => c !== row));
    }
  }
  render();
}

async function operate(doing, method, params) {
  listStatus(doing + "…");
  const answer = await projectCall(method, params);
  if (answer.success) {
    listStatus("");
    applyLocally(method, params);
  } else {
    listStatus(doing + " failed: " + (typeof answer.msg === "string" &&
               answer.msg ? answer.msg : "code " + answer.code), true);
  }
  $("history").dataset.operations =
      String(asNumber($("history").dataset.operations) + 1);
}

// A list of the user's projects in the row's action bar; `then` gets the
// picked project's id.
async function pickProject(bar, then) {
  const old = bar.querySelector(".history-pick");
  if (old) old.remove();
  const answer = await projectCall(PROJECT_LIST, {});
  const projects = Array.isArray(answer.data) ? answer.data.filter(
      (p) => p && typeof p.project_id === "string" && p.project_id) : [];
  if (projects.length === 0) {
    listStatus("Create a project first, on the projects page.", true);
    return;
  }
  const pick = document.createElement("span");
  pick.className = "history-pick";
  const select = document.createElement("select");
  select.setAttribute("aria-label", "Project");
  for (const p of projects) {
    const option = document.createElement("option");
    option.value = p.project_id;
    option.textContent = typeof p.name === "string" && p.name ? p.name :
        "Untitled project";
    select.append(option);
  }
  pick.append(select, actionButton("OK", () => {
    bar.parentElement.classList.remove("acting");
    then(select.value);
  }));
  bar.parentElement.classList.add("acting");
  bar.append(pick);
  select.focus();
}

function render() {
  const list = $("history-list");
  const keep = list.scrollTop;
  list.replaceChildren(...state.rows.map(rowOf));
  list.scrollTop = keep;
  $("history-empty").hidden = state.rows.length > 0 || state.loading;
  $("history-more").hidden = atEnd() || state.rows.length === 0;
  $("history-more").disabled = state.loading;
  $("history").dataset.rows = String(state.rows.length);
  afterRender();
}

// Takes a list the model handed out; anything else leaves the rows as they
// are.
function take(data) {
  if (!data || typeof data !== "object" || !Array.isArray(data.list)) {
    return false;
  }
  state.rows = data.list.filter((c) => c && typeof c === "object");
  state.total = Math.max(asNumber(data.total_count), 0);
  return true;
}

function load(nextPage) {
  if (state.loading) return Promise.resolve();
  state.loading = true;
  $("history").dataset.loading = "true";
  render();
  listStatus(nextPage ? "Loading more…" : "Refreshing…");
  return new Promise((resolve) => {
    const done = (answer, error) => {
      state.loading = false;
      $("history").dataset.loading = "false";
      if (error) {
        listStatus("History could not be loaded: " + error, true);
      } else if (!answer || typeof answer !== "object") {
        listStatus("History could not be loaded.", true);
      } else {
        // A failed load keeps the rows the model still holds and says why.
        take(answer.data);
        const code = typeof answer.code === "number" ? answer.code : 0;
        if (code !== 0) {
          listStatus(typeof answer.msg === "string" && answer.msg ?
                     answer.msg : "History could not be loaded (" + code +
                     ").", true);
        } else {
          listStatus("");
        }
      }
      render();
      // A refresh shows the newest conversations.
      if (!nextPage) $("history-list").scrollTop = 0;
      $("history").dataset.answers =
          String(asNumber($("history").dataset.answers) + 1);
      resolve();
    };
    const callback = shell.transformCallback((payload) => {
      if (payload && "error" in payload) done(null, String(payload.error));
      else done(payload ? payload.data : null, null);
    });
    shell.invoke("biz_model_async_call", {
      model: PROJECT_MODEL, method: HOME_DRAWER_LIST,
      params: {direction: nextPage, page_size: PAGE_SIZE},
      callback: callback,
    }).then((started) => {
      if (started && started.code !== 0) {
        done(null, started.message || "not started");
      }
    }, (e) => done(null, (e && e.message) || String(e)));
  });
}

function loadMore() {
  if (atEnd() || state.loading || !state.started) return;
  load(true);
}

function open(id, title) {
  if (!SAFE_ID.test(id)) {
    listStatus("This conversation cannot be opened here.", true);
    return;
  }
  state.selected = id;
  for (const b of document.querySelectorAll("#history-list .history-open")) {
    b.setAttribute("aria-current",
                   String(b.parentElement.dataset.id === id));
  }
  window.dispatchEvent(new CustomEvent("tavelin:open-conversation",
                                       {detail: {id: id, title: title}}));
}

async function start() {
  if (state.started) return;
  state.started = true;
  buildSelection();
  $("history").hidden = false;
  document.querySelector(".app").classList.add("with-history");
  const changed = shell.transformCallback((payload) => {
    if (payload && take(payload.data)) render();
  });
  await shell.invoke("biz_model_subscribe", {
    model: PROJECT_MODEL, event: HOME_DRAWER_CHANGED, token: SUBSCRIBER,
    callback: changed}).catch(() => {});
  await subscribeSelection();
  await load(true);
  openAsked();
}

// Another page (a favorite saved from a conversation) asks for a
// conversation through the address: "chat.html?conversation=<id>". It opens
// once, and the address forgets it, so that a reload shows the chat as the
// user left it.
function openAsked() {
  const asked = new URLSearchParams(window.location.search).get(
      "conversation");
  if (asked === null) return;
  window.history.replaceState(null, "", window.location.pathname);
  const row = state.rows.find((c) => c.id === asked);
  open(asked, row && typeof row.title === "string" && row.title ?
       row.title : "Conversation");
}

if (shell) {
  $("history-list").addEventListener("scroll", () => {
    const list = $("history-list");
    if (list.scrollTop + list.clientHeight >=
        list.scrollHeight - NEAR_END_PX) {
      loadMore();
    }
  });
  $("history-more").addEventListener("click", loadMore);
  $("history-reload").addEventListener("click", () => {
    if (state.started) load(false);
  });
  window.addEventListener("tavelin:signed-in", () => {
    start().catch((e) => listStatus("History is not available: " +
                                    ((e && e.message) || e), true));
  });
}


// ---- Selection mode -------------------------------------------------------
//
// Ticking conversations, selecting them all, and moving, favouring or
// deleting the selection in one request go through "kHistoryConversation":
// it keeps which rows are ticked and tells the selected count as an event.
// A new conversation is made through "kConversationSupport" and handed to
// the chat.

const HISTORY = HistoryConversationBizModel;
const HISTORY_MODEL = HISTORY.name;
const SUPPORT_MODEL = ConversationSupportBizModel.name;
// The agent of the home drawer's conversations.
const HOME_AGENT = "naQivTmsDa";
const SELECTED_COUNT = HISTORY.event.SelectedCountChanged;
const SELECTION_SUBSCRIBER = 6509;
// The projects offered for a move: a page of the server's list.
const PROJECT_PAGE = ProjectBizModel.async.GetProjectListInPage;

const selection = {
  active: false,
  count: 0,
  busy: false,
  total: -1,  // the total last handed to the model
};

function selectionStatus(text, isError) {
  listStatus(text, isError);
}

// A synchronous model call: its result, or undefined when refused.
async function modelCall(model, method, params) {
  try {
    const answer = await shell.invoke("biz_model_call",
                                      {model: model, method: method,
                                       params: params});
    return answer && answer.code === 0 ? answer.data : undefined;
  } catch (e) {
    return undefined;
  }
}

// An asynchronous model call: resolves with its one answer, or rejects with
// why there is none.
function modelAsync(model, method, params) {
  return new Promise((resolve, reject) => {
    const callback = shell.transformCallback((payload) => {
      if (payload && "error" in payload) reject(new Error(payload.error));
      else resolve(payload ? payload.data : null);
    });
    shell.invoke("biz_model_async_call", {
      model: model, method: method, params: params, callback: callback,
    }).then((started) => {
      if (started && started.code !== 0) {
        reject(new Error(started.message || "not started"));
      }
    }, reject);
  });
}

function element(tag, props, text) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  if (text !== undefined) node.textContent = text;
  return node;
}

function buildSelection() {
  if ($("history-select-bar")) return;
  const head = document.querySelector("#history .history-head");
  const actions = element("div", {className: "history-head-actions"});
  const create = element("button", {id: "history-new", type: "button",
                                    className: "secondary",
                                    title: "Start a new conversation"},
                         "New");
  const select = element("button", {id: "history-select", type: "button",
                                    className: "secondary",
                                    title: "Tick conversations to move, " +
                                           "favour or delete them"},
                         "Select");
  select.setAttribute("aria-pressed", "false");
  const reload = $("history-reload");
  actions.append(create, select);
  if (reload) actions.append(reload);
  head.append(actions);

  const bar = element("div", {id: "history-select-bar",
                              className: "history-select-bar", hidden: true});
  bar.setAttribute("role", "toolbar");
  bar.setAttribute("aria-label", "Selected conversations");
  const allLabel = element("label", {className: "history-select-all"});
  const all = element("input", {id: "history-select-all", type: "checkbox"});
  allLabel.append(all, element("span", {}, "All"));
  const count = element("span", {id: "history-count",
                                 className: "history-count"}, "0 selected");
  count.setAttribute("aria-live", "polite");
  const done = element("button", {id: "history-select-done", type: "button",
                                  className: "secondary"}, "Done");
  const top = element("div", {className: "history-select-row"});
  top.append(allLabel, count, done);
  const project = element("select", {id: "history-project"});
  project.setAttribute("aria-label", "Project to move into");
  const move = element("button", {id: "history-move", type: "button",
                                  className: "secondary"}, "Move");
  const favorite = element("button", {id: "history-favorite", type: "button",
                                      className: "secondary",
                                      title: "Add to favorites"}, "Favorite");
  const remove = element("button", {id: "history-delete", type: "button",
                                    className: "history-danger"}, "Delete");
  const into = element("div", {className: "history-select-row"});
  into.append(project, move);
  const bottom = element("div", {className: "history-select-row end"});
  bottom.append(favorite, remove);
  bar.append(top, into, bottom);
  head.after(bar);
  buildConfirm();

  create.addEventListener("click", () => newConversation());
  select.addEventListener("click", () => {
    if (selection.active) leaveSelection();
    else enterSelection();
  });
  done.addEventListener("click", () => leaveSelection());
  all.addEventListener("change", () => selectAll());
  move.addEventListener("click", () => moveSelection());
  favorite.addEventListener("click", () => favoriteSelection());
  remove.addEventListener("click", () => deleteSelection());
  // In selection mode a click on a row ticks it instead of opening it.
  $("history-list").addEventListener("click", (event) => {
    if (!selection.active) return;
    const item = event.target.closest(".history-item");
    if (!item) return;
    event.preventDefault();
    event.stopPropagation();
    toggle(item.dataset.id);
  }, true);
}

async function subscribeSelection() {
  const counted = shell.transformCallback((payload) => {
    showCount(asNumber(payload ? payload.data : 0));
  });
  await shell.invoke("biz_model_subscribe", {
    model: HISTORY_MODEL, event: SELECTED_COUNT,
    token: SELECTION_SUBSCRIBER, callback: counted}).catch(() => {});
}

function showCount(count) {
  selection.count = count;
  $("history").dataset.selectedCount = String(count);
  const label = $("history-count");
  if (label) {
    label.textContent = count === 1 ? "1 selected" : count + " selected";
  }
  showSelectionButtons();
}

function showSelectionButtons() {
  const none = selection.count === 0 || selection.busy;
  for (const id of ["history-favorite", "history-delete"]) {
    if ($(id)) $(id).disabled = none;
  }
  if ($("history-move")) {
    $("history-move").disabled = none || !$("history-project").value;
  }
}

// The model counts against the list's total; it learns a new one whenever
// the pane does.
async function syncTotal() {
  if (selection.total === state.total) return;
  selection.total = state.total;
  $("history").dataset.total = String(state.total);
  await modelCall(HISTORY_MODEL, HISTORY.sync.SetTotalCount, state.total);
}

function afterRender() {
  if (!selection.active) return;
  syncTotal().then(markRows);
}

// Ticks each row the model holds as selected.
async function markRows() {
  const items = Array.from(document.querySelectorAll(
      "#history-list .history-item"));
  let all = true;
  for (const item of items) {
    const selected = await modelCall(HISTORY_MODEL, HISTORY.sync.IsSelected,
                                     item.dataset.id) ===
        true;
    all = all && selected;
    let box = item.querySelector(".history-check");
    if (!box) {
      box = element("input", {type: "checkbox", className: "history-check",
                              tabIndex: -1});
      box.setAttribute("aria-label", "Select conversation");
      item.prepend(box);
    }
    box.checked = selected;
    item.classList.toggle("selected", selected);
  }
  const allBox = $("history-select-all");
  if (allBox) {
    allBox.checked =
        await modelCall(HISTORY_MODEL, HISTORY.sync.IsAllSelected, null) ===
            true ||
        (items.length > 0 && all && selection.count === state.total);
  }
}

function clearMarks() {
  for (const box of document.querySelectorAll("#history-list .history-check")) {
    box.remove();
  }
  for (const item of document.querySelectorAll(
      "#history-list .history-item.selected")) {
    item.classList.remove("selected");
  }
}

async function enterSelection() {
  if (selection.active) return;
  selection.active = true;
  selection.total = -1;
  $("history").classList.add("selecting");
  $("history").dataset.selecting = "true";
  $("history-select").setAttribute("aria-pressed", "true");
  $("history-select-bar").hidden = false;
  showCount(0);
  await syncTotal();
  await markRows();
  loadProjects();
}

async function leaveSelection() {
  if (!selection.active) return;
  selection.active = false;
  $("history").classList.remove("selecting");
  $("history").dataset.selecting = "false";
  $("history-select").setAttribute("aria-pressed", "false");
  $("history-select-bar").hidden = true;
  clearMarks();
  await modelCall(HISTORY_MODEL, HISTORY.sync.Cancel, null);
  selection.total = -1;
}

async function toggle(id) {
  if (typeof id !== "string" || !id || selection.busy) return;
  await modelCall(HISTORY_MODEL, HISTORY.sync.Select, id);
  await markRows();
}

async function selectAll() {
  if (selection.busy) return;
  await syncTotal();
  if (await modelCall(HISTORY_MODEL, HISTORY.sync.SelectAll, null) ===
      undefined) {
    selectionStatus("There is nothing to select.", true);
  }
  await markRows();
}

// The ids of the rows shown ticked.
function tickedIds() {
  return Array.from(document.querySelectorAll(
      "#history-list .history-item.selected")).map((e) => e.dataset.id);
}

async function loadProjects() {
  const picker = $("history-project");
  delete $("history").dataset.projects;
  let answer = null;
  try {
    answer = await modelAsync(PROJECT_MODEL, PROJECT_PAGE,
                              {offset: 0, page_size: 50});
  } catch (e) {
    answer = null;
  }
  const data = answer && typeof answer === "object" ? answer.data : null;
  let list = Array.isArray(data) ? data : [];
  for (const key of ["items", "list", "projects"]) {
    if (data && Array.isArray(data[key])) list = data[key];
  }
  // A choice made while the list loaded is kept.
  const chosen = picker.value;
  picker.replaceChildren(element("option", {value: ""}, "Move into…"));
  for (const project of list) {
    if (!project || typeof project !== "object") continue;
    const id = typeof project.project_id === "string" ? project.project_id :
        (typeof project.id === "string" ? project.id : "");
    if (!SAFE_ID.test(id)) continue;
    const name = typeof project.name === "string" && project.name ?
        project.name : (typeof project.title === "string" && project.title ?
                        project.title : "Untitled project");
    picker.append(element("option", {value: id}, name));
  }
  if (Array.from(picker.options).some((o) => o.value === chosen)) {
    picker.value = chosen;
  }
  picker.disabled = picker.options.length < 2;
  if (picker.disabled) picker.options[0].textContent = "No projects yet";
  $("history").dataset.projects = String(picker.options.length - 1);
  picker.onchange = showSelectionButtons;
  showSelectionButtons();
}

async function runBatch(what, work) {
  if (selection.busy) return;
  selection.busy = true;
  showSelectionButtons();
  selectionStatus(what + "…");
  try {
    await work();
  } catch (e) {
    selectionStatus(what + " failed: " + ((e && e.message) || e), true);
  } finally {
    selection.busy = false;
    showSelectionButtons();
    $("history").dataset.batches =
        String(asNumber($("history").dataset.batches) + 1);
  }
}

function failureText(answer) {
  return answer && typeof answer.msg === "string" && answer.msg ?
      answer.msg : "no reason given";
}

function moveSelection() {
  const target = $("history-project").value;
  if (!SAFE_ID.test(target)) return;
  runBatch("Moving", async () => {
    const answer = await modelAsync(HISTORY_MODEL, HISTORY.async.BatchMove,
                                    {source_project_id: "",
                                     target_project_id: target});
    if (!answer || answer.suc !== true) {
      selectionStatus("Could not move: " + failureText(answer), true);
      return;
    }
    const count = asNumber(answer.operation_count);
    selectionStatus(count === 1 ? "Moved 1 conversation." :
                    "Moved " + count + " conversations.");
    await leaveSelection();
  });
}

function favoriteSelection() {
  runBatch("Adding to favorites", async () => {
    // The ticks are drawn after the model has them: read them again, so
    // that a click right after a tick still sends every ticked row.
    await markRows();
    const answer = await modelAsync(HISTORY_MODEL,
                                    HISTORY.async.BatchFavorite, {
      agent_id: HOME_AGENT, project_id: "", cid_list: tickedIds(),
      operate_type: 1});
    if (!answer || answer.suc !== true) {
      selectionStatus("Could not add to favorites: " + failureText(answer),
                      true);
      return;
    }
    selectionStatus("Added to favorites.");
  });
}

// ---- Asking before a delete ---------------------------------------------
//
// A delete is asked about in a small dialog over the page first: Delete
// goes ahead, Cancel, Escape or a click beside it let everything be. Focus
// starts on Cancel, so a stray Enter deletes nothing.

let confirming = null;  // the open dialog's answer function

function buildConfirm() {
  if ($("history-confirm")) return;
  const layer = element("div", {id: "history-confirm",
                                className: "history-confirm", hidden: true});
  const box = element("div", {className: "history-confirm-box"});
  box.setAttribute("role", "alertdialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-labelledby", "history-confirm-title");
  box.setAttribute("aria-describedby", "history-confirm-text");
  const title = element("h2", {id: "history-confirm-title"}, "Delete?");
  const say = element("p", {id: "history-confirm-text"});
  const cancel = element("button", {id: "history-confirm-cancel",
                                    type: "button", className: "secondary"},
                         "Cancel");
  const remove = element("button", {id: "history-confirm-delete",
                                    type: "button",
                                    className: "history-danger"}, "Delete");
  const buttons = element("div", {className: "history-confirm-buttons"});
  buttons.append(cancel, remove);
  box.append(title, say, buttons);
  layer.append(box);
  document.body.append(layer);
  cancel.addEventListener("click", () => answerConfirm(false));
  remove.addEventListener("click", () => answerConfirm(true));
  layer.addEventListener("click", (event) => {
    if (event.target === layer) answerConfirm(false);
  });
  // Ahead of the chat's own keys: its Escape must not act on what is
  // behind the dialog.
  window.addEventListener("keydown", (event) => {
    if (!confirming) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      answerConfirm(false);
    } else if (event.key === "Tab") {
      event.preventDefault();
      event.stopPropagation();
      (document.activeElement === cancel ? remove : cancel).focus();
    }
  }, true);
}

function answerConfirm(yes) {
  if (confirming) confirming(yes);
}

// Resolves true for Delete, false otherwise.
function confirmDelete(title, message) {
  answerConfirm(false);
  const back = document.activeElement;
  $("history-confirm-title").textContent = title;
  $("history-confirm-text").textContent = message;
  $("history-confirm").hidden = false;
  $("history").dataset.confirm = "open";
  return new Promise((resolve) => {
    confirming = (yes) => {
      confirming = null;
      $("history-confirm").hidden = true;
      $("history").dataset.confirm = yes ? "confirmed" : "cancelled";
      if (back && back.isConnected && back.focus) {
        back.focus({preventScroll: true});
      }
      resolve(yes);
    };
    $("history-confirm-cancel").focus();
  });
}

async function deleteSelection() {
  const count = selection.count;
  if (count === 0 || selection.busy) return;
  if (!await confirmDelete(
          count === 1 ? "Delete 1 conversation?" :
              "Delete " + count + " conversations?",
          (count === 1 ?
               "The conversation you selected and everything said in it" :
               "The " + count + " conversations you selected and " +
                   "everything said in them") +
              " will be deleted. This cannot be undone.")) {
    return;
  }
  runBatch("Deleting", async () => {
    const answer = await modelAsync(HISTORY_MODEL, HISTORY.async.Clear,
                                    {project_id: ""});
    if (!answer || answer.suc !== true) {
      // Nothing was removed: the rows stay as they are.
      selectionStatus("Could not delete: " + failureText(answer), true);
      return;
    }
    await leaveSelection();
    await load(false);
    // Said after the reload, which clears the line; a reload that failed
    // keeps its own word.
    if (!$("history-status").classList.contains("error")) {
      selectionStatus(count === 1 ? "Deleted 1 conversation." :
                      "Deleted " + count + " conversations.");
    }
  });
}

async function newConversation() {
  const button = $("history-new");
  button.disabled = true;
  selectionStatus("Starting a new conversation…");
  try {
    const answer = await modelAsync(SUPPORT_MODEL,
        ConversationSupportBizModel.async.CreateConversation,
        {agent_id: HOME_AGENT});
    const id = answer && typeof answer.conversation_id === "string" ?
        answer.conversation_id : "";
    if (!answer || answer.success !== true || !SAFE_ID.test(id)) {
      selectionStatus("Could not start a conversation: " +
                      failureText(answer), true);
      return;
    }
    $("history").dataset.newConversation = id;
    selectionStatus("");
    open(id, "New conversation");
  } catch (e) {
    selectionStatus("Could not start a conversation: " +
                    ((e && e.message) || e), true);
  } finally {
    button.disabled = false;
  }
}
