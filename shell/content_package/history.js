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
// A conversation's operations: pin or unpin (10), copy (12) and move (20)
// into a project; the projects come from method 16.
const CONVERSATION_PIN = 10;
const CONVERSATION_COPY = 12;
const CONVERSATION_MOVE = 20;
const PROJECT_LIST = 16;
// Drops conversations from the model's copy of a list (operation type 1:
// the listed ids).
const REMOVE_FROM_CACHE = 25;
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

function modelCall(method, params) {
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
  const answer = await modelCall(method, params);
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
  const answer = await modelCall(PROJECT_LIST, {});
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
