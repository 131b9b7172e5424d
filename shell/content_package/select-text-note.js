// The note window beside the tool bar: the selected text and a question
// about it. It may be pinned (kept open while other selections come), and
// grows up or down as the tool bar's placement answered. The text comes
// from another application and is shown as text only.
const shell = window.__WEBSHELL__;

const body = document.body;
const textView = document.getElementById("note-text");
const pin = document.getElementById("note-pin");
const close = document.getElementById("note-close");
const form = document.getElementById("note-form");
const question = document.getElementById("note-question");

let pinned = false;

const invoke = (command, args) =>
  shell.invoke(command, args || {}).catch(() => null);

const setText = (text) => {
  textView.textContent = typeof text === "string" ? text : "";
};

const setGrow = (grow) => {
  body.classList.toggle("grow-up", grow === "up");
  body.classList.toggle("grow-down", grow !== "up");
};

const setPinned = (value) => {
  pinned = value;
  pin.setAttribute("aria-pressed", value ? "true" : "false");
  pin.title = value ? "Unpin" : "Keep open";
  invoke("select_text_note_set_ui_state", {state: value ? "fixed" : "unfixed"});
};

shell.event.listen("select_text_note_ask", (event) => {
  const payload = event && event.payload;
  if (!payload || typeof payload !== "object") return;
  setText(payload.text);
  setGrow(payload.grow);
  question.value = "";
  question.focus();
}).catch(() => {});

// A newer selection while the note is open and not pinned.
shell.event.listen("select_text_note_text", (event) => {
  const payload = event && event.payload;
  if (pinned || !payload || typeof payload !== "object") return;
  setText(payload.text);
}).catch(() => {});

pin.addEventListener("click", () => setPinned(!pinned));

close.addEventListener("click", () => {
  if (pinned) setPinned(false);
  invoke("show_picker_note_window", {isShow: false, focus: false});
});

form.addEventListener("submit", (event) => {
  event.preventDefault();
  const text = question.value.trim();
  if (text === "") return;
  // The question goes to the chat with the quoted selection.
  invoke("show_picker_note_window", {isShow: false, focus: false});
});

setPinned(false);
