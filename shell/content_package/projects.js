// The projects page: the signed-in user's projects ("kProject"), one of
// them open with its prompt, recommended templates and conversations.
// Projects are created, renamed, pinned and deleted here; a project's
// conversations can be searched. Server text is only ever set as text.
import {asyncCall, failed, shell, subscribe} from "./bridge.js";
import {ProjectBizModel} from "./model-ids.js";
import {formatWhen} from "./times.js";

const $ = (id) => document.getElementById(id);

// "kProject" methods and events.
const MODEL = ProjectBizModel.name;
const LIST_PAGE = ProjectBizModel.async.GetProjectListInPage;
const CREATE = ProjectBizModel.async.CreateProject;
const DELETE = ProjectBizModel.async.DeleteProject;
const RENAME = ProjectBizModel.async.ModifyProject;
const SET_PROMPT = ProjectBizModel.async.SetProjectPrompt;
const LIST_WITH_CACHE = ProjectBizModel.async.GetProjectListWithCache;
const SEARCH = ProjectBizModel.async.SearchProjectConversations;
const INFO_WITH_PROMPT =
    ProjectBizModel.async.GetProjectInfoWithPromptAndTemplate;
const CONVERSATIONS = ProjectBizModel.async.GetConversationListWithCache;
const PIN = ProjectBizModel.async.ProjectPinOrUnpin;
const LIST_CHANGED = ProjectBizModel.event.ProjectListChanged;
const CONVERSATIONS_CHANGED =
    ProjectBizModel.event.ProjectConversationListChanged;
const PAGE_SIZE = 20;
const PIN_ON = 1;
const PIN_OFF = 2;

const TAGS = {thisWeek: "This week", thisMonth: "This month",
              earlier: "Earlier"};

const state = {
  projects: [],
  open: "",        // the open project's id
  prompt: null,    // its prompt as last read
  busy: false,
};

function messageOf(e) {
  return (e && e.message) || String(e);
}

function say(id, text, isError) {
  const line = $(id);
  line.textContent = text;
  line.classList.toggle("error", !!isError);
}

function text(value) {
  return typeof value === "string" ? value : "";
}

function asNumber(value) {
  return typeof value === "number" && isFinite(value) ? value : 0;
}

// When a conversation was last answered: the library's recency words, or
// its time written as the chat's list writes it (the session's clock).
function whenOf(record, at) {
  const tag = text(record.last_replied_tag);
  return TAGS[tag] || formatWhen(record[at]) || tag;
}

// One call of the model; resolves with its answer {success, code, msg,
// data}, or rejects with what went wrong.
async function call(method, params) {
  const answer = await asyncCall(MODEL, method, params);
  if (!answer || typeof answer !== "object") throw new Error("no answer");
  return answer;
}

// The answer's failure as a person reads it: the server's message when it
// gave one.
function failureOf(answer, what) {
  const msg = text(answer.msg);
  return msg ? msg : what + " (" + asNumber(answer.code) + ").";
}

function opened() {
  return state.projects.find((p) => p.project_id === state.open) || null;
}

function projectRow(project) {
  const item = document.createElement("li");
  item.className = "project-item";
  item.dataset.id = project.project_id;
  const button = document.createElement("button");
  button.type = "button";
  button.setAttribute("aria-current", String(project.project_id === state.open));
  const label = document.createElement("span");
  label.className = "project-label";
  label.textContent = text(project.name) || "Untitled project";
  button.append(label);
  if (asNumber(project.top_time) > 0) {
    const mark = document.createElement("span");
    mark.className = "pin-mark";
    mark.textContent = "Pinned";
    button.append(mark);
    item.classList.add("pinned");
  }
  button.addEventListener("click", () => openProject(project.project_id));
  item.append(button);
  return item;
}

function renderList() {
  $("project-list").replaceChildren(...state.projects.map(projectRow));
  $("projects-empty").hidden = state.projects.length > 0;
  document.body.dataset.projects = String(state.projects.length);
  const project = opened();
  if (state.open && !project) closeProject();
  else if (project) showHeader(project);
}

// Takes a list the model handed out; anything else leaves the list as it is.
function takeList(list) {
  if (!Array.isArray(list)) return false;
  state.projects = list.filter((p) => p && typeof p === "object" &&
                                      typeof p.project_id === "string" &&
                                      p.project_id);
  renderList();
  return true;
}

async function loadList() {
  say("projects-status", "Loading projects…");
  try {
    const answer = await call(LIST_WITH_CACHE, {});
    // A failed refresh keeps the projects shown and says why.
    takeList(answer.data);
    if (!failed(answer)) say("projects-status", "");
    else say("projects-status", failureOf(answer,
                                          "Projects could not be loaded"),
             true);
  } catch (e) {
    say("projects-status", "Projects could not be loaded: " + messageOf(e),
        true);
  }
  document.body.dataset.listAnswers =
      String(asNumber(Number(document.body.dataset.listAnswers || 0)) + 1);
}

function resetDelete() {
  $("delete").dataset.asking = "false";
  $("delete").textContent = "Delete";
}

// Asks the server for the list again; a failure keeps the list shown.
async function refresh() {
  say("projects-status", "Refreshing…");
  try {
    const answer = await call(LIST_PAGE, {offset: 0, page_size: 40});
    if (!failed(answer)) {
      takeList(answer.data);
      say("projects-status", "");
    } else {
      say("projects-status", failureOf(answer,
                                       "Projects could not be refreshed"),
          true);
    }
  } catch (e) {
    say("projects-status", "Projects could not be refreshed: " +
        messageOf(e), true);
  }
  document.body.dataset.listAnswers =
      String(Number(document.body.dataset.listAnswers || 0) + 1);
}

function showHeader(project) {
  $("project-name").textContent = text(project.name) || "Untitled project";
  const pinned = asNumber(project.top_time) > 0;
  $("pin").textContent = pinned ? "Unpin" : "Pin";
  $("pin").dataset.pinned = String(pinned);
}

function closeProject() {
  state.open = "";
  state.prompt = null;
  $("project-open").hidden = true;
  $("project-none").hidden = false;
  document.body.dataset.open = "";
}

// A conversation's title opens it in the chat; an id the chat would refuse
// leaves the title as text.
const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
function titleOf(id) {
  if (!SAFE_ID.test(id)) {
    const plain = document.createElement("span");
    plain.className = "conv-title";
    return plain;
  }
  const link = document.createElement("a");
  link.className = "conv-title conv-open";
  link.href = "chat.html?conversation=" + encodeURIComponent(id);
  return link;
}

function conversationRow(conversation) {
  const item = document.createElement("li");
  item.className = "conv-item";
  item.dataset.id = text(conversation.id);
  const title = titleOf(text(conversation.id));
  title.textContent = text(conversation.title) || "Untitled conversation";
  const meta = document.createElement("span");
  meta.className = "conv-meta";
  meta.textContent = whenOf(conversation, "last_replied_at");
  const desc = document.createElement("span");
  desc.className = "conv-desc";
  desc.textContent = text(conversation.description) ||
      text(conversation.last_reply_content);
  item.append(title, meta, desc);
  return item;
}

// The hit's segments, the matching ones marked.
function segmentsOf(segments, fallback) {
  const out = document.createDocumentFragment();
  const list = Array.isArray(segments) ? segments : [];
  if (list.length === 0) out.append(document.createTextNode(fallback));
  for (const segment of list) {
    if (!segment || typeof segment !== "object") continue;
    const piece = segment.hit ? document.createElement("mark") :
        document.createElement("span");
    piece.textContent = text(segment.text);
    out.append(piece);
  }
  return out;
}

function hitRow(hit) {
  const item = document.createElement("li");
  item.className = "conv-item hit";
  item.dataset.id = text(hit.cid);
  const title = titleOf(text(hit.cid));
  title.append(segmentsOf(hit.title_abstract, text(hit.title)));
  const meta = document.createElement("span");
  meta.className = "conv-meta";
  meta.textContent = whenOf(hit, "last_replied_at");
  const desc = document.createElement("span");
  desc.className = "conv-desc";
  desc.append(segmentsOf(hit.desc_abstract, text(hit.description)));
  item.append(title, meta, desc);
  return item;
}

function takeConversations(data) {
  if (!data || typeof data !== "object" || !Array.isArray(data.list)) return;
  if (text(data.project_id) && data.project_id !== state.open) return;
  const list = data.list.filter((c) => c && typeof c === "object");
  $("conv-list").replaceChildren(...list.map(conversationRow));
  $("start-new").hidden = !(data.show_start_new_conv === true ||
                            list.length === 0);
  document.body.dataset.conversations = String(list.length);
}

function showPrompt(prompt, templates) {
  state.prompt = prompt && typeof prompt === "object" ? prompt : null;
  const content = state.prompt ? text(state.prompt.content) : "";
  $("prompt-current").textContent = content ||
      "No prompt yet: the assistant answers as it does in the chat.";
  $("prompt-text").value = content;
  const shown = Array.isArray(templates) ? templates : [];
  $("template-list").replaceChildren(...shown.filter(
      (t) => t && typeof t === "object").map((t) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "secondary";
    button.textContent = text(t.title);
    const intro = document.createElement("span");
    intro.className = "intro";
    intro.textContent = text(t.introduction);
    button.append(intro);
    button.addEventListener("click", () => {
      $("prompt-text").value = text(t.content);
      $("prompt-text").dataset.title = text(t.title);
      $("prompt-text").dataset.template = text(t.template_id);
      $("prompt-text").focus();
    });
    item.append(button);
    return item;
  }));
  $("templates").hidden = shown.length === 0;
}

async function loadDetails(id) {
  try {
    const answer = await call(INFO_WITH_PROMPT, {project_id: id});
    if (id !== state.open) return;
    const data = answer.data && typeof answer.data === "object" ?
        answer.data : {};
    if (failed(answer)) {
      say("project-status", failureOf(answer,
                                      "The project could not be read"), true);
    }
    showPrompt(data.prompt, data.template);
  } catch (e) {
    say("project-status", "The project could not be read: " + messageOf(e),
        true);
  }
  document.body.dataset.details = id;
}

async function loadConversations(id) {
  try {
    const answer = await call(CONVERSATIONS, {project_id: id, direction: true,
                                             page_size: PAGE_SIZE});
    if (id !== state.open) return;
    takeConversations(Object.assign({project_id: id}, answer.data || {}));
  } catch (e) {
    say("project-status", "Conversations could not be loaded: " +
        messageOf(e), true);
  }
}

async function openProject(id) {
  const project = state.projects.find((p) => p.project_id === id);
  if (!project) return;
  state.open = id;
  document.body.dataset.open = id;
  $("open-knowledge").href = "project-knowledge.html?project=" +
      encodeURIComponent(id) + "&name=" + encodeURIComponent(text(project.name));
  $("project-none").hidden = true;
  $("project-open").hidden = false;
  $("rename-form").hidden = true;
  resetDelete();
  $("search-results").hidden = true;
  $("search-text").value = "";
  $("conv-list").replaceChildren();
  say("project-status", "");
  showPrompt(null, []);
  renderList();
  // The guidance and partner parts (project-partner.js) follow the open one.
  document.dispatchEvent(new CustomEvent("project-opened", {detail: id}));
  await Promise.all([loadDetails(id), loadConversations(id)]);
}

// Runs one change of the open project, one at a time, and reports it.
async function change(what, method, params, done) {
  if (state.busy) return;
  state.busy = true;
  say("project-status", what + "…");
  try {
    const answer = await call(method, params);
    if (!failed(answer)) {
      say("project-status", "");
      if (done) await done(answer);
    } else {
      say("project-status", failureOf(answer, what + " failed"), true);
    }
  } catch (e) {
    say("project-status", what + " failed: " + messageOf(e), true);
  } finally {
    state.busy = false;
    document.body.dataset.changes =
        String(Number(document.body.dataset.changes || 0) + 1);
  }
}

async function create(event) {
  event.preventDefault();
  const name = $("create-name").value.trim();
  if (!name || state.busy) return;
  state.busy = true;
  say("projects-status", "Creating…");
  try {
    const answer = await call(CREATE, {name: name});
    if (!failed(answer)) {
      $("create-name").value = "";
      say("projects-status", "");
      await loadList();
      const id = answer.data && text(answer.data.project_id);
      if (id) await openProject(id);
    } else {
      say("projects-status", failureOf(answer, "The project was not created"),
          true);
    }
  } catch (e) {
    say("projects-status", "The project was not created: " + messageOf(e),
        true);
  } finally {
    state.busy = false;
    document.body.dataset.changes =
        String(Number(document.body.dataset.changes || 0) + 1);
  }
}

function rename(event) {
  event.preventDefault();
  const name = $("rename-name").value.trim();
  const id = state.open;
  if (!name || !id) return;
  change("Renaming", RENAME, {project_id: id, name: name}, async () => {
    $("rename-form").hidden = true;
    await loadList();
  });
}

function pin() {
  const project = opened();
  if (!project) return;
  const pinned = asNumber(project.top_time) > 0;
  change(pinned ? "Unpinning" : "Pinning", PIN,
         {project_id: project.project_id, top_operate: pinned ? PIN_OFF : PIN_ON},
         // The list comes back in its new order with the list event; the
         // cache answers at once as well.
         () => loadList());
}

// The first click asks, the second within a few seconds deletes.
function remove() {
  const project = opened();
  if (!project) return;
  const button = $("delete");
  if (button.dataset.asking !== "true") {
    button.dataset.asking = "true";
    button.textContent = "Delete? Click again";
    setTimeout(() => resetDelete(), 5000);
    return;
  }
  resetDelete();
  change("Deleting", DELETE, {project_id: project.project_id}, async () => {
    closeProject();
    await loadList();
  });
}

function savePrompt(event) {
  event.preventDefault();
  const id = state.open;
  if (!id) return;
  const box = $("prompt-text");
  change("Saving the prompt", SET_PROMPT, {
    project_id: id, prompt: box.value, prompt_title: box.dataset.title || "",
    template_id: box.dataset.template || "",
  }, async () => {
    await loadDetails(id);
    // Saved quietly, the prompt would look as if nothing happened.
    if (id === state.open) say("project-status", "The project prompt is saved.");
  });
}

async function search(event) {
  event.preventDefault();
  const id = state.open;
  const keyword = $("search-text").value.trim();
  if (!id || !keyword) return;
  say("project-status", "Searching…");
  try {
    const answer = await call(SEARCH, {project_id: id, keyword: keyword,
                                       page_index: 1, page_size: PAGE_SIZE});
    if (id !== state.open) return;
    if (failed(answer)) {
      say("project-status", failureOf(answer, "The search failed"), true);
      return;
    }
    const hits = answer.data && Array.isArray(answer.data.list) ?
        answer.data.list.filter((h) => h && typeof h === "object") : [];
    $("hit-list").replaceChildren(...hits.map(hitRow));
    $("search-results").hidden = false;
    say("project-status", hits.length ? "" : "Nothing in this project matches.");
    document.body.dataset.hits = String(hits.length);
  } catch (e) {
    say("project-status", "The search failed: " + messageOf(e), true);
  }
}

async function waitForLibrary() {
  const started = Date.now();
  for (;;) {
    const info = await shell.invoke("get_app_info", {});
    if (info && info.library_running) return;
    if (Date.now() - started > 30000) {
      throw new Error("the assistant did not start; restart the application");
    }
    say("projects-status", "The assistant is starting.");
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

async function start() {
  await waitForLibrary();
  // The page is reached from the chat's history pane: the library is
  // signed in already, and signing in again would sign the user out first.
  const user = await shell.invoke("load_user_info", {});
  if (!user || typeof user !== "object") {
    say("projects-status", "Sign in from the chat to see your projects.",
        true);
    return;
  }
  await subscribe(MODEL, LIST_CHANGED, (payload) => {
    if (payload && takeList(payload.data)) {
      document.body.dataset.listEvents =
          String(Number(document.body.dataset.listEvents || 0) + 1);
    }
  }).catch(() => {});
  await subscribe(MODEL, CONVERSATIONS_CHANGED, (payload) => {
    if (payload) takeConversations(payload.data);
  }).catch(() => {});
  await loadList();
  document.body.dataset.ready = "true";
}

if (shell) {
  document.addEventListener("open-project",
                            (e) => loadList().then(() => openProject(e.detail)));
  $("create-form").addEventListener("submit", create);
  $("refresh").addEventListener("click", refresh);
  $("rename").addEventListener("click", () => {
    const project = opened();
    if (!project) return;
    $("rename-name").value = text(project.name);
    $("rename-form").hidden = false;
    $("rename-name").focus();
  });
  $("rename-cancel").addEventListener("click", () => {
    $("rename-form").hidden = true;
  });
  $("rename-form").addEventListener("submit", rename);
  $("pin").addEventListener("click", pin);
  $("delete").addEventListener("click", remove);
  $("prompt-form").addEventListener("submit", savePrompt);
  $("search-form").addEventListener("submit", search);
  $("search-clear").addEventListener("click", () => {
    $("search-results").hidden = true;
    $("search-text").value = "";
  });
  start().catch((e) => say("projects-status", "Projects are not available: " +
                           messageOf(e), true));
}
