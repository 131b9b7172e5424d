// A row's menu of the conversation list (history.js): Open, Pin or Unpin,
// Move or Copy to a project (asked in a small picker), Add to favorites
// and Delete, from the row's "More actions" button, a right click,
// Shift+F10 or the menu key. One conversation's favorite and delete go
// through "kHistoryConversation" as the selection's do.
import {HistoryConversationBizModel} from "./model-ids.js";
import {
  CONVERSATION_COPY,
  CONVERSATION_MOVE,
  CONVERSATION_PIN,
  PROJECT_LIST,
  SAFE_ID,
  countOperation,
  dropRow,
  focusRow,
  idOf,
  isPinned,
  listStatus,
  markOpen,
  open,
  operate,
  projectCall,
  render,
  rowElementOf,
  rowItems,
  state,
  titleOf,
} from "./history.js";
import {
  HOME_AGENT,
  confirmDelete,
  element,
  failureText,
  modelAsync,
} from "./history-selection.js";

const $ = (id) => document.getElementById(id);

const HISTORY = HistoryConversationBizModel;
const HISTORY_MODEL = HISTORY.name;

// ---- A row's menu ---------------------------------------------------------

export let rowMenu = null;  // {id, element, button}

function menuItem(label, onChoose, danger) {
  const item = document.createElement("button");
  item.type = "button";
  item.setAttribute("role", "menuitem");
  item.textContent = label;
  if (danger) item.classList.add("danger");
  item.addEventListener("click", () => {
    closeRowMenu(true);
    onChoose();
  });
  return item;
}

export function showRowMenu(id, x, y, button) {
  closeRowMenu(false);
  const row = state.rows.find((c) => idOf(c) === id);
  if (!row || !SAFE_ID.test(id)) return;
  const local = state.local.has(id);
  const pinned = isPinned(row);
  const agent = typeof row.agent_id === "string" ? row.agent_id : "";
  const title = titleOf(row);
  const element = document.createElement("div");
  element.className = "menu history-row-menu";
  element.id = "history-row-menu";
  element.setAttribute("role", "menu");
  element.setAttribute("aria-label", "Actions for " + title);
  element.tabIndex = -1;
  const items = [menuItem("Open", () => open(id, title))];
  // A conversation the server does not list yet has nothing to act on.
  if (!local) {
    items.push(
        menuItem(pinned ? "Unpin" : "Pin", () => operate(
            pinned ? "Unpinning" : "Pinning", CONVERSATION_PIN,
            {conversation_id: id, project_id: "",
             top_operate: pinned ? 2 : 1})),
        menuItem("Move to project…", () => pickProject(
            "Move to a project", "Move", (project) => operate(
                "Moving", CONVERSATION_MOVE,
                {agent_id: agent, cid: id, project_id: project}))),
        menuItem("Copy to project…", () => pickProject(
            "Copy to a project", "Copy", (project) => operate(
                "Copying", CONVERSATION_COPY,
                {agent_id: agent, cid: id, project_id: project}))),
        menuItem("Add to favorites", () => favoriteOne(id)),
        menuItem("Delete…", () => deleteOne(id, title), true));
  }
  element.append(...items);
  // Inside the sidebar: a folded sidebar open over the chat stays open
  // while its menu has the focus.
  $("history-list").parentElement.append(element);
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  element.style.left = Math.max(4, Math.min(x, innerWidth - width - 4)) + "px";
  element.style.top = Math.max(4, Math.min(y, innerHeight - height - 4)) + "px";
  rowMenu = {id: id, element: element, button: button};
  if (button) button.setAttribute("aria-expanded", "true");
  const item = rowElementOf(id);
  if (item) item.classList.add("acting");
  $("history").dataset.menu = id;
  items[0].focus();
}

// Closes the row menu; `returnFocus` puts the focus back on its row.
export function closeRowMenu(returnFocus) {
  const menu = rowMenu;
  if (!menu) return;
  rowMenu = null;
  menu.element.remove();
  delete $("history").dataset.menu;
  const item = rowElementOf(menu.id);
  if (item) {
    item.classList.remove("acting");
    const button = item.querySelector(".history-menu-button");
    if (button) button.setAttribute("aria-expanded", "false");
    if (returnFocus) focusRow(item);
  }
}

export function onRowMenuKey(event) {
  if (!rowMenu) return;
  const items = Array.from(rowMenu.element.querySelectorAll("button"));
  const at = items.indexOf(document.activeElement);
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closeRowMenu(true);
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    event.stopPropagation();
    const step = event.key === "ArrowDown" ? 1 : -1;
    items[(at + step + items.length) % items.length].focus();
  } else if (event.key === "Home" || event.key === "End") {
    event.preventDefault();
    event.stopPropagation();
    items[event.key === "Home" ? 0 : items.length - 1].focus();
  } else if (event.key === "Tab") {
    event.preventDefault();
    closeRowMenu(true);
  }
}

// ---- Picking a project ------------------------------------------------------
//
// Move and copy ask which project in a small dialog: its list of projects,
// the action and Cancel; Escape or a click beside it cancels, and the focus
// goes back to the row.

let picking = null;  // the open picker's answer function

function buildPicker() {
  if ($("history-pick")) return;
  const layer = element("div", {id: "history-pick",
                                className: "history-confirm history-pick",
                                hidden: true});
  const box = element("div", {className: "history-confirm-box"});
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-labelledby", "history-pick-title");
  const title = element("h2", {id: "history-pick-title"});
  const label = element("label", {className: "history-pick-label"});
  const select = element("select", {id: "history-pick-project"});
  label.append(element("span", {}, "Project"), select);
  const cancel = element("button", {id: "history-pick-cancel", type: "button",
                                    className: "secondary"}, "Cancel");
  const go = element("button", {id: "history-pick-go", type: "button",
                                className: "primary"}, "OK");
  const buttons = element("div", {className: "history-confirm-buttons"});
  buttons.append(cancel, go);
  box.append(title, label, buttons);
  layer.append(box);
  document.body.append(layer);
  cancel.addEventListener("click", () => answerPick(""));
  go.addEventListener("click", () => answerPick(select.value));
  layer.addEventListener("click", (event) => {
    if (event.target === layer) answerPick("");
  });
  window.addEventListener("keydown", (event) => {
    if (!picking) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      answerPick("");
    } else if (event.key === "Tab") {
      // The focus stays in the dialog while it asks.
      const stops = [select, cancel, go];
      const at = stops.indexOf(document.activeElement);
      event.preventDefault();
      event.stopPropagation();
      stops[(at + (event.shiftKey ? stops.length - 1 : 1)) % stops.length]
          .focus();
    }
  }, true);
}

function answerPick(project) {
  if (picking) picking(project);
}

// Asks for a project of the user's; `then` gets the picked project's id.
async function pickProject(heading, action, then) {
  const back = rowElementOf(state.focusId);
  listStatus("Reading your projects…");
  const answer = await projectCall(PROJECT_LIST, {});
  const projects = Array.isArray(answer.data) ? answer.data.filter(
      (p) => p && typeof p.project_id === "string" &&
             SAFE_ID.test(p.project_id)) : [];
  if (projects.length === 0) {
    listStatus("Create a project first, on the projects page.", true);
    return;
  }
  listStatus("");
  buildPicker();
  answerPick("");
  const select = $("history-pick-project");
  select.replaceChildren(...projects.map((p) => element(
      "option", {value: p.project_id},
      typeof p.name === "string" && p.name ? p.name : "Untitled project")));
  $("history-pick-title").textContent = heading;
  $("history-pick-go").textContent = action;
  $("history-pick").hidden = false;
  $("history").dataset.pick = "open";
  select.focus();
  const project = await new Promise((resolve) => {
    picking = (value) => {
      picking = null;
      $("history-pick").hidden = true;
      $("history").dataset.pick = value ? "picked" : "cancelled";
      resolve(value);
    };
  });
  const row = back && back.isConnected ? back : rowElementOf(state.focusId);
  if (row) focusRow(row);
  if (project) then(project);
}

// ---- One conversation's favorite and delete ------------------------------

async function favoriteOne(id) {
  listStatus("Adding to favorites…");
  let answer = null;
  try {
    answer = await modelAsync(HISTORY_MODEL, HISTORY.async.BatchFavorite, {
      agent_id: HOME_AGENT, project_id: "", cid_list: [id],
      operate_type: 1});
  } catch (e) {
    answer = {suc: false, msg: (e && e.message) || String(e)};
  }
  if (answer && answer.suc === true) listStatus("Added to favorites.");
  else listStatus("Could not add to favorites: " + failureText(answer), true);
  countOperation();
}

async function deleteOne(id, title) {
  const back = rowElementOf(id);
  if (!await confirmDelete("Delete this conversation?",
                           "“" + title + "” and everything said in it " +
                               "will be deleted. This cannot be undone.")) {
    if (back && back.isConnected) focusRow(back);
    return;
  }
  listStatus("Deleting…");
  let answer = null;
  try {
    answer = await modelAsync(HISTORY_MODEL, HISTORY.async.BatchClear, {
      project_id: "", operation_type: 1, cid_list: [id],
      clear_timestamp: 0});
  } catch (e) {
    answer = {suc: false, msg: (e && e.message) || String(e)};
  }
  if (answer && answer.suc === true) {
    // The row below takes the focus.
    const items = rowItems();
    const at = items.findIndex((e) => e.dataset.id === id);
    const next = items[at + 1] || items[at - 1];
    if (next) state.focusId = next.dataset.id;
    dropRow(id);
    if (state.selected === id) {
      markOpen("");
      window.dispatchEvent(new CustomEvent("tavelin:conversation-deleted",
                                           {detail: {id: id}}));
    }
    render();
    const row = rowElementOf(state.focusId);
    if (row) focusRow(row);
    listStatus("Deleted the conversation.");
  } else {
    listStatus("Could not delete: " + failureText(answer), true);
    if (back && back.isConnected) focusRow(back);
  }
  countOperation();
}
