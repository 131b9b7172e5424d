// The history pane beside the chat: the signed-in user's conversations that
// belong to no project (the home drawer of the "kProject" model), pinned
// ones first, each with its title, last reply and recency. The list pages
// in as it is scrolled to its end, reloads its top on demand and follows
// the model's list events; a conversation clicked here opens in the chat.
// Server text is only ever set as text.
const shell = window.__WEBSHELL__;
const $ = (id) => document.getElementById(id);

// "kProject": method 26 pages the home drawer (direction true the next
// page, false a reload of the top); event 8 carries the list whenever the
// model's copy of it changes.
const PROJECT_MODEL = "kProject";
const HOME_DRAWER_LIST = 26;
const HOME_DRAWER_CHANGED = 8;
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
  item.append(button);
  return item;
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
  $("history").hidden = false;
  document.querySelector(".app").classList.add("with-history");
  const changed = shell.transformCallback((payload) => {
    if (payload && take(payload.data)) render();
  });
  await shell.invoke("biz_model_subscribe", {
    model: PROJECT_MODEL, event: HOME_DRAWER_CHANGED, token: SUBSCRIBER,
    callback: changed}).catch(() => {});
  await load(true);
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
