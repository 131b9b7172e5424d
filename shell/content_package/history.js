// The conversation list of the chat window's sidebar: the signed-in user's
// conversations that belong to no project (the home drawer of the
// "kProject" model), pinned ones first, each with its title, last reply and
// recency. It is the window's one list: a conversation asked in the chat
// joins it at once and the open one is marked. The list pages in as it is
// scrolled to its end, reloads its top on demand and follows the model's
// list events; a conversation picked here opens in the chat. Each row's
// operations sit in its menu (the row's "More actions" button, a right
// click, Shift+F10 or the menu key). Server text is only ever set as text.
import {ProjectBizModel} from "./model-ids.js";
import {asyncCall, shell, subscribe} from "./bridge.js";
import {dateOf, formatWhen} from "./times.js";
// A row's menu, with its project picker, and the selection mode live in
// modules of their own; they take the list's state and helpers from here.
import {closeRowMenu, onRowMenuKey, rowMenu, showRowMenu} from
    "./history-menu.js";
import {
  afterRender,
  buildSelection,
  selection,
  subscribeSelection,
  toggle,
} from "./history-selection.js";
const $ = (id) => document.getElementById(id);

// The home drawer's list pages in (direction true the next page, false a
// reload of the top); its change event carries the list whenever the
// model's copy of it changes.
export const PROJECT_MODEL = ProjectBizModel.name;
const HOME_DRAWER_LIST =
    ProjectBizModel.async.GetHomeDrawerConversationListCache;
const HOME_DRAWER_CHANGED =
    ProjectBizModel.event.HomeDrawerConversationListChanged;
// A conversation's operations: pin or unpin, copy and move into a project;
// the projects come from the cached project list.
export const CONVERSATION_PIN = ProjectBizModel.async.ConversationPinOrUnpin;
export const CONVERSATION_COPY = ProjectBizModel.async.CopyConversation;
export const CONVERSATION_MOVE = ProjectBizModel.async.MoveConversation;
export const PROJECT_LIST = ProjectBizModel.async.GetProjectListWithCache;
// Drops conversations from the model's copy of a list (operation type 1:
// the listed ids).
const REMOVE_FROM_CACHE =
    ProjectBizModel.async.RemoveConversationsFromCache;
const PAGE_SIZE = 20;
// Ids go to the chat, which puts them into request paths.
export const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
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

export const state = {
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

// How long the list's word on a finished action stays, as long as the
// chat's notices stay: long enough to read a short sentence, short enough
// that it does not outlive what it is about. A failure stays until the next
// action; a word on an action under way ("Refreshing…") until it ends.
const NOTICE_MS = 4000;
let noticeTimer = 0;

export function listStatus(text, isError) {
  const line = $("history-status");
  line.textContent = text;
  line.classList.toggle("error", !!isError);
  clearTimeout(noticeTimer);
  if (text && !isError && !text.endsWith("\u2026")) {
    noticeTimer = setTimeout(() => {
      if (line.textContent === text) line.textContent = "";
    }, NOTICE_MS);
  }
}

export function asNumber(value) {
  if (typeof value === "number") return value;
  if (typeof value === "string" && /^\d+$/.test(value)) return Number(value);
  return 0;
}

export function idOf(conversation) {
  return conversation && typeof conversation.id === "string" ?
      conversation.id : "";
}

export function titleOf(conversation) {
  return typeof conversation.title === "string" && conversation.title ?
      conversation.title : "Untitled conversation";
}

export function isPinned(conversation) {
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

export function rowElementOf(id) {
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
  // The title has the first line to itself, the width of the row: the pin,
  // the time and the last reply share the second.
  const sub = document.createElement("span");
  sub.className = "history-sub";
  if (pinned) {
    const mark = document.createElement("span");
    mark.className = "history-pin";
    mark.id = item.id + "-pin";
    mark.textContent = "Pinned";
    sub.append(mark);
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
  sub.append(when);
  labels.push(when.id);
  const last = document.createElement("span");
  last.className = "history-last";
  last.textContent = typeof conversation.description === "string" ?
      conversation.description : "";
  sub.append(last);
  main.append(top, sub);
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
export async function projectCall(method, params) {
  try {
    const data = await asyncCall(PROJECT_MODEL, method, params);
    return data && typeof data === "object" ? data :
        {success: false, msg: "no answer"};
  } catch (e) {
    return {success: false, msg: whyNot(e)};
  }
}

// Takes a conversation out of the shown list (moved away or deleted).
export function dropRow(id) {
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

export function countOperation() {
  $("history").dataset.operations =
      String(asNumber($("history").dataset.operations) + 1);
}

export async function operate(doing, method, params) {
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

export function render() {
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

export function load(nextPage, quiet) {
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
export function markOpen(id) {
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

export function open(id, title) {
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
  // An answer's end changes what the list says of its conversation (the
  // last reply, a regenerated answer's newest version): a listed one, or
  // one listed here before the service had it, is read again.
  window.addEventListener("tavelin:answer-finished", (event) => {
    const id = event.detail && typeof event.detail.id === "string" ?
        event.detail.id : "";
    const listed = !!id && state.rows.some((c) => idOf(c) === id);
    if (state.started && (state.local.size > 0 || listed)) load(false, true);
  });
  setUpListKeys();
}

// ---- The list's keys ------------------------------------------------------
//
// The list is one stop of the Tab order: the arrows, Home and End move
// between its rows, Enter (or Space) opens one, Shift+F10 or the menu key
// opens its menu.

export function rowItems() {
  return Array.from(document.querySelectorAll("#history-list .history-item"));
}

export function focusRow(item) {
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

