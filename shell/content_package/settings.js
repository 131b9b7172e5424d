// The settings page: whether the application starts with the user's
// session, and the theme. Both are the shell's own settings, read and
// changed through its commands; the page keeps no copy of its own. The
// assistant's voice has a page of its own (voice.html), which the Voice
// row links to.
import {invoke, shell} from "./bridge.js";
const $ = (id) => document.getElementById(id);

function messageOf(error) {
  return error && error.message ? error.message : String(error);
}

function log(message) {
  invoke("log", {level: 4, location: "settings", message: message})
      .catch(() => {});
}

// --- Start at login.

const autostart = $("autostart");

function showAutostart(enabled) {
  autostart.setAttribute("aria-checked", String(enabled));
}

function autostartStatus(text, failed) {
  const status = $("autostart-status");
  status.textContent = text;
  status.classList.toggle("error", Boolean(failed));
}

// The stored choice follows the session's start entry: the shell makes it
// so when it starts and after every change.
async function readAutostart() {
  try {
    showAutostart(await invoke("get_auto_launch_config", {}) === true);
    autostart.disabled = false;
    return true;
  } catch (e) {
    log("reading the start at login failed: " + messageOf(e));
    autostartStatus("Whether Tavelin starts at login could not be read.",
                    true);
    return false;
  }
}

async function toggleAutostart() {
  if (autostart.getAttribute("aria-busy") === "true") return;
  const wanted = autostart.getAttribute("aria-checked") !== "true";
  autostart.setAttribute("aria-busy", "true");
  autostartStatus("", false);
  let done = false;
  let cause = "";
  try {
    done = await invoke("set_auto_launch",
                        {enableAutoLaunch: wanted}) === true;
  } catch (e) {
    cause = messageOf(e);
  }
  if (done) {
    showAutostart(wanted);
    autostartStatus(wanted ? "Tavelin will start when you log in." :
                             "Tavelin will not start when you log in.",
                    false);
  } else {
    log("changing the start at login to " + wanted + " failed" +
        (cause ? ": " + cause : ""));
    autostartStatus(wanted ? "Start at login could not be turned on." :
                             "Start at login could not be turned off.",
                    true);
    // What the desktop holds now, whatever the attempt left behind.
    await readAutostart();
  }
  autostart.removeAttribute("aria-busy");
}

// --- The theme, as the chat page sets it.

function followTheme() {
  const choices = document.querySelectorAll(".set-choices button");
  const show = window.followThemeSetting(shell, (setting) => {
    for (const b of choices) {
      b.setAttribute("aria-pressed", String(b.dataset.theme === setting));
    }
  });
  for (const b of choices) {
    b.addEventListener("click", () => {
      $("theme-status").textContent = "";
      invoke("apply_theme_setting", {theme: b.dataset.theme}).then(
          () => show(b.dataset.theme),
          (e) => {
            $("theme-status").textContent =
                "The theme was not changed: " + messageOf(e);
          });
    });
  }
}

if (shell) {
  followTheme();
  autostart.addEventListener("click", toggleAutostart);
  readAutostart();
}
