// The launch page's "Select text" section: the text marker's switch, its
// state and the applications it is not offered in (always, or paused for
// this session), each line shown only when it names one. Application names
// come from other programs and are shown as text only. What the section
// could not do or read is said on its line below the switch.
import {invoke, listen, reasonOf, report} from "./bridge.js";

const LOG_LOCATION = "launch-select-text";

const toggle = document.getElementById("select-text-enable");
const state = document.getElementById("select-text-state");
const always = document.getElementById("select-text-blocked");
const once = document.getElementById("select-text-blocked-once");
const clear = document.getElementById("select-text-clear-once");
const failure = document.getElementById("select-text-failure");

const showFailure = (text) => {
  failure.textContent = text;
  failure.hidden = text === "";
};

// Runs `command`; a failure is said as `words` and the reason, and logged.
// Whether it went through.
const run = async (words, command, args) => {
  try {
    await invoke(command, args || {});
    return true;
  } catch (e) {
    showFailure(words + ": " + reasonOf(e));
    report(LOG_LOCATION, command, e);
    return false;
  }
};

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

const UNREAD = "The state of Select text could not be read";

// The state as the shell answers it ({code, message, data}): a code other
// than 0 is a refusal, its message the reason. Whether it was read.
const refresh = async () => {
  let answer;
  try {
    answer = await invoke("check_select_text_status");
  } catch (e) {
    showFailure(UNREAD + ": " + reasonOf(e));
    report(LOG_LOCATION, "check_select_text_status", e);
    return false;
  }
  if (!answer || typeof answer !== "object" || answer.code !== 0) {
    const why = answer && typeof answer.message === "string" &&
        answer.message !== "" ? answer.message : "no state was given";
    showFailure(UNREAD + ": " + why);
    report(LOG_LOCATION, "check_select_text_status", why);
    return false;
  }
  render(answer.data);
  return true;
};

toggle.addEventListener("change", async () => {
  toggle.disabled = true;
  showFailure("");
  const wanted = toggle.checked;
  const done = await run(wanted ? "Select text was not switched on" :
                                  "Select text was not switched off",
                         "enable_select_text",
                         {isGlobal: true, enable: wanted,
                          applicationName: "", onlyOnce: false});
  toggle.disabled = false;
  // What the shell holds now; a refused change keeps its words, and the
  // switch its old place when the state cannot be read either.
  const read = await refresh();
  if (!done && !read) toggle.checked = !wanted;
});

clear.addEventListener("click", async () => {
  showFailure("");
  await run("The applications were not offered it again",
            "clear_disable_once_app_list");
  refresh();
});

for (const event of ["bridge_api://tavelin_sysmenu_select_text_status_event",
                     "bridge_api://tavelin_sysmenu_disable_app_select_text_event"]) {
  listen(event, () => refresh()).catch(
      (e) => report(LOG_LOCATION, "following " + event, e));
}

// The switch is live once the page knows its state: a click before the
// first answer would be undone by it (or, before this script ran, reach no
// handler at all).
run("Select text did not start", "select_text_startup").then(refresh)
    .finally(() => {
      toggle.disabled = false;
    });
