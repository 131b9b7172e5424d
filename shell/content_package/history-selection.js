// The conversation list's selection mode (history.js): ticking
// conversations, selecting them all, and moving, favouring or deleting the
// selection in one request; and the dialog that asks before a delete. A
// new conversation starts from the sidebar's one "New conversation".
import {
  HistoryConversationBizModel,
  ProjectBizModel,
} from "./model-ids.js";
import {asyncCall, call, subscribe} from "./bridge.js";
import {
  PROJECT_MODEL,
  SAFE_ID,
  asNumber,
  listStatus,
  load,
  state,
} from "./history.js";
import {closeRowMenu} from "./history-menu.js";

const $ = (id) => document.getElementById(id);

// ---- Selection mode -------------------------------------------------------
//
// Ticking conversations, selecting them all, and moving, favouring or
// deleting the selection in one request go through "kHistoryConversation":
// it keeps which rows are ticked and tells the selected count as an event.

const HISTORY = HistoryConversationBizModel;
const HISTORY_MODEL = HISTORY.name;
// The agent of the home drawer's conversations.
export const HOME_AGENT = "naQivTmsDa";
const SELECTED_COUNT = HISTORY.event.SelectedCountChanged;
// The projects offered for a move: a page of the server's list.
const PROJECT_PAGE = ProjectBizModel.async.GetProjectListInPage;

export const selection = {
  active: false,
  count: 0,
  busy: false,
  total: -1,  // the total last handed to the model
};

function selectionStatus(text, isError) {
  listStatus(text, isError);
}

// A synchronous model call: its result, or undefined when refused. Its
// argument goes as it is, not as an object: a total count of 0 is still a
// count.
async function modelCall(model, method, params) {
  return call(model, method, params).catch(() => undefined);
}

// An asynchronous model call: resolves with its one answer, or rejects with
// why there is none.
export async function modelAsync(model, method, params) {
  const data = await asyncCall(model, method, params);
  return data === undefined ? null : data;
}

export function element(tag, props, text) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  if (text !== undefined) node.textContent = text;
  return node;
}

export function buildSelection() {
  if ($("history-select-bar")) return;
  const head = document.querySelector("#history .history-head");
  const actions = element("div", {className: "history-head-actions"});
  const select = element("button", {id: "history-select", type: "button",
                                    className: "secondary",
                                    title: "Tick conversations to move, " +
                                           "favour or delete them"},
                         "Select");
  select.setAttribute("aria-pressed", "false");
  const reload = $("history-reload");
  actions.append(select);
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

export async function subscribeSelection() {
  await subscribe(HISTORY_MODEL, SELECTED_COUNT, (payload) => {
    showCount(asNumber(payload ? payload.data : 0));
  }).catch(() => {});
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

export function afterRender() {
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
  closeRowMenu(false);
  $("history").classList.add("selecting");
  $("history-list").classList.add("selecting");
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
  $("history-list").classList.remove("selecting");
  $("history").dataset.selecting = "false";
  $("history-select").setAttribute("aria-pressed", "false");
  $("history-select-bar").hidden = true;
  clearMarks();
  await modelCall(HISTORY_MODEL, HISTORY.sync.Cancel, null);
  selection.total = -1;
}

export async function toggle(id) {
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

export function failureText(answer) {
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
export function confirmDelete(title, message) {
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
