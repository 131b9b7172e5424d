// The launch page's "Select text" section: the text marker's switch, its
// state and the applications it is not offered in (always, or paused for
// this session), each line shown only when it names one. Application names
// come from other programs and are shown as text only.
const shell = window.__WEBSHELL__;

const toggle = document.getElementById("select-text-enable");
const state = document.getElementById("select-text-state");
const always = document.getElementById("select-text-blocked");
const once = document.getElementById("select-text-blocked-once");
const clear = document.getElementById("select-text-clear-once");

const invoke = (command, args) =>
  shell.invoke(command, args || {}).catch(() => null);

const names = (list) => Array.isArray(list) ?
    list.map((app) => app && typeof app.app_name === "string" ?
        app.app_name : "").filter((name) => name !== "") : [];

const fill = (view, caption, list) => {
  const shown = names(list);
  view.textContent = shown.length ? caption + " " + shown.join(", ") : "";
  view.hidden = shown.length === 0;
};

const render = (status) => {
  if (!status || typeof status !== "object") return;
  toggle.checked = status.is_enable === true;
  state.textContent = toggle.checked ? "On" : "Off";
  fill(always, "Not offered in:", status.block_app_list);
  fill(once, "Paused this session in:", status.block_once_app_list);
  clear.hidden = once.hidden;
};

const refresh = async () => {
  const answer = await invoke("check_select_text_status");
  if (answer && answer.code === 0) render(answer.data);
};

toggle.addEventListener("change", async () => {
  toggle.disabled = true;
  await invoke("enable_select_text", {isGlobal: true, enable: toggle.checked,
                                      applicationName: "", onlyOnce: false});
  toggle.disabled = false;
  refresh();
});

clear.addEventListener("click", async () => {
  await invoke("clear_disable_once_app_list");
  refresh();
});

for (const event of ["bridge_api://tavelin_sysmenu_select_text_status_event",
                     "bridge_api://tavelin_sysmenu_disable_app_select_text_event"]) {
  shell.event.listen(event, () => refresh()).catch(() => {});
}

// The switch is live once the page knows its state: a click before the
// first answer would be undone by it (or, before this script ran, reach no
// handler at all).
invoke("select_text_startup").then(refresh).finally(() => {
  toggle.disabled = false;
});
