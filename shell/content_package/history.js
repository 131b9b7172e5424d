// The conversation list of the chat window's sidebar: the signed-in user's
// conversations that belong to no project (the home drawer of the
// "kProject" model), pinned ones first, each with its title, last reply and
// recency. It is the window's one list: a conversation asked in the chat
// joins it at once and the open one is marked. The list pages in as it is
// scrolled to its end, reloads its top on demand and follows the model's
// list events; a conversation picked here opens in the chat. Each row's
// operations sit in its menu (the row's "More actions" button, a right
// click, Shift+F10 or the menu key). Server text is only ever set as text.
import {
  ConversationSupportBizModel,
  HistoryConversationBizModel,
  ProjectBizModel,
} from "./model-ids.js";
import {asyncCall, call, shell, subscribe} from "./bridge.js";
import {dateOf, formatWhen} from "./times.js";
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
const PAGE_SIZE = 20;
// Ids go to the chat, which puts them into request paths.
const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
// How near the end a scroll asks for the next page.
const NEAR_END_PX = 48;
// The conversation open in this window's session, so that coming back
// from another page (projects, favorites, memory) shows it again.
const OPEN_KEY = "tavelin.chat.open-conversation";

// The library's recency words; a row of today comes with its time, which
// the page writes in the session's own way (see formatWhen).
const TAGS = {thisWeek: "This week", thisMonth: "This month",
              earlier: "Earlier"};

// ---- Times --------------------------------------------------------------
//
// Every time these pages show is written by times.js, in the session's
// locale; the transcript takes formatWhen from here.
export {dateOf, formatWhen};

const state = {
  rows: [],          // the conversations as the model last gave them
  total: 0,          // how many the user has in all
  loading: false,    // a page is on its way
  started: false,
  selected: "",      // the conversation open in the chat
  focusId: "",       // the row that holds the list's one tab stop
  // Conversations asked in this window that the model's list does not
  // hold yet: shown at the top of the recent ones until it does.
  local: new Map(),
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

function idOf(conversation) {
  return conversation && typeof conversation.id === "string" ?
      conversation.id : "";
}

function titleOf(conversation) {
  return typeof conversation.title === "string" && conversation.title ?
      conversation.title : "Untitled conversation";
}

function isPinned(conversation) {
  return asNumber(conversation.top_time) > 0;
}

function whenOf(conversation) {
  const tag = conversation.last_replied_tag;
  if (typeof tag === "string" && TAGS[tag]) return TAGS[tag];
  const written = formatWhen(conversation.last_replied_at);
  return written || (typeof tag === "string" ? tag : "");
}

function atEnd() {
  return state.total > 0 && state.rows.length >= state.total;
}

function rowElementOf(id) {
  return Array.from(document.querySelectorAll("#history-list .history-item"))
      .find((e) => e.dataset.id === id) || null;
}

function rowOf(conversation, index) {
  const id = idOf(conversation);
  const item = document.createElement("li");
  item.className = "history-item";
  item.id = "history-row-" + (SAFE_ID.test(id) ? id : "at-" + index);
  item.dataset.id = id;
  item.setAttribute("role", "option");
  const open = id !== "" && id === state.selected;
  item.setAttribute("aria-selected", String(open));
  if (open) item.setAttribute("aria-current", "true");
  item.tabIndex = -1;
  const pinned = isPinned(conversation);
  item.classList.toggle("pinned", pinned);
  item.classList.toggle("local", state.local.has(id));
  const main = document.createElement("span");
  main.className = "history-open";
  main.setAttribute("aria-current", String(open));
  const top = document.createElement("span");
  top.className = "history-top";
  const title = document.createElement("span");
  title.className = "history-title";
  title.id = item.id + "-title";
  title.textContent = titleOf(conversation);
  top.append(title);
  const labels = [title.id];
  if (pinned) {
    const mark = document.createElement("span");
    mark.className = "history-pin";
    mark.id = item.id + "-pin";
    mark.textContent = "Pinned";
    top.append(mark);
    labels.push(mark.id);
  }
  const when = document.createElement("time");
  when.className = "history-when";
  when.id = item.id + "-when";
  when.dataset.tag = typeof conversation.last_replied_tag === "string" ?
      conversation.last_replied_tag : "";
  const date = dateOf(conversation.last_replied_at);
  if (date) when.dateTime = date.toISOString();
  when.textContent = whenOf(conversation);
  top.append(when);
  labels.push(when.id);
  const last = document.createElement("span");
  last.className = "history-last";
  last.textContent = typeof conversation.description === "string" ?
      conversation.description : "";
  main.append(top, last);
  // The row is named by its title, its pin and its time; its menu button
  // is reached by pointer, the keyboard opens the same menu on the row.
  item.setAttribute("aria-labelledby", labels.join(" "));
  const more = document.createElement("button");
  more.type = "button";
  more.className = "history-menu-button secondary";
  more.tabIndex = -1;
  more.textContent = "⋯";
  more.setAttribute("aria-label", "More actions for " + title.textContent);
  more.title = "More actions";
  more.setAttribute("aria-haspopup", "menu");
  more.setAttribute("aria-expanded", "false");
  more.addEventListener("click", (event) => {
    event.stopPropagation();
    if (selection.active) return;
    if (rowMenu && rowMenu.id === id) {
      closeRowMenu(true);
      return;
    }
    const box = more.getBoundingClientRect();
    showRowMenu(id, box.left, box.bottom + 2, more);
  });
  item.append(main, more);
  item.shows = signatureOf(conversation);
  return item;
}

// What a row shows: a row whose conversation shows the same is kept as it
// is, so that a list event arriving between the press and the release of a
// click does not replace the row the click lands on.
function signatureOf(conversation) {
  const id = idOf(conversation);
  return JSON.stringify([id, titleOf(conversation), isPinned(conversation),
                         whenOf(conversation), conversation.description,
                         conversation.last_replied_at, state.local.has(id)]);
}

// Why a call did not reach its model, in the bridge's words.
function whyNot(e) {
  return (e && (e.detail || e.message)) || "not started";
}

// A kProject method's answer; a call that did not reach the model answers
// as a refusal.
async function projectCall(method, params) {
  try {
    const data = await asyncCall(PROJECT_MODEL, method, params);
    return data && typeof data === "object" ? data :
        {success: false, msg: "no answer"};
  } catch (e) {
    return {success: false, msg: whyNot(e)};
  }
}

// Takes a conversation out of the shown list (moved away or deleted).
function dropRow(id) {
  const before = state.rows.length;
  state.rows = state.rows.filter((c) => idOf(c) !== id);
  state.local.delete(id);
  if (state.rows.length < before) state.total = Math.max(state.total - 1, 0);
  if (state.focusId === id) state.focusId = "";
}

// The list shows what the server confirmed at once: the model's copy of
// the list learns of a pin later, and a reload before then would undo it.
function applyLocally(method, params) {
  if (method === CONVERSATION_MOVE) {
    dropRow(params.cid);
    asyncCall(PROJECT_MODEL, REMOVE_FROM_CACHE, {
      project_id: "", operation_type: 1, cid_list: [params.cid],
    }).catch(() => {});
  } else if (method === CONVERSATION_PIN) {
    const row = state.rows.find((c) => idOf(c) === params.conversation_id);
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

function countOperation() {
  $("history").dataset.operations =
      String(asNumber($("history").dataset.operations) + 1);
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
  countOperation();
}

function render() {
  const list = $("history-list");
  const keep = list.scrollTop;
  // A row that had the focus keeps it through the rebuild.
  const active = document.activeElement;
  const hadFocus = !!(active && active.closest &&
                      active.closest("#history-list"));
  const old = new Map(rowItems().map((e) => [e.dataset.id, e]));
  const items = state.rows.map((c, i) => {
    const kept = old.get(idOf(c));
    if (kept && kept.shows === signatureOf(c)) {
      old.delete(idOf(c));
      return kept;
    }
    return rowOf(c, i);
  });
  if (!items.some((e) => e.dataset.id === state.focusId)) {
    const open = items.find((e) => e.dataset.id === state.selected);
    state.focusId = open ? state.selected :
        (items.length ? items[0].dataset.id : "");
  }
  for (const item of items) {
    item.tabIndex = item.dataset.id === state.focusId ? 0 : -1;
  }
  // Only rows that changed are put in again: the rest stay where they are.
  for (const gone of old.values()) gone.remove();
  items.forEach((item, i) => {
    if (list.children[i] !== item) list.insertBefore(item, list.children[i] || null);
  });
  list.scrollTop = keep;
  if (hadFocus) {
    const again = rowElementOf(state.focusId);
    if (again) again.focus({preventScroll: true});
  }
  // While no row is there, the list itself is the stop.
  list.tabIndex = items.length ? -1 : 0;
  $("history-empty").hidden = state.rows.length > 0 || state.loading ||
      !state.answered;
  $("history-more").hidden = atEnd() || state.rows.length === 0;
  $("history-more").disabled = state.loading;
  $("history").dataset.rows = String(state.rows.length);
  if (rowMenu) {
    const more = rowElementOf(rowMenu.id);
    if (!more) closeRowMenu(false);
  }
  afterRender();
}

// Where a conversation new to the list goes: first of the recent ones,
// under the pinned.
function insertAtTop(row) {
  const pinned = state.rows.filter(isPinned);
  const rest = state.rows.filter((c) => !isPinned(c) && idOf(c) !== idOf(row));
  state.rows = pinned.concat([row], rest);
}

// Takes a list the model handed out; anything else leaves the rows as they
// are. Conversations asked here that it does not hold yet stay on top.
function take(data) {
  if (!data || typeof data !== "object" || !Array.isArray(data.list)) {
    return false;
  }
  state.rows = data.list.filter((c) => c && typeof c === "object");
  state.total = Math.max(asNumber(data.total_count), 0);
  for (const [id, row] of state.local) {
    if (state.rows.some((c) => idOf(c) === id)) {
      state.local.delete(id);
    } else {
      insertAtTop(row);
    }
  }
  return true;
}

function load(nextPage, quiet) {
  if (state.loading) {
    // A reconcile asked while a page is on its way comes after it.
    if (quiet) state.reloadDue = true;
    return Promise.resolve();
  }
  state.loading = true;
  $("history").dataset.loading = "true";
  render();
  if (!quiet) listStatus(nextPage ? "Loading more…" : "Refreshing…");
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
        if (take(answer.data)) state.answered = true;
        const code = typeof answer.code === "number" ? answer.code : 0;
        if (code !== 0) {
          listStatus(typeof answer.msg === "string" && answer.msg ?
                     answer.msg : "History could not be loaded (" + code +
                     ").", true);
        } else if (!quiet) {
          listStatus("");
        }
      }
      render();
      // A refresh shows the newest conversations.
      if (!nextPage && !quiet) $("history-list").scrollTop = 0;
      $("history").dataset.answers =
          String(asNumber($("history").dataset.answers) + 1);
      resolve();
      if (state.reloadDue) {
        state.reloadDue = false;
        load(false, true);
      }
    };
    asyncCall(PROJECT_MODEL, HOME_DRAWER_LIST,
              {direction: nextPage, page_size: PAGE_SIZE})
        .then((data) => done(data === undefined ? null : data, null),
              (e) => done(null, whyNot(e)));
  });
}

function loadMore() {
  if (atEnd() || state.loading || !state.started) return;
  load(true);
}

function remember(id) {
  try {
    if (id) window.sessionStorage.setItem(OPEN_KEY, id);
    else window.sessionStorage.removeItem(OPEN_KEY);
  } catch (e) {
    // Storage refused: coming back starts afresh, as without it.
  }
}

// Marks `id` as the conversation open in the chat ("" for none).
function markOpen(id) {
  state.selected = id;
  if (id && rowElementOf(id)) state.focusId = id;
  remember(id);
  for (const item of document.querySelectorAll("#history-list .history-item")) {
    const open = id !== "" && item.dataset.id === id;
    item.setAttribute("aria-selected", String(open));
    if (open) item.setAttribute("aria-current", "true");
    else item.removeAttribute("aria-current");
    const main = item.querySelector(".history-open");
    if (main) main.setAttribute("aria-current", String(open));
    item.tabIndex = item.dataset.id === state.focusId ? 0 : -1;
  }
  $("history").dataset.open = id;
}

function open(id, title) {
  if (!SAFE_ID.test(id)) {
    listStatus("This conversation cannot be opened here.", true);
    return;
  }
  markOpen(id);
  window.dispatchEvent(new CustomEvent("tavelin:open-conversation",
                                       {detail: {id: id, title: title}}));
}

async function start() {
  if (state.started) return;
  state.started = true;
  buildSelection();
  $("history").hidden = false;
  document.querySelector(".app").classList.add("with-history");
  await subscribe(PROJECT_MODEL, HOME_DRAWER_CHANGED, (payload) => {
    if (payload && take(payload.data)) render();
  }).catch(() => {});
  await subscribeSelection();
  await load(true);
  openAsked();
}

// Another page (a favorite saved from a conversation) asks for a
// conversation through the address: "chat.html?conversation=<id>". It opens
// once, and the address forgets it, so that a reload shows the chat as the
// user left it. "chat.html?new" (the tray's "New conversation") opens none
// and forgets the one open before. Without either, the conversation open
// before the user went to another page opens again.
function openAsked() {
  const params = new URLSearchParams(window.location.search);
  if (params.has("new")) {
    window.history.replaceState(null, "", window.location.pathname);
    remember("");
    return;
  }
  const asked = params.get("conversation");
  let id = asked;
  if (asked !== null) {
    window.history.replaceState(null, "", window.location.pathname);
  } else {
    try {
      id = window.sessionStorage.getItem(OPEN_KEY);
    } catch (e) {
      id = null;
    }
    if (id === null || !SAFE_ID.test(id)) return;
  }
  const row = state.rows.find((c) => idOf(c) === id);
  open(id, row ? titleOf(row) : "Conversation");
}

// ---- What the chat tells the list ----------------------------------------

// A question asked in the chat: its conversation comes first of the recent
// ones at once, marked open, and the model's list follows when the answer
// is in.
function onAsked(detail) {
  const id = detail && typeof detail.id === "string" ? detail.id : "";
  if (!SAFE_ID.test(id)) return;
  const known = state.rows.find((c) => idOf(c) === id);
  const now = Math.floor(Date.now() / 1000);
  const title = detail && typeof detail.title === "string" ? detail.title :
      "";
  if (known) {
    known.last_replied_at = now;
    known.last_replied_tag = "";
    if (!isPinned(known)) insertAtTop(known);
  } else {
    const row = {id: id, title: title, description: "", top_time: 0,
                 last_replied_at: now, last_replied_tag: ""};
    state.local.set(id, row);
    insertAtTop(row);
    state.total += 1;
  }
  markOpen(id);
  state.focusId = id;
  render();
  $("history-list").scrollTop = 0;
  $("history").dataset.asked = id;
}

function onDropped(detail) {
  const id = detail && typeof detail.id === "string" ? detail.id : "";
  if (!state.local.has(id)) return;
  dropRow(id);
  if (state.selected === id) markOpen("");
  render();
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
  window.addEventListener("tavelin:conversation-asked",
                          (event) => onAsked(event.detail));
  window.addEventListener("tavelin:conversation-dropped",
                          (event) => onDropped(event.detail));
  window.addEventListener("tavelin:conversation-shown", (event) => {
    const id = event.detail && typeof event.detail.id === "string" ?
        event.detail.id : "";
    markOpen(SAFE_ID.test(id) ? id : "");
  });
  window.addEventListener("tavelin:answer-finished", () => {
    if (state.started && state.local.size > 0) load(false, true);
  });
  setUpListKeys();
}

// ---- The list's keys ------------------------------------------------------
//
// The list is one stop of the Tab order: the arrows, Home and End move
// between its rows, Enter (or Space) opens one, Shift+F10 or the menu key
// opens its menu.

function rowItems() {
  return Array.from(document.querySelectorAll("#history-list .history-item"));
}

function focusRow(item) {
  if (!item) return;
  state.focusId = item.dataset.id;
  for (const other of rowItems()) other.tabIndex = other === item ? 0 : -1;
  item.focus();
  item.scrollIntoView({block: "nearest"});
}

function setUpListKeys() {
  const list = $("history-list");
  list.addEventListener("keydown", (event) => {
    const item = event.target.closest && event.target.closest(".history-item");
    if (!item || event.target !== item) return;
    const items = rowItems();
    const at = items.indexOf(item);
    let to = -1;
    if (event.key === "ArrowDown") to = Math.min(at + 1, items.length - 1);
    else if (event.key === "ArrowUp") to = Math.max(at - 1, 0);
    else if (event.key === "Home") to = 0;
    else if (event.key === "End") to = items.length - 1;
    if (to >= 0) {
      event.preventDefault();
      focusRow(items[to]);
      // The last row asks for the next page, as scrolling there does.
      if (to === items.length - 1) loadMore();
      return;
    }
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (event.repeat) return;
      if (selection.active) {
        toggle(item.dataset.id);
      } else {
        const row = state.rows.find((c) => idOf(c) === item.dataset.id);
        open(item.dataset.id, row ? titleOf(row) : "Conversation");
      }
    } else if (event.key === "ContextMenu" ||
               (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      event.stopPropagation();
      if (selection.active) return;
      const box = item.getBoundingClientRect();
      showRowMenu(item.dataset.id, box.left + 16, box.top + box.height / 2,
                  item.querySelector(".history-menu-button"));
    }
  });
  list.addEventListener("click", (event) => {
    const item = event.target.closest && event.target.closest(".history-item");
    if (!item || selection.active) return;
    focusRow(item);
    const row = state.rows.find((c) => idOf(c) === item.dataset.id);
    open(item.dataset.id, row ? titleOf(row) : "Conversation");
  });
  list.addEventListener("contextmenu", (event) => {
    const item = event.target.closest && event.target.closest(".history-item");
    if (!item) return;
    event.preventDefault();
    if (selection.active) return;
    state.focusId = item.dataset.id;
    showRowMenu(item.dataset.id, event.clientX, event.clientY,
                item.querySelector(".history-menu-button"));
  });
  list.addEventListener("focusin", (event) => {
    const item = event.target.closest && event.target.closest(".history-item");
    if (item && event.target === item) state.focusId = item.dataset.id;
  });
  // Ahead of the chat's keys: an Escape closes the row menu alone.
  window.addEventListener("keydown", onRowMenuKey, true);
  document.addEventListener("mousedown", (event) => {
    if (rowMenu && !rowMenu.element.contains(event.target) &&
        !(rowMenu.button && rowMenu.button.contains(event.target))) {
      closeRowMenu(false);
    }
  });
}

// ---- A row's menu ---------------------------------------------------------

let rowMenu = null;  // {id, element, button}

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

function showRowMenu(id, x, y, button) {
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
function closeRowMenu(returnFocus) {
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

function onRowMenuKey(event) {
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

// A synchronous model call: its result, or undefined when refused. Its
// argument goes as it is, not as an object: a total count of 0 is still a
// count.
async function modelCall(model, method, params) {
  return call(model, method, params).catch(() => undefined);
}

// An asynchronous model call: resolves with its one answer, or rejects with
// why there is none.
async function modelAsync(model, method, params) {
  const data = await asyncCall(model, method, params);
  return data === undefined ? null : data;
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
