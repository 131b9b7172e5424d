// The memory page: the memory switch, the facts the assistant remembers
// about the user (20 at a time, more as the list is scrolled to its end), a
// selection mode to delete several at once, and a search over them. While
// a search is shown, selecting works on the memories it found. Nothing is
// deleted before the user says so in the page's confirm dialog.
// Everything comes from the library's view models through the shell's
// commands; memory text is only ever set as text.
import {
  act as modelAct,
  createViewModel,
  observe,
  release,
  shell,
} from "./bridge.js";
import {
  MemoryConfigViewModel,
  MemoryEnums,
  MemoryListViewModel,
  MemorySearchViewModel,
  numberValue,
} from "./model-ids.js";

const $ = (id) => document.getElementById(id);

const TOAST = MemoryEnums.MemoryToastType;
const LOADING = MemoryEnums.MemoryLoadingType;
const LONG_PRESS_MS = 550;
const NEAR_END_PX = 48;
const TOAST_MS = 3200;

const models = {};
const view = {
  list: {memory_list: [], has_more: false, total_count: 0,
         is_select_all: false, selected_total_count: 0},
  loading: 0,
  editing: false,
  config: {enable: false, is_full: false, description: "", more_info_url: ""},
  infoUrl: "",
  switchBusy: false,
  results: [],
  searchLoading: false,
  searchHasMore: false,
  searchEmpty: false,
  searchError: false,
  searching: false,
  // Selecting among the search's results: the search's model keeps no
  // selection, so the page keeps the ids ticked.
  resultEditing: false,
  picked: new Set(),
};

function text(value) {
  return typeof value === "string" ? value : "";
}

function whenOf(stamp) {
  const seconds = Number(numberValue(stamp));
  if (!(seconds > 0)) return "";
  const date = new Date(seconds * 1000);
  return isNaN(date.getTime()) ? "" : date.toLocaleDateString(undefined,
      {year: "numeric", month: "short", day: "numeric"});
}

let toastTimer = 0;
function toast(message, isError) {
  const box = $("mem-toast");
  box.textContent = message;
  box.classList.toggle("error", !!isError);
  box.hidden = !message;
  document.body.dataset.toast = message;
  clearTimeout(toastTimer);
  if (message) toastTimer = setTimeout(() => { box.hidden = true; }, TOAST_MS);
}

function showToast(value) {
  if (!value || typeof value !== "object") return;
  const message = text(value.message);
  switch (value.type) {
    case TOAST.kNoSelection:
      return toast("Select the memories to delete first.");
    case TOAST.kDeleted:
      return toast("Deleted.");
    case TOAST.kNothingToEdit:
      return toast("There are no memories to select.");
    case TOAST.kFailed:
      return toast(message || "That did not work. Try again.", true);
    case TOAST.kNetworkFailed:
      return toast("The server could not be reached" +
                   (message ? ": " + message : ".") + " Try again.", true);
    default:
      return undefined;
  }
}

// A view model of `vm`, its states observed by name.
async function create(vm, observers) {
  const model = await createViewModel(vm);
  await Promise.all(Object.entries(observers).map(
      ([name, onState]) => observe(model, name, onState)));
  return model;
}

function act(model, name, params) {
  if (!model) return Promise.resolve();
  return modelAct(model, name, params)
      .catch((e) => toast("That did not work: " + e.message, true));
}

// --- the switch -----------------------------------------------------------

function renderSwitch() {
  const button = $("mem-switch");
  button.setAttribute("aria-checked", view.config.enable ? "true" : "false");
  button.setAttribute("aria-busy", view.switchBusy ? "true" : "false");
  button.disabled = view.switchBusy;
  const full = $("mem-full");
  full.hidden = !view.config.is_full;
  full.textContent = view.config.is_full ?
      (text(view.config.description) || "Your memory is full.") : "";
  const limit = $("mem-info-limit");
  limit.textContent = text(view.config.description);
  limit.hidden = !limit.textContent;
  $("mem-info-help").hidden = !/^https?:\/\//i.test(infoUrl());
  document.body.dataset.memoryOn = String(!!view.config.enable);
  document.body.dataset.switchBusy = String(view.switchBusy);
}

function infoUrl() {
  return text(view.config.more_info_url) || view.infoUrl;
}

function toggleInfo() {
  const button = $("mem-more-info");
  const open = button.getAttribute("aria-expanded") !== "true";
  button.setAttribute("aria-expanded", String(open));
  $("mem-info").hidden = !open;
  document.body.dataset.info = String(open);
}

function openHelpPage() {
  const url = infoUrl();
  if (!/^https?:\/\//i.test(url)) return;
  shell.invoke("plugin:opener|open_url", {url: url}).then(
      () => toast("The help page opened in your browser."),
      (e) => toast("The help page was not opened: " +
                   ((e && e.message) || e), true));
}

// --- asking before a delete -----------------------------------------------

// The open dialog's answer function, or null.
let confirming = null;

// Shows the confirm dialog; resolves true for Delete, false for Cancel or
// Escape. Focus starts on Cancel, so a stray Enter deletes nothing.
function confirmDelete(title, message) {
  if (confirming) confirming(false);
  const back = document.activeElement;
  $("mem-confirm-title").textContent = title;
  $("mem-confirm-text").textContent = message;
  $("mem-confirm").hidden = false;
  document.body.dataset.confirm = "open";
  return new Promise((resolve) => {
    confirming = (yes) => {
      confirming = null;
      $("mem-confirm").hidden = true;
      document.body.dataset.confirm = yes ? "confirmed" : "cancelled";
      const again = back && back.isConnected ? back : $("mem-list");
      if (again && again.focus) again.focus({preventScroll: true});
      resolve(yes);
    };
    $("mem-confirm-cancel").focus();
  });
}

function onConfirmKey(event) {
  if (!confirming) return;
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    confirming(false);
  } else if (event.key === "Tab") {
    // Focus stays on the dialog's two buttons while it is open.
    event.preventDefault();
    const cancel = $("mem-confirm-cancel");
    (document.activeElement === cancel ? $("mem-confirm-delete") : cancel)
        .focus();
  }
}

function quoted(memory) {
  const words = text(memory && memory.content);
  if (!words) return "This memory";
  return "\u201c" + (words.length > 120 ? words.slice(0, 117) + "\u2026" :
                      words) + "\u201d";
}

function plural(n) {
  return n === 1 ? "1 memory" : n + " memories";
}

// --- rows -----------------------------------------------------------------

let openMenu = null;
function closeMenu() {
  if (openMenu) openMenu.remove();
  openMenu = null;
}

function rowMenu(anchor, id, onDelete) {
  closeMenu();
  const menu = document.createElement("ul");
  menu.className = "mem-menu";
  menu.setAttribute("role", "menu");
  const item = document.createElement("li");
  const remove = document.createElement("button");
  remove.type = "button";
  remove.setAttribute("role", "menuitem");
  remove.textContent = "Delete";
  remove.className = "mem-menu-delete";
  remove.addEventListener("click", () => {
    closeMenu();
    onDelete(id);
  });
  item.append(remove);
  menu.append(item);
  const box = anchor.getBoundingClientRect();
  menu.style.top = (box.bottom + window.scrollY) + "px";
  menu.style.left = Math.max(8, box.right - 140 + window.scrollX) + "px";
  document.body.append(menu);
  openMenu = menu;
  remove.focus();
}

function rowOf(memory, options) {
  const id = text(memory.memory_id);
  const item = document.createElement("li");
  item.className = "mem-item";
  item.dataset.id = id;
  item.tabIndex = 0;
  const selected = options.editing && !!memory.is_selected;
  item.classList.toggle("selected", selected);
  if (options.editing) item.setAttribute("aria-selected", String(selected));
  const tick = document.createElement("input");
  tick.type = "checkbox";
  tick.className = "mem-tick";
  tick.tabIndex = -1;
  tick.checked = selected;
  tick.setAttribute("aria-label", "Select");
  const body = document.createElement("div");
  body.className = "mem-body";
  const content = document.createElement("span");
  content.className = "mem-text";
  content.textContent = text(memory.content);
  const when = document.createElement("time");
  when.className = "mem-when";
  when.textContent = whenOf(memory.timestamp);
  body.append(content, when);
  const more = document.createElement("button");
  more.type = "button";
  more.className = "mem-menu-button";
  more.textContent = "⋯";
  more.setAttribute("aria-label", "More actions");
  more.setAttribute("aria-haspopup", "menu");
  more.addEventListener("click", (event) => {
    event.stopPropagation();
    rowMenu(more, id, options.onDelete);
  });
  item.append(tick, body, more);
  if (options.onPress) {
    let timer = 0;
    let pressed = false;
    item.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || event.target === more) return;
      pressed = false;
      timer = setTimeout(() => {
        pressed = true;
        options.onPress(id);
      }, LONG_PRESS_MS);
    });
    const cancel = () => clearTimeout(timer);
    item.addEventListener("pointerup", cancel);
    item.addEventListener("pointerleave", cancel);
    item.addEventListener("click", () => {
      if (pressed) { pressed = false; return; }
      if (editingNow()) options.onTick(id);
    });
    item.addEventListener("keydown", (event) => {
      if (event.key === " " && editingNow()) {
        event.preventDefault();
        options.onTick(id);
      }
    });
  }
  return item;
}

function replaceRows(list, rows, make) {
  const keep = list.scrollTop;
  const focused = document.activeElement && document.activeElement.dataset ?
      document.activeElement.dataset.id : undefined;
  list.replaceChildren(...rows.map(make));
  list.scrollTop = keep;
  if (focused) {
    const again = [...list.children].find((li) => li.dataset.id === focused);
    if (again) again.focus({preventScroll: true});
  }
}

// --- the list -------------------------------------------------------------

async function singleDelete(id) {
  const memory = (Array.isArray(view.list.memory_list) ?
      view.list.memory_list : []).find((m) => m && m.memory_id === id);
  if (!await confirmDelete("Delete this memory?",
                           quoted(memory) + " will be forgotten. This " +
                           "cannot be undone.")) {
    return;
  }
  act(models.list, "SingleDelete", {memory_id: id});
}

// Whether the rows shown are being selected: the search's results while a
// search is shown, else the list.
function editingNow() {
  return view.searching ? view.resultEditing : view.editing;
}

// The ticked search results that are still shown.
function shownPicked() {
  return view.results.map((m) => text(m.memory_id))
      .filter((id) => view.picked.has(id));
}

// The selection bar for what is shown.
function renderBar() {
  let count = 0;
  let all = false;
  if (view.searching) {
    count = shownPicked().length;
    all = view.results.length > 0 && count === view.results.length;
  } else {
    count = Number(numberValue(view.list.selected_total_count)) || 0;
    all = !!view.list.is_select_all;
  }
  const editing = editingNow();
  $("mem-edit-bar").hidden = !editing;
  $("mem-select").hidden = editing;
  $("mem-selected-count").textContent = count + " selected";
  $("mem-select-all").textContent = all ? "Select none" : "Select all";
  $("mem-delete").disabled = count === 0 ||
                             view.loading === LOADING.kDeleting;
  const page = document.body.dataset;
  page.editing = String(editing);
  page.selected = String(count);
}

function enterSelecting() {
  if (!view.searching) {
    act(models.list, "EnterEditingModel", {selected_memory_id: "",
                                           enable: true});
    return;
  }
  if (view.results.length === 0) {
    toast("There are no memories to select.");
    return;
  }
  view.resultEditing = true;
  view.picked.clear();
  renderSearch();
}

function leaveSelecting() {
  if (view.resultEditing) {
    view.resultEditing = false;
    view.picked.clear();
    renderSearch();
  }
  if (view.editing) {
    act(models.list, "EnterEditingModel", {selected_memory_id: "",
                                           enable: false});
  }
}

function selectAllShown() {
  if (!view.searching) {
    act(models.list, "AllSelect", {});
    return;
  }
  const ids = view.results.map((m) => text(m.memory_id));
  if (shownPicked().length === ids.length) view.picked.clear();
  else view.picked = new Set(ids);
  renderSearch();
}

async function deleteSelected() {
  if (view.searching) {
    const ids = shownPicked();
    if (ids.length === 0) return;
    const memory = view.results.find((m) => text(m.memory_id) === ids[0]);
    if (!await confirmDelete(
            ids.length === 1 ? "Delete this memory?" :
                "Delete " + ids.length + " memories?",
            (ids.length === 1 ? quoted(memory) :
                 "The " + plural(ids.length) + " you selected") +
                " will be forgotten. This cannot be undone.")) {
      return;
    }
    view.resultEditing = false;
    view.picked.clear();
    renderSearch();
    // The search's model deletes one memory at a time.
    await Promise.all(ids.map(
        (id) => act(models.search, "DeleteMemory", {id: id})));
    return;
  }
  const count = Number(numberValue(view.list.selected_total_count)) || 0;
  if (count === 0) {
    act(models.list, "Delete", {});  // the model says to select first
    return;
  }
  if (!await confirmDelete(
          count === 1 ? "Delete 1 memory?" : "Delete " + count + " memories?",
          (view.list.is_select_all ? "All your memories" :
               "The " + plural(count) + " you selected") +
              " will be forgotten. This cannot be undone.")) {
    return;
  }
  act(models.list, "Delete", {});
}

async function resultDelete(id) {
  const memory = view.results.find((m) => text(m.memory_id) === id);
  if (!await confirmDelete("Delete this memory?",
                           quoted(memory) + " will be forgotten. This " +
                           "cannot be undone.")) {
    return;
  }
  act(models.search, "DeleteMemory", {id: id});
}

function renderList() {
  const rows = Array.isArray(view.list.memory_list) ?
      view.list.memory_list.filter((m) => m && typeof m === "object") : [];
  const list = $("mem-list");
  list.classList.toggle("editing", view.editing);
  replaceRows(list, rows, (m) => rowOf(m, {
    editing: view.editing,
    onDelete: singleDelete,
    onPress: (id) => {
      if (!view.editing) {
        act(models.list, "EnterEditingModel",
            {selected_memory_id: id, enable: true});
      }
    },
    onTick: (id) => act(models.list, "SingleSelect", {memory_id: id}),
  }));
  const total = Number(numberValue(view.list.total_count)) || 0;
  $("mem-list-heading").textContent = total === 1 ? "1 memory" :
      total + " memories";
  $("mem-loading").hidden = !(view.loading === LOADING.kFirstPage ||
                              view.loading === LOADING.kNextPage);
  renderBar();
  const page = document.body.dataset;
  page.rows = String(rows.length);
  page.total = String(total);
  page.hasMore = String(!!view.list.has_more);
  page.loading = String(view.loading);
}

function nearEnd(list) {
  return list.scrollHeight - list.scrollTop - list.clientHeight < NEAR_END_PX;
}

function maybeLoadMore() {
  const list = $("mem-list");
  if (view.list.has_more && view.loading === LOADING.kNone && nearEnd(list)) {
    act(models.list, "LoadMore", {});
  }
}

// --- search ---------------------------------------------------------------

function renderSearch() {
  $("mem-search-view").hidden = !view.searching;
  $("mem-list-view").hidden = view.searching;
  const results = $("mem-results");
  results.classList.toggle("editing", view.resultEditing);
  results.setAttribute("aria-multiselectable", String(view.resultEditing));
  replaceRows(results, view.results, (m) => rowOf(
      Object.assign({}, m, {is_selected: view.picked.has(text(m.memory_id))}),
      {
        editing: view.resultEditing,
        onDelete: resultDelete,
        onPress: (id) => {
          if (view.resultEditing) return;
          view.resultEditing = true;
          view.picked = new Set([id]);
          renderSearch();
        },
        onTick: (id) => {
          if (view.picked.has(id)) view.picked.delete(id);
          else view.picked.add(id);
          renderSearch();
        },
      }));
  $("mem-search-loading").hidden = !view.searchLoading;
  $("mem-search-empty").hidden = !view.searchEmpty || view.searchLoading ||
                                 view.results.length > 0;
  $("mem-search-error").hidden = !view.searchError;
  $("mem-search-more").hidden = !view.searchHasMore || view.searchLoading;
  renderBar();
  document.body.dataset.results = String(view.results.length);
  document.body.dataset.searching = String(view.searching);
}

function onSearchInput() {
  const keyword = $("mem-search").value.trim();
  // Other words find other memories: what was ticked among the old ones
  // is let go.
  view.resultEditing = false;
  view.picked.clear();
  if (!keyword) {
    view.searching = false;
    act(models.search, "CancelSearch", {});
    renderSearch();
    return;
  }
  if (view.editing) {
    act(models.list, "EnterEditingModel", {selected_memory_id: "",
                                           enable: false});
  }
  view.searching = true;
  renderSearch();
  // The view model waits for the keys to pause before it searches.
  act(models.search, "Search", {keyword: keyword});
}

// --- start ----------------------------------------------------------------

async function start() {
  models.config = await create(MemoryConfigViewModel, {
    config_result: (value) => {
      if (value && typeof value === "object") view.config = value;
      renderSwitch();
    },
    is_loading: (value) => {
      view.switchBusy = value === true;
      renderSwitch();
    },
  });
  models.list = await create(MemoryListViewModel, {
    memory_list: (value) => {
      if (value && typeof value === "object") view.list = value;
      renderList();
      // A first page shorter than the window asks for the next at once.
      requestAnimationFrame(maybeLoadMore);
    },
    memory_loading: (value) => {
      view.loading = value && typeof value === "object" ? value.type : 0;
      renderList();
    },
    toast: showToast,
    memory_info_url: (value) => {
      view.infoUrl = text(value);
      renderSwitch();
    },
    is_editing_mode: (value) => {
      view.editing = value === true;
      renderList();
    },
    empty_view_visible: (value) => {
      $("mem-empty").hidden = value !== true;
    },
  });
  models.search = await create(MemorySearchViewModel, {
    search_result: (value) => {
      const rows = value && Array.isArray(value.result_list) ?
          value.result_list : [];
      view.results = rows.filter((m) => m && typeof m === "object");
      renderSearch();
    },
    is_loading_data: (value) => {
      view.searchLoading = value === true;
      renderSearch();
    },
    has_more_data: (value) => {
      view.searchHasMore = value === true;
      renderSearch();
    },
    empty_view_visible: (value) => {
      view.searchEmpty = value === true;
      renderSearch();
    },
    error_view_visible: (value) => {
      view.searchError = value === true;
      renderSearch();
    },
    toast: showToast,
  });
  document.body.dataset.ready = "true";
}

$("mem-switch").addEventListener("click",
                                 () => act(models.config, "OpenSwitch", {}));
$("mem-more-info").addEventListener("click", toggleInfo);
$("mem-info-open").addEventListener("click", openHelpPage);
$("mem-select").addEventListener("click", enterSelecting);
$("mem-done").addEventListener("click", leaveSelecting);
$("mem-select-all").addEventListener("click", selectAllShown);
$("mem-delete").addEventListener("click", () => { deleteSelected(); });
$("mem-confirm-cancel").addEventListener("click", () => {
  if (confirming) confirming(false);
});
$("mem-confirm-delete").addEventListener("click", () => {
  if (confirming) confirming(true);
});
$("mem-confirm").addEventListener("click", (event) => {
  // A click beside the dialog cancels it.
  if (event.target === $("mem-confirm") && confirming) confirming(false);
});
$("mem-list").addEventListener("scroll", maybeLoadMore);
$("mem-search").addEventListener("input", onSearchInput);
$("mem-search-more").addEventListener("click",
                                      () => act(models.search, "LoadMore", {}));
$("mem-search-retry").addEventListener("click",
                                       () => act(models.search, "Refresh", {}));
document.addEventListener("keydown", (event) => {
  if (confirming) return onConfirmKey(event);
  if (event.key === "Escape") {
    if (openMenu) return closeMenu();
    if (editingNow()) leaveSelecting();
    return undefined;
  }
  const inField = event.target && event.target.tagName === "INPUT";
  if (editingNow() && !inField && (event.ctrlKey || event.metaKey) &&
      event.key.toLowerCase() === "a") {
    event.preventDefault();
    selectAllShown();
  }
  return undefined;
});
document.addEventListener("mousedown", (event) => {
  if (openMenu && !openMenu.contains(event.target)) closeMenu();
});
window.addEventListener("beforeunload", () => {
  for (const model of Object.values(models)) {
    release(model);
  }
});

start().catch((e) => toast("The memory page could not start: " +
                           ((e && e.message) || e), true));
