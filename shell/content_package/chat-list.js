// The transcript of the conversation open in the chat: the library's chat
// list (type 4) of its rows, each question from a question item (type 5),
// each answer an answer item (chat-answer.js), the tips between them
// (chat-tips.js) and time dividers. A right-click, Shift+F10 or the menu key
// opens a question's (type 12) or an answer's (type 13) menu, and sharing
// selects pairs through the list's edit bar (type 14). Opening and closing a
// conversation go to the kChat type model. The transcript follows new text
// while its reader is at its end.
//
// setUpList(page) hands in what the list needs of the page:
//   showControls() the page's controls shown for what now runs;
//   askError(text) a line above the box ("" clears it);
//   status(text)   the page's status line ("" hides it);
//   signedIn()     whether someone is signed in;
//   run(prefix, promise) a request of an answer's tool bar, refused in the
//                  words `prefix` starts.
// The page reads openView() and isStreaming(), opens with
// openConversation(), empties with showNoConversation(), and tells the
// conversation list with tellList().
import {
  ChatAMenuViewModel,
  ChatEnums,
  ChatListEditViewModel,
  ChatListViewModel,
  ChatQMenuViewModel,
  ChatQTextItemViewModel,
  numberValue as numberOf,
} from "./model-ids.js";
import {invoke} from "./bridge.js";
import {
  SAFE_ID,
  act,
  chatAsync,
  create,
  keepFor,
  messageOf,
  release,
} from "./model-calls.js";
import {
  BUTTON,
  actionButton,
  copier,
  endThinking,
  markCut,
  offered,
  setUpAnswers,
  showAnswer,
} from "./chat-answer.js";
import {
  markNewestAnswer,
  setUpTips,
  showInterruptedTip,
  showSecurityNotice,
  showStatusToast,
  showToast,
} from "./chat-tips.js";
// Times are written as the conversation list writes them.
import {formatWhen} from "./history.js";

const $ = (id) => document.getElementById(id);

const ROW = ChatEnums.MessageMetadataType;

let page = null;

// The conversation on screen: its id, its chat list and what it shows.
let current = null;
let streaming = false;

export function openView() {
  return current;
}

export function isStreaming() {
  return streaming;
}

// Tells the conversation list (history.js) what the chat did.
export function tellList(name, detail) {
  window.dispatchEvent(new CustomEvent("tavelin:" + name, {detail: detail}));
}

// The transcript follows new text while its reader is at its end; one who
// scrolled up to read stays where they are.
// A scroll event may come after the text grew again, so only a scroll
// above where the page itself last scrolled to counts as the reader's.
let following = true;
let autoTop = 0;
function atEnd() {
  const s = $("scroller");
  return s.scrollHeight - s.scrollTop - s.clientHeight < 24;
}
export function follow() {
  if (!following) return;
  const s = $("scroller");
  s.scrollTop = s.scrollHeight;
  autoTop = s.scrollTop;
}
function onScroll() {
  const s = $("scroller");
  if (s.scrollTop + 2 < autoTop) following = atEnd();
  else if (atEnd()) following = true;
  autoTop = Math.min(autoTop, s.scrollTop);
}


// From now on the transcript follows its end, as after a question sent.
export function followEnd() {
  following = true;
}

function newTurn(kind, key) {
  const element = document.createElement("div");
  element.className = "turn " + kind;
  element.dataset.key = key;
  return element;
}

function addRow(view, row) {
  const key = row.type + ":" + row.id;
  if (row.type === ROW.kQText) {
    const element = newTurn("asked", key);
    // Named like the answers, so that a reader moving through the
    // transcript hears whose turn each is.
    element.setAttribute("aria-label", "Question");
    element.messageId = row.id;
    element.tabIndex = 0;
    const text = document.createElement("div");
    text.className = "text";
    element.appendChild(text);
    // Hidden until its text comes: a photo question, which begins with a
    // picture, has none and stays out of sight.
    element.hidden = true;
    bindQuestion(view, row.id, element, text, view.rows.size).catch(() => {
      element.hidden = false;
      text.textContent = "(the question could not be read)";
    });
    view.lastQuestion = element;
    return element;
  }
  if (row.type === ROW.kAnswer) {
    const element = newTurn("answer", key);
    showAnswer(view, row, element);
    return element;
  }
  if (row.type === ROW.kManualInterruptedTips ||
      row.type === ROW.kInterruptedTips) {
    const element = newTurn("notice", key);
    showInterruptedTip(view, row, element);
    const answer = view.rows.get(ROW.kAnswer + ":" + row.id) ||
                   Array.from(view.rows.values()).reverse().find(
                       (e) => e.classList.contains("answer"));
    if (answer) markCut(answer);
    return element;
  }
  if (row.type === ROW.kSecurityTips) {
    const element = newTurn("security", key);
    showSecurityNotice(view, row, element);
    return element;
  }
  if (row.type === ROW.kTime) {
    const element = newTurn("divider", key);
    element.setAttribute("role", "separator");
    // The divider's time is in seconds; milliseconds are taken as they are.
    let at = Number(numberOf(row.timestamp));
    if (Number.isFinite(at) && at > 0 && at < 1e11) at *= 1000;
    element.textContent = formatWhen(at, "full");
    return element;
  }
  return null;
}

// A row new to the list while a regenerate runs: once the new answer
// comes, right after the old one under the question it repeats, the rows
// between that question and it go from the screen.
function takeRepeat(view, row, listed) {
  const repeat = view.repeat;
  if (row.type !== ROW.kAnswer) return;
  // `listed` does not hold the new answer yet: its tail is the old rows.
  const from = listed.indexOf(repeat.question);
  if (from >= 0) {
    for (const old of listed.slice(from + 1)) view.superseded.add(old);
  }
  view.repeat = null;
}

// --- Questions, tool bars, menus and selections ----------------------------

// A question row shows the text its question item reads from the library.
async function bindQuestion(view, messageId, element, text, itemIndex) {
  const item = await create(ChatQTextItemViewModel, {
    q_text: (v) => {
      if (typeof v !== "string" || view !== current) return;
      text.textContent = v;
      element.hidden = !v;
      follow();
    },
    checkbox_state: (value, model) =>
      showCheckbox(element, value, model,
                   "Select this question"),
  });
  if (!keepFor(view, item)) return;
  await act(item, "Bind", {conversation_id: view.id, id: messageId,
                           item_index: itemIndex});
}

// The multi-select check box of a row, as its item view model says. It is
// a button in the check box role: the transcript holds no form controls.
function showCheckbox(element, state, model, label) {
  if (!state || typeof state !== "object") return;
  let box = element.checkbox;
  if (!box) {
    box = document.createElement("button");
    box.type = "button";
    box.className = "select";
    box.setAttribute("role", "checkbox");
    box.setAttribute("aria-label", label);
    // The tick is drawn, no text: the row's text stays its own.
    const mark = document.createElement("span");
    mark.className = "tick";
    box.appendChild(mark);
    box.addEventListener("click", () => {
      // The library decides: the box follows its state, not the click.
      const wanted = box.getAttribute("aria-checked") !== "true";
      act(model, "SetChecked", {checked: wanted}).catch(() => {});
    });
    element.prepend(box);
    element.checkbox = box;
  }
  box.hidden = state.show_checkbox !== true;
  box.setAttribute("aria-checked", String(state.checked === true));
  box.disabled = state.enable !== true;
  element.classList.toggle("selectable", state.show_checkbox === true);
}

// --- Context menus

let openMenu = null;

function closeMenu(returnFocus) {
  const menu = openMenu;
  if (!menu) return;
  openMenu = null;
  menu.element.remove();
  if (menu.model) {
    act(menu.model, "Unbind", {}).catch(() => {});
    release(menu.model);
  }
  if (returnFocus && menu.row.isConnected) menu.row.focus();
}

// The menu of a question or answer row, at the pointer or under the row.
async function showMenu(view, row, x, y) {
  closeMenu(false);
  const question = row.classList.contains("asked");
  const vm = question ? ChatQMenuViewModel : ChatAMenuViewModel;
  const element = document.createElement("div");
  element.className = "menu";
  element.setAttribute("role", "menu");
  element.setAttribute("aria-label",
                       question ? "Question actions" : "Answer actions");
  element.tabIndex = -1;
  document.body.appendChild(element);
  const place = () => {
    const width = element.offsetWidth;
    const height = element.offsetHeight;
    element.style.left = Math.max(4, Math.min(x, innerWidth - width - 4)) + "px";
    element.style.top = Math.max(4, Math.min(y, innerHeight - height - 4)) + "px";
  };
  place();
  const menu = {element: element, row: row, model: null};
  openMenu = menu;
  const marks = {};
  const copy = copier((text) => (row.announce ? row.announce(text) :
                                 showStatusToast(text)));
  const items = (list) => offered(list).map(({id, enable}) => {
        const item = actionButton(id, enable, () => {
          if (id === BUTTON.kCopy) copy.start();
          act(menu.model, "ButtonClick", {id: id})
              .catch(() => {})
              .finally(() => closeMenu(true));
        });
        item.setAttribute("role", id === BUTTON.kLike || id === BUTTON.kDislike ?
                                  "menuitemcheckbox" : "menuitem");
        if (item.hasAttribute("aria-pressed")) {
          item.removeAttribute("aria-pressed");
          item.setAttribute("aria-checked", "false");
        }
        return item;
      });
  const mark = (id, state) => {
    marks[id] = state;
    const b = element.querySelector('[data-button="' + id + '"]');
    if (b && state) b.setAttribute("aria-checked", String(state.is_selected === true));
  };
  const observers = {
    buttons: (value) => {
      const v = value || {};
      const list = [...(v.top_buttons || []), ...(v.buttons || [])];
      element.replaceChildren(...items(list));
      for (const [id, state] of Object.entries(marks)) mark(id, state);
      place();
      const first = element.querySelector("button:not(:disabled)");
      if (first && openMenu === menu) first.focus();
    },
    copy_text: (value) => copy.onText(value),
    toast: (value) => showToast(value),
  };
  if (!question) {
    observers.like_data = (value) => mark(BUTTON.kLike, value);
    observers.dislike_data = (value) => mark(BUTTON.kDislike, value);
  }
  const model = await create(vm, observers);
  if (openMenu !== menu) {
    release(model);
    return;
  }
  menu.model = model;
  await act(model, "Bind", {
    conversation_id: view.id, msg_id: row.messageId,
    content_index: row.contentIndex || 0, item_index: -1});
}

function rowOf(target) {
  const row = target && target.closest && target.closest(".turn");
  return row && (row.classList.contains("asked") ||
                 row.classList.contains("answer")) ? row : null;
}

function onMenuKey(event) {
  if (!openMenu) return;
  const items = Array.from(openMenu.element.querySelectorAll("button:not(:disabled)"));
  const at = items.indexOf(document.activeElement);
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closeMenu(true);
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    if (!items.length) return;
    const step = event.key === "ArrowDown" ? 1 : -1;
    items[(at + step + items.length) % items.length].focus();
  } else if (event.key === "Tab") {
    closeMenu(true);
  }
}

// --- Multi-select

function showSelection(view, data) {
  if (view !== current || !data || !data.edit_mode) return;
  const editing = data.edit_mode.is_editing === true;
  const count = Array.isArray(data.items) ? data.items.length : 0;
  view.editing = editing;
  $("edit-bar").hidden = !editing;
  $("ask").hidden = editing || !page.signedIn();
  $("selected-count").textContent =
      count === 1 ? "1 message selected" : count + " messages selected";
  if (editing && !$("edit-bar").contains(document.activeElement)) {
    $("done-selecting").focus({preventScroll: true});
  }
  // The answer whose Share started the selection keeps its tool bar in
  // sight: the selection's bar takes the box's place and each row gets
  // its tick box, which moves the transcript under the reader.
  const from = editing ? view.sharedFrom : null;
  view.sharedFrom = null;
  const bar = from && from.querySelector(".toolbar");
  if (bar) {
    requestAnimationFrame(() => {
      if (bar.isConnected) bar.scrollIntoView({block: "nearest"});
    });
  }
}

// Done: the ticked questions and answers, in the transcript's order, go to
// the clipboard as text to paste wherever they are shared (nothing here
// makes a link of them); the toast says what happened. Escape leaves the
// selection without.
function shareSelection() {
  const view = current;
  if (!view || !view.edit) return;
  const parts = [];
  for (const row of $("transcript").querySelectorAll(".turn")) {
    if (!row.checkbox || row.checkbox.getAttribute("aria-checked") !== "true") {
      continue;
    }
    const text = row.classList.contains("answer") ?
        (row.dataset.markdown || "") :
        row.querySelector(".text").textContent;
    if (text) parts.push(text);
  }
  leaveSelection();
  if (!parts.length) {
    showStatusToast("Nothing was shared: no message was selected.");
    return;
  }
  const count = parts.length === 1 ? "1 message" : parts.length + " messages";
  invoke("plugin:clipboard-manager|write_text",
         {text: parts.join("\n\n")}).then(
      () => showStatusToast("Copied " + count +
                            " to share: paste them where you share them."),
      (e) => showStatusToast("Nothing was shared: " + messageOf(e)));
}

export function leaveSelection() {
  const view = current;
  if (!view || !view.edit) return;
  act(view.edit, "ExitEdit", {}).catch((e) => {
    showStatusToast("The selection was not closed: " + messageOf(e));
  });
}

// Puts `wanted` into `container` in its order, moving only the rows out of
// place. A row that stays where it was never leaves the document: its
// style and layout are not redone, and a selection or the focus in it
// stays. A new question in a long conversation then costs its own rows, not
// the whole transcript again.
function placeRows(container, wanted) {
  const keep = new Set(wanted);
  for (const node of Array.from(container.childNodes)) {
    if (!keep.has(node)) node.remove();
  }
  let next = container.firstChild;
  for (const element of wanted) {
    if (element === next) {
      next = next.nextSibling;
    } else {
      container.insertBefore(element, next);
    }
  }
}

function onRows(view, value) {
  if (view !== current) return;
  const list = value || {};
  const listed = [];
  for (const row of list.metadata_list || []) {
    const key = row.type + ":" + row.id;
    let element = view.rows.get(key);
    if (!element) {
      const question = view.lastQuestion;
      element = addRow(view, row);
      if (!element) continue;
      view.rows.set(key, element);
      if (view.repeat) takeRepeat(view, row, listed);
    }
    listed.push(element);
  }
  const wanted = listed.filter((e) => !view.superseded.has(e));
  // The list is the whole transcript: rows it no longer holds go, the rest
  // keep their order.
  const still = new Set(listed);
  for (const [key, element] of view.rows) {
    if (still.has(element)) continue;
    // A continued answer leaves the list and comes back under its own id
    // with the rest of its text: its words so far are kept for it.
    if (element.classList.contains("answer") && element.dataset.markdown) {
      view.kept.set(element.messageId, element.dataset.markdown);
    }
    view.rows.delete(key);
    view.superseded.delete(element);
    if (element.dispose) element.dispose();
  }
  placeRows($("transcript"), wanted);
  if (wanted.length) view.loading = false;
  markNewestAnswer(view).catch(() => {});
  page.showControls();
  follow();
}

function closeView() {
  if (!current) return;
  const view = current;
  closeMenu(false);
  // A selection is not carried to another conversation.
  if (view.editing && view.edit) act(view.edit, "ExitEdit", {}).catch(() => {});
  $("edit-bar").hidden = true;
  $("ask").hidden = !page.signedIn();
  current = null;
  // Models still being made for it are let go as they come (keepFor).
  view.closed = true;
  if (view.edit) act(view.edit, "Deactive", {}).catch(() => {});
  act(view.list, "Deactive", {}).catch(() => {});
  for (const model of [view.list, ...view.models]) release(model);
}

// Until its first rows come, an older conversation shows that it loads; a
// conversation made for the question being sent (`fresh`) has none to wait
// for.
const LOADING_LIMIT_MS = 15000;

export async function openConversation(id, fresh) {
  if (!SAFE_ID.test(id)) return;
  if (current && current.id === id) return;
  closeView();
  page.askError("");
  page.status("");
  streaming = false;
  const view = {id: id, rows: new Map(), models: [], list: null,
                lastQuestion: null, loading: !fresh, repeat: null,
                superseded: new Set(), kept: new Map()};
  // A conversation that never shows a row stops saying it loads.
  if (view.loading) {
    setTimeout(() => {
      view.loading = false;
      if (view === current) page.showControls();
    }, LOADING_LIMIT_MS);
  }
  current = view;
  $("transcript").replaceChildren();
  following = true;
  tellList("conversation-shown", {id: id});
  page.showControls();
  try {
    const opened = await chatAsync("OpenConversation", {conversation_id: id});
    if (view !== current) return;
    view.list = await create(ChatListViewModel, {
      is_streaming: (value) => {
        if (view !== current) return;
        const was = streaming;
        streaming = value === true;
        // A stream that ended before any words (stopped, refused) leaves
        // nothing to wait for.
        if (was && !streaming) {
          endThinking(null);
          tellList("answer-finished", {id: view.id});
        }
        page.showControls();
      },
      metadata_list: (value) => onRows(view, value),
      toast: (value) => showToast(value),
    });
    if (view !== current) {
      release(view.list);
      return;
    }
    view.edit = await create(ChatListEditViewModel, {
      selected_data: (value) => showSelection(view, value),
    });
    if (!keepFor(view, view.edit)) return;
    await act(view.edit, "Active", {conversation_id: id});
    await act(view.list, "Active", {conversation_id: id,
                                    need_hold_interrupted_tips: true});
    view.needsFirstMessage = opened.needs_first_message === true;
    if (view.needsFirstMessage) view.loading = false;
  } catch (e) {
    view.loading = false;
    if (view === current) {
      page.status("This conversation could not be opened: " + messageOf(e));
    }
    throw e;
  } finally {
    page.showControls();
  }
}

// No conversation on screen: an empty transcript for a new one.
export function showNoConversation() {
  closeView();
  streaming = false;
  $("transcript").replaceChildren();
  tellList("conversation-shown", {id: ""});
}

// Wires the transcript's scrolling, menus and selection, and the answers
// and tips inside it, to the page.
export function setUpList(hooks) {
  page = hooks;
  const inner = {
    current: openView,
    showControls: () => page.showControls(),
    follow: follow,
  };
  setUpTips(inner);
  setUpAnswers(Object.assign({
    streaming: isStreaming,
    askError: (text) => page.askError(text),
    run: (prefix, promise) => page.run(prefix, promise),
    showCheckbox: showCheckbox,
  }, inner));
  $("scroller").addEventListener("scroll", onScroll);
  $("done-selecting").addEventListener("click", shareSelection);
  $("transcript").addEventListener("contextmenu", (event) => {
    const row = rowOf(event.target);
    if (!row || !current) return;
    event.preventDefault();
    showMenu(current, row, event.clientX, event.clientY).catch(() => {});
  });
  $("transcript").addEventListener("keydown", (event) => {
    const row = rowOf(event.target);
    if (!row || row !== event.target || !current) return;
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const box = row.getBoundingClientRect();
      showMenu(current, row, box.left + 16, box.top + 16).catch(() => {});
    }
  });
  document.addEventListener("keydown", onMenuKey, true);
  document.addEventListener("mousedown", (event) => {
    if (openMenu && !openMenu.element.contains(event.target)) closeMenu(false);
  });
}
