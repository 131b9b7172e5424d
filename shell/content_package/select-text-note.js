// The note window beside the tool bar: the selected text and a question
// about it. It may be pinned (kept open while other selections come), and
// grows up or down as the tool bar's placement answered. The text comes
// from another application and is shown as text only, as is the answer.
// A question goes to the library's kChat type model in a conversation of
// its own, the selection quoted before it; the answer streams in through
// the chat list (type 4), its answer item (type 6) and the item's markdown
// view model (type 7), all through the shell's command bridge.
import {
  ChatAItemViewModel,
  ChatAMarkdownViewModel,
  ChatEnums,
  ChatListViewModel,
  ChatTypeModel,
  ConversationSupportBizModel,
  methodId,
  numberValue,
} from "./model-ids.js";
import {
  act,
  asyncCall,
  createViewModel,
  failed,
  invoke,
  listen,
  observe,
  reasonOf,
  release,
  report,
} from "./bridge.js";
import {endReveal, revealAnswer, showEnded} from "./answer-reveal.js";

const body = document.body;
const textView = document.getElementById("note-text");
const pin = document.getElementById("note-pin");
const close = document.getElementById("note-close");
const form = document.getElementById("note-form");
const question = document.getElementById("note-question");
const send = document.getElementById("note-send");
const statusLine = document.getElementById("note-status");
const answerView = document.getElementById("note-answer");

const ROW = ChatEnums.MessageMetadataType;
const TEXT_ENTITY = ChatEnums.EntityItemType.kText;
// A typed question from a window of the application, as the chat window
// sends its own.
const INPUT_TYPE_TYPED = "11";
const CHAT_SOURCE_WINDOW = "1";
const CHAT_AGENT = "chat";
const CREATE_WAIT_MS = 3000;
const SAFE_ID = /^[A-Za-z0-9_-]{1,128}$/;
// What a question may hold with its quote, as the chat window's box counts.
const MAX_QUESTION = 8000;
const LOG_LOCATION = "select-text-note";

// The answer's links open in the browser, never in the note.
const markdownView = window.answerMarkdown || null;
if (markdownView) {
  markdownView.guardLinks(answerView, (url) => {
    invoke("plugin:opener|open_url", {url: url}).catch((e) => {
      showStatus("The link did not open: " + reasonOf(e));
      report(LOG_LOCATION, "opening a link", e);
    });
  });
}

let pinned = false;
// The selection the next question is about.
let selection = "";
let asking = false;
// The conversation of the last question: its id and the models bound to it.
let conversation = null;

// A command of no press (the window's own placement): its failure is
// logged, and it answers null.
const quietly = (command, args) =>
  invoke(command, args || {}).catch((e) => {
    report(LOG_LOCATION, command, e);
    return null;
  });

const showStatus = (text) => {
  statusLine.textContent = text;
  statusLine.hidden = !text;
};

const setText = (text) => {
  selection = typeof text === "string" ? text : "";
  textView.textContent = selection;
};

const setGrow = (grow) => {
  body.classList.toggle("grow-up", grow === "up");
  body.classList.toggle("grow-down", grow !== "up");
  fitted = 0;
  fitWindow();
};

// The window fits the note: exactly as tall as its quote, question and
// answer need, up to NOTE_MAX_HEIGHT, past which the answer scrolls. Never
// taller: the window is opaque where no compositing manager blends it (and
// takes the pointer's presses where one does), so any height beyond the
// note would cover the window beneath with an empty block. A note placed
// above the tool bar keeps its bottom edge there and grows upward.
const NOTE_WIDTH = 360;
// The height the window is made with (the shell's pre-created size); the
// page fits it to the note as soon as it is laid out.
const NOTE_MADE_HEIGHT = 220;
// Far below a screen's height (the note beside a tool bar on an 800x600
// screen still fits), far above what a question needs; a longer answer
// scrolls inside the note.
const NOTE_MAX_HEIGHT = 560;
let fitted = 0;
// The height last asked of the window, which is made NOTE_MADE_HEIGHT tall.
// The page's innerHeight is not it: the window is made hidden, and until it
// is first laid out (late on a busy machine) that reads a height the window
// never had, by which a note growing upward would jump up the screen.
let windowHeight = NOTE_MADE_HEIGHT;
let fitting = Promise.resolve();
// The height the note's content needs. The note fills its window (so that
// a window a step behind its content shows the note's own background, not
// an empty block), so its own box says nothing: its content does, from
// its top edge to the bottom of its last part shown, with its padding and
// border below. The answer gives way (and scrolls) when the window is too
// short for it: what it holds beyond its box is what the note would need
// more.
function noteHeight() {
  const note = document.getElementById("note");
  const parts = Array.from(note.children).filter((part) => !part.hidden);
  if (!parts.length) return 0;
  const style = getComputedStyle(note);
  const below = (parseFloat(style.paddingBottom) || 0) +
      (parseFloat(style.borderBottomWidth) || 0);
  const content = parts[parts.length - 1].getBoundingClientRect().bottom -
      note.getBoundingClientRect().top + below;
  const answer = document.getElementById("note-answer");
  const hidden = answer.hidden ? 0 : answer.scrollHeight - answer.clientHeight;
  return content + Math.max(0, hidden);
}
function fitWindow() {
  const natural = noteHeight();
  // Not laid out yet: nothing to fit to.
  if (!(natural > 0)) return;
  const wanted = Math.min(NOTE_MAX_HEIGHT, Math.ceil(natural));
  if (wanted === fitted) return;
  const was = windowHeight;
  fitted = wanted;
  windowHeight = wanted;
  const up = body.classList.contains("grow-up");
  // One change at a time: a move computed from a position read while an
  // earlier change was on its way would be off by that change.
  fitting = fitting.then(async () => {
    if (up && wanted !== was) {
      const at = await quietly("plugin:window|outer_position", {});
      if (at && Number.isFinite(at.x) && Number.isFinite(at.y)) {
        const y = Math.max(0, at.y - (wanted - was));
        await quietly("plugin:window|set_position", {value: {x: at.x, y: y}});
      }
    }
    await quietly("plugin:window|set_size",
                  {value: {width: NOTE_WIDTH, height: wanted}});
  });
}
new ResizeObserver(() => fitWindow()).observe(document.getElementById("note"));
for (const part of ["note-text", "note-answer", "note-status"]) {
  new ResizeObserver(() => fitWindow()).observe(document.getElementById(part));
}

const showPinned = (value) => {
  pinned = value;
  pin.setAttribute("aria-pressed", value ? "true" : "false");
  pin.title = value ? "Unpin" : "Keep open";
};

// The shell keeps the pin (a pinned note is not hidden): a pin it did not
// take is shown as not taken.
const setPinned = (value) => {
  showPinned(value);
  return invoke("select_text_note_set_ui_state",
                {state: value ? "fixed" : "unfixed"}).catch((e) => {
    if (pinned === value) showPinned(!value);
    showStatus((value ? "The note could not be pinned: " :
                        "The note could not be unpinned: ") + reasonOf(e));
    report(LOG_LOCATION, "select_text_note_set_ui_state", e);
  });
};

// --- The bridge -----------------------------------------------------------

function messageOf(error) {
  return (error && (error.message || error.error)) || String(error);
}

// A view model of `vm`, its states observed by name.
async function create(vm, observers) {
  const model = await createViewModel(vm);
  await Promise.all(Object.entries(observers).map(
      ([name, onState]) => observe(model, name, onState)));
  return model;
}

// An asynchronous kChat method; an answer that says it failed throws.
async function chatAsync(name, params) {
  const answer = await asyncCall(ChatTypeModel.name,
                                 methodId(ChatTypeModel, name, params), params);
  const why = answer && failed(answer);
  if (why) throw new Error(why);
  return answer || {};
}

// --- The question and its answer ------------------------------------------

function randomId() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return "note-" +
      Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The service's id for a new conversation while it makes them, else one of
// the page's own.
async function newConversationId() {
  try {
    const answer = await Promise.race([
      asyncCall(ConversationSupportBizModel.name,
                ConversationSupportBizModel.async.CreateConversation,
                {agent_id: CHAT_AGENT}),
      new Promise((resolve) => setTimeout(resolve, CREATE_WAIT_MS)),
    ]);
    const id = answer && answer.success === true && answer.conversation_id;
    if (typeof id === "string" && SAFE_ID.test(id)) return id;
  } catch (e) {
    // Refused or not there: the page's own id serves.
  }
  return randomId();
}

// The chat options have no member for a quoted text, so the selection goes
// into the prompt itself as a Markdown quote, the question after it.
function promptOf(quoted, text) {
  const lines = quoted.replace(/\r\n?/g, "\n").trim();
  if (!lines) return text;
  return lines.split("\n").map((line) => "> " + line).join("\n") + "\n\n" +
      text;
}

// The options of a typed question (every member is required).
function chatOptions(prompt) {
  return {
    chat_scene: 0,
    display_prompt_type: 0,
    prompt: prompt,
    chat_model_id: "",
    chat_model_ext_info: "",
    skill_id: "",
    options: "",
    support_functions: [],
    multimedia: [],
    external_header: {event_input_type: INPUT_TYPE_TYPED,
                      event_chat_source: CHAT_SOURCE_WINDOW},
    custom_params: {},
  };
}

// Lets the last question's conversation go: a new selection, or a new
// question, starts afresh.
function endConversation() {
  const ended = conversation;
  conversation = null;
  endReveal(answerView);
  answerView.textContent = "";
  answerView.hidden = true;
  showStatus("");
  if (!ended) return;
  if (ended.list) act(ended.list, "Deactive", {}).catch(() => {});
  for (const model of ended.models) release(model);
}

// The answer row: its text entity's markdown, shown as text as it grows.
async function bindAnswer(view, messageId, itemIndex) {
  let bound = false;
  const markdown = await create(ChatAMarkdownViewModel, {
    markdown: (value) => {
      if (view !== conversation || !value ||
          typeof value.markdown !== "string" || !value.markdown) return;
      showStatus("");
      answerView.hidden = false;
      // Server text: rendered by the sanitising Markdown module, or shown
      // as plain text where it is missing.
      if (markdownView) {
        revealAnswer(answerView, value.markdown, {
          streaming: () => view.streaming,
          live: true,
          onScreen: () => view === conversation,
          busy: answerView,
          done: () => fitWindow(),
        });
      } else {
        answerView.textContent = value.markdown;
      }
    },
  });
  view.models.push(markdown);
  const item = await create(ChatAItemViewModel, {
    entities: (value) => {
      const entities = (value && value.entities) || value;
      for (const entity of Array.isArray(entities) ? entities : []) {
        if (entity.type !== TEXT_ENTITY || bound) continue;
        bound = true;
        act(markdown, "Bind", {conversation_id: view.id, msg_id: messageId,
                               content_index: 0,
                               entity_id: numberValue(entity.id)})
            .catch((e) => showStatus("The answer cannot be shown: " +
                                     messageOf(e)));
      }
    },
    loading_exception: (value) => {
      if (value === true && view === conversation && !answerView.textContent) {
        showStatus("The answer could not be loaded.");
      }
    },
  });
  view.models.push(item);
  await act(item, "Bind", {conversation_id: view.id, msg_id: messageId,
                           item_index: itemIndex});
}

function onRows(view, value) {
  if (view !== conversation || view.answerBound) return;
  const rows = (value && value.metadata_list) || [];
  rows.forEach((row, index) => {
    if (row.type !== ROW.kAnswer || view.answerBound) return;
    view.answerBound = true;
    bindAnswer(view, row.id, index).catch((e) => {
      showStatus("The answer cannot be shown: " + messageOf(e));
    });
  });
}

async function askAbout(quoted, text) {
  const prompt = promptOf(quoted, text);
  if (prompt.length > MAX_QUESTION) {
    showStatus("The selection and the question hold at most " + MAX_QUESTION +
               " characters.");
    return;
  }
  endConversation();
  showStatus("Asking…");
  const view = {id: "", list: null, models: [], answerBound: false,
                streaming: false};
  conversation = view;
  view.id = await newConversationId();
  if (view !== conversation) return;
  await chatAsync("OpenConversation", {conversation_id: view.id});
  if (view !== conversation) return;
  view.list = await create(ChatListViewModel, {
    is_streaming: (value) => {
      view.streaming = value === true;
      if (!view.streaming) showEnded();
    },
    metadata_list: (value) => onRows(view, value),
  });
  view.models.push(view.list);
  await act(view.list, "Active", {conversation_id: view.id,
                                  need_hold_interrupted_tips: false});
  await chatAsync("GenerateMessage", {conversation_id: view.id,
                                      options: chatOptions(prompt)});
  if (view === conversation) question.value = "";
}

// --- Events and controls ----------------------------------------------------

listen("select_text_note_ask", (event) => {
  const payload = event && event.payload;
  if (!payload || typeof payload !== "object") return;
  endConversation();
  setText(payload.text);
  setGrow(payload.grow);
  question.value = "";
  question.focus();
}).catch((e) => report(LOG_LOCATION, "following the questions asked", e));

// A newer selection while the note is open and not pinned.
listen("select_text_note_text", (event) => {
  const payload = event && event.payload;
  if (pinned || !payload || typeof payload !== "object") return;
  if (payload.text === selection) return;
  endConversation();
  setText(payload.text);
}).catch((e) => report(LOG_LOCATION, "following the selections", e));

pin.addEventListener("click", () => setPinned(!pinned));

close.addEventListener("click", async () => {
  if (pinned) await setPinned(false);
  endConversation();
  invoke("show_picker_note_window", {isShow: false, focus: false})
      .catch((e) => {
        showStatus("The note did not close: " + reasonOf(e));
        report(LOG_LOCATION, "show_picker_note_window", e);
      });
});

form.addEventListener("submit", (event) => {
  event.preventDefault();
  const text = question.value.trim();
  if (text === "" || asking) return;
  asking = true;
  send.disabled = true;
  askAbout(selection, text).catch((e) => {
    showStatus("The question was not sent: " + messageOf(e));
  }).finally(() => {
    asking = false;
    send.disabled = false;
  });
});

setPinned(false);
