// The tray's menu: drawn in the light or dark theme the shell reports for
// where it stands. "New conversation" brings the main window forward on a
// new conversation; "Show" brings it forward as a click on the icon does;
// "Quit" ends the application. The menu closes itself once it
// has done what was asked (and, by the shell's rule, when it loses the
// focus); the arrow keys move between its entries and Escape puts it away.
import {invoke, report, shell} from "./bridge.js";

(function () {
  "use strict";
  if (!shell) {
    return;
  }
  const entries = Array.from(document.querySelectorAll("button"));
  const failed = (what) => (e) => report("tray-menu", what, e);
  const close = () =>
    invoke("plugin:window|close", {}).catch(failed("closing the menu"));

  // The theme the user chose; with the system's, the one the shell
  // reports for where the menu stands.
  let setting = "system";
  let desktopLight = null;
  const paint = () => {
    const dark = setting === "dark" ||
                 (setting === "system" && desktopLight === false);
    document.documentElement.classList.toggle("dark", dark);
  };
  invoke("get_theme_setting", {}).then((answer) => {
    const value = answer && answer.data;
    const chosen = typeof value === "string" ? value : value && value.theme;
    setting = chosen === "dark" || chosen === "light" ? chosen : "system";
    paint();
  }, failed("reading the theme setting"));
  invoke("get_menu_position_info", {}).then((info) => {
    desktopLight = info ? info.uses_light_theme : null;
    paint();
  }, failed("reading where the menu stands"));

  // The three are sent at once: once the main window is shown this menu
  // loses the focus and goes, and what it had not sent yet would be lost.
  document.getElementById("show").addEventListener("click", () => {
    for (const command of ["unminimize", "show", "set_focus"]) {
      invoke("plugin:window|" + command, {label: "main"}).catch(
          failed("main window " + command));
    }
    close();
  });
  // The shell brings the main window forward itself, so nothing is left
  // for this menu to send once it loses the focus.
  document.getElementById("new-conversation").addEventListener("click", () => {
    invoke("tray_menu_new_conversation", {}).catch(
        failed("new conversation"));
    close();
  });
  document.getElementById("quit").addEventListener("click", () => {
    invoke("tray_menu_exit_app", {}).catch(failed("quitting"));
  });

  document.addEventListener("keydown", (event) => {
    const at = entries.indexOf(document.activeElement);
    if (event.key === "Escape") {
      event.preventDefault();
      close();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : entries.length - 1) :
          (at + step + entries.length) % entries.length;
      entries[next].focus();
    }
  });
  entries[0].focus();
})();
