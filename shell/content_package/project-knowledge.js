// The knowledge page of one project ("kProjectKnowledge"): the files the
// assistant draws on in the project's conversations. Local files are picked
// in the shell's file dialog, queued, uploaded and bound by the model; the
// page follows each file's status through the model's events. Server text is
// only ever set as text.
import {
  asyncCall as modelAsync,
  call as modelCall,
  failed,
  shell,
  subscribe as follow,
} from "./bridge.js";
import {ProjectKnowledgeBizModel as KNOWLEDGE} from "./model-ids.js";

const $ = (id) => document.getElementById(id);

const MODEL = KNOWLEDGE.name;
// Synchronous methods.
const UPLOAD_ONE = KNOWLEDGE.sync.UploadProjectFile;
const UPLOAD_MANY = KNOWLEDGE.sync.UploadProjectFiles;
const CAPACITY = KNOWLEDGE.sync.GetRemainingCapacity;
const LEAVE = KNOWLEDGE.sync.LeaveKnowledgePage;
const ENTER = KNOWLEDGE.sync.EnterKnowledgePage;
// Asynchronous methods.
const LIST = KNOWLEDGE.async.GetFileList;
const DELETE = KNOWLEDGE.async.DeleteFile;
// Events.
const FILE_CHANGED = KNOWLEDGE.event.UploadTaskChanged;
const COUNTS_CHANGED = KNOWLEDGE.event.KnowledgeBaseInfoChanged;
const PARSE_STATE = KNOWLEDGE.event.LibraryParseStatusChanged;
const BIND_REFUSED = KNOWLEDGE.event.UploadTaskRemoved;
const PAGE_SIZE = 20;
const DELETE_LISTED = 3;

const STATUS = {
  1: "Waiting",
  2: "Uploading",
  3: "Upload failed",
  4: "Adding to project",
  5: "Parsing",
  6: "Parse failed",
  7: "Ready",
};
const EXTENSIONS = [
  "bmp", "jpg", "jpeg", "png", "webp", "gif", "bat", "c", "cc", "cpp", "h",
  "hpp", "cs", "css", "csv", "doc", "docx", "go", "ini", "java", "js", "json",
  "log", "lua", "md", "pdf", "php", "pl", "ppt", "pptx", "py", "rb", "sh",
  "sql", "swift", "tex", "toml", "txt", "vue", "xls", "xlsx", "yaml", "yml",
  "html", "xml"];

const params = new URLSearchParams(location.search);
const state = {
  project: params.get("project") || "",
  files: [],        // in list order; local ones first
  cursor: "",       // the last server resource id shown
  selected: new Set(),
  loading: false,
};

function text(value) {
  return typeof value === "string" ? value : "";
}

function asNumber(value) {
  return typeof value === "number" && isFinite(value) ? value : 0;
}

function messageOf(e) {
  return (e && e.message) || String(e);
}

function say(message, isError) {
  const line = $("knowledge-status");
  line.textContent = message;
  line.classList.toggle("error", !!isError);
}

function note(message) {
  shell.invoke("log", {level: 4, location: "project-knowledge",
                       message: message}).catch(() => {});
}

function syncCall(method, params) {
  return modelCall(MODEL, method, params);
}

// One asynchronous call; resolves with its reply {success, data, code, msg}.
async function asyncCall(method, params) {
  const reply = await modelAsync(MODEL, method, params);
  if (!reply || typeof reply !== "object") throw new Error("no answer");
  return reply;
}

function isLocal(id) {
  return /[\\/]/.test(id);
}

function nameOf(path) {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

function sizeText(bytes) {
  if (!bytes) return "—";
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return (unit ? value.toFixed(value < 10 ? 1 : 0) : String(value)) + " " +
      units[unit];
}

function dateText(seconds) {
  if (!seconds) return "";
  return new Date(seconds * 1000).toLocaleDateString(undefined,
      {year: "numeric", month: "short", day: "numeric"});
}

function fileOf(item) {
  return {
    id: text(item.resource_id),
    name: text(item.file_name),
    type: text(item.type),
    size: asNumber(item.size),
    created: asNumber(item.created_time),
    status: asNumber(item.status),
    percent: asNumber(item.percent),
    parse: asNumber(item.parse_progress),
    failure: text(item.failure),
  };
}

function statusCell(file) {
  const cell = document.createElement("span");
  cell.className = "file-status";
  cell.dataset.status = String(file.status);
  const label = document.createElement("span");
  let words = STATUS[file.status] || "Unknown";
  let progress = -1;
  if (file.status === 2) progress = file.percent;
  if (file.status === 5 && file.parse > 0) progress = file.parse;
  if (progress >= 0) words += " " + progress + "%";
  label.textContent = words;
  cell.append(label);
  if (file.status === 3 && file.failure) {
    // The uploader's own words, as text.
    const why = document.createElement("span");
    why.className = "file-failure";
    why.textContent = file.failure;
    cell.append(why);
  }
  if (progress >= 0) {
    const bar = document.createElement("progress");
    bar.max = 100;
    bar.value = progress;
    bar.setAttribute("aria-label", words);
    cell.append(bar);
  }
  return cell;
}

function render() {
  const body = $("file-list");
  const rows = state.files.map((file) => {
    const row = document.createElement("tr");
    row.dataset.id = file.id;
    row.dataset.status = String(file.status);

    const pick = document.createElement("td");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = state.selected.has(file.id);
    box.setAttribute("aria-label", "Select " + file.name);
    box.addEventListener("change", () => {
      if (box.checked) state.selected.add(file.id);
      else state.selected.delete(file.id);
      updateTools();
    });
    pick.append(box);

    const name = document.createElement("td");
    name.className = "file-name";
    const kind = document.createElement("span");
    kind.className = "file-kind";
    kind.textContent = file.type || "file";
    const title = document.createElement("span");
    title.className = "file-title";
    title.textContent = file.name;
    name.append(kind, title);

    const size = document.createElement("td");
    size.textContent = sizeText(file.size);
    const added = document.createElement("td");
    added.textContent = dateText(file.created);
    const status = document.createElement("td");
    status.append(statusCell(file));

    const actions = document.createElement("td");
    if (file.status === 3 && isLocal(file.id)) {
      const retry = document.createElement("button");
      retry.type = "button";
      retry.className = "secondary retry";
      retry.textContent = "Retry";
      retry.addEventListener("click", () => retryFile(file));
      actions.append(retry);
    }
    row.append(pick, name, size, added, status, actions);
    return row;
  });
  body.replaceChildren(...rows);
  $("file-table").hidden = state.files.length === 0;
  $("knowledge-empty").hidden = state.files.length !== 0 || state.loading;
  updateTools();
}

function updateTools() {
  for (const id of [...state.selected]) {
    if (!state.files.some((f) => f.id === id)) state.selected.delete(id);
  }
  $("delete-selected").disabled = state.selected.size === 0;
  $("select-all").checked = state.files.length > 0 &&
      state.selected.size === state.files.length;
}

function sayFailures() {
  const failed = state.files.filter((f) => f.status === 3).length;
  if (failed) {
    say(failed === 1 ? "1 file could not be uploaded. Retry it when uploads " +
                       "are available again."
                     : failed + " files could not be uploaded. Retry them " +
                       "when uploads are available again.", true);
  }
}

async function loadCapacity() {
  try {
    const left = await syncCall(CAPACITY, {project_id: state.project});
    $("capacity").textContent = sizeText(asNumber(left)) + " of space left";
  } catch (e) {
    note("capacity: " + messageOf(e));
  }
}

async function load(more) {
  if (state.loading) return;
  state.loading = true;
  // A change told while the list is asked for is newer than the list's
  // answer may be (an upload can fail between the two): it is applied again
  // to the rows the answer brings.
  const told = new Map();
  state.toldDuringLoad = told;
  if (!more) say("Loading files…");
  try {
    const reply = await asyncCall(LIST, {project_id: state.project,
                                         resource_id: more ? state.cursor : "",
                                         file_cnt: PAGE_SIZE});
    if (failed(reply)) {
      say("The files could not be loaded: " +
          (text(reply.msg) || "the server refused"), true);
      return;
    }
    const data = reply.data || {};
    const items = Array.isArray(data.file_list) ? data.file_list : [];
    const files = items.filter((i) => i && typeof i === "object").map(fileOf);
    for (const file of files) {
      const change = told.get(file.id);
      if (change) applyChange(file, change);
    }
    state.files = more ? state.files.concat(files) : files;
    const server = state.files.filter((f) => !isLocal(f.id));
    state.cursor = server.length ? server[server.length - 1].id : "";
    $("more").hidden = data.have_more !== true;
    say("");
    sayFailures();
  } catch (e) {
    say("The files could not be loaded: " + messageOf(e), true);
  } finally {
    state.loading = false;
    state.toldDuringLoad = null;
    render();
    document.body.dataset.loads =
        String(Number(document.body.dataset.loads || 0) + 1);
  }
}

async function pickFiles() {
  let picked;
  try {
    picked = await shell.invoke("plugin:dialog|open", {options: {
      title: "Add files to the knowledge base", multiple: true,
      filters: [{name: "Documents and pictures", extensions: EXTENSIONS}]}});
  } catch (e) {
    say("The file dialog could not be opened: " + messageOf(e), true);
    return;
  }
  const paths = (Array.isArray(picked) ? picked : [picked])
      .filter((p) => typeof p === "string" && p);
  if (!paths.length) return;
  // Queued at once; the model reports how each one goes from here.
  for (const path of paths) {
    if (!state.files.some((f) => f.id === path)) {
      state.files.unshift({id: path, name: nameOf(path),
                           type: (nameOf(path).split(".").pop() || ""),
                           size: 0, created: Math.floor(Date.now() / 1000),
                           status: 1, percent: 0, parse: 0});
    }
  }
  render();
  try {
    const answer = await syncCall(UPLOAD_MANY, paths.map((path) => ({
      project_id: state.project, source_file: path})));
    if (answer && failed(answer)) {
      say(answer.msg === "add_task_fail"
              ? "Some files could not be added: only readable documents and " +
                "pictures can be."
              : "The files could not be added.", true);
    } else {
      say(paths.length === 1 ? "1 file added." : paths.length +
          " files added.");
    }
  } catch (e) {
    say("The files could not be added: " + messageOf(e), true);
  }
  await load(false);
}

async function retryFile(file) {
  try {
    const answer = await syncCall(UPLOAD_ONE, {project_id: state.project,
                                               source_file: file.id,
                                               retry: true});
    if (answer && failed(answer)) {
      say("The file could not be queued again.", true);
      return;
    }
    say("Trying " + file.name + " again…");
  } catch (e) {
    say("The file could not be queued again: " + messageOf(e), true);
  }
}

async function deleteSelected() {
  const ids = [...state.selected];
  if (!ids.length) return;
  $("delete-selected").disabled = true;
  say(ids.length === 1 ? "Deleting 1 file…" : "Deleting " + ids.length +
      " files…");
  try {
    const reply = await asyncCall(DELETE, {delete_op: DELETE_LISTED,
                                           project_id: state.project,
                                           file_list: ids});
    if (failed(reply)) {
      say("The files could not be deleted.", true);
      return;
    }
    state.files = state.files.filter((f) => !ids.includes(f.id));
    state.selected.clear();
    say(ids.length === 1 ? "1 file deleted." : ids.length + " files deleted.");
    loadCapacity();
  } catch (e) {
    say("The files could not be deleted: " + messageOf(e), true);
  } finally {
    render();
    document.body.dataset.deletes =
        String(Number(document.body.dataset.deletes || 0) + 1);
  }
}

function applyChange(file, payload) {
  file.status = asNumber(payload.status);
  file.failure = file.status === 3 ? text(payload.failure) : "";
  if ("percent" in payload) file.percent = asNumber(payload.percent);
  if ("parse_progress" in payload) file.parse = asNumber(payload.parse_progress);
}

function takeFileChange(payload) {
  if (!payload || text(payload.project_id) !== state.project) return;
  const id = text(payload.resource_id);
  const status = asNumber(payload.status);
  if (state.toldDuringLoad) state.toldDuringLoad.set(id, payload);
  const file = state.files.find((f) => f.id === id);
  if (!file) {
    // A local file bound just now comes back under its server id.
    if (status === 5) load(false);
    return;
  }
  applyChange(file, payload);
  render();
  if (status === 3) sayFailures();
}

function takeRefusal(payload) {
  if (!payload || text(payload.project_id) !== state.project) return;
  const id = text(payload.resource_id);
  state.files = state.files.filter((f) => f.id !== id);
  render();
  say(nameOf(id) + " was not added: " +
      (text(payload.msg) || "the server refused it"), true);
}

async function subscribe(event, handle) {
  await follow(MODEL, event, (payload) => {
    if (payload) handle(payload.data);
  }).catch((e) => note("subscribe " + event + ": " + messageOf(e)));
}

async function start() {
  const name = params.get("name") || "";
  $("knowledge-project").textContent = name;
  document.title = (name ? name + " — " : "") + "Knowledge base — Tavelin";
  if (!state.project) {
    say("No project is open. Go back and pick one.", true);
    $("add-files").disabled = true;
    $("refresh").disabled = true;
    return;
  }
  await subscribe(FILE_CHANGED, takeFileChange);
  await subscribe(COUNTS_CHANGED, () => loadCapacity());
  await subscribe(PARSE_STATE, (payload) => {
    if (payload && text(payload.project_id) === state.project) {
      $("parse-state").hidden = payload.show_library_parse_status !== true;
    }
  });
  await subscribe(BIND_REFUSED, takeRefusal);
  syncCall(ENTER, {}).catch(() => {});
  await Promise.all([loadCapacity(), load(false)]);
  document.body.dataset.ready = "true";
}

if (shell) {
  $("add-files").addEventListener("click", pickFiles);
  $("delete-selected").addEventListener("click", deleteSelected);
  $("refresh").addEventListener("click", () => {
    loadCapacity();
    load(false);
  });
  $("more").addEventListener("click", () => load(true));
  $("select-all").addEventListener("change", () => {
    state.selected = $("select-all").checked
        ? new Set(state.files.map((f) => f.id)) : new Set();
    render();
  });
  window.addEventListener("pagehide", () => {
    syncCall(LEAVE, {}).catch(() => {});
  });
  start();
}
