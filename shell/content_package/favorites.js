// The favorites page: the signed-in user's saved items of one kind (one tab
// per favorite type), newest first. The local copy shows first when there
// is one, then the server's page; more pages come in as the list is
// scrolled to its end. A favorite opens its detail beside the list and can
// be removed; one saved from conversations (its ext lists their ids) opens
// them in the chat page from its detail. Server text is only ever set as
// text.
import {asyncCall, failed, shell, subscribe} from "./bridge.js";
import {FavoriteBizModel, ProjectBizModel} from "./model-ids.js";

const $ = (id) => document.getElementById(id);

// "kFavorite": the list of a type pages in ("force_reload" from the top), a
// detail is read, favorites are removed; the list event carries the list
// whenever the model's copy of it changes (the local page, a removal).
const MODEL = FavoriteBizModel.name;
const LIST = FavoriteBizModel.async.FetchFavoriteInfoList;
const DETAIL = FavoriteBizModel.async.GetFavoriteDetailInfo;
const REMOVE = FavoriteBizModel.async.DeleteFavorites;
const LIST_CHANGED = FavoriteBizModel.event.FavoriteListChanged;
const PAGE_SIZE = 20;
const NEAR_END_PX = 48;
// The conversation list of the chat's sidebar, which names the
// conversations a favorite was saved from (its ext holds only their ids):
// its first page, as the model keeps it.
const CONVERSATIONS = ProjectBizModel.name;
const CONVERSATION_LIST =
    ProjectBizModel.async.GetHomeDrawerConversationListCache;
const CONVERSATION_PAGE = 20;
// The most characters of a conversation's title a button shows; a title
// is a question, and a button beside its siblings holds about a line.
const TITLE_CHARS = 60;
// Ids go into the chat page's address and from there into request paths.
const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;

const state = {
  type: 1,
  rows: [],
  loading: false,
  ended: false,     // the last page was short: everything is shown
  current: "",      // the favorite whose detail is open
  detailAsked: "",  // the favorite whose detail is on its way
  note: "",         // what the status line says of the last action
  noteIsError: false,
  titles: null,     // conversation id -> title, once asked
};

// The status line says what the last action did; with nothing to say, a
// list shown to its end says so. An empty list has its own text above and
// no end to speak of.
function status(text, isError) {
  state.note = text;
  state.noteIsError = !!isError;
  showStatus();
}

function showStatus() {
  const line = $("fav-status");
  const end = state.ended && !state.loading && state.rows.length > 0;
  line.textContent = state.note ||
      (end ? "That is everything saved here." : "");
  line.classList.toggle("error", !!state.note && state.noteIsError);
}

function text(value) {
  return typeof value === "string" ? value : "";
}

function whenOf(stamp) {
  if (typeof stamp !== "number" || !(stamp > 0)) return "";
  const ms = stamp < 1e12 ? stamp * 1000 : stamp;
  const date = new Date(ms);
  return isNaN(date.getTime()) ? "" : date.toLocaleDateString(undefined,
      {year: "numeric", month: "short", day: "numeric"});
}

// One call of the model: its answer, or one that says why there is none
// (the page shows the reason in its status line either way).
function call(method, params) {
  return asyncCall(MODEL, method, params).then(
      (reply) => reply && typeof reply === "object" ? reply :
          {suc: false, code: -1, msg: ""},
      (e) => ({suc: false, code: -1, msg: e.detail}));
}

// A favorite's ext as an object (the chat saves its answers' words in it).
function extOf(favorite) {
  let ext = favorite ? favorite.ext : null;
  if (typeof ext === "string") {
    try {
      ext = JSON.parse(ext);
    } catch (e) {
      ext = null;
    }
  }
  return ext && typeof ext === "object" ? ext : null;
}

// What a favorite is listed by: the service's title and description, or,
// where it has none, the question and the start of the answer the chat
// saved with it.
function wordsOf(favorite) {
  const ext = extOf(favorite) || {};
  return {
    title: text(favorite.title) || text(ext.question),
    desc: text(favorite.desc) || text(ext.excerpt),
  };
}

// The conversations a favorite was saved from: the ids its ext lists.
function conversationsOf(favorite) {
  const ext = extOf(favorite);
  const ids = ext &&
      Array.isArray(ext.conversation_ids) ? ext.conversation_ids : [];
  return ids.filter((id) => typeof id === "string" && SAFE_ID.test(id));
}

// The chat page, opened on `id` (the history pane beside the chat reads the
// address and opens it once someone is signed in).
function openConversation(id) {
  if (!SAFE_ID.test(id)) return;
  window.location.assign("chat.html?conversation=" + encodeURIComponent(id));
}

function shortened(title) {
  const chars = Array.from(title.replace(/\s+/g, " ").trim());
  return chars.length > TITLE_CHARS ?
      chars.slice(0, TITLE_CHARS - 1).join("") + "\u2026" : chars.join("");
}

// The titles of the user's conversations, by id, from the chat list's
// first page (asked once; a conversation further down stays unnamed).
function conversationTitles() {
  if (!state.titles) {
    state.titles = asyncCall(CONVERSATIONS, CONVERSATION_LIST,
                             {direction: false, page_size: CONVERSATION_PAGE})
        .then((answer) => {
          const titles = new Map();
          const list = answer && answer.data && Array.isArray(answer.data.list) ?
              answer.data.list : [];
          for (const c of list) {
            if (c && typeof c.id === "string" && typeof c.title === "string" &&
                c.title.trim()) {
              titles.set(c.id, shortened(c.title));
            }
          }
          return titles;
        }, () => new Map());
  }
  return state.titles;
}

// A saved conversation's button is named by the conversation's title where
// the list knows it, else by its place among the favorite's conversations.
function openLabel(id, i, count, titles) {
  const title = titles.get(id);
  if (title) return "Open \u201c" + title + "\u201d";
  return count === 1 ? "Open the conversation" :
      "Open conversation " + (i + 1) + " of " + count;
}

function showConversations(favorite, titles) {
  const box = $("fav-detail-open");
  const ids = conversationsOf(favorite);
  box.replaceChildren(...ids.map((id, i) => {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "fav-open-conversation";
    button.dataset.conversation = id;
    button.textContent = openLabel(id, i, ids.length, titles || new Map());
    button.addEventListener("click", () => openConversation(id));
    return button;
  }));
  box.hidden = ids.length === 0;
}

// What the detail says of a favorite saved without text of its own: the
// conversations it holds, by their titles where they are known.
function savedConversationsText(favorite, titles) {
  const ids = conversationsOf(favorite);
  if (ids.length === 0) return "";
  const named = ids.map((id) => titles.get(id)).filter((t) => t);
  const head = ids.length === 1 ? "One saved conversation" :
      ids.length + " saved conversations";
  return named.length ? head + ": " + named.join("; ") + "." : head + ".";
}

function rowOf(favorite) {
  const id = text(favorite.favorite_id);
  const item = document.createElement("li");
  item.className = "fav-item";
  item.dataset.id = id;
  item.classList.toggle("current", id === state.current);
  const open = document.createElement("button");
  open.type = "button";
  open.className = "fav-open";
  const title = document.createElement("span");
  title.className = "fav-title";
  const words = wordsOf(favorite);
  title.textContent = words.title || "Untitled";
  const desc = document.createElement("span");
  desc.className = "fav-desc";
  desc.textContent = words.desc;
  const when = document.createElement("time");
  when.className = "fav-when";
  when.textContent = whenOf(favorite.timestamp);
  open.append(title, desc, when);
  open.addEventListener("click",
                        () => openDetail(id, title.textContent, favorite));
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "fav-remove";
  remove.textContent = "Remove";
  remove.setAttribute("aria-label", "Remove " + title.textContent);
  remove.addEventListener("click", () => removeFavorite(id));
  item.append(open, remove);
  return item;
}

function render() {
  const list = $("fav-list");
  const keep = list.scrollTop;
  list.replaceChildren(...state.rows.map(rowOf));
  list.scrollTop = keep;
  $("fav-empty").hidden = state.rows.length > 0 || state.loading;
  $("fav-more").hidden = state.ended || state.rows.length === 0;
  $("fav-more").disabled = state.loading;
  showStatus();
  const page = document.body.dataset;
  page.rows = String(state.rows.length);
  page.type = String(state.type);
  page.ended = String(state.ended);
}

// Takes a list the model handed out; anything else leaves the rows as they
// are.
function take(list) {
  if (!Array.isArray(list)) return false;
  state.rows = list.filter((f) => f && typeof f === "object" &&
                                  f.type === state.type);
  return true;
}

function counted(name) {
  const page = document.body.dataset;
  page[name] = String(Number(page[name] || 0) + 1);
}

async function load(reload) {
  if (state.loading) return;
  if (!reload && state.ended) return;
  const type = state.type;
  const before = state.rows.length;
  state.loading = true;
  document.body.dataset.loading = "true";
  render();
  status(reload ? "Refreshing…" : "Loading more…");
  const reply = await call(LIST, {type: type, force_reload: reload});
  state.loading = false;
  document.body.dataset.loading = "false";
  if (type !== state.type) return;  // another tab was chosen meanwhile
  const code = typeof reply.code === "number" ? reply.code : -1;
  if (!failed(reply) && code === 0) {
    take(reply.data);
    state.ended = state.rows.length - (reload ? 0 : before) < PAGE_SIZE;
    status("");
  } else {
    // The rows the model still holds stay on screen; the reason is shown.
    take(reply.data);
    status(text(reply.msg) || "Favorites could not be loaded (" + code + ").",
           true);
  }
  render();
  if (reload) $("fav-list").scrollTop = 0;
  counted("answers");
}

async function openDetail(id, title, favorite) {
  if (!id || state.detailAsked === id) return;
  state.current = id;
  state.detailAsked = id;
  render();
  $("fav-detail").hidden = false;
  $("fav-detail-title").textContent = title;
  showConversations(favorite, null);
  $("fav-detail-text").textContent = "Loading…";
  const named = conversationsOf(favorite).length ? conversationTitles() :
      Promise.resolve(new Map());
  const reply = await call(DETAIL, {favorite_id: id});
  const titles = await named;
  if (state.detailAsked !== id) return;  // a newer one was opened
  state.detailAsked = "";
  showConversations(favorite, titles);
  if (!failed(reply) && reply.data && typeof reply.data === "object") {
    $("fav-detail-title").textContent = text(reply.data.title) || title;
    const detail = text(reply.data.detail) || wordsOf(favorite).desc ||
        savedConversationsText(favorite, titles);
    $("fav-detail-text").textContent =
        detail || "No text was saved with this favorite.";
    $("fav-detail-text").classList.toggle("none", !detail);
  } else {
    $("fav-detail-text").textContent = "";
    status(text(reply.msg) || "This favorite could not be opened.", true);
  }
  counted("details");
}

async function removeFavorite(id) {
  if (!id) return;
  const reply = await call(REMOVE, [id]);
  if (!failed(reply)) {
    state.rows = state.rows.filter((f) => text(f.favorite_id) !== id);
    if (state.current === id) {
      state.current = "";
      $("fav-detail").hidden = true;
    }
    status("Removed from your favorites.");
  } else {
    status(text(reply.msg) || "The favorite could not be removed.", true);
  }
  render();
  counted("removals");
}

function choose(type) {
  if (type === state.type && state.rows.length) return;
  state.type = type;
  state.rows = [];
  state.ended = false;
  state.current = "";
  $("fav-detail").hidden = true;
  for (const tab of document.querySelectorAll(".fav-tabs [role=tab]")) {
    tab.setAttribute("aria-selected", String(Number(tab.dataset.type) === type));
  }
  render();
  load(true);
}

async function start() {
  await subscribe(MODEL, LIST_CHANGED, (payload) => {
    if (payload && take(payload.data)) render();
  }).catch(() => {});
  render();
  await load(true);
}

if (shell) {
  $("fav-list").addEventListener("scroll", () => {
    const list = $("fav-list");
    if (list.scrollTop + list.clientHeight >=
        list.scrollHeight - NEAR_END_PX) {
      load(false);
    }
  });
  $("fav-more").addEventListener("click", () => load(false));
  $("fav-reload").addEventListener("click", () => load(true));
  $("fav-detail-close").addEventListener("click", () => {
    state.current = "";
    $("fav-detail").hidden = true;
    render();
  });
  for (const tab of document.querySelectorAll(".fav-tabs [role=tab]")) {
    tab.addEventListener("click", () => choose(Number(tab.dataset.type)));
  }
  start().catch((e) => status("Favorites are not available: " +
                              ((e && e.message) || e), true));
} else {
  status("Favorites open inside the application.", true);
}
