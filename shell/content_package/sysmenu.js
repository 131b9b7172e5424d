// The selection tool bar: shows the selected text, places itself beside the
// selection and offers "Copy", "Ask" and "Not in this app". The text comes
// from another application and is shown as text only. What a press could
// not do is said on the bar, which stays for another try; what fails
// without a press goes to the application's log.
import {emitTo, invoke, listen, reasonOf, report} from "./bridge.js";

const LOG_LOCATION = "sysmenu";

const PASS_TEXT = "bridge_api://tavelin_sysmenu_passtext";
const NOTE_LABEL = "select-text-note";
const NOTE_TEXT = "select_text_note_text";
const NOTE_ASK = "select_text_note_ask";

const bar = document.getElementById("sysmenu-bar");
const textView = document.getElementById("sysmenu-text");
const copy = document.getElementById("sysmenu-copy");
const ask = document.getElementById("sysmenu-ask");
const disable = document.getElementById("sysmenu-disable");
const disableMenu = document.getElementById("sysmenu-disable-menu");
const disableOnce = document.getElementById("sysmenu-disable-once");
const disableAlways = document.getElementById("sysmenu-disable-always");
const failure = document.getElementById("sysmenu-failure");

// The last selection as the picker sent it.
let current = {text: "", params: {}};

// A command of no press: its failure is logged, and it answers null.
const quietly = (command, args) =>
  invoke(command, args || {}).catch((e) => {
    report(LOG_LOCATION, command, e);
    return null;
  });

const showFailure = (text) => {
  failure.textContent = text;
  failure.title = text;
  failure.hidden = text === "";
  bar.classList.toggle("failed", text !== "");
};

const hideBar = () => quietly("show_picker_bar_window",
                              {isShow: false, params: {}});

// Runs what the press on `control` asked for; a failure is said on the
// bar as `words` and the reason, logged, and ends the press (false).
const pressed = async (control, words, run) => {
  showFailure("");
  try {
    await run();
    return true;
  } catch (e) {
    showFailure(words + ": " + reasonOf(e));
    report(LOG_LOCATION, "\"" + control + "\"", e);
    return false;
  }
};

const closeMenu = () => {
  bar.classList.remove("choosing");
  disableMenu.hidden = true;
  disable.setAttribute("aria-expanded", "false");
};

listen(PASS_TEXT, (event) => {
  const payload = event && event.payload;
  if (!payload || typeof payload !== "object") return;
  const text = typeof payload.text === "string" ? payload.text : "";
  const params = payload.params && typeof payload.params === "object" ?
      payload.params : {};
  current = {text, params};
  textView.textContent = text;
  textView.title = text.length > 200 ? text.slice(0, 200) + "…" : text;
  showFailure("");
  closeMenu();
  // The note, when open and not pinned, follows the newest selection.
  emitTo(NOTE_LABEL, NOTE_TEXT, {text}).catch(
      (e) => report(LOG_LOCATION, "passing the selection to the note", e));
  quietly("show_picker_bar_window", {isShow: true, params});
}).catch((e) => report(LOG_LOCATION, "following the selections", e));

copy.addEventListener("click", async () => {
  const copied = await pressed("Copy", "Not copied",
                               () => invoke("send_copy_action"));
  if (copied) hideBar();
});

// The answer of the note's placement ({code, message, data}); a refused
// placement leaves the note where it was, growing down.
const growOf = (answer) => {
  if (answer && typeof answer === "object" && typeof answer.code === "number" &&
      answer.code !== 0) {
    report(LOG_LOCATION, "placing the note",
           answer.message || "code " + answer.code);
    return "down";
  }
  return answer && answer.data && answer.data.grow === "up" ? "up" : "down";
};

ask.addEventListener("click", async () => {
  const shown = await pressed("Ask", "The note did not open", async () => {
    const grow = growOf(await quietly("adjust_note_position",
                                      {isShow: true, params: current.params}));
    await emitTo(NOTE_LABEL, NOTE_ASK, {text: current.text, grow});
    await invoke("show_picker_note_window", {isShow: true, focus: true});
  });
  if (shown) hideBar();
});

disable.addEventListener("click", () => {
  bar.classList.add("choosing");
  disableMenu.hidden = false;
  disable.setAttribute("aria-expanded", "true");
  disableOnce.focus();
});

const switchOff = async (onlyOnce) => {
  closeMenu();
  const done = await pressed("Not in this app", "Not switched off", () =>
    invoke("enable_select_text", {isGlobal: false, enable: false,
                                  applicationName: "", onlyOnce}));
  if (done) hideBar();
};
disableOnce.addEventListener("click", () => switchOff(true));
disableAlways.addEventListener("click", () => switchOff(false));

listen("bridge_api://window_hide", closeMenu).catch(
    (e) => report(LOG_LOCATION, "following the bar's hiding", e));

// The tool bar is made at the picker's first press, while the selection it
// may begin goes on; the shell has started the picker already (a second
// start is a no-op). Ready, the page is handed a selection that came before
// it could listen.
quietly("select_text_startup").then(() => quietly("select_text_page_ready"));
