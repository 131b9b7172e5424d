// The selection tool bar: shows the selected text, places itself beside the
// selection and offers "Copy", "Ask" and "Not in this app". The text comes
// from another application and is shown as text only.
const shell = window.__WEBSHELL__;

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

// The last selection as the picker sent it.
let current = {text: "", params: {}};

const invoke = (command, args) =>
  shell.invoke(command, args || {}).catch(() => null);

const hideBar = () => invoke("show_picker_bar_window",
                             {isShow: false, params: {}});

const closeMenu = () => {
  bar.classList.remove("choosing");
  disableMenu.hidden = true;
  disable.setAttribute("aria-expanded", "false");
};

shell.event.listen(PASS_TEXT, (event) => {
  const payload = event && event.payload;
  if (!payload || typeof payload !== "object") return;
  const text = typeof payload.text === "string" ? payload.text : "";
  const params = payload.params && typeof payload.params === "object" ?
      payload.params : {};
  current = {text, params};
  textView.textContent = text;
  textView.title = text.length > 200 ? text.slice(0, 200) + "…" : text;
  closeMenu();
  // The note, when open and not pinned, follows the newest selection.
  shell.event.emitTo(NOTE_LABEL, NOTE_TEXT, {text}).catch(() => {});
  invoke("show_picker_bar_window", {isShow: true, params});
}).catch(() => {});

copy.addEventListener("click", async () => {
  await invoke("send_copy_action");
  hideBar();
});

ask.addEventListener("click", async () => {
  const answer = await invoke("adjust_note_position",
                              {isShow: true, params: current.params});
  const grow = answer && answer.data && answer.data.grow === "up" ?
      "up" : "down";
  await shell.event.emitTo(NOTE_LABEL, NOTE_ASK,
                           {text: current.text, grow}).catch(() => {});
  await invoke("show_picker_note_window", {isShow: true, focus: true});
  hideBar();
});

disable.addEventListener("click", () => {
  bar.classList.add("choosing");
  disableMenu.hidden = false;
  disable.setAttribute("aria-expanded", "true");
  disableOnce.focus();
});

const switchOff = async (onlyOnce) => {
  closeMenu();
  await invoke("enable_select_text", {isGlobal: false, enable: false,
                                      applicationName: "", onlyOnce});
  hideBar();
};
disableOnce.addEventListener("click", () => switchOff(true));
disableAlways.addEventListener("click", () => switchOff(false));

shell.event.listen("bridge_api://window_hide", closeMenu).catch(() => {});

// The tool bar is made at the picker's first press, while the selection it
// may begin goes on; the shell has started the picker already (a second
// start is a no-op). Ready, the page is handed a selection that came before
// it could listen.
invoke("select_text_startup").then(() => invoke("select_text_page_ready"));
